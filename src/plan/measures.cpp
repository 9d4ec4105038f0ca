#include "plan/measures.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "core/text.h"
#include "plan/render.h"
#include "sql/metric_checks.h"
#include "sql/qualify.h"

namespace korvel::plan {

using namespace sql;

namespace {

struct Ref {
    const Metric* metric = nullptr;
    const Model* model = nullptr;
};

std::vector<std::string_view> metric_names(const Project& project) {
    std::vector<std::string_view> names;
    for (const auto& [path, model] : project.models)
        for (const auto& m : model.metrics) names.push_back(m.name);
    return names;
}

// A metric named bare (its first definition) or as table.metric.
std::optional<Ref> find_metric(const ProjectIndex& index, std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) {
        const auto* found = index.find_metric(name);
        if (!found) return std::nullopt;
        return Ref{found->metric, found->model};
    }
    const Model* model = index.find_model(name.substr(0, dot));
    if (!model) return std::nullopt;
    for (const auto& m : model->metrics)
        if (m.name == name.substr(dot + 1)) return Ref{&m, model};
    return std::nullopt;
}

// The metric a reference in a derived expression names, as written there.
std::optional<std::string> reference_name(const Expr& node) {
    if (const auto* id = node.as<Identifier>()) return id->name.value;
    if (const auto* ref = node.as<CompoundIdentifier>(); ref && ref->parts.size() == 2)
        return ref->parts[0].value + "." + ref->parts[1].value;
    return std::nullopt;
}

// SUM(...) or COUNT(...) and nothing around it: its per-period values add up.
bool additive(const Metric& metric, Dialect dialect) {
    auto expr = parse_single_expr(metric.expr, dialect);
    if (!expr) return false;
    const auto* call = (*expr)->as<Function>();
    if (!call || call->name.size() != 1 || call->over) return false;
    const std::string name = ascii_lowercase(call->name.front().value);
    return (name == "sum" || name == "count") && call->quantifier != SetQuantifier::Distinct;
}

int rank(TimeGrain g) { return static_cast<int>(g); }

class Planner {
public:
    Planner(const ProjectIndex& index, const Query& query, Dialect dialect)
        : index_(index), query_(query), dialect_(dialect), t_(traits(dialect)) {}

    // What the requested metrics need, without a statement; grains unchecked.
    Result<std::vector<std::string>, QueryError> inputs() {
        any_grain_ = true;
        KORVEL_TRY(request());
        std::vector<std::string> out;
        for (const Ref& r : simple_) out.push_back(r.metric->name);
        return out;
    }

