#include "core/types.h"

#include "core/fields.h"

namespace korvel {

json::Value to_json(const Deprecation& d) { return field_json(d); }
json::Value to_json(const Table& t) { return field_json(t); }
json::Value to_json(const Column& c) { return field_json(c); }
json::Value to_json(const Metric& m) { return field_json(m); }
json::Value to_json(const Source& s) { return field_json(s); }
json::Value to_json(const View& v) { return field_json(v); }
json::Value to_json(const JoinColumns& j) { return field_json(j); }
json::Value to_json(const Relationship& r) { return field_json(r); }
json::Value to_json(const Model& m) { return field_json(m); }
json::Value to_json(const ProjectInfo& p) { return field_json(p); }
json::Value to_json(const Connection& c) { return field_json(c); }

}  // namespace korvel

namespace korvel {

namespace {

// The periods an interval or a to_date may name, in their written forms.
std::optional<TimeGrain> period_named(std::string_view word) {
    if (word == "hour") return std::nullopt;  // finer than any period a metric is computed over
    return parse_written<TimeGrain>(word);
}

}  // namespace

std::optional<TimeGrain> parse_period(std::string_view text) { return period_named(text); }

Result<Interval, std::string> parse_interval(std::string_view text) {
    const auto bad = [&] {
        return fail(std::string("`") + std::string(text) +
                    "` is not an interval: write `N unit` or `N units`, N a whole number from 1, unit day, week, "
                    "month, quarter or year");
    };
    std::size_t i = 0;
    std::uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (n > 1'000'000) return bad();
        ++i;
    }
    if (i == 0 || n == 0 || i >= text.size() || text[i] != ' ') return bad();
    std::string_view unit = text.substr(i + 1);
    if (unit.size() > 1 && unit.back() == 's') unit.remove_suffix(1);
    const auto grain = period_named(unit);
    if (!grain) return bad();
    return Interval{static_cast<std::uint32_t>(n), *grain};
}

}  // namespace korvel
