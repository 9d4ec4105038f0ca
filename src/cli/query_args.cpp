#include "cli/query_args.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli/common.h"

namespace korvel::cli {

void add_query_options(CLI::App* cmd, QueryArgs& a) {
    add_path_argument(cmd, a.path);
    a.query_opt = cmd->add_option(
        "--query", a.query,
        "the whole query as JSON, e.g. '{\"metrics\": [\"revenue\"], \"dimensions\": [\"country\"]}', "
        "or @file.json, or @- to read standard input");
    auto* metric_opt = cmd->add_option("-m,--metric", a.metrics, "a metric to compute (repeatable)");
    auto* dim_opt = cmd->add_option("-d,--dimension", a.dimensions,
                                    "a dimension to group by: column or table.column (repeatable)");
    auto* filter_opt = cmd->add_option("--filter", a.filters, "a SQL boolean condition (repeatable)");
    a.grain_opt = cmd->add_option("--grain", a.grain, "time grain: hour, day, week, month, quarter or year");
    auto* order_opt = cmd->add_option(
        "--order-by", a.order_by, "an output column to sort by; a leading - sorts descending (repeatable)");
    a.limit_opt = cmd->add_option("--limit", a.limit, "the query's LIMIT: at most this many rows (default: no limit)")
                      ->type_name("UINT");
    for (auto* opt : {metric_opt, dim_opt, filter_opt, order_opt}) opt->allow_extra_args(false);
    a.from_opt = cmd->add_option("--from", a.from,
                                 "keep the periods from this date on (YYYY-MM-DD, inclusive); unlike a filter on "
                                 "the time column, windows and offsets still read the earlier periods")
                     ->type_name("DATE");
    a.to_opt = cmd->add_option("--to", a.to, "keep the periods up to this date (YYYY-MM-DD, inclusive)")
                   ->type_name("DATE");
    for (auto* opt : {metric_opt, dim_opt, filter_opt, a.grain_opt, order_opt, a.limit_opt, a.from_opt, a.to_opt})
        a.query_opt->excludes(opt);
}

Result<void, std::string> usable(const QueryArgs& a) {
    if (!a.query_opt->count() && a.metrics.empty())
        return fail(std::string("give the query as --query JSON, --query @file.json, or with at least one --metric"));
    if (a.limit_opt->count() && !parse_count(a.limit))
        return fail("--limit takes a whole number of rows, not `" + a.limit + "`");
    return {};
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t n = 0;
    const auto* end = text.data() + text.size();
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

Result<std::optional<std::string>, std::string> query_text(const QueryArgs& a) {
    using Text = std::optional<std::string>;
    const std::string& arg = a.query;
    if (!a.query_opt->count()) return Text();
    if (arg.empty() || arg.front() != '@') return Text(arg);
    const std::string file = arg.substr(1);
    if (file == "-") return Text(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read query file " + file + ": " + std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return fail("cannot read query file " + file);
    return Text(s.str());
}

json::Value query_from_flags(const QueryArgs& a) {
    json::Object q{{"metrics", json::texts(a.metrics)}, {"dimensions", json::texts(a.dimensions)}, {"filters", json::texts(a.filters)}};
    if (a.grain_opt->count()) q.emplace("grain", a.grain);
    if (a.limit_opt->count()) q.emplace("limit", *parse_count(a.limit));
    if (a.from_opt->count() || a.to_opt->count()) {
        json::Object range;
        if (a.from_opt->count()) range.emplace("from", a.from);
        if (a.to_opt->count()) range.emplace("to", a.to);
        q.emplace("time_range", std::move(range));
    }
    json::Array order;
    for (const auto& key : a.order_by) {
        const bool desc = !key.empty() && key.front() == '-';
        json::Value entry = json::Object{};
        entry.set("field", desc ? key.substr(1) : key);
        entry.set("desc", desc);
        order.push_back(std::move(entry));
    }
    q.emplace("order_by", std::move(order));
    return q;
}

api::Outcome<api::CompiledQuery> compile(const api::QueryPipeline& pipeline, const std::optional<std::string>& text,
                                         const QueryArgs& a) {
    return text ? pipeline.compile_text(*text) : pipeline.compile(query_from_flags(a));
}

}  // namespace korvel::cli