    Result<MeasuresPlan, QueryError> build() {
        if (query_.metrics.empty()) return fail(QueryError::NoMetrics{});
        KORVEL_TRY(request());
        if (query_.grain) {
            for (const Ref& r : requested_) {
                const auto& valid = r.metric->valid_grains;
                if (!valid.empty() && std::find(valid.begin(), valid.end(), *query_.grain) == valid.end())
                    return fail(QueryError::IncompatibleGrain{r.metric->name, *query_.grain, valid});
            }
        }

        // The simple metrics, aggregated per group and period as metrics of several tables are.
        Query inner = query_;
        inner.metrics.clear();
        for (const Ref& r : simple_) inner.metrics.push_back(r.metric->name);
        inner.order_by.clear();
        inner.limit.reset();
        // Windows and offsets read the periods before the range: it limits the output only.
        inner.time_range.reset();
        KORVEL_TRY_INTO(ResolvedQuery resolved, resolve(index_, inner, dialect_, MultiFact::On));
        for (std::size_t i = 0; i < simple_.size(); ++i)
            if (resolved.metrics[i] != simple_[i].metric)
                return fail(QueryError::BadMetricDefinition{
                    simple_[i].metric->name, "another metric of the same name comes first; name this one as "
                                             "table.metric in a project where its name is unique"});
        KORVEL_TRY_INTO(sql::Query periods, build_statement(index_, inner, resolved));
        periods.order_by.clear();
        periods.limit = nullptr;
        periods.selects.front().top = nullptr;

        std::vector<std::string> taken;
        for (const auto& [path, model] : index_.project().models) {
            taken.push_back(model.table.name);
            if (model.source.relation) taken.push_back(*model.source.relation);
        }
        for (const auto& cte : periods.with) taken.push_back(cte.name.value);
        periods_name_ = unique_name("periods", taken);
        measures_name_ = unique_name("measures", taken);
        earlier_name_ = unique_name("earlier", taken);

        if (query_.grain && resolved.time_column) {
            bucket_ = fmt::format("{}_{}", *resolved.time_column, written(*query_.grain));
            keys_.push_back(*bucket_);
        }
        for (const auto& d : resolved.dimensions) keys_.push_back(d.column);
        std::vector<std::string> columns = keys_;
        for (const Ref& r : simple_) columns.push_back(r.metric->name);
        for (const Ref& r : timed_) timed_columns_.push_back(unique_name(r.metric->name, columns));

        sql::Query statement;
        statement.with = std::move(periods.with);
        periods.with.clear();
        statement.with.push_back(Cte{quoted(periods_name_), QueryPtr(std::move(periods))});
        std::string source = periods_name_;
        if (!timed_.empty()) {
            KORVEL_TRY_INTO(Select measures, measures_select());
            sql::Query body;
            body.selects.push_back(std::move(measures));
            statement.with.push_back(Cte{quoted(measures_name_), QueryPtr(std::move(body))});
            source = measures_name_;
        }

        Select outer;
        std::vector<std::string> names;
        for (const auto& key : keys_) {
            output(outer, column(source, key), key);
            names.push_back(key);
        }
        for (const Ref& r : requested_) {
            outermost_ = r.metric->name;
            KORVEL_TRY_INTO(ExprPtr value, value_of(r, source, 0));
            output(outer, std::move(value), r.metric->name);
            names.push_back(r.metric->name);
        }
        TableFactor from;
        from.name.push_back(quoted(source));
        outer.from.push_back(TableRef{std::move(from), {}});
        if (query_.time_range && bucket_ && (query_.time_range->from || query_.time_range->to)) {
            std::vector<ExprPtr> range = period_range(*query_.time_range, *query_.grain, *column(source, *bucket_));
            ExprPtr where = std::move(range.front());
            for (std::size_t i = 1; i < range.size(); ++i) where = and_(std::move(where), std::move(range[i]));
            outer.where = std::move(where);
        }
        statement.selects.push_back(std::move(outer));
        KORVEL_TRY(finish_statement(statement, query_, names, keys_.size(), dialect_));
        return MeasuresPlan{std::move(statement), std::move(resolved)};
    }

private:
    // Finds the requested metrics and records what each needs.
    Result<void, QueryError> request() {
        for (const auto& name : query_.metrics) {
            const auto ref = find_metric(index_, name);
            if (!ref) return fail(QueryError::UnknownMetric{name, nearest(name, metric_names(index_.project()))});
            requested_.push_back(*ref);
            std::vector<const Metric*> path;
            KORVEL_TRY(need(*ref, path));
        }
        return {};
    }

    static std::string cycle(const std::vector<const Metric*>& path, const Metric* again) {
        std::string out;
        auto it = std::find(path.begin(), path.end(), again);
        for (; it != path.end(); ++it) out += (*it)->name + " -> ";
        return out + again->name;
    }

