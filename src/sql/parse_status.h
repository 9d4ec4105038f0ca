// How the lexer and the parsers pass failures on: every step returns its value or the
// message that replaced it ("sql parser error: ..."), and the caller hands a failure
// straight back to its own caller (KORVEL_TRY for a step that yields nothing).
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

// KORVEL_TRY_INTO(declaration, step): runs the step; on failure returns the failure from
// the enclosing function, else initialises or assigns `declaration` from the value.
//   KORVEL_TRY_INTO(ExprPtr left, prefix());
//   KORVEL_TRY_INTO(item.alias, alias());
// It expands to several statements: write it as a statement of its own, never as the
// lone body of an unbraced `if` or loop.
#define KORVEL_TRY_INTO(declaration, step) KORVEL_TRY_INTO_(declaration, step, KORVEL_TRY_NAME_(__LINE__))
#define KORVEL_TRY_NAME2_(line) korvel_try_##line
#define KORVEL_TRY_NAME_(line) KORVEL_TRY_NAME2_(line)
#define KORVEL_TRY_INTO_(declaration, step, tmp)               \
    auto tmp = (step);                                         \
    if (!tmp) return ::korvel::fail(std::move(tmp).error());   \
    declaration = std::move(tmp).value()
