#include "mcp/resources.h"

#include <string_view>

#include "api/api.h"
#include "mcp/refusal.h"
#include "mcp/server.h"

namespace korvel::mcp {

namespace {

struct Resource {
    std::string_view uri;
    std::string_view name;
    std::string_view description;
    std::string_view mime_type;
};

constexpr Resource kResources[] = {
    {"korvel://context", "context", "The project explained in Markdown for an agent: tables, columns, metrics, joins",
     "text/markdown"},
    {"korvel://bundle", "bundle",
     "The context bundle: every model, the project block, the connections and the table adjacency, as JSON",
     "application/json"},
    {"korvel://schema", "schema", "The JSON Schema of model files", "application/schema+json"},
};

Failure<RpcError> unusable(const Refusal& refused) {
    return rpc_error(kProjectUnusable, "the project cannot be served; `data` says why", refused);
}

}  // namespace

json::Value list_resources() {
    json::Array out;
    for (const auto& r : kResources)
        out.push_back(json::Object{
            {"uri", r.uri}, {"name", r.name}, {"description", r.description}, {"mimeType", r.mime_type}});
    return out;
}

Reply read_resource(const std::string& project, const json::Value& params) {
    const json::Value* uri = params.find("uri");
    if (!uri || !uri->is_string()) return rpc_error(kInvalidParams, "resources/read needs the `uri` (a string)");
    const Resource* resource = nullptr;
    for (const auto& r : kResources)
        if (r.uri == uri->as_string()) resource = &r;
    if (!resource)
        return rpc_error(kResourceNotFound, "resource not found", json::write(json::Object{{"uri", uri->as_string()}}));

    std::string text;
    if (resource->name == "schema") {
        text = json::write(api::model_json_schema());
    } else {
        auto loaded = usable_project(project);
        if (!loaded) return unusable(loaded.error());
        if (resource->name == "context") {
            auto markdown = api::context_markdown(**loaded);
            if (!markdown) return unusable(refusal(markdown.error()));
            text = std::move(markdown).value();
        } else {
            auto bundle = api::compile_bundle(**loaded);
            if (!bundle) return unusable(refusal(bundle.error()));
            text = json::write(*bundle);
        }
    }
    return result(json::Object{{"contents", json::Array{json::Object{
                                                     {"uri", resource->uri},
                                                     {"mimeType", resource->mime_type},
                                                     {"text", std::move(text)}}}}});
}

}  // namespace korvel::mcp
