// A semantic query made ready to run, the one way `korvel query` and the MCP
// server's `query` tool do it: read, resolved against the project, the engine
// chosen from the models it touches, and the SQL in that engine's dialect.
#pragma once

#include <string>

#include "api/api.h"
#include "core/json.h"
#include "core/result.h"
#include "exec/engine.h"
#include "sql/dialect.h"
#include "sql/plan.h"

namespace korvel::exec {

struct Prepared {
    // The engine that runs the query, or why none can.
    Result<Target, NoEngine> target;
    // The SQL in the target's dialect; without a target, in the warehouse's dialect
    // when it has one, otherwise in the default dialect,
    // so that a caller can still show what would have run.
    api::Outcome<std::string> sql;
};

// The SQL of a query asked to be answered, in `dialect`: the one place where
// `korvel query` and the MCP server's `query` and `sql` tools generate it.
// Metrics of several base tables are answered together (multi-fact).
api::Outcome<std::string> sql_for(const api::LoadedProject& loaded, const sql::plan::Query& query,
                                  sql::Dialect dialect);

// Fails when the query cannot be read or resolved (in the order of `korvel sql`).
api::Outcome<Prepared> prepare(const api::LoadedProject& loaded, const json::Value& query);

}  // namespace korvel::exec
