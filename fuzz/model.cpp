// Model file reader: a failure is a message; a model read writes as strict JSON
// that reads back equal, and every worker that consumes models (validation,
// lint, the Markdown context, the bundle, SQL for its metrics) takes it without
// fault in a project of its own.
#include "core/bundle.h"
#include "core/context.h"
#include "core/lint.h"
#include "core/text.h"
#include "core/validate.h"
#include "core/yaml.h"
#include "plan/render.h"
#include "check.h"

using namespace korvel;

namespace {

void check_json_form(const json::Value& value, std::string_view what, std::string_view input) {
    auto text = json::write_strict(value);
    CHECK(text.ok(), "the {} of `{}` is refused by the strict writer: {}", what, input, text.error());
    auto back = json::read(*text);
    CHECK(back.ok() && *back == value, "the {} of `{}` does not read back: {}", what, input, *text);
}

void check_findings(const std::vector<Issue>& findings, std::string_view what, std::string_view input) {
    for (const auto& issue : findings)
        CHECK(issue.file == "models/fuzz.yml" && !issue.message.empty(), "{} of `{}` gives the finding `{}`", what,
              input, issue.text());
}

// SQL for every metric of the model, broken down by its first columns.
void check_statements(const Project& project, const Model& model, std::string_view input) {
    plan::Query query;
    for (const auto& metric : model.metrics) query.metrics.push_back(metric.name);
    for (std::size_t i = 0; i < model.columns.size() && i < 2; ++i) query.dimensions.push_back(model.columns[i].name);
    for (auto dialect : {sql::Dialect::DuckDb, sql::Dialect::SqlServer}) {
        auto statement = plan::generate_sql(project, query, dialect);
        if (statement) {
            CHECK(fuzz::starts_with(*statement, "SELECT"), "the statement for `{}` is `{}`", input, *statement);
        } else {
            auto error = json::read(statement.error().to_json());
            CHECK(error.ok() && error->is_object(), "the query error for `{}` is `{}`", input,
                  statement.error().to_json());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    auto model = read_model(text);
    if (!model) {
        CHECK(!model.error().empty(), "no message for `{}`", text);
        return 0;
    }
    check_json_form(to_json(*model), "JSON form", text);

    Project project;
    project.root = ".";
    project.manifest.korvel = 1;
    project.manifest.project.name = "fuzz";
    project.manifest.models = {"models/*.yml"};
    project.models.emplace_back("models/fuzz.yml", *model);
    check_findings(validate(project), "validation", text);
    check_findings(lint(project), "lint", text);
    std::string markdown = context_markdown(project);
    CHECK(is_valid_utf8(markdown), "the Markdown of `{}` is not UTF-8", text);
    check_json_form(to_json(compile(project)), "bundle", text);
    check_statements(project, *model, text);
    return 0;
}
