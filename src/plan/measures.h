// Metrics computed from other metrics (model files of version 2): derived
// metrics (arithmetic over metrics of any tables), cumulative metrics (a metric
// summed over the periods of a window ending at each period) and offset
// metrics (a metric's value for the period that lies an interval earlier).
//
// Their statement: every simple metric they need aggregated on its own table
// as metrics of several tables are (one common table expression per table,
// the union of their groups); those per-period values as `periods`; each
// cumulative and offset metric read from `periods` again by matching groups
// and periods (never by row position, so a period without rows is not
// skipped) in `measures`; derived metrics computed per row on top; the rows
// those of the query with every such metric replaced by its inputs.
#pragma once

#include "core/result.h"
#include "plan/bind.h"
#include "plan/error.h"
#include "plan/query_reader.h"
#include "sql/dialect.h"
#include "sql/expr.h"

namespace korvel::plan {

// Whether any metric the query names is derived, cumulative or offset.
bool has_measures(const ProjectIndex& index, const Query& query);

// The simple metrics the named ones are computed from, in order of first
// need (a simple metric stands for itself), whatever grain a query may later
// ask for; or the first definition that cannot be planned.
Result<std::vector<std::string>, QueryError> simple_inputs(const ProjectIndex& index,
                                                          const std::vector<std::string>& metrics);

struct MeasuresPlan {
    sql::Query statement;
    // The query of the simple metrics beneath: its facts, joins and dimensions.
    ResolvedQuery inner;
};

// The statement of such a query in `dialect`, or the first error: unknown
// metrics, definitions that cannot be planned, grains the metrics cannot
// follow, then the errors of the simple metrics' own query.
Result<MeasuresPlan, QueryError> plan_measures(const ProjectIndex& index, const Query& query, sql::Dialect dialect);

}  // namespace korvel::plan
