// The qualifier: one expression read in a dialect's grammar, with every bare
// reference to a column of a given table written as table.column, so that the
// expression keeps its meaning once other tables are joined.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "core/result.h"
#include "core/types.h"
#include "sql/dialect.h"
#include "sql/expr.h"

namespace korvel::sql {

class Qualifier {
public:
    // The table's column names are gathered once, for the many fragments of
    // one statement; the model must outlive the qualifier.
    Qualifier(const Model& table, Dialect dialect);

    // Parses `text` as one expression and qualifies it; a failure is the
    // parser's message, or the trailing-input message.
    Result<ExprPtr, std::string> operator()(std::string_view text) const;
    // Qualifies an expression already read (in this qualifier's dialect).
    void qualify(ExprPtr& expr) const;

    Dialect dialect() const { return dialect_; }

private:
    const Model& table_;
    Dialect dialect_;
    std::unordered_set<std::string_view> columns_;
};

// One expression and nothing after it, in the dialect's grammar.
Result<ExprPtr, std::string> parse_single_expr(std::string_view text, Dialect dialect);

}  // namespace korvel::sql
