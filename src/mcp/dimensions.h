// What a query for some metrics may be broken down by: every dimension the
// planner accepts with them and the time grains it accepts.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/project.h"
#include "core/result.h"
#include "sql/error.h"
#include "sql/plan.h"

namespace korvel::mcp {

// For metrics of one base table: the base table's columns and the columns of
// every table the planner reaches from it without a fan-out join, named as a
// query names them (table.column), with type, description, synonyms and
// deprecation; the time column the grains bucket and the grains the metrics
// accept. The refusals are the planner's: no_metrics, unknown_metric,
// metrics_span_tables.
Result<json::Value, sql::QueryError> list_dimensions(const sql::plan::ProjectIndex& index,
                                                     const std::vector<std::string>& metrics);

}  // namespace korvel::mcp
