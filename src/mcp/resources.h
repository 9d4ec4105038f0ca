// The resources: the project's Markdown, its context bundle and the model schema.
#pragma once

#include <string>

#include "core/json.h"
#include "mcp/rpc.h"

namespace korvel::mcp {

// The `resources` array of resources/list.
json::Value list_resources();

// resources/read: the resource at `uri` as it is now. An unknown URI is
// kResourceNotFound; the Markdown or the bundle of a project that does not load
// or validate is kProjectUnusable, with the refusal object as `data`.
Reply read_resource(const std::string& project, const json::Value& params);

}  // namespace korvel::mcp
