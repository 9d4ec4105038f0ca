// Embedded DuckDB, loaded at run time from libduckdb.so.
#pragma once

#include <string>

#include "exec/run.h"

namespace korvel::exec {

// In memory over the target's files, or read-only on its database file. The
// engine may touch only the allowed files, loads no extension on its own and
// keeps its configuration locked while the statement runs.
Result<Rows, ExecError> run_duckdb(const Target& target, const std::string& sql, const Limits& limits);

}  // namespace korvel::exec
