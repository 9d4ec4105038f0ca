// The semantic query on the command line, shared by `sql` and `query`: the
// whole query as JSON (inline, @file or @-) or spelled as flags.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pipeline.h"
#include "core/json.h"
#include "core/result.h"

namespace korvel::cli {

struct QueryArgs {
    std::string path;
    std::string query;  // JSON text, or @file, or @- for standard input
    std::vector<std::string> metrics, dimensions, filters, order_by;
    std::string grain;
    std::string limit;
    CLI::Option* query_opt = nullptr;
    CLI::Option* grain_opt = nullptr;
    CLI::Option* limit_opt = nullptr;
    std::string from, to;  // the time range's dates
    CLI::Option* from_opt = nullptr;
    CLI::Option* to_opt = nullptr;
};

// The project path and the query's options.
void add_query_options(CLI::App* cmd, QueryArgs& a);

// Why the query arguments cannot form a query, if they cannot (a usage error).
Result<void, std::string> usable(const QueryArgs& a);

// Decimal digits only: the option parser's own integer conversion wraps -1
// round to the largest value and saturates on overflow.
std::optional<std::uint64_t> parse_count(std::string_view text);

// --query's text (inline JSON, @file, or @- for standard input), nothing when
// flags spell the query, or why the file could not be read.
Result<std::optional<std::string>, std::string> query_text(const QueryArgs& a);

// The flags spell the same object a caller would pass as JSON, so both forms
// go through one reader and meet the same rules.
json::Value query_from_flags(const QueryArgs& a);

// The query compiled: from --query's text when there is one, else from the flags.
api::Outcome<api::CompiledQuery> compile(const api::QueryPipeline& pipeline, const std::optional<std::string>& text,
                                         const QueryArgs& a);

}  // namespace korvel::cli
