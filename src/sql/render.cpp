#include "sql/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"

namespace korvel::sql {

namespace {

// The text as a single-quoted SQL string literal.
std::string string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

constexpr std::string_view kAggregates[] = {
    "count",    "sum",      "avg",      "min",      "max",      "median",          "stddev",
    "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp", "bool_and",     "bool_or",
    "percentile_cont", "percentile_disc", "approx_count_distinct",
};

// f1 AND f2 AND ... over [begin, end), nested to the left. Long lists are split
// in halves first: AND is associative and prints without parentheses either
// way, and the halving keeps the tree shallow enough for any number of filters.
ExprPtr conjunction(std::vector<ExprPtr>& filters, std::size_t begin, std::size_t end) {
    constexpr std::size_t kChain = 64;
    if (end - begin > kChain) {
        std::size_t mid = begin + (end - begin) / 2;
        ExprPtr left = conjunction(filters, begin, mid);
        return and_(std::move(left), conjunction(filters, mid, end));
    }
    ExprPtr out = std::move(filters[begin]);
    for (std::size_t i = begin + 1; i < end; ++i) out = and_(std::move(out), std::move(filters[i]));
    return out;
}

}  // namespace

bool is_aggregate(std::string_view last_part) {
    const std::string lower = ascii_lowercase(last_part);
    return std::find(std::begin(kAggregates), std::end(kAggregates), lower) != std::end(kAggregates);
}

bool is_aggregate(const std::vector<Ident>& name) { return !name.empty() && is_aggregate(name.back().value); }

void case_wrap_arguments(Function& call, const Expr& condition) {
    if (call.form != ArgForm::List) return;
    for (auto& arg : call.args) {
        if (arg.name) continue;  // named arguments keep their value
        if (arg.kind == FunctionArg::Kind::Expr) {
            arg.expr = case_when(copy(condition), std::move(arg.expr));
        } else if (arg.kind == FunctionArg::Kind::Wildcard) {
            arg.kind = FunctionArg::Kind::Expr;
            arg.expr = case_when(copy(condition), number("1"));
        }
    }
}

Result<ExprPtr, QueryError> apply_metric_filters(ExprPtr expr, const Metric& metric, const Qualifier& qualify) {
    if (metric.filters.empty()) return expr;
    std::vector<ExprPtr> filters;
    filters.reserve(metric.filters.size());
    for (const auto& text : metric.filters) {
        auto f = qualify(text);
        if (!f) return fail(std::move(f).error());
        filters.push_back(std::move(f).value());
    }
    ExprPtr condition = conjunction(filters, 0, filters.size());
    const bool filter_clause = traits(qualify.dialect()).metric_filters == FilterStyle::FilterClause;
    walk(expr, [&](ExprPtr& node) {
        auto* call = node->as<Function>();
        if (!call || !is_aggregate(call->name)) return;
        if (!filter_clause)
            case_wrap_arguments(*call, *condition);
        else if (!call->filter)
            call->filter = copy(*condition);
    });
    return expr;
}

Result<ExprPtr, QueryError> metric_expression(const Metric& metric, const Qualifier& qualify) {
    auto expr = qualify(metric.expr);
    if (!expr) return fail(std::move(expr).error());
    return apply_metric_filters(std::move(expr).value(), metric, qualify);
}

Result<std::string, QueryError> render_metric(const Metric& metric, const Qualifier& qualify) {
    auto expr = metric_expression(metric, qualify);
    if (!expr) return fail(std::move(expr).error());
    return print(**expr);
}

TableFactor relation(const Model& model, Dialect dialect) {
    const Source& source = model.source;
    const DialectTraits& t = traits(dialect);
    TableFactor out;
    out.alias = Ident{model.table.name, t.quote_open};
    const std::string_view reader = t.file_readers[source.format];
    if (!reader.empty() && source.location) {
        Function call;
        call.name.push_back(Ident{std::string(reader)});
        FunctionArg path;
        path.expr = make(StringLit{string_literal(*source.location)});
        call.args.push_back(std::move(path));
        out.kind = TableFactor::Kind::Function;
        out.function = make(std::move(call));
        return out;
    }
    const std::string& name = source.relation ? *source.relation : model.table.name;
    if (source.schema) out.name.push_back(Ident{*source.schema, t.quote_open});
    out.name.push_back(Ident{name, t.quote_open});
    if (name == model.table.name) out.alias.reset();
    return out;
}

std::string render_relation(const Model& model, Dialect dialect) { return print(relation(model, dialect)); }

Result<std::string, QueryError> generate_sql(const Project& project, const plan::Query& query, Dialect dialect) {
    return generate_sql(plan::ProjectIndex(project), query, dialect);
}

namespace {

// The statement for a resolved query: SELECT list (time bucket, dimensions,
// metrics), FROM and LEFT JOINs, WHERE, GROUP BY, ORDER BY and the row limit.
class StatementBuilder {
public:
    StatementBuilder(const plan::ProjectIndex& index, const plan::Query& query, const plan::ResolvedQuery& resolved,
                     Dialect dialect)
        : index_(index),
          query_(query),
          rq_(resolved),
          dialect_(dialect),
          t_(traits(dialect)),
          qualify_(*resolved.base, dialect) {}

