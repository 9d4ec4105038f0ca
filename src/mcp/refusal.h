// What korvel refuses, as the JSON object an agent reads: `code` first, then
// what the code needs (a `message`, `suggestions`, ...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/json.h"
#include "core/result.h"

namespace korvel::mcp {

// The compact JSON text of one refusal.
using Refusal = std::string;

template <class T>
using Refused = Result<T, Refusal>;

// {"code": code, then the members in byte order of their names}.
Refusal refusal(std::string_view code, const json::Object& members);

// An entry layer failure: a query error as its own JSON text (the text
// generate_sql raises), every other kind with a code of its own.
Refusal refusal(const api::Error& error);

// The project as it is now, refused when it does not load or has validation
// findings (with every finding), so agents never work from a broken model.
Refused<api::Loaded> usable_project(const std::string& path);

}  // namespace korvel::mcp
