#include "exec/prepare.h"

namespace korvel::exec {

api::Outcome<std::string> sql_for(const api::LoadedProject& loaded, const sql::plan::Query& query,
                                  sql::Dialect dialect) {
    return api::generate_sql(loaded, query, dialect, sql::plan::MultiFact::On);
}

api::Outcome<Prepared> prepare(const api::LoadedProject& loaded, const json::Value& query) {
    const auto read = api::read_query(query);
    if (!read) return fail(read.error());
    // The engine follows from the tables the query reads, and the dialect from the engine.
    const auto resolved = api::resolve(loaded, *read, sql::plan::MultiFact::On);
    if (!resolved) return fail(resolved.error());
    const Project& project = loaded.project();
    auto target = choose_engine(project, touched_models(project, *resolved));
    // A warehouse no engine here reaches still gets the statement in its own dialect.
    const auto dialect = target ? target->dialect
                                : target.error().dialect.value_or(*api::find_dialect(api::kDefaultDialect));
    auto statement = sql_for(loaded, *read, dialect);
    return Prepared{std::move(target), std::move(statement)};
}

}  // namespace korvel::exec
