#include "mcp/refusal.h"

#include <array>

namespace korvel::mcp {

Refusal refusal(std::string_view code, const json::Object& members) {
    std::string out = "{\"code\":";
    json::write_string(out, code);
    for (const auto& [key, value] : members) {
        out += ',';
        json::write_string(out, key);
        out += ':';
        out += json::write(value);
    }
    out += '}';
    return out;
}

namespace {

json::Value dialect_names() {
    json::Array names;
    for (auto d : {sql::Dialect::DuckDb, sql::Dialect::Postgres, sql::Dialect::Databricks, sql::Dialect::Snowflake,
                   sql::Dialect::SqlServer})
        names.emplace_back(sql::traits(d).name);
    return names;
}

Refusal invalid_project(const std::vector<Issue>& findings) {
    return refusal("invalid_project",
                   {{"message", "the project has validation errors; mend the model files named in `findings`"},
                    {"findings", issues_to_json(findings)}});
}

}  // namespace

Refusal refusal(const api::Error& error) {
    using api::ErrorKind;
    switch (error.kind) {
        case ErrorKind::Load:
            return refusal("load_failed", {{"message", error.message}});
        case ErrorKind::InvalidProject:
            return invalid_project(error.findings);
        case ErrorKind::UnknownDialect:
            return refusal("unknown_dialect", {{"message", error.message}, {"suggestions", dialect_names()}});
        case ErrorKind::BadQueryJson:
        case ErrorKind::BadQuery:
            return refusal("bad_query", {{"message", error.message}});
        case ErrorKind::Query:
            return error.message;
    }
    return refusal("internal", {{"message", error.message}});
}

Refused<api::Loaded> usable_project(const std::string& path) {
    auto loaded = api::load(path);
    if (!loaded) return fail(refusal(loaded.error()));
    const auto& findings = api::validate(**loaded);
    if (!findings.empty()) return fail(invalid_project(findings));
    return std::move(loaded).value();
}

}  // namespace korvel::mcp
