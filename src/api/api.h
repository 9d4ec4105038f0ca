// korvel's one entry layer. Every front end (the Python module, the command,
// and whatever serves agents next) goes through these functions and only
// converts arguments and results: loading, the refusal of invalid projects,
// dialect names, query reading and the order in which failures win are
// decided here, once.
//
// Error order, the same for every caller: the project is loaded first (a
// load error wins over everything), then the dialect name is checked, then
// the query text is read as JSON, then the JSON value is read as a query,
// then the query is planned and rendered.
//
// All functions are safe to call from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/project.h"
#include "core/result.h"
#include "core/validate.h"
#include "sql/dialect.h"
#include "sql/error.h"
#include "sql/plan.h"

namespace korvel::api {

// ------------------------------------------------------------ failures

enum class ErrorKind {
    Load,            // the project could not be loaded
    InvalidProject,  // context or bundle asked of a project with validation findings
    UnknownDialect,  // the dialect name is none of the five
    BadQueryJson,    // the query text is not one strict JSON value
    BadQuery,        // the JSON value does not form a semantic query
    Query,           // the query cannot be planned or rendered
};

struct Error {
    ErrorKind kind;
    // Exactly what the Python module raises, by kind: the load error's text;
    // "project has validation errors: {file}: {message}; ..."; "unknown dialect
    // `{name}`"; the JSON reader's "{description} at line {l} column {c}" (a
    // RuntimeError there, a ValueError for every other kind); "bad query:
    // {reader message}"; the compact JSON object of the query error.
    std::string message;
    std::vector<Issue> findings;                 // InvalidProject: every finding
    std::optional<sql::QueryError> query_error;  // Query: the error itself
};

template <class T>
using Outcome = Result<T, Error>;

// ------------------------------------------------------------ projects

// A loaded project with what is derived from it (validation findings, lint
// warnings, the lookups of query planning), each computed once on first use.
// Only `load` makes one. Shared and immutable: valid for as long as it is held.
class LoadedProject {
public:
    const Project& project() const { return project_; }

protected:
    explicit LoadedProject(Project project) : project_(std::move(project)) {}
    ~LoadedProject() = default;
    LoadedProject(const LoadedProject&) = delete;
    LoadedProject& operator=(const LoadedProject&) = delete;

    Project project_;
};
using Loaded = std::shared_ptr<const LoadedProject>;

// The project at `path` (a project directory or its manifest file). Projects
// are kept in a small cache keyed by the manifest's resolved path and handed
// out again only while the manifest and every selected file are unchanged;
// the result is always that of loading the files as they are now.
Outcome<Loaded> load(std::string_view path);

// Drops every cached project; the next load of each reads it anew.
void forget_projects();

// The lookups of query planning for `loaded`, built once per loaded project.
const sql::plan::ProjectIndex& planning_index(const LoadedProject& loaded);

// ------------------------------------------------------------ the workers
// Each function comes for a path (loading first) and for a loaded project.

// Validation findings; a project with findings is no failure here.
Outcome<std::vector<Issue>> validate(std::string_view path);
const std::vector<Issue>& validate(const LoadedProject& loaded);

// Lint warnings about missing agent-facing documentation.
Outcome<std::vector<Issue>> lint(std::string_view path);
const std::vector<Issue>& lint(const LoadedProject& loaded);

// The context bundle, or InvalidProject when validation has findings.
Outcome<json::Value> compile_bundle(std::string_view path);
Outcome<json::Value> compile_bundle(const LoadedProject& loaded);

// The agent-ready Markdown, or InvalidProject when validation has findings.
Outcome<std::string> context_markdown(std::string_view path);
Outcome<std::string> context_markdown(const LoadedProject& loaded);

// The JSON Schema of model files; reads no project.
const json::Value& model_json_schema();

// ------------------------------------------------------------ SQL

inline constexpr std::string_view kDefaultDialect = "duckdb";

// The dialect named `name` (ASCII case-insensitive), or UnknownDialect.
Outcome<sql::Dialect> find_dialect(std::string_view name);

// One strict JSON value from text, or BadQueryJson.
Outcome<json::Value> read_query_text(std::string_view text);

// One SQL statement for `query` (a JSON value of the semantic query's form),
// or BadQuery / Query.
Outcome<std::string> generate_sql(const LoadedProject& loaded, const json::Value& query, sql::Dialect dialect,
                                  sql::plan::MultiFact multi = sql::plan::MultiFact::Off);

// The same in steps, for callers that look at the query before choosing the
// dialect (running it on the engine its tables lead to): the semantic query of
// a JSON value, or BadQuery; the query resolved against the project (metrics,
// base table, dimensions, joins; it points into the project, so it lives no
// longer than `loaded`), or Query; one SQL statement for it, or Query.
// With MultiFact::On, metrics of several base tables are answered together.
Outcome<sql::plan::Query> read_query(const json::Value& query);
Outcome<sql::plan::ResolvedQuery> resolve(const LoadedProject& loaded, const sql::plan::Query& query,
                                          sql::plan::MultiFact multi = sql::plan::MultiFact::Off);
Outcome<std::string> generate_sql(const LoadedProject& loaded, const sql::plan::Query& query, sql::Dialect dialect,
                                  sql::plan::MultiFact multi = sql::plan::MultiFact::Off);

// Every step in order: Load, UnknownDialect, BadQuery, Query.
Outcome<std::string> generate_sql(std::string_view path, const json::Value& query,
                                  std::string_view dialect = kDefaultDialect,
                                  sql::plan::MultiFact multi = sql::plan::MultiFact::Off);

// The same for a query given as JSON text: Load, UnknownDialect,
// BadQueryJson, BadQuery, Query.
Outcome<std::string> generate_sql_text(std::string_view path, std::string_view query_text,
                                       std::string_view dialect = kDefaultDialect,
                                       sql::plan::MultiFact multi = sql::plan::MultiFact::Off);

}  // namespace korvel::api
