#include "plan/query_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "core/text.h"

namespace korvel::plan {

namespace {

using json::Value;

// Plain decimal digits of a finite float (no exponent), always with a fraction.
std::string float_text(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    // The value is 0.digits * 10^(exp + 1).
    int point = exp + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string found(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
        case Value::Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
        case Value::Kind::Int: return fmt::format("integer `{}`", v.as_int());
        case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_float()));
        case Value::Kind::String: return "string " + quoted(v.as_string(), Escapes::Debug);
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return invalid_type_message(found(v), expected);
}

constexpr std::array<std::string_view, 6> kQueryFields{"metrics", "dimensions", "filters",
                                                       "grain",   "order_by",   "limit"};
constexpr std::array<std::string_view, 2> kOrderByFields{"field", "desc"};

// A field read into its record, or why it could not be.
using FieldRead = Result<void, std::string>;

FieldRead read_texts(const Value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
        if (!item.is_string()) return fail(invalid_type(item, "a string"));
        out.push_back(item.as_string());
    }
    return {};
}

FieldRead read_grain_name(std::string_view text, std::optional<TimeGrain>& out) {
    out = parse_written<TimeGrain>(text);
    if (!out)
        return fail(unknown_variant_message(text, EnumNames<TimeGrain>::written));
    return {};
}

FieldRead read_grain(const Value& v, std::optional<TimeGrain>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (v.is_string()) return read_grain_name(v.as_string(), out);
    if (v.is_object()) {
        const auto& members = v.as_object();
        if (members.size() != 1) return fail(std::string("invalid value: map, expected map with a single key"));
        const auto& [name, payload] = *members.begin();
        KORVEL_TRY(read_grain_name(name, out));
        // A grain carries no data: its one member's value must be null.
        if (!payload.is_null()) {
            out.reset();
            return fail(invalid_type(payload, "unit"));
        }
        return {};
    }
    return fail(invalid_type(v, "string or map"));
}

FieldRead read_limit(const Value& v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (v.is_uint()) {
        out = v.as_uint();
        return {};
    }
    if (v.is_int()) return fail(fmt::format("invalid value: {}, expected u64", found(v)));
    return fail(invalid_type(v, "u64"));
}

FieldRead read_order_list(const Value& v, std::vector<OrderBy>& out) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
        KORVEL_TRY_INTO(auto r, read_order_by(item));
        out.push_back(std::move(r));
    }
    return {};
}

FieldRead read_query_field(std::size_t index, const Value& v, Query& q) {
    switch (index) {
        case 0: return read_texts(v, q.metrics);
        case 1: return read_texts(v, q.dimensions);
        case 2: return read_texts(v, q.filters);
        case 3: return read_grain(v, q.grain);
        case 4: return read_order_list(v, q.order_by);
        default: return read_limit(v, q.limit);
    }
}

FieldRead read_order_field(std::size_t index, const Value& v, OrderBy& o) {
    if (index == 0) {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        o.field = v.as_string();
        return {};
    }
    if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
    o.desc = v.as_bool();
    return {};
}

// YYYY-MM-DD naming a day of the Gregorian calendar.
bool iso_date(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return false;
    const auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

constexpr std::array<std::string_view, 2> kTimeRangeFields{"from", "to"};

FieldRead read_time_range(const Value& v, std::optional<TimeRange>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_object()) return fail(invalid_type(v, "struct TimeRange"));
    TimeRange range;
    for (const auto& [key, member] : v.as_object()) {
        auto it = std::find(kTimeRangeFields.begin(), kTimeRangeFields.end(), key);
        if (it == kTimeRangeFields.end()) return fail(unknown_field_message(key, kTimeRangeFields));
        auto& date = it == kTimeRangeFields.begin() ? range.from : range.to;
        if (member.is_null()) continue;
        if (!member.is_string()) return fail(invalid_type(member, "a date as YYYY-MM-DD"));
        if (!iso_date(member.as_string()))
            return fail(fmt::format("invalid value: {}, expected a date as YYYY-MM-DD", found(member)));
        date = member.as_string();
    }
    if (range.from && range.to && *range.from > *range.to)
        return fail(fmt::format("time_range: `from` {} is after `to` {}", *range.from, *range.to));
    out = std::move(range);
    return {};
}

// The shared shape of both records: an object read by key (members in byte
// order, missing required field reported last), an array read by position
// (all fields but the first may be left off), anything else refused.
template <class T, std::size_t N, class ReadField>
Result<T, std::string> read_record(const Value& value, const std::array<std::string_view, N>& fields,
                                   std::string_view struct_name, ReadField read_field) {
    T record{};
    if (value.is_object()) {
        bool have_first = false;
        for (const auto& [key, member] : value.as_object()) {
            auto it = std::find(fields.begin(), fields.end(), key);
            if constexpr (std::is_same_v<T, Query>) {
                // Read by name only, after the positional fields, so the
                // array form and every other message stay as they were.
                if (it == fields.end() && key == "time_range") {
                    KORVEL_TRY(read_time_range(member, record.time_range));
                    continue;
                }
            }
            if (it == fields.end())
                return fail(unknown_field_message(key, fields));
            auto index = static_cast<std::size_t>(it - fields.begin());
            KORVEL_TRY(read_field(index, member, record));
            if (index == 0) have_first = true;
        }
        if (!have_first) return fail(fmt::format("missing field `{}`", fields[0]));
        return record;
    }
    if (value.is_array()) {
        const auto& items = value.as_array();
        if (items.empty())
            return fail(fmt::format("invalid length 0, expected {} with {} elements", struct_name, N));
        for (std::size_t i = 0; i < items.size() && i < N; ++i)
            KORVEL_TRY(read_field(i, items[i], record));
        if (items.size() > N)
            return fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
        return record;
    }
    return fail(invalid_type(value, struct_name));
}

}  // namespace

Result<Query, std::string> read_query(const json::Value& value) {
    KORVEL_TRY_INTO(Query query, read_record<Query>(value, kQueryFields, "struct Query", read_query_field));
    if (query.time_range && !query.grain)
        return fail(std::string("time_range limits the periods of a grain; give the query a grain"));
    return query;
}

Result<OrderBy, std::string> read_order_by(const json::Value& value) {
    return read_record<OrderBy>(value, kOrderByFields, "struct OrderBy", read_order_field);
}

}  // namespace korvel::plan
