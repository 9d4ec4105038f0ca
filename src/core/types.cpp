#include "core/types.h"

#include "core/fields.h"

namespace korvel {

// Only Model and Metric have fields that depend on the file's version.
json::Value to_json(const Deprecation& d) { return field_json(d, 0); }
json::Value to_json(const Table& t) { return field_json(t, 0); }
json::Value to_json(const Column& c) { return field_json(c, 0); }
json::Value to_json(const Metric& m, std::uint32_t model_version) { return field_json(m, model_version); }
json::Value to_json(const Source& s) { return field_json(s, 0); }
json::Value to_json(const View& v) { return field_json(v, 0); }
json::Value to_json(const JoinColumns& j) { return field_json(j, 0); }
json::Value to_json(const Relationship& r) { return field_json(r, 0); }
json::Value to_json(const Model& m) { return field_json(m, m.version); }
json::Value to_json(const ProjectInfo& p) { return field_json(p, 0); }
json::Value to_json(const Connection& c) { return field_json(c, 0); }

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
