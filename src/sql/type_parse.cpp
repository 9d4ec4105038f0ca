// Type names of casts, kept as written with canonical spacing: DECIMAL(10, 2),
// STRUCT<a: INT>, TIMESTAMP WITH TIME ZONE, INT[].
#include <string>
#include <string_view>

#include "sql/expr_cursor.h"

namespace korvel::sql {

namespace {

bool glue_before(std::string_view cur) {
    return cur == ")" || cur == ">" || cur == "," || cur == "(" || cur == "[" || cur == "]" || cur == "." ||
           cur == ":" || cur == ">>";
}
bool glue_after(std::string_view prev) { return prev == "(" || prev == "<" || prev == "[" || prev == "."; }
// Whether two tokens written together would read back as one (a . 5 as a .5, - > as ->);
// > > may join, since the type's brackets are counted by character.
bool would_merge(std::string_view prev, std::string_view cur) {
    if (prev.empty() || cur.empty()) return false;
    constexpr std::string_view op_chars = "<>=!-+*/%^&|~#@?:";
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    char a = prev.back(), b = cur.front();
    if ((a == '.' && digit(b)) || (digit(a) && b == '.')) return true;
    return op_chars.find(a) != op_chars.npos && op_chars.find(b) != op_chars.npos && !(a == '>' && b == '>');
}
void append_type_token(std::string& out, std::string_view prev, std::string_view cur) {
    if (!out.empty() && ((!glue_before(cur) && !glue_after(prev)) || would_merge(prev, cur))) out += ' ';
    out += cur;
}

class TypeParser {
public:
    explicit TypeParser(Cursor& c) : c_(c) {}

    Parsed<DataType> data_type() {
        Cursor::Nest nest(c_);
        KORVEL_TRY(nest.check());
        if (!c_.name_token()) return c_.expected("a type name");
        // `first` and `prev_` view the input's tokens, never `text_`, which grows.
        std::string_view first = c_.advance().text;
        prev_ = first;
        text_ = first;
        while (c_.op_at(".") && c_.name_token(1)) {
            c_.advance();
            text_ += '.';
            prev_ = c_.advance().text;
            text_ += prev_;
        }
        if ((word_is(first, "DOUBLE") && c_.kw_at("PRECISION")) ||
            ((word_is(first, "CHARACTER") || word_is(first, "CHAR") || word_is(first, "BIT") ||
              word_is(first, "NATIONAL")) &&
             (c_.kw_at("VARYING") || c_.kw_at("CHARACTER") || c_.kw_at("CHAR")))) {
            append_word();
            if (c_.kw_at("VARYING")) append_word();
        }
        if (c_.op_at("(")) KORVEL_TRY(group());
        if (c_.op_at("<") && c_.grammar().angle_types) KORVEL_TRY(group());
        KORVEL_TRY(zone_suffix());
        while (c_.grammar().array_constructor && c_.op_at("[")) {
            c_.advance();
            text_ += '[';
            if (c_.peek().kind == TokenKind::Number) text_ += c_.advance().text;
            KORVEL_TRY(c_.expect_op("]"));
            text_ += ']';
        }
        return DataType{std::move(text_)};
    }

private:
    void append_word() {
        text_ += ' ';
        text_ += c_.advance().text;
    }

    // WITH [LOCAL] TIME ZONE, WITHOUT TIME ZONE
    Status zone_suffix() {
        if (!(c_.kw_at("WITH") || c_.kw_at("WITHOUT")) ||
            !(c_.kw_at("TIME", 1) || (c_.kw_at("LOCAL", 1) && c_.kw_at("TIME", 2))))
            return {};
        append_word();  // WITH / WITHOUT
        if (c_.kw_at("LOCAL")) append_word();
        append_word();  // TIME
        if (!c_.kw_at("ZONE")) return c_.expected("ZONE");
        append_word();
        prev_ = "ZONE";
        return {};
    }

    // Balanced run from an opening ( or < to its closing partner.
    Status group() {
        int depth = 0;
        do {
            const Token& t = c_.peek();
            if (t.kind == TokenKind::End) return c_.expected("the end of the type");
            std::string_view s = t.text;
            if (t.kind == TokenKind::Op) {
                for (char c : s) {
                    if (c == '(' || c == '<') ++depth;
                    if (c == ')' || c == '>') --depth;
                }
                if (depth < 0) return c_.expected("a type");
            }
            if (s == ",") {
                text_ += ", ";
            } else if (s == ":" && t.kind == TokenKind::Op) {
                text_ += ": ";
            } else if (prev_ == "," || prev_ == ":") {
                text_ += s;
            } else {
                append_type_token(text_, prev_, s);
            }
            prev_ = s;
            c_.advance();
        } while (depth > 0);
        return {};
    }

    Cursor& c_;
    std::string text_;
    std::string_view prev_;
};

}  // namespace

Parsed<DataType> parse_data_type(Cursor& c) { return TypeParser(c).data_type(); }

}  // namespace korvel::sql
