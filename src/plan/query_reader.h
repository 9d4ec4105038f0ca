// The semantic query and its reading from the caller's JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/types.h"

// The plan module has its own namespace: the expression engine's tree also
// has a node named Query (a subquery), distinct from the semantic query here.
namespace korvel::plan {

struct OrderBy {
    std::string field;
    bool desc = false;
};

// The output periods a query keeps: ISO dates (YYYY-MM-DD), inclusive, on
// the time bucket. Unlike a filter on the time column it leaves the input
// rows whole, so windows and offsets still read the periods before `from`.
struct TimeRange {
    std::optional<std::string> from;
    std::optional<std::string> to;
};

struct Query {
    std::vector<std::string> metrics;
    std::vector<std::string> dimensions;
    std::vector<std::string> filters;
    std::optional<TimeGrain> grain;
    std::vector<OrderBy> order_by;
    std::optional<std::uint64_t> limit;
    std::optional<TimeRange> time_range;  // object form only; needs a grain
};

// Readers of the caller's JSON; a failure is the reader's message.
Result<Query, std::string> read_query(const json::Value& value);
Result<OrderBy, std::string> read_order_by(const json::Value& value);

}  // namespace korvel::plan
