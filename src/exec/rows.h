// What running a statement hands back: named, typed columns and rows of values
// kept in the engine's own exact text.
#pragma once

#include <string>
#include <vector>

namespace korvel::exec {

// How a value is written out. Numbers keep the engine's text (no float rounding,
// 128-bit integers exact); dates and times are ISO 8601 text.
enum class Kind { Null, Boolean, Integer, Decimal, Float, Date, Time, Timestamp, Text };

struct Value {
    Kind kind = Kind::Null;
    std::string text;  // "true"/"false" for booleans, empty for NULL

    bool is_number() const { return kind == Kind::Integer || kind == Kind::Decimal || kind == Kind::Float; }
};

struct Column {
    std::string name;
    std::string type;  // the engine's name of the column's type
};

struct Rows {
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
    bool truncated = false;  // the engine had more rows than were asked for
};

}  // namespace korvel::exec
