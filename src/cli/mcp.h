// `korvel mcp PROJECT`: the project served to agents over the Model Context Protocol.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace korvel::cli {

CLI::App* add_mcp_command(CLI::App& app, std::string& path);

// Serves on standard input and output until standard input ends.
int run_mcp(const std::string& path);

}  // namespace korvel::cli