    // Records what `r` needs, depth first, each metric once.
    Result<void, QueryError> need(const Ref& r, std::vector<const Metric*>& path) {
        const Metric& m = *r.metric;
        if (std::find(path.begin(), path.end(), &m) != path.end())
            return fail(QueryError::BadMetricDefinition{path.front()->name, "its definition is a cycle: " +
                                                                                cycle(path, &m)});
        const auto has = [](const std::vector<Ref>& list, const Metric* metric) {
            return std::any_of(list.begin(), list.end(), [&](const Ref& x) { return x.metric == metric; });
        };
        // Definitions nest a few levels; anything deeper is broken or hostile.
        if (path.size() > kMaxDepth)
            return fail(QueryError::BadMetricDefinition{path.front()->name, "derived metrics nest too deep"});
        switch (kind_of(m)) {
            case MetricKind::Simple:
                if (!has(simple_, &m)) simple_.push_back(r);
                return {};
            case MetricKind::Derived: {
                if (std::find(derived_.begin(), derived_.end(), &m) != derived_.end()) return {};
                derived_.push_back(&m);
                KORVEL_TRY_INTO(const ExprPtr expr, derived_tree(m));
                path.push_back(&m);
                const auto names = metric_references(*expr);  // derived_tree refused what it refuses
                for (const auto& name : *names) {
                    const auto input = find_metric(index_, name);
                    if (!input)
                        return fail(QueryError::BadMetricDefinition{m.name, fmt::format("`{}` names no metric", name)});
                    KORVEL_TRY(need(*input, path));
                }
                path.pop_back();
                return {};
            }
            case MetricKind::Cumulative:
            case MetricKind::Offset: {
                if (!query_.grain && !any_grain_) return fail(QueryError::GrainRequired{m.name});
                // Listing what a metric needs checks spans against the finest grain, which all follow.
                const TimeGrain grain = query_.grain.value_or(TimeGrain::Hour);
                if (!m.of) return fail(QueryError::BadMetricDefinition{m.name, "it names no metric in `of`"});
                const auto of = find_metric(index_, *m.of);
                if (!of)
                    return fail(QueryError::BadMetricDefinition{m.name, fmt::format("`of` names no metric: `{}`", *m.of)});
                if (kind_of(*of->metric) != MetricKind::Simple)
                    return fail(QueryError::BadMetricDefinition{
                        m.name, fmt::format("`of` must name a simple metric, and `{}` is {}", *m.of,
                                            written(kind_of(*of->metric)))});
                if (kind_of(m) == MetricKind::Offset) {
                    if (!m.offset) return fail(QueryError::BadMetricDefinition{m.name, "it has no `offset`"});
                    auto span = parse_interval(*m.offset);
                    if (!span) return fail(QueryError::BadMetricDefinition{m.name, std::move(span).error()});
                    if (rank(span->unit) < rank(grain))
                        return fail(QueryError::GrainMismatch{"offset_finer_than_grain", m.name, grain, *m.offset});
                    if (grain == TimeGrain::Week && rank(span->unit) > rank(TimeGrain::Week))
                        return fail(
                            QueryError::GrainMismatch{"calendar_offset_at_week_grain", m.name, grain, *m.offset});
                } else {
                    if (!additive(*of->metric, dialect_)) return fail(QueryError::NotAdditive{m.name, *m.of});
                    if (m.window && m.to_date)
                        return fail(QueryError::BadMetricDefinition{m.name, "give `window` or `to_date`, not both"});
                    if (m.window) {
                        auto span = parse_interval(*m.window);
                        if (!span) return fail(QueryError::BadMetricDefinition{m.name, std::move(span).error()});
                        if (rank(span->unit) < rank(grain))
                            return fail(
                                QueryError::GrainMismatch{"window_finer_than_grain", m.name, grain, *m.window});
                    }
                    if (m.to_date) {
                        const auto period = parse_period(*m.to_date);
                        if (!period)
                            return fail(QueryError::BadMetricDefinition{
                                m.name, fmt::format("`to_date` is `{}`, not day, week, month, quarter or year",
                                                    *m.to_date)});
                        if (rank(*period) < rank(grain))
                            return fail(
                                QueryError::GrainMismatch{"to_date_finer_than_grain", m.name, grain, *m.to_date});
                    }
                }
                if (!has(simple_, of->metric)) simple_.push_back(*of);
                if (!has(timed_, &m)) timed_.push_back(r);
                return {};
            }
        }
        return {};
    }

    // A derived metric's expression read in the statement's grammar, holding
    // only what a derived expression may (the rule validation applies).
    Result<ExprPtr, QueryError> derived_tree(const Metric& m) const {
        auto expr = parse_single_expr(m.expr, dialect_);
        if (!expr) return fail(QueryError::BadMetricDefinition{m.name, std::move(expr).error()});
        if (auto names = metric_references(**expr); !names)
            return fail(QueryError::BadMetricDefinition{m.name, std::move(names).error()});
        return std::move(expr).value();
    }

