#include "exec/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace korvel::exec {

std::string uint128_text(unsigned __int128 value) {
    char digits[40];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

std::string int128_text(__int128 value) {
    if (value >= 0) return uint128_text(static_cast<unsigned __int128>(value));
    // Negating in unsigned arithmetic keeps the most negative value exact.
    std::string text = uint128_text(-static_cast<unsigned __int128>(value));
    text.insert(text.begin(), '-');
    return text;
}

std::string decimal_text(__int128 unscaled, int scale) {
    const bool negative = unscaled < 0;
    std::string digits = uint128_text(negative ? -static_cast<unsigned __int128>(unscaled)
                                               : static_cast<unsigned __int128>(unscaled));
    if (scale > 0) {
        if (digits.size() <= static_cast<std::size_t>(scale))
            digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
        digits.insert(digits.end() - scale, '.');
    }
    if (negative) digits.insert(digits.begin(), '-');
    return digits;
}

namespace {

template <class F>
std::string shortest(F value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string float_text(double value) { return shortest(value); }
std::string float_text(float value) { return shortest(value); }

std::string iso_date(std::int64_t year, int month, int day) {
    if (year >= 0 && year <= 9999) return fmt::format("{:04}-{:02}-{:02}", year, month, day);
    return fmt::format("{}{:04}-{:02}-{:02}", year < 0 ? "-" : "+", year < 0 ? -year : year, month, day);
}

std::string iso_time(int hour, int minute, int second, std::int64_t fraction, int digits) {
    std::string text = fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    if (fraction != 0 && digits > 0) {
        std::string part = fmt::format("{:0{}}", fraction, digits);
        part.erase(part.find_last_not_of('0') + 1);
        text += "." + part;
    }
    return text;
}

std::string iso_offset(int seconds_east) {
    const char sign = seconds_east < 0 ? '-' : '+';
    const int s = std::abs(seconds_east);
    std::string text = fmt::format("{}{:02}:{:02}", sign, s / 3600, s / 60 % 60);
    if (s % 60) text += fmt::format(":{:02}", s % 60);
    return text;
}

namespace {

// PostgreSQL writes offsets as +HH, +HH:MM or +HH:MM:SS; ISO 8601 wants the minutes.
std::string pg_offset(std::string_view text) {
    const auto at = text.find_last_of("+-");
    // The sign of an offset follows the seconds; a date's hyphens come before the time.
    if (at == std::string_view::npos || at < text.find(':')) return std::string(text);
    std::string out(text);
    if (out.size() - at == 3) out += ":00";
    return out;
}

bool is_special(std::string_view text) {
    // NaN, Infinity, -Infinity, infinity dates and years before Christ have no
    // number or ISO form and stay text.
    return text.find_first_of("NIi") != std::string_view::npos || text.ends_with(" BC");
}

}  // namespace

Value postgres_value(unsigned type_oid, std::string_view text) {
    switch (type_oid) {
        case 16:  // bool
            return {Kind::Boolean, text == "t" ? "true" : "false"};
        case 20:
        case 21:
        case 23:
        case 26:  // int8, int2, int4, oid
            return {Kind::Integer, std::string(text)};
        case 1700:  // numeric
            return {is_special(text) ? Kind::Text : Kind::Decimal, std::string(text)};
        case 700:
        case 701:  // float4, float8
            return {is_special(text) ? Kind::Text : Kind::Float, std::string(text)};
        case 1082:  // date
            return {is_special(text) ? Kind::Text : Kind::Date, std::string(text)};
        case 1083:  // time
            return {Kind::Time, std::string(text)};
        case 1266:  // timetz
            return {Kind::Time, pg_offset(text)};
        case 1114:
        case 1184: {  // timestamp, timestamptz
            if (is_special(text)) return {Kind::Text, std::string(text)};
            std::string iso = type_oid == 1184 ? pg_offset(text) : std::string(text);
            if (const auto blank = iso.find(' '); blank != std::string::npos) iso[blank] = 'T';
            return {Kind::Timestamp, iso};
        }
        default:
            return {Kind::Text, std::string(text)};
    }
}

}  // namespace korvel::exec