    Result<Query, QueryError> build() {
        Query statement;
        Select& s = statement.selects.emplace_back();
        if (query_.limit && t_.row_limit == RowLimit::Top)
            s.top = make(Nested{number(std::to_string(*query_.limit))});

        const Model& base = *rq_.base;
        if (query_.grain && rq_.time_column) {
            const TimeGrain grain = *query_.grain;
            const std::string alias = fmt::format("{}_{}", *rq_.time_column, written(grain));
            output(s, time_bucket(grain, column(base.table.name, *rq_.time_column)), alias);
        }
        for (const auto& d : rq_.dimensions) output(s, column(d.table, d.column), d.column);
        const std::size_t grouping = s.items.size();
        for (const Metric* m : rq_.metrics) {
            auto expr = metric_expression(*m, qualify_);
            if (!expr) return fail(std::move(expr).error());
            output(s, std::move(expr).value(), m->name);
        }

        TableRef& from = s.from.emplace_back(TableRef{relation(base, dialect_), {}});
        for (const auto& j : rq_.joins) {
            // The graph holds only edges to loaded models, so the target exists.
            const Model* target = index_.find_model(j.to_table);
            Join join;
            join.kind = JoinKind::Left;
            if (target) {
                join.factor = relation(*target, dialect_);
            } else {
                join.factor.name.push_back(quoted(j.to_table));
            }
            join.on = make(Binary{BinaryOp::Eq, column(j.from_table, j.from_column), column(j.to_table, j.to_column)});
            from.joins.push_back(std::move(join));
        }

        if (!query_.filters.empty()) {
            std::vector<ExprPtr> filters;
            filters.reserve(query_.filters.size());
            for (const auto& text : query_.filters) {
                auto f = qualify_(text);
                if (!f) return fail(std::move(f).error());
                filters.push_back(std::move(f).value());
            }
            s.where = conjunction(filters, 0, filters.size());
        }

        for (std::size_t i = 0; i < grouping; ++i)
            s.group_by.push_back(t_.group_by == GroupBy::Expressions ? copy(*s.items[i].expr) : position(i));

        if (!query_.order_by.empty()) {
            auto order = order_by(s);
            if (!order) return fail(std::move(order).error());
            statement.order_by = std::move(order).value();
        } else {
            for (std::size_t i = 0; i < grouping; ++i) sort_key(statement.order_by, position(i), false, *s.items[i].expr);
        }
        if (query_.limit && t_.row_limit == RowLimit::Limit) statement.limit = number(std::to_string(*query_.limit));
        return statement;
    }

private:
    Ident quoted(std::string_view name) const { return Ident{std::string(name), t_.quote_open}; }
    ExprPtr column(std::string_view table, std::string_view name) const {
        return make(CompoundIdentifier{{quoted(table), quoted(name)}});
    }
    static ExprPtr position(std::size_t index) { return number(std::to_string(index + 1)); }

