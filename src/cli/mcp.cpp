#include "cli/mcp.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "api/api.h"
#include "cli/common.h"
#include "mcp/transport.h"

namespace korvel::cli {

CLI::App* add_mcp_command(CLI::App& app, std::string& path) {
    auto* cmd = app.add_subcommand(
        "mcp",
        "Serve the project to AI agents over the Model Context Protocol: JSON-RPC on standard input and output, "
        "one message per line, until standard input closes");
    cmd->add_option("path", path, "project directory, or the path of its manifest file")->required();
    return cmd;
}

int run_mcp(const std::string& path) {
    // A client that goes away must end the loop through a failed write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Standard output carries protocol messages only; a project that does not
    // load yet is served anyway (the tools say why) and noted here.
    if (auto loaded = api::load(path); !loaded) {
        std::fprintf(stderr, "korvel mcp: the project does not load yet: %s\n", loaded.error().message.c_str());
        if (auto hint = project_path_hint(path, loaded.error())) err(*hint);
    }
    std::fflush(stdout);
    const int status = mcp::serve(path, STDIN_FILENO, STDOUT_FILENO);
    if (status != 0) std::fprintf(stderr, "korvel mcp: the connection failed\n");
    return status;
}

}  // namespace korvel::cli
