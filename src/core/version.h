// The version korvel reports of itself (the command's --version, the agent server's serverInfo).
#pragma once

#include <string_view>

namespace korvel {

// KORVEL_VERSION is the CMake project's version, the one place it is written.
inline constexpr std::string_view kVersion = KORVEL_VERSION;

}  // namespace korvel
