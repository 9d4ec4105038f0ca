// Exact text forms of engine values: integers of any width, decimals, floats,
// ISO 8601 dates and times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exec/rows.h"

namespace korvel::exec {

std::string int128_text(__int128 value);
std::string uint128_text(unsigned __int128 value);
// An unscaled integer with `scale` digits after the point: (5192280, 2) is 51922.80.
std::string decimal_text(__int128 unscaled, int scale);
// The shortest text that reads back as the same double; a whole number keeps ".0"
// as DuckDB writes it. Not-a-number and the infinities are written nan, inf, -inf.
std::string float_text(double value);
std::string float_text(float value);

// YYYY-MM-DD; years outside 0..9999 are signed and at least four digits wide.
std::string iso_date(std::int64_t year, int month, int day);
// HH:MM:SS, then a fraction of `digits` digits without its trailing zeros.
std::string iso_time(int hour, int minute, int second, std::int64_t fraction, int digits);
// +HH:MM (and :SS when the offset has seconds).
std::string iso_offset(int seconds_east);

// A PostgreSQL value in its text form (DateStyle ISO) for the type with this
// object id, as the kind it is written as.
Value postgres_value(unsigned type_oid, std::string_view text);

}  // namespace korvel::exec
