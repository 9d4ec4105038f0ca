// How the lexer and the parsers pass failures on: every step returns its value or the
// message that replaced it ("sql parser error: ..."), and the caller hands a failure
// straight back to its own caller (KORVEL_TRY for a step that yields nothing,
// KORVEL_TRY_INTO for one with a value).
#pragma once

#include <string>
#include <utility>

#include "core/result.h"

namespace korvel::sql {

template <class T>
using Parsed = Result<T, std::string>;
// A step that yields nothing but may fail.
using Status = Result<void, std::string>;

}  // namespace korvel::sql
