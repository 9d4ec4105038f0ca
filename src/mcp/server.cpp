#include "mcp/server.h"

#include <exception>
#include <utility>

#include "core/version.h"
#include "mcp/resources.h"
#include "mcp/tools.h"

namespace korvel::mcp {

namespace {

constexpr std::string_view kInstructions =
    "korvel answers questions from the governed metrics of one semantic-layer project. "
    "Work in this order: (1) list_metrics, with `search` when you have a topic, to find the metrics that answer "
    "the question; prefer them over hand-written aggregates, since their expressions carry business rules. "
    "(2) list_dimensions with those metrics: it names every dimension (as table.column) and time grain they can "
    "be broken down by without joins that would inflate them. (3) query with metrics, dimensions, filters, grain, "
    "order_by and limit: it returns the SQL and the answer's rows (at most 1000; `truncated` says when there were "
    "more), or the SQL and why it was not run (`not_run`); `dry_run` gives the SQL only, and sql gives it in "
    "another dialect. When a result has isError, its text is a JSON object: `code` says what was refused "
    "and `suggestions` or `candidates` name what to use instead; correct the call and try again. describe (and "
    "the resource korvel://context) explains the tables in Markdown; validate lists problems in the model files.";

// {"jsonrpc":"2.0","id":ID,"result":RESULT}, from the texts of the id and the result.
std::string response(const std::string& id, const std::string& result) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result + "}";
}

std::string error_response(const std::string& id, const RpcError& e) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(e.code) +
                      ",\"message\":";
    json::write_string(out, e.message);
    if (!e.data.empty()) out += ",\"data\":" + e.data;
    return out + "}}";
}

std::string error_response(const std::string& id, int code, std::string message) {
    return error_response(id, RpcError{code, std::move(message), {}});
}

const std::string kNullId = "null";

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Reply initialize(const json::Value& params) {
    const json::Value* asked = params.find("protocolVersion");
    if (!asked || !asked->is_string())
        return rpc_error(kInvalidParams, "initialize needs `protocolVersion` (a string)");
    std::string_view version = kProtocolVersions[0];
    for (auto v : kProtocolVersions)
        if (asked->as_string() == v) version = v;
    return result(json::Object{
        {"protocolVersion", version},
        {"capabilities", json::Object{{"tools", json::Object{}}, {"resources", json::Object{}}}},
        {"serverInfo", json::Object{{"name", "korvel"}, {"version", kVersion}}},
        {"instructions", kInstructions},
    });
}

}  // namespace

Reply result(const json::Value& value) {
    auto text = json::write_strict(value);
    if (!text) return rpc_error(kInternalError, "cannot write the result: " + text.error());
    return std::move(text).value();
}

Server::Server(std::string project) : project_(std::move(project)) {}

std::string Server::too_large() {
    return error_response(kNullId, kParseError,
                          "message too long: a message may take at most " + std::to_string(kMaxMessageBytes >> 20) +
                              " MiB on one line");
}

std::optional<std::string> Server::handle(std::string_view message) {
    try {
        if (is_blank(message)) return std::nullopt;
        auto parsed = json::read(message);
        if (!parsed) return error_response(kNullId, kParseError, "parse error: " + parsed.error().text());
        if (!parsed->is_array()) return handle_message(*parsed, false);
        const json::Array& batch = parsed->as_array();
        if (batch.empty()) return error_response(kNullId, kInvalidRequest, "an empty batch is not a request");
        std::string replies;
        for (const auto& m : batch)
            if (auto reply = handle_message(m, true)) replies += (replies.empty() ? "[" : ",") + *reply;
        if (replies.empty()) return std::nullopt;
        return replies + "]";
    } catch (const std::exception& e) {
        return error_response(kNullId, kInternalError, std::string("internal error: ") + e.what());
    }
}

std::optional<std::string> Server::handle_message(const json::Value& message, bool in_batch) {
    if (!message.is_object()) return error_response(kNullId, kInvalidRequest, "a message must be a JSON object");
    const json::Value* id = message.find("id");
    const bool good_id = id && (id->is_string() || id->is_uint() || id->is_int());
    const std::string reply_id = good_id ? json::write(*id) : kNullId;
    const json::Value* jsonrpc = message.find("jsonrpc");
    if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0")
        return error_response(reply_id, kInvalidRequest, "`jsonrpc` must be \"2.0\"");
    const json::Value* method = message.find("method");
    if (!method) {
        // An answer to a request of ours; this server sends none, so it is dropped.
        if (id && (message.find("result") || message.find("error"))) return std::nullopt;
        return error_response(reply_id, kInvalidRequest, "a request needs a `method`");
    }
    if (!method->is_string()) return error_response(reply_id, kInvalidRequest, "`method` must be a string");
    if (id && !good_id) return error_response(kNullId, kInvalidRequest, "`id` must be a string or an integer");
    if (!id) {
        // Notifications get no answer, whatever they hold. `notifications/initialized`
        // and `notifications/cancelled` need no action: requests are answered in
        // order, so a cancelled one has been answered by the time its notice is read.
        return std::nullopt;
    }
    const json::Value* params = message.find("params");
    if (params && !params->is_object())
        return error_response(reply_id, kInvalidParams, "`params` must be an object");
    const json::Value no_params = json::Object{};
    const json::Value& p = params ? *params : no_params;
    const std::string& name = method->as_string();

    Reply reply = std::string();
    try {
        if (name == "initialize") {
            if (in_batch)
                reply = rpc_error(kInvalidRequest, "initialize must not be part of a batch");
            else if (initialized_)
                reply = rpc_error(kInvalidRequest, "the server is initialized already");
            else if ((reply = initialize(p)))
                initialized_ = true;
        } else if (name == "ping") {
            reply = std::string("{}");
        } else if (!initialized_) {
            reply = rpc_error(kNotInitialized, "the server is not initialized: send `initialize` first");
        } else {
            reply = dispatch(name, p);
        }
    } catch (const std::exception& e) {
        reply = rpc_error(kInternalError, std::string("internal error: ") + e.what());
    }
    if (!reply) return error_response(reply_id, reply.error());
    return response(reply_id, *reply);
}

Reply Server::dispatch(const std::string& method, const json::Value& params) {
    if (method == "tools/list") return result(json::Object{{"tools", list_tools()}});
    if (method == "tools/call") return call_tool(project_, params);
    if (method == "resources/list") return result(json::Object{{"resources", list_resources()}});
    if (method == "resources/read") return read_resource(project_, params);
    return rpc_error(kMethodNotFound, "unknown method `" + method + "`");
}

}  // namespace korvel::mcp
