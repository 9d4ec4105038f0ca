// What a method of the server returns: its result, or a JSON-RPC error.
// Both travel as JSON text, built once where they arise.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"

namespace korvel::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kNotInitialized = -32000;    // a request other than ping before `initialize`
inline constexpr int kProjectUnusable = -32001;   // a resource of a project that does not load or validate
inline constexpr int kResourceNotFound = -32002;  // the code the protocol gives an unknown resource

struct RpcError {
    int code;
    std::string message;
    std::string data;  // the JSON text of the `data` member; empty: none
};

// The compact JSON text of the method's result.
using Reply = Result<std::string, RpcError>;

inline Failure<RpcError> rpc_error(int code, std::string message, std::string data = {}) {
    return fail(RpcError{code, std::move(message), std::move(data)});
}

// A result as JSON text; one that JSON cannot carry (text that is not UTF-8)
// is an internal error.
Reply result(const json::Value& value);

}  // namespace korvel::mcp
