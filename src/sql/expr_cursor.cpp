#include "sql/expr_cursor.h"

#include <fmt/format.h>

namespace korvel::sql {

Status Cursor::expect_op(std::string_view op) {
    if (!accept_op(op)) return expected(fmt::format("`{}`", op));
    return {};
}

Status Cursor::expect_kw(std::string_view kw) {
    if (!accept_kw(kw)) return expected(kw);
    return {};
}

Failure<std::string> Cursor::error_at(const Token& t, std::string_view what) const {
    return fail(fmt::format("sql parser error: {} at {}", what, describe_position(src_, t.offset)));
}

Failure<std::string> Cursor::expected(std::string_view what) const {
    const Token& t = peek();
    std::string found;
    if (t.kind == TokenKind::End) {
        found = "end of input";
    } else if (t.text.size() > 40) {
        std::size_t cut = 40;
        while (cut > 0 && (static_cast<unsigned char>(t.text[cut]) & 0xC0) == 0x80) --cut;
        found = fmt::format("`{}...`", t.text.substr(0, cut));
    } else {
        found = fmt::format("`{}`", t.text);
    }
    return error_at(t, fmt::format("expected {}, found {}", what, found));
}

Failure<std::string> Cursor::unsupported(const Token& t, std::string_view what) const {
    return error_at(t, fmt::format("{} is not supported in this dialect", what));
}

Ident Cursor::ident_of(const Token& t) {
    if (t.kind != TokenKind::QuotedIdent) return Ident{std::string(t.text), '\0'};
    char open = t.text.front();
    char close = t.text.back();
    std::string value;
    std::string_view inner = t.text.substr(1, t.text.size() - 2);
    value.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        value += inner[i];
        if (inner[i] == close) ++i;  // doubled closing quote
    }
    return Ident{std::move(value), open};
}

Parsed<Ident> Cursor::name() {
    if (!name_token()) return expected("a name");
    return ident_of(advance());
}

bool Cursor::qualified_wildcard_ahead() const {
    std::size_t k = 0;
    if (!name_token(k)) return false;
    while (true) {
        ++k;
        if (!op_at(".", k)) return false;
        ++k;
        if (op_at("*", k)) return true;
        if (!name_token(k)) return false;
    }
}

std::vector<Ident> Cursor::qualified_wildcard() {
    std::vector<Ident> q;
    while (!op_at("*")) {
        q.push_back(ident_of(advance()));
        advance();  // .
    }
    advance();  // *
    return q;
}

}  // namespace korvel::sql
