// The JSON Schema (draft 7) of one model file.
#pragma once

#include <cstdint>

#include "core/json.h"

namespace korvel {

// Built anew on every call from the record declarations; reads no file.
// Versions 0 and 1 share one document; 2 (and any later version) describes
// the files that may give metrics a kind.
json::Value model_json_schema(std::uint32_t version = 1);

}  // namespace korvel
