// `korvel mcp PROJECT`: the project served to agents over the Model Context Protocol.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace korvel::cli {

struct McpCommand {
    CLI::App* cmd = nullptr;
    std::string path;
    std::string max_queries;  // checked by hand, as --max-rows is
    std::string max_waiting;
};

void add_mcp_command(CLI::App& app, McpCommand& c);

// Serves on standard input and output until standard input ends.
int run_mcp(const McpCommand& c);

}  // namespace korvel::cli
