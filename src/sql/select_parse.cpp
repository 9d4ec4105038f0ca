// Queries: WITH, SELECT with its clauses, set operations, ORDER BY, LIMIT, OFFSET and
// FETCH; tables with their joins. Expressions inside are read by the expression parser.
#include <array>
#include <optional>
#include <string_view>

#include "sql/expr_cursor.h"

namespace korvel::sql {

namespace {

// Words that cannot be a bare alias after a select item or a table.
constexpr std::array<std::string_view, 24> kNotAlias{
    "LEFT",  "RIGHT", "FULL",   "OVER",   "FILTER", "WITHIN", "QUALIFY", "WINDOW",
    "OFFSET", "FETCH", "ASC",   "DESC",   "NULLS",  "COLLATE", "TOP",    "RLIKE",
    "REGEXP", "SIMILAR", "GLOB", "MINUS", "LATERAL", "DIV",    "AT",     "TABLESAMPLE"};

class QueryParser {
public:
    explicit QueryParser(Cursor& c) : c_(c), g_(c.grammar()) {}

    Parsed<QueryPtr> query() {
        Cursor::Nest nest(c_);
        KORVEL_TRY(nest.check());
        Query q;
        if (c_.accept_kw("WITH")) {
            do {
                Cte cte;
                KORVEL_TRY_INTO(cte.name, c_.name());
                KORVEL_TRY(c_.expect_kw("AS"));
                KORVEL_TRY(c_.expect_op("("));
                KORVEL_TRY_INTO(cte.query, query());
                KORVEL_TRY(c_.expect_op(")"));
                q.with.push_back(std::move(cte));
            } while (c_.accept_op(","));
        }
        while (true) {
            KORVEL_TRY_INTO(Select s, select());
            q.selects.push_back(std::move(s));
            std::optional<SetOp> op = set_op();
            if (!op) break;
            q.ops.push_back(*op);
        }
        if (c_.kw_at("ORDER") && c_.kw_at("BY", 1)) {
            c_.skip(2);
            KORVEL_TRY_INTO(q.order_by, parse_order_items(c_));
        }
        if (c_.kw_at("LIMIT")) {
            if (!g_.limit) return c_.unsupported(c_.peek(), "LIMIT");
            c_.advance();
            KORVEL_TRY_INTO(q.limit, expr());
        }
        if (c_.accept_kw("OFFSET")) {
            KORVEL_TRY_INTO(q.offset, expr());
            if (c_.accept_kw("ROWS") || c_.accept_kw("ROW")) q.offset_rows = true;
        }
        if (c_.accept_kw("FETCH")) {
            if (!c_.accept_kw("NEXT")) KORVEL_TRY(c_.expect_kw("FIRST"));
            KORVEL_TRY_INTO(q.fetch, expr());
            if (!c_.accept_kw("ROWS")) KORVEL_TRY(c_.expect_kw("ROW"));
            KORVEL_TRY(c_.expect_kw("ONLY"));
        }
        return QueryPtr(std::move(q));
    }

private:
    Parsed<ExprPtr> expr() { return parse_expression(c_, kLowest); }

    // The set operation joining the select read to the next one, read; nothing at the end.
    std::optional<SetOp> set_op() {
        if (c_.accept_kw("UNION")) {
            if (c_.accept_kw("ALL")) return SetOp::UnionAll;
            c_.accept_kw("DISTINCT");
            return SetOp::Union;
        }
        if (c_.accept_kw("EXCEPT")) return SetOp::Except;
        if (c_.accept_kw("INTERSECT")) return SetOp::Intersect;
        if (c_.kw_at("MINUS") && c_.kw_at("SELECT", 1)) {
            c_.advance();
            return SetOp::Minus;
        }
        return std::nullopt;
    }

    Parsed<Select> select() {
        KORVEL_TRY(c_.expect_kw("SELECT"));
        Select s;
        if (c_.accept_kw("DISTINCT")) s.quantifier = SetQuantifier::Distinct;
        else if (c_.accept_kw("ALL")) s.quantifier = SetQuantifier::All;
        if (g_.top && c_.kw_at("TOP")) {
            c_.advance();
            if (c_.op_at("(")) {
                KORVEL_TRY_INTO(s.top, parse_parenthesized(c_));
            } else if (c_.peek().kind == TokenKind::Number) {
                s.top = ExprPtr(Expr{NumberLit{std::string(c_.advance().text)}});
            } else {
                return c_.expected("a row count");
            }
            if (c_.accept_kw("PERCENT")) s.top_percent = true;
        }
        do {
            SelectItem item;
            if (c_.accept_op("*")) {
                item.kind = SelectItem::Kind::Wildcard;
            } else if (c_.qualified_wildcard_ahead()) {
                item.kind = SelectItem::Kind::QualifiedWildcard;
                item.qualifier = c_.qualified_wildcard();
            } else {
                KORVEL_TRY_INTO(item.expr, expr());
                KORVEL_TRY_INTO(item.alias, alias());
            }
            s.items.push_back(std::move(item));
        } while (c_.accept_op(","));
        if (c_.accept_kw("FROM")) {
            do {
                KORVEL_TRY_INTO(TableRef r, table_ref());
                s.from.push_back(std::move(r));
            } while (c_.accept_op(","));
        }
        if (c_.accept_kw("WHERE")) {
            KORVEL_TRY_INTO(s.where, expr());
        }
        if (c_.kw_at("GROUP") && c_.kw_at("BY", 1)) {
            c_.skip(2);
            KORVEL_TRY_INTO(s.group_by, parse_expr_list(c_));
        }
        if (c_.accept_kw("HAVING")) {
            KORVEL_TRY_INTO(s.having, expr());
        }
        if (c_.kw_at("QUALIFY")) {
            if (!g_.qualify) return c_.unsupported(c_.peek(), "QUALIFY");
            c_.advance();
            KORVEL_TRY_INTO(s.qualify, expr());
        }
        return s;
    }

