// The tools an agent calls: their names, descriptions and schemas, and the calls.
#pragma once

#include <string>

#include "core/json.h"
#include "mcp/rpc.h"

namespace korvel::mcp {

// The `tools` array of tools/list.
const json::Value& list_tools();

// tools/call on the project at `project`, read as it is now. A refusal of the
// tool (bad arguments, a project that does not load or validate, a query
// korvel refuses) is a result with isError and the error object as text;
// only an unknown tool or params of the wrong shape are JSON-RPC errors.
Reply call_tool(const std::string& project, const json::Value& params);

}  // namespace korvel::mcp
