#include "exec/run.h"

#include <fmt/format.h>

#include "exec/duck_engine.h"
#include "exec/pg_engine.h"

namespace korvel::exec {

Result<Rows, ExecError> run(const Target& target, const std::string& sql, const Limits& limits) {
    if (target.engine == Engine::Postgres) return run_postgres(target, sql, limits);
    return run_duckdb(target, sql, limits);
}

std::string timeout_message(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    const std::string seconds =
        ms % 1000 == 0 ? fmt::format("{}", ms / 1000) : fmt::format("{:g}", static_cast<double>(ms) / 1000.0);
    return fmt::format("the statement was cancelled after the timeout of {} second{}", seconds,
                       ms == 1000 ? "" : "s");
}

}  // namespace korvel::exec
