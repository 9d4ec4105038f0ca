#include "api/api.h"

#include <fmt/format.h>

#include "api/snapshot.h"
#include "core/bundle.h"
#include "core/context.h"
#include "core/schema.h"
#include "sql/plan.h"
#include "sql/render.h"

namespace korvel::api {

namespace {

Error error(ErrorKind kind, std::string message) { return {kind, std::move(message), {}, {}}; }

// Context and bundle describe a project to agents; an invalid one would
// mislead them, so it is refused with every finding.
std::optional<Error> refuse_invalid(const LoadedProject& loaded) {
    const auto& findings = snapshot(loaded).validation();
    if (findings.empty()) return std::nullopt;
    std::string message = "project has validation errors: ";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        if (i) message += "; ";
        message += findings[i].text();
    }
    Error f = error(ErrorKind::InvalidProject, std::move(message));
    f.findings = findings;
    return f;
}

// Loads `path` and hands the project to `work`, or returns the load failure.
template <class Work>
auto with_project(std::string_view path, Work work) -> decltype(work(std::declval<const LoadedProject&>())) {
    auto loaded = load(path);
    if (!loaded) return fail(std::move(loaded).error());
    return work(**loaded);
}

}  // namespace

Outcome<Loaded> load(std::string_view path) {
    auto loaded = cached_load(path);
    if (!loaded) return fail(error(ErrorKind::Load, loaded.error().text()));
    return Loaded(std::move(loaded).value());
}

const sql::plan::ProjectIndex& planning_index(const LoadedProject& loaded) { return snapshot(loaded).index(); }

void forget_projects() { forget_cached(); }

Outcome<std::vector<Issue>> validate(std::string_view path) {
    return with_project(path, [](const LoadedProject& p) -> Outcome<std::vector<Issue>> { return validate(p); });
}

const std::vector<Issue>& validate(const LoadedProject& loaded) { return snapshot(loaded).validation(); }

Outcome<std::vector<Issue>> lint(std::string_view path) {
    return with_project(path, [](const LoadedProject& p) -> Outcome<std::vector<Issue>> { return lint(p); });
}

const std::vector<Issue>& lint(const LoadedProject& loaded) { return snapshot(loaded).lint(); }

Outcome<json::Value> compile_bundle(std::string_view path) {
    return with_project(path, [](const LoadedProject& p) { return compile_bundle(p); });
}

Outcome<json::Value> compile_bundle(const LoadedProject& loaded) {
    if (auto refused = refuse_invalid(loaded)) return fail(std::move(*refused));
    return to_json(compile(loaded.project()));
}

Outcome<std::string> context_markdown(std::string_view path) {
    return with_project(path, [](const LoadedProject& p) { return context_markdown(p); });
}

Outcome<std::string> context_markdown(const LoadedProject& loaded) {
    if (auto refused = refuse_invalid(loaded)) return fail(std::move(*refused));
    return korvel::context_markdown(loaded.project());
}

const json::Value& model_json_schema() {
    static const json::Value schema = korvel::model_json_schema();
    return schema;
}

Outcome<sql::Dialect> find_dialect(std::string_view name) {
    auto dialect = sql::dialect_named(name);
    if (!dialect) return fail(error(ErrorKind::UnknownDialect, fmt::format("unknown dialect `{}`", name)));
    return *dialect;
}

Outcome<json::Value> read_query_text(std::string_view text) {
    auto read = json::read(text);
    if (!read) return fail(error(ErrorKind::BadQueryJson, read.error().text()));
    // Swapped in: moving it into the result trips a false maybe-uninitialized warning of g++ 12.
    Outcome<json::Value> value = json::Value();
    std::swap(value.value(), read.value());
    return value;
}

namespace {

// The error's JSON text is the message, so a caller can parse it back.
Error query_failure(sql::QueryError query_error) {
    Error f = error(ErrorKind::Query, query_error.to_json());
    f.query_error = std::move(query_error);
    return f;
}

}  // namespace

Outcome<sql::plan::Query> read_query(const json::Value& query) {
    auto semantic_query = sql::plan::read_query(query);
    if (!semantic_query)
        return fail(error(ErrorKind::BadQuery, fmt::format("bad query: {}", semantic_query.error())));
    return std::move(semantic_query).value();
}

Outcome<sql::plan::ResolvedQuery> resolve(const LoadedProject& loaded, const sql::plan::Query& query,
                                          sql::plan::MultiFact multi) {
    auto resolved = sql::plan::resolve(snapshot(loaded).index(), query, sql::Dialect::DuckDb, multi);
    if (!resolved) return fail(query_failure(std::move(resolved).error()));
    return std::move(resolved).value();
}

Outcome<std::string> generate_sql(const LoadedProject& loaded, const sql::plan::Query& query, sql::Dialect dialect,
                                  sql::plan::MultiFact multi) {
    auto statement = sql::generate_sql(snapshot(loaded).index(), query, dialect, multi);
    if (!statement) return fail(query_failure(std::move(statement).error()));
    return std::move(statement).value();
}

Outcome<std::string> generate_sql(const LoadedProject& loaded, const json::Value& query, sql::Dialect dialect,
                                  sql::plan::MultiFact multi) {
    auto semantic_query = read_query(query);
    if (!semantic_query) return fail(std::move(semantic_query).error());
    return generate_sql(loaded, *semantic_query, dialect, multi);
}

Outcome<std::string> generate_sql(std::string_view path, const json::Value& query, std::string_view dialect,
                                  sql::plan::MultiFact multi) {
    return with_project(path, [&](const LoadedProject& p) -> Outcome<std::string> {
        auto found = find_dialect(dialect);
        if (!found) return fail(std::move(found).error());
        return generate_sql(p, query, *found, multi);
    });
}

Outcome<std::string> generate_sql_text(std::string_view path, std::string_view query_text, std::string_view dialect,
                                       sql::plan::MultiFact multi) {
    return with_project(path, [&](const LoadedProject& p) -> Outcome<std::string> {
        auto found = find_dialect(dialect);
        if (!found) return fail(std::move(found).error());
        auto query = read_query_text(query_text);
        if (!query) return fail(std::move(query).error());
        return generate_sql(p, *query, *found, multi);
    });
}

}  // namespace korvel::api
