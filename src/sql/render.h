// SQL text for a resolved query: relations, metric expressions and the statement.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/project.h"
#include "core/result.h"
#include "core/types.h"
#include "sql/dialect.h"
#include "sql/error.h"
#include "sql/expr.h"
#include "sql/plan.h"

namespace korvel::sql {

// A model's table in a FROM clause: the file read through the dialect's table
// function, or the (schema-qualified) relation; aliased as the quoted table
// name whenever the text differs from that name.
TableFactor relation(const Model& model, Dialect dialect);
std::string render_relation(const Model& model, Dialect dialect);

// Whether a function name (last part, ASCII case-insensitive) is an aggregate.
bool is_aggregate(const std::vector<Ident>& name);
bool is_aggregate(std::string_view last_part);

// Wraps every positional argument of a call as CASE WHEN condition THEN arg END
// (a bare * becomes THEN 1).
void case_wrap_arguments(Function& call, const Expr& condition);

// The metric's qualified expression with its filters attached to every
// aggregate call, in the dialect's style.
Result<ExprPtr, QueryError> apply_metric_filters(ExprPtr expr, const Metric& metric, const Qualifier& qualify);

// A metric's expression with bare base columns qualified and its filters
// applied to every aggregate call; printed by render_metric.
Result<ExprPtr, QueryError> metric_expression(const Metric& metric, const Qualifier& qualify);
Result<std::string, QueryError> render_metric(const Metric& metric, const Qualifier& qualify);

// One SELECT statement for the query, or the first error in stage order: the
// statement built as a tree and printed in the statement layout. With
// MultiFact::On, metrics of several base tables are answered together; a
// query whose metrics share one table gives the same text either way.
Result<std::string, QueryError> generate_sql(const plan::ProjectIndex& index, const plan::Query& query,
                                             Dialect dialect, plan::MultiFact multi = plan::MultiFact::Off);
// The same with an index built for this one query.
Result<std::string, QueryError> generate_sql(const Project& project, const plan::Query& query, Dialect dialect,
                                             plan::MultiFact multi = plan::MultiFact::Off);

}  // namespace korvel::sql