    // A bare alias or a quoted one; AS may precede it.
    Parsed<std::optional<Ident>> alias() {
        if (c_.accept_kw("AS")) {
            KORVEL_TRY_INTO(Ident name, c_.name());
            return std::optional<Ident>(std::move(name));
        }
        const Token& t = c_.peek();
        if (t.kind == TokenKind::QuotedIdent ||
            (t.kind == TokenKind::Word && !reserved_word(t.text) && !in_list(t.text, kNotAlias) &&
             !(g_.limit && word_is(t.text, "LIMIT"))))
            return std::optional<Ident>(Cursor::ident_of(c_.advance()));
        return std::optional<Ident>();
    }

    // The join keywords ahead, read; nothing when no join follows.
    std::optional<JoinKind> join_kind() {
        if (c_.accept_kw("JOIN")) return JoinKind::Join;
        if (c_.kw_at("INNER") && c_.kw_at("JOIN", 1)) {
            c_.skip(2);
            return JoinKind::Inner;
        }
        if (c_.kw_at("CROSS") && c_.kw_at("JOIN", 1)) {
            c_.skip(2);
            return JoinKind::Cross;
        }
        if (!c_.kw_at("LEFT") && !c_.kw_at("RIGHT") && !c_.kw_at("FULL")) return std::nullopt;
        const bool outer = c_.kw_at("OUTER", 1);
        if (!c_.kw_at("JOIN", outer ? 2 : 1)) return std::nullopt;
        std::string_view w = c_.peek().text;
        c_.skip(outer ? 3 : 2);
        if (word_is(w, "LEFT")) return outer ? JoinKind::LeftOuter : JoinKind::Left;
        if (word_is(w, "RIGHT")) return outer ? JoinKind::RightOuter : JoinKind::Right;
        return outer ? JoinKind::FullOuter : JoinKind::Full;
    }

    Parsed<TableRef> table_ref() {
        Cursor::Nest nest(c_);
        KORVEL_TRY(nest.check());
        TableRef r;
        KORVEL_TRY_INTO(r.factor, table_factor());
        while (std::optional<JoinKind> kind = join_kind()) {
            Join j;
            j.kind = *kind;
            KORVEL_TRY_INTO(j.factor, table_factor());
            if (j.kind != JoinKind::Cross) {
                if (c_.accept_kw("ON")) {
                    KORVEL_TRY_INTO(j.on, expr());
                } else if (c_.accept_kw("USING")) {
                    KORVEL_TRY(c_.expect_op("("));
                    do {
                        KORVEL_TRY_INTO(Ident column, c_.name());
                        j.using_columns.push_back(std::move(column));
                    } while (c_.accept_op(","));
                    KORVEL_TRY(c_.expect_op(")"));
                } else {
                    return c_.expected("ON or USING");
                }
            }
            r.joins.push_back(std::move(j));
        }
        return r;
    }

    Parsed<TableFactor> table_factor() {
        TableFactor f;
        if (c_.accept_op("(")) {
            if (c_.query_ahead()) {
                f.kind = TableFactor::Kind::Derived;
                KORVEL_TRY_INTO(f.query, query());
            } else {
                f.kind = TableFactor::Kind::Nested;
                KORVEL_TRY_INTO(TableRef nested, table_ref());
                f.nested = Box<TableRef>(std::move(nested));
            }
            KORVEL_TRY(c_.expect_op(")"));
        } else {
            if (!c_.name_token() || (c_.peek().kind == TokenKind::Word && reserved_word(c_.peek().text)))
                return c_.expected("a table");
            std::vector<Ident> parts;
            parts.push_back(Cursor::ident_of(c_.advance()));
            while (c_.op_at(".") && c_.name_token(1)) {
                c_.advance();
                parts.push_back(Cursor::ident_of(c_.advance()));
            }
            if (c_.op_at("(")) {
                f.kind = TableFactor::Kind::Function;
                KORVEL_TRY_INTO(f.function, parse_call(c_, std::move(parts)));
            } else {
                f.kind = TableFactor::Kind::Table;
                f.name = std::move(parts);
            }
        }
        KORVEL_TRY_INTO(f.alias, alias());
        return f;
    }

    Cursor& c_;
    const Grammar& g_;
};

}  // namespace

Parsed<QueryPtr> parse_query(Cursor& c) { return QueryParser(c).query(); }

}  // namespace korvel::sql
