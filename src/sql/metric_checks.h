// The checks of metrics that have a kind (model files of version 2 or later):
// which keys go with which kind, the metrics they are computed from, derived
// expressions, intervals and cycles. They need the expression parser, so they
// live here rather than beside the other checks of a project.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/project.h"
#include "core/result.h"
#include "core/validate.h"
#include "sql/expr.h"

namespace korvel::sql {

// The metric names a derived expression refers to, in order of appearance and
// as written (`name` or `table.name`), or why the text is no derived
// expression: the parser's message, or the first part of it that is not a
// metric name, a number, + - * /, parentheses, unary minus, COALESCE,
// NULLIF, ABS or ROUND(x, n).
Result<std::vector<std::string>, std::string> metric_references(std::string_view text);
// The same for an expression already read (in any dialect's grammar).
Result<std::vector<std::string>, std::string> metric_references(const Expr& tree);

// The findings about metric kinds, in the form of validation's: for each
// model of version 2 or later in project order, its metrics in file order,
// each metric's rules in a fixed order; then every cycle among metrics
// computed from metrics, once, at the first of its metrics reached in that
// same order.
std::vector<Issue> check_metric_kinds(const Project& project);

}  // namespace korvel::sql
