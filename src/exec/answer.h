// The last step of a query's way for `korvel query` and the MCP `query` tool:
// the compiled statement run on the engine its tables chose, within bounds.
#pragma once

#include "api/pipeline.h"
#include "exec/rows.h"
#include "exec/run.h"

namespace korvel::exec {

// The rows of a query compiled with the tables choosing the engine, or:
// NotRun when no engine here runs it (the reason; a warehouse's dialect is in
// `compiled.target`), TooLarge for a limit the engines' integers cannot hold,
// Run or Timeout when the engine fails, Cancelled when `limits.cancel` stopped it,
// NotRun when its library is missing.
api::Outcome<Rows> answer(const api::CompiledQuery& compiled, const Limits& limits);

}  // namespace korvel::exec
