// The korvel command: the module's six functions for people and scripts,
// with no Python at run time.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/pipeline.h"
#include "cli/common.h"
#include "cli/mcp.h"
#include "cli/pretty.h"
#include "cli/query.h"
#include "cli/query_args.h"
#include "cli/values.h"
#include "core/json.h"
#include "core/schema.h"
#include "core/version.h"
#include "plan/bind.h"

namespace korvel::cli {

namespace {

// Text results (SQL, Markdown) under --json: one JSON string.
void out_text(const std::string& text, bool as_json) {
    if (as_json) {
        std::string s;
        json::write_string(s, text);
        out(s + "\n");
    } else {
        out(text);
        if (text.empty() || text.back() != '\n') out("\n");
    }
}

void out_json(const json::Value& value, bool as_json) {
    out((as_json ? json::write(value) : write_pretty(value)) + "\n");
}

int findings(const api::Outcome<std::vector<Issue>>& outcome, const std::string& path, bool as_json,
             std::string_view none) {
    if (!outcome) return refused(outcome.error(), path);
    const auto& issues = *outcome;
    if (as_json) {
        out(json::write(issues_to_json(issues)) + "\n");
    } else {
        for (const auto& issue : issues) out(issue.text() + "\n");
        if (issues.empty()) err(none);
    }
    return issues.empty() ? kOk : kRefused;
}

// Why `word` names no subcommand of `app`, with the nearest ones; nothing when it names one.
std::optional<std::string> unknown_command(const CLI::App& app, std::string_view word) {
    std::vector<std::string_view> names;
    for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == word) return std::nullopt;
        names.push_back(sub->get_name());
    }
    std::string message = "korvel: unknown command `" + std::string(word) + "`; ";
    const auto near = plan::nearest(word, names);
    if (near.empty()) {
        message += "the commands are ";
        for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", " : "") + std::string(names[i]);
        return message + " (korvel --help tells what each does)";
    }
    message += "did you mean ";
    for (std::size_t i = 0; i < near.size(); ++i)
        message += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + ("`" + near[i] + "`");
    return message + "?";
}

// The command's own arguments are checked first (usage errors); from there on
// the failures come in the entry layer's order, the module's.
int run_sql(const QueryArgs& a, const std::string& dialect, bool multi_fact, bool as_json) {
    if (auto found = api::find_dialect(dialect); !found) return usage(found.error().message);
    if (auto ok = usable(a); !ok) return usage(ok.error());
    const auto read = query_text(a);
    if (!read) return usage(read.error());
    const auto pipeline =
        api::QueryPipeline::open(a.path, dialect, multi_fact ? plan::MultiFact::On : plan::MultiFact::Off);
    if (!pipeline) return refused(pipeline.error(), a.path);
    const auto compiled = compile(*pipeline, *read, a);
    if (!compiled) return refused(compiled.error());
    out_text(compiled->sql, as_json);
    return kOk;
}

int run(int argc, char** argv) {
    CLI::App app{"korvel: a semantic layer for AI agents. Checks a project of YAML model files, "
                 "generates SQL for semantic queries and renders agent-ready context."};
    app.name("korvel");
    app.set_version_flag("--version", "korvel " + std::string(kVersion));
    app.require_subcommand(1);
    app.footer("Exit status: 0 success; 1 findings, or a load, query or run that was refused or failed "
               "(the message on standard error); 2 usage error; 3 internal fault.");

    bool as_json = false;
    const auto json_flag = [&](CLI::App* cmd) {
        cmd->add_flag("--json", as_json, "machine-readable JSON output (compact, one line)");
    };

    std::string path;
    auto* validate_cmd = app.add_subcommand(
        "validate", "List the errors that make the project unusable; exit 1 when there are any");
    add_path_argument(validate_cmd, path);
    json_flag(validate_cmd);

    auto* lint_cmd = app.add_subcommand(
        "lint", "List missing agent-facing documentation; exit 1 when there are warnings");
    add_path_argument(lint_cmd, path);
    json_flag(lint_cmd);

    QueryArgs q;
    std::string dialect{sql::name(sql::Dialect::DuckDb)};
    auto* sql_cmd = app.add_subcommand("sql", "Generate one SQL SELECT statement for a semantic query");
    add_query_options(sql_cmd, q);
    sql_cmd->add_option("--dialect", dialect, sql::dialect_choices());
    bool multi_fact = false;
    sql_cmd->add_flag("--multi-fact", multi_fact,
                      "answer metrics of several tables together: each table aggregated on its own, the results "
                      "matched on the time bucket and dimensions");
    json_flag(sql_cmd);

    QueryCommand run_cmd;
    add_query_command(app, run_cmd);

    ValuesCommand values_cmd;
    add_values_command(app, values_cmd);

    auto* context_cmd = app.add_subcommand("context", "Render a valid project as agent-ready Markdown");
    add_path_argument(context_cmd, path);
    json_flag(context_cmd);

    auto* bundle_cmd = app.add_subcommand(
        "bundle", "Compile a valid project into its context bundle (indented JSON; --json for one line)");
    add_path_argument(bundle_cmd, path);
    json_flag(bundle_cmd);

    auto* schema_cmd = app.add_subcommand(
        "schema", "Print the JSON Schema of model files (indented; --json for one line)");
    json_flag(schema_cmd);
    unsigned schema_version = 1;
    schema_cmd->add_option("--version", schema_version, "model file version to describe: 1 (default) or 2")
        ->check(CLI::IsMember({1u, 2u}));

    McpCommand mcp_cmd;
    add_mcp_command(app, mcp_cmd);

    // CLI11 would answer a mistyped command with "A subcommand is required";
    // name it and the commands nearest to it instead.
    if (argc > 1 && argv[1][0] != '-') {
        if (auto unknown = unknown_command(app, argv[1])) return usage(*unknown);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // prints help, version or the error
        return code == 0 ? kOk : kUsage;
    }

    if (*validate_cmd) return findings(api::validate(path), path, as_json, "no validation errors");
    if (*lint_cmd) return findings(api::lint(path), path, as_json, "no lint warnings");
    if (*sql_cmd) return run_sql(q, dialect, multi_fact, as_json);
    if (*run_cmd.cmd) return run_query(run_cmd);
    if (*values_cmd.cmd) return run_values(values_cmd);
    if (*context_cmd) {
        const auto markdown = api::context_markdown(path);
        if (!markdown) return refused(markdown.error(), path);
        out_text(*markdown, as_json);
        return kOk;
    }
    if (*bundle_cmd) {
        const auto bundle = api::compile_bundle(path);
        if (!bundle) return refused(bundle.error(), path);
        out_json(*bundle, as_json);
        return kOk;
    }
    if (*mcp_cmd.cmd) return run_mcp(mcp_cmd);
    if (*schema_cmd) {
        out_json(schema_version == 1 ? api::model_json_schema() : model_json_schema(schema_version), as_json);
        return kOk;
    }
    return kUsage;
}

}  // namespace

}  // namespace korvel::cli

int main(int argc, char** argv) {
    try {
        const int code = korvel::cli::run(argc, argv);
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "korvel: cannot write output: %s\n", std::strerror(errno));
            return korvel::cli::kRefused;
        }
        return code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvel: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "korvel: internal error\n");
    }
    return korvel::cli::kInternal;
}