    // date_trunc('month', column) or DATETRUNC(month, column).
    ExprPtr time_bucket(TimeGrain grain, ExprPtr column) const {
        const std::string_view written_grain = written(grain);
        Function call;
        call.name.push_back(Ident{std::string(t_.time_bucket.function)});
        FunctionArg unit, value;
        unit.expr = t_.time_bucket.grain_as_string ? make(StringLit{fmt::format("'{}'", written_grain)})
                                                   : make(Identifier{Ident{std::string(written_grain)}});
        value.expr = std::move(column);
        call.args.push_back(std::move(unit));
        call.args.push_back(std::move(value));
        return make(std::move(call));
    }

    void output(Select& s, ExprPtr expr, std::string_view name) {
        SelectItem item;
        item.expr = std::move(expr);
        item.alias = quoted(name);
        s.items.push_back(std::move(item));
        sortable_.emplace_back(name);
    }

    // The query's sort keys: each names an output column; a name two output
    // columns share would be ambiguous to the database, so its first column is
    // written by position.
    Result<std::vector<OrderItem>, QueryError> order_by(const Select& s) const {
        // Output name -> (first position, whether another output column shares the name).
        std::unordered_map<std::string_view, std::pair<std::size_t, bool>> outputs;
        for (std::size_t i = 0; i < sortable_.size(); ++i) {
            auto [it, fresh] = outputs.try_emplace(sortable_[i], i, false);
            if (!fresh) it->second.second = true;
        }
        std::vector<OrderItem> order;
        order.reserve(query_.order_by.size());
        for (const plan::OrderBy& o : query_.order_by) {
            auto it = outputs.find(o.field);
            if (it == outputs.end()) return fail(QueryError::UnknownSortField{o.field, sortable_});
            const auto [first, shared] = it->second;
            sort_key(order, shared ? position(first) : make(Identifier{quoted(o.field)}), o.desc, *s.items[first].expr);
        }
        return order;
    }

    // Appends one sort key whose NULLs come last in both directions, whatever
    // the engine does by default: NULLS LAST where it would put them first, or
    // where it has no such clause a key ordering the NULLs of `output` (that
    // output column's expression) after the rest, in front of this key only,
    // so the keys before it keep their order.
    void sort_key(std::vector<OrderItem>& order, ExprPtr key, bool desc, const Expr& output) const {
        OrderItem item{std::move(key), desc ? std::optional<bool>(false) : std::nullopt, std::nullopt};
        const NullsOrder nulls_first_when = desc ? NullsOrder::FirstWhenDescending : NullsOrder::FirstWhenAscending;
        if (t_.nulls_order == nulls_first_when) {
            if (t_.nulls_last == NullsLast::Clause)
                item.nulls_first = false;
            else
                order.push_back(OrderItem{null_key(output), std::nullopt, std::nullopt});
        }
        order.push_back(std::move(item));
    }

    // CASE WHEN output IS NULL THEN 1 ELSE 0 END; an output that is an
    // operation is enclosed in parentheses, so IS NULL applies to all of it.
    static ExprPtr null_key(const Expr& output) {
        const bool operand = output.is<Identifier>() || output.is<CompoundIdentifier>() || output.is<Function>() ||
                             output.is<Nested>() || output.is<Cast>() || output.is<Case>();
        IsTest is_null;
        is_null.expr = operand ? copy(output) : make(Nested{copy(output)});
        Case c;
        c.whens.push_back(WhenClause{make(std::move(is_null)), number("1")});
        c.else_result = number("0");
        return make(std::move(c));
    }

    const plan::ProjectIndex& index_;
    const plan::Query& query_;
    const plan::ResolvedQuery& rq_;
    Dialect dialect_;
    const DialectTraits& t_;
    const Qualifier qualify_;
    std::vector<std::string> sortable_;  // the output names, in select order
};

}  // namespace

Result<std::string, QueryError> generate_sql(const plan::ProjectIndex& index, const plan::Query& query,
                                             Dialect dialect) {
    auto resolved = plan::resolve(index, query, dialect);
    if (!resolved) return fail(std::move(resolved).error());
    auto statement = StatementBuilder(index, query, *resolved, dialect).build();
    if (!statement) return fail(std::move(statement).error());
    return print_statement(*statement);
}

}  // namespace korvel::sql