    // The value of a requested or referenced metric in the row of `source`.
    Result<ExprPtr, QueryError> value_of(const Ref& r, const std::string& source, int depth) const {
        const Metric* m = r.metric;
        for (std::size_t i = 0; i < timed_.size(); ++i)
            if (timed_[i].metric == m) return column(source, timed_columns_[i]);
        if (kind_of(*m) != MetricKind::Derived) return column(source, m->name);
        if (depth > static_cast<int>(kMaxDepth))
            return fail(QueryError::BadMetricDefinition{m->name, "derived metrics nest too deep"});
        // Each use of a derived metric repeats its formula: refuse definitions
        // whose uses multiply past any sensible statement.
        if (++expansions_ > kMaxExpansions)
            return fail(QueryError::BadMetricDefinition{outermost_, "its formula expands to too many terms"});
        KORVEL_TRY_INTO(ExprPtr expr, derived_tree(*m));
        // True division everywhere, and NULL where the divisor is 0.
        walk(expr, [&](ExprPtr& node) {
            auto* b = node->as<Binary>();
            if (!b || b->op != BinaryOp::Slash) return;
            Function nullif;
            nullif.name.push_back(Ident{"NULLIF"});
            nullif.args.push_back(FunctionArg{});
            nullif.args.back().expr = std::move(b->right);
            nullif.args.push_back(FunctionArg{});
            nullif.args.back().expr = number("0");
            b->right = make(std::move(nullif));
            if (!t_.division_cast.empty()) {
                Cast cast;
                cast.expr = std::move(b->left);
                cast.type = DataType{std::string(t_.division_cast)};
                b->left = make(std::move(cast));
            }
        });
        std::optional<QueryError> failed;
        walk(expr, [&](ExprPtr& node) {
            const auto name = reference_name(*node);
            if (failed || !name) return;
            auto value = value_of(*find_metric(index_, *name), source, depth + 1);
            if (!value) {
                failed = std::move(value).error();
                return;
            }
            node = (*value)->is<CompoundIdentifier>() ? std::move(value).value() : make(Nested{std::move(value).value()});
        });
        if (failed) return fail(std::move(*failed));
        return expr;
    }

    // periods.*, then each cumulative and offset metric read from the periods
    // of the same group that its window or offset reaches.
    Result<Select, QueryError> measures_select() const {
        Select s;
        SelectItem all;
        all.kind = SelectItem::Kind::QualifiedWildcard;
        all.qualifier.push_back(quoted(periods_name_));
        s.items.push_back(std::move(all));
        for (std::size_t i = 0; i < timed_.size(); ++i) {
            KORVEL_TRY_INTO(ExprPtr value, timed_value(*timed_[i].metric));
            output(s, std::move(value), timed_columns_[i]);
        }
        TableFactor from;
        from.name.push_back(quoted(periods_name_));
        s.from.push_back(TableRef{std::move(from), {}});
        return s;
    }

    Result<ExprPtr, QueryError> timed_value(const Metric& m) const {
        const std::string e = quote(dialect_, earlier_name_), p = quote(dialect_, periods_name_);
        const std::string value = fmt::format("{}.{}", e, quote(dialect_, find_metric(index_, *m.of)->metric->name));
        const std::string here = fmt::format("{}.{}", p, quote(dialect_, *bucket_));
        const std::string there = fmt::format("{}.{}", e, quote(dialect_, *bucket_));
        std::vector<std::string> conditions;
        for (std::size_t k = bucket_ ? 1 : 0; k < keys_.size(); ++k) {
            const std::string a = e + "." + quote(dialect_, keys_[k]), b = p + "." + quote(dialect_, keys_[k]);
            conditions.push_back(t_.null_match == NullMatch::NotDistinct
                                     ? fmt::format("{} IS NOT DISTINCT FROM {}", a, b)
                                     : fmt::format("({0} = {1} OR ({0} IS NULL AND {1} IS NULL))", a, b));
        }
        std::string aggregate;
        if (kind_of(m) == MetricKind::Offset) {
            // The period that lies `offset` earlier, truncated to the grain.
            aggregate = "MAX";
            conditions.push_back(fmt::format("{} = {}", there, truncate(*query_.grain, shift(here, *parse_interval(*m.offset)))));
        } else {
            aggregate = "SUM";
            conditions.push_back(fmt::format("{} <= {}", there, here));
            if (m.window)
                conditions.push_back(fmt::format("{} > {}", there, shift(here, *parse_interval(*m.window))));
            else if (m.to_date)
                conditions.push_back(fmt::format("{} >= {}", there, truncate(*parse_period(*m.to_date), here)));
        }
        std::string where;
        for (std::size_t i = 0; i < conditions.size(); ++i) where += (i ? " AND " : "") + conditions[i];
        const std::string text = fmt::format("(SELECT {}({}) FROM {} AS {} WHERE {})", aggregate, value, p, e, where);
        auto expr = parse_single_expr(text, dialect_);
        // The text is korvel's own: a failure here is a fault of this builder.
        assert(expr);
        if (!expr) return fail(QueryError::BadMetricDefinition{m.name, std::move(expr).error()});
        return std::move(expr).value();
    }

