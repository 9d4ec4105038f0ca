// Running one generated SELECT on the engine chosen for it, within a row bound
// and a time bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "plan/target.h"
#include "exec/rows.h"

namespace korvel::exec {

using plan::Target;
using sql::Engine;

struct Limits {
    std::uint64_t max_rows = 10000;  // at most this many rows come back; one more is fetched to tell
    std::chrono::milliseconds timeout{30000};
    // Set from another thread to stop the statement; watched while it runs.
    const std::atomic<bool>* cancel = nullptr;
};

struct ExecError {
    enum class Code {
        Unavailable,  // the engine's library is missing, or this build has no support for it
        Timeout,      // cancelled at the time bound
        Cancelled,    // stopped because `Limits::cancel` was set
        Failed,       // connecting failed, or the engine refused or failed the statement
    };
    Code code = Code::Failed;
    std::string message;
};

// Runs the statement (which must be one SELECT) read-only on the target's engine.
Result<Rows, ExecError> run(const Target& target, const std::string& sql, const Limits& limits);

// "the statement was cancelled after the timeout of 30 seconds"
std::string timeout_message(std::chrono::milliseconds timeout);

inline constexpr std::string_view kCancelledMessage = "the statement was cancelled by its caller";

}  // namespace korvel::exec
