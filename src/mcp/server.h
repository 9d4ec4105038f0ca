// korvel's Model Context Protocol server: JSON-RPC 2.0 messages in, answers
// out, for one project. The transport (transport.h) only moves lines; every
// decision about a message is taken here, so tests and the fuzzer drive the
// server without a process.
//
// Lifecycle: until a client has sent `initialize`, only `initialize` and
// `ping` are served; any other request gets the error kNotInitialized and
// notifications are dropped. After the `initialize` answer every method is
// served (the client's `notifications/initialized` is accepted but not
// awaited), and a second `initialize` is refused as an invalid request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp/rpc.h"

namespace korvel::mcp {

// Protocol revisions served, newest first; a client asking for another one
// is answered with the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Longest message read; a longer line is skipped and answered with a parse error.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

class Server {
public:
    // `project` is the project directory or its manifest, read anew on every call.
    explicit Server(std::string project);

    // One message, the text of one line without its line end: the compact
    // JSON text to write back, or nothing (notifications, responses, blank
    // lines). Never throws.
    std::optional<std::string> handle(std::string_view message);

    // The answer to a message longer than kMaxMessageBytes.
    static std::string too_large();

    bool initialized() const { return initialized_; }

private:
    std::optional<std::string> handle_message(const json::Value& message, bool in_batch);
    Reply dispatch(const std::string& method, const json::Value& params);

    std::string project_;
    bool initialized_ = false;
};

}  // namespace korvel::mcp