    // `x` moved back by the interval, in the dialect's date arithmetic.
    std::string shift(const std::string& x, Interval span) const {
        std::uint64_t n = span.count;
        std::string_view unit;
        switch (span.unit) {
            case TimeGrain::Year: unit = "year"; break;
            case TimeGrain::Quarter: unit = "month", n *= 3; break;
            case TimeGrain::Month: unit = "month"; break;
            case TimeGrain::Week: unit = "day", n *= 7; break;
            default: unit = "day"; break;
        }
        switch (t_.date_shift) {
            case DateShift::QuotedInterval: return fmt::format("{} - INTERVAL '{} {}{}'", x, n, unit, n == 1 ? "" : "s");
            case DateShift::BareInterval: return fmt::format("{} - INTERVAL {} {}", x, n, ascii_uppercase(unit));
            case DateShift::DateAdd: return fmt::format("DATEADD({}, -{}, {})", unit, n, x);
        }
        return x;
    }

    std::string truncate(TimeGrain grain, const std::string& x) const {
        const auto& bucket = t_.time_bucket;
        return bucket.grain_as_string ? fmt::format("{}('{}', {})", bucket.function, written(grain), x)
                                      : fmt::format("{}({}, {})", bucket.function, written(grain), x);
    }

    Ident quoted(std::string_view name) const { return Ident{std::string(name), t_.quote_open}; }
    ExprPtr column(std::string_view table, std::string_view name) const {
        return make(CompoundIdentifier{{quoted(table), quoted(name)}});
    }
    void output(Select& s, ExprPtr expr, std::string_view name) const {
        SelectItem item;
        item.expr = std::move(expr);
        item.alias = quoted(name);
        s.items.push_back(std::move(item));
    }

    static constexpr std::size_t kMaxDepth = 64;
    static constexpr std::size_t kMaxExpansions = 10000;

    const ProjectIndex& index_;
    const Query& query_;
    Dialect dialect_;
    const DialectTraits& t_;
    std::vector<Ref> requested_;  // query order
    std::vector<Ref> simple_;     // the columns of `periods`, in order of first need
    std::vector<Ref> timed_;      // cumulative and offset metrics, in order of first need
    std::vector<std::string> timed_columns_;
    std::vector<const Metric*> derived_;  // derived metrics whose inputs are recorded
    mutable std::size_t expansions_ = 0;
    std::string outermost_;  // the requested metric being written out
    bool any_grain_ = false;  // listing inputs: no grain is asked for yet
    std::vector<std::string> keys_;  // time bucket and dimensions, as output names
    std::optional<std::string> bucket_;
    std::string periods_name_, measures_name_, earlier_name_;
};

}  // namespace

Result<std::vector<std::string>, QueryError> simple_inputs(const ProjectIndex& index,
                                                          const std::vector<std::string>& metrics) {
    Query query;
    query.metrics = metrics;
    return Planner(index, query, Dialect::DuckDb).inputs();
}

bool has_measures(const ProjectIndex& index, const Query& query) {
    return std::any_of(query.metrics.begin(), query.metrics.end(), [&](const std::string& name) {
        const auto ref = find_metric(index, name);
        return ref && kind_of(*ref->metric) != MetricKind::Simple;
    });
}

Result<MeasuresPlan, QueryError> plan_measures(const ProjectIndex& index, const Query& query, Dialect dialect) {
    return Planner(index, query, dialect).build();
}

}  // namespace korvel::plan
