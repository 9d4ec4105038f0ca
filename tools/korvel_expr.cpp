// korvel-expr: parses and prints one SQL expression per input line.
//
//   korvel-expr --dialect NAME [--qualify TABLE:COL,COL,...]
//
// Each input line is a JSON string holding one expression; each output line is
// {"sql": "..."} with the printed form or {"error": "..."} with the description.
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "core/json.h"
#include "sql/dialect.h"
#include "sql/expr.h"
#include "sql/qualify.h"

namespace {

using namespace korvel;

int usage(const std::string& message) {
    std::cerr << "korvel-expr: " << message << "\n"
              << "usage: korvel-expr --dialect NAME [--qualify TABLE:COL,COL,...]\n";
    return 2;
}

// The qualifier of SQL generation, over a table that has only the named columns.
json::Value handle(const std::string& line, const sql::Qualifier& qualify) {
    auto error = [](std::string message) { return json::Value(json::Object{{"error", std::move(message)}}); };
    auto value = json::read(line);
    if (!value) return error(fmt::format("invalid JSON input: {}", value.error().text()));
    if (!value->is_string()) return error("input line is not a JSON string");
    auto expr = qualify(value->as_string());
    if (!expr) return error(expr.error());
    return json::Value(json::Object{{"sql", sql::print(**expr)}});
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<sql::Dialect> dialect;
    Model table;  // no columns: nothing is qualified
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--dialect" || arg == "--qualify") && i + 1 >= argc) return usage(arg + " needs a value");
        if (arg == "--dialect") {
            dialect = sql::dialect_named(argv[++i]);
            if (!dialect) return usage(fmt::format("unknown dialect `{}`", argv[i]));
        } else if (arg == "--qualify") {
            std::string value = argv[++i];
            auto colon = value.find(':');
            if (colon == std::string::npos || colon == 0) return usage("--qualify expects TABLE:COL,COL,...");
            table = Model{};
            table.table.name = value.substr(0, colon);
            std::string cols = value.substr(colon + 1);
            for (std::size_t start = 0; start <= cols.size();) {
                auto comma = cols.find(',', start);
                if (comma == std::string::npos) comma = cols.size();
                if (comma > start) table.columns.emplace_back().name = cols.substr(start, comma - start);
                start = comma + 1;
            }
        } else {
            return usage(fmt::format("unknown argument `{}`", arg));
        }
    }
    if (!dialect) return usage("--dialect is required");
    const sql::Qualifier qualify(table, *dialect);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string out = json::write(handle(line, qualify));
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    std::fflush(stdout);
    return 0;
}
