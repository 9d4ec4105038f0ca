// The version korvel reports of itself (the command's --version, the agent server's serverInfo).
#pragma once

#include <string_view>

namespace korvel {

inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace korvel
