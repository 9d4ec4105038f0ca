// PostgreSQL through libpq, loaded at run time from libpq.so.5.
#pragma once

#include <string>

#include "exec/run.h"

namespace korvel::exec {

// Inside BEGIN READ ONLY ... ROLLBACK with a statement timeout, through a cursor
// that hands over at most one row more than asked for.
Result<Rows, ExecError> run_postgres(const Target& target, const std::string& sql, const Limits& limits);

}  // namespace korvel::exec
