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
#include "plan/error.h"
#include "sql/expr.h"
#include "sql/qualify.h"
#include "plan/plan.h"

namespace korvel::plan {

// A model's table in a FROM clause: the file read through the dialect's table
// function, or the (schema-qualified) relation; aliased as the quoted table
// name whenever the text differs from that name.
sql::TableFactor relation(const Model& model, sql::Dialect dialect);
std::string render_relation(const Model& model, sql::Dialect dialect);

// bucket >= CAST('from' AS DATE), bucket < CAST(the start of the period after
// the one holding `to` AS DATE): the periods a time range keeps.
std::vector<sql::ExprPtr> period_range(const TimeRange& range, TimeGrain grain, const sql::Expr& bucket);

// Whether a function name (last part, ASCII case-insensitive) is an aggregate.
bool is_aggregate(const std::vector<sql::Ident>& name);
bool is_aggregate(std::string_view last_part);

// Wraps every positional argument of a call as CASE WHEN condition THEN arg END
// (a bare * becomes THEN 1).
void case_wrap_arguments(sql::Function& call, const sql::Expr& condition);

// The metric's expression with its filters (read and qualified) attached to
// every aggregate call, in the dialect's style.
sql::ExprPtr apply_metric_filters(MetricTrees trees, sql::Dialect dialect);

// A metric's expression with bare base columns qualified and its filters
// applied to every aggregate call; printed by render_metric.
Result<sql::ExprPtr, QueryError> metric_expression(const Metric& metric, const sql::Qualifier& qualify);
Result<std::string, QueryError> render_metric(const Metric& metric, const sql::Qualifier& qualify);

// `name`, or the first of name_2, name_3, ... that `taken` does not hold yet
// (ASCII case-insensitively: some engines fold the case of quoted names
// too), which then holds it.
std::string unique_name(std::string_view name, std::vector<std::string>& taken);

// Adds the query's ORDER BY and row limit to a statement whose first SELECT
// outputs `names`, the first `grouping` of them the time bucket and the
// dimensions: the sort keys asked for (unknown_sort_field otherwise), NULLs
// last, ties cut alike on every engine when there is a limit.
Result<void, QueryError> finish_statement(sql::Query& statement, const Query& query,
                                          const std::vector<std::string>& names, std::size_t grouping,
                                          sql::Dialect dialect);

// The statement of a resolved query as a tree, in the dialect its expressions
// were read in, or the first error of the statement's stage.
Result<sql::Query, QueryError> build_statement(const ProjectIndex& index, const Query& query,
                                               const ResolvedQuery& resolved);

// One SELECT statement for the query, or the first error in stage order: the
// query resolved, the statement built as a tree and printed in the statement
// layout. With MultiFact::On, metrics of several base tables are answered
// together; a query whose metrics share one table gives the same text either way.
Result<std::string, QueryError> generate_sql(const ProjectIndex& index, const Query& query, sql::Dialect dialect,
                                             MultiFact multi = MultiFact::Off);
// The same with an index built for this one query.
Result<std::string, QueryError> generate_sql(const Project& project, const Query& query, sql::Dialect dialect,
                                             MultiFact multi = MultiFact::Off);

}  // namespace korvel::plan
