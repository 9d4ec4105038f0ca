#include "cli/mcp.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "api/api.h"
#include "cli/common.h"
#include "cli/query_args.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace korvel::cli {

namespace {

// The most engine calls a flag may ask to run or wait at once: each running one holds a thread.
constexpr std::uint64_t kMaxPoolSize = 1024;

}  // namespace

void add_mcp_command(CLI::App& app, McpCommand& c) {
    c.cmd = app.add_subcommand(
        "mcp",
        "Serve the project to AI agents over the Model Context Protocol: JSON-RPC on standard input and output, "
        "one message per line, until standard input closes");
    c.cmd->add_option("path", c.path, "project directory, or the path of its manifest file")->required();
    c.cmd->add_option("--max-queries", c.max_queries,
                      "run at most this many queries (query and dimension_values calls) at once; default: the "
                      "number of cores")
        ->type_name("N");
    c.cmd->add_option("--max-waiting", c.max_waiting,
                      "let at most this many more queries wait for one of those; beyond that a call is refused "
                      "with the code `busy`; default: four times --max-queries")
        ->type_name("N");
}

int run_mcp(const McpCommand& c) {
    mcp::ServeOptions options;
    for (auto [text, name, into] : {std::tuple{&c.max_queries, "--max-queries", &options.max_queries},
                                    std::tuple{&c.max_waiting, "--max-waiting", &options.max_waiting}}) {
        if (text->empty()) continue;
        const auto n = parse_count(*text);
        if (!n || *n == 0 || *n > kMaxPoolSize)
            return usage(std::string(name) + " takes a whole number from 1 to " + std::to_string(kMaxPoolSize) +
                         ", not `" + *text + "`");
        *into = static_cast<std::size_t>(*n);
    }
    // A client that goes away must end the loop through a failed write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Standard output carries protocol messages only; a project that does not
    // load yet is served anyway (the tools say why) and noted here.
    if (auto loaded = api::load(c.path); !loaded) {
        std::fprintf(stderr, "korvel mcp: the project does not load yet: %s\n", loaded.error().message.c_str());
        if (auto hint = project_path_hint(c.path, loaded.error())) err(*hint);
    }
    std::fflush(stdout);
    const int status = mcp::serve(c.path, STDIN_FILENO, STDOUT_FILENO, options);
    if (status != 0) std::fprintf(stderr, "korvel mcp: the connection failed\n");
    return status;
}

}  // namespace korvel::cli
