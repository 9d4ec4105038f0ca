// Query reader and SQL generation against the example shop project, in every
// dialect, through the path the module and the command take (JSON text, JSON
// value, query, statement): a refused query is a reader message; a planning
// failure is a query error whose JSON form reads back with its code first; a
// statement is one SELECT.
#include <cstdlib>

#include "core/project.h"
#include "sql/plan.h"
#include "sql/render.h"
#include "check.h"

using namespace korvel;

namespace {

const Project& shop() {
    static const Project project = [] {
        auto loaded = Project::load(KORVEL_SOURCE_DIR "/examples/shop");
        if (!loaded) fuzz::broken("the shop project does not load: " + loaded.error().text());
        return std::move(*loaded);
    }();
    return project;
}

constexpr sql::Dialect kDialects[] = {sql::Dialect::DuckDb, sql::Dialect::Postgres, sql::Dialect::Databricks,
                                      sql::Dialect::Snowflake, sql::Dialect::SqlServer};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    const Project& project = shop();
    auto value = json::read(text);
    if (!value) return 0;
    auto query = sql::plan::read_query(*value);
    if (!query) {
        CHECK(!query.error().empty(), "no message for `{}`", text);
        return 0;
    }
    for (auto dialect : kDialects) {
        auto statement = sql::generate_sql(project, *query, dialect);
        if (statement) {
            CHECK(fuzz::starts_with(*statement, "SELECT"), "{}: `{}` gives `{}`", sql::traits(dialect).name, text,
                  *statement);
            continue;
        }
        const sql::QueryError& e = statement.error();
        std::string error_json = e.to_json();
        auto error = json::read(error_json);
        CHECK(error.ok() && error->is_object(), "{}: `{}` fails with `{}`", sql::traits(dialect).name, text,
              error_json);
        const json::Value* code = error->find("code");
        CHECK(code && code->is_string() && code->as_string() == e.code() &&
                  fuzz::starts_with(error_json, "{\"code\":"),
              "{}: `{}` fails with `{}`", sql::traits(dialect).name, text, error_json);
        CHECK(!e.text().empty(), "{}: `{}` fails with no text", sql::traits(dialect).name, text);
    }
    return 0;
}
