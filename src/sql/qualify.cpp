#include "sql/qualify.h"

#include <fmt/format.h>

namespace korvel::sql {

Result<ExprPtr, std::string> parse_single_expr(std::string_view text, Dialect dialect) {
    KORVEL_TRY_INTO(auto parsed, parse_expr(text, dialect));
    if (parsed.next)
        return fail(
            fmt::format("unexpected trailing input starting at `{}`; expected a single expression", *parsed.next));
    return std::move(parsed.expr);
}

Qualifier::Qualifier(const Model& table, Dialect dialect) : table_(table), dialect_(dialect) {
    columns_.reserve(table.columns.size());
    for (const auto& c : table.columns) columns_.insert(c.name);
}

void Qualifier::qualify(ExprPtr& expr) const {
    const char quote_char = traits(dialect_).quote_open;
    walk(expr, [&](ExprPtr& node) {
        const auto* id = node->as<Identifier>();
        if (id && columns_.count(id->name.value)) node = compound({table_.table.name, id->name.value}, quote_char);
    });
}

Result<ExprPtr, std::string> Qualifier::operator()(std::string_view text) const {
    KORVEL_TRY_INTO(ExprPtr expr, parse_single_expr(text, dialect_));
    qualify(expr);
    return expr;
}

}  // namespace korvel::sql
