// Metric kinds in model files: which versions read them, and the JSON forms
// of the files that may give them.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/types.h"
#include "core/yaml.h"

namespace korvel {
namespace {

std::string model_error(std::string_view text) {
    auto r = read_model(text);
    return r.ok() ? std::string("<no error>") : r.error();
}

// A file of `version` whose one metric is written in `metric` (indented under `- `).
std::string with_metric(const std::string& version, const std::string& metric) {
    return "version: " + version + "\nsource: {format: csv}\ntable: {name: orders}\nmetrics:\n  - " + metric + "\n";
}

constexpr std::string_view kV1MetricFields =
    "expected one of `name`, `expr`, `description`, `context`, `example_queries`, `filters`, `time_dimension`, "
    "`valid_grains`, `deprecated`";
constexpr std::string_view kV2MetricFields =
    "expected one of `name`, `kind`, `expr`, `of`, `window`, `to_date`, `offset`, `description`, `context`, "
    "`example_queries`, `filters`, `time_dimension`, `valid_grains`, `deprecated`";

// Before version 2 the keys of metric kinds are unknown fields, listed with
// the fields of that version only.
TEST(MetricKinds, EarlierVersionsRefuseTheKeys) {
    struct Case {
        std::string version, key_line, key;
    };
    const Case cases[] = {
        {"1", "kind: derived", "kind"},      {"1", "of: revenue", "of"},     {"0", "window: 3 months", "window"},
        {"1", "to_date: year", "to_date"},   {"1", "offset: 1 year", "offset"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model_error(with_metric(c.version, "name: m\n    expr: SUM(x)\n    " + c.key_line)),
                  "metrics[0]: unknown field `" + c.key + "`, " + std::string(kV1MetricFields) +
                      " at line 7 column 5")
            << c.version << " " << c.key;
    }
    // The listing of a version 2 file names its new fields; expr stays required before version 2.
    EXPECT_EQ(model_error(with_metric("2", "name: m\n    kinds: derived")),
              "metrics[0]: unknown field `kinds`, " + std::string(kV2MetricFields) + " at line 6 column 5");
    EXPECT_EQ(model_error(with_metric("1", "name: m")), "metrics[0]: missing field `expr` at line 5 column 5");
    EXPECT_EQ(model_error(with_metric("2", "name: m\n    kind: ratio")),
              "metrics[0].kind: unknown variant `ratio`, expected one of `simple`, `derived`, `cumulative`, "
              "`offset` at line 6 column 11");
}

TEST(MetricKinds, VersionTwoAndLaterReadTheKeys) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<MetricKind> kind;
        std::string expr;
        OptText of, window, to_date, offset;
    };
    const Case cases[] = {
        {"no kind is absent", with_metric("2", "{name: m, expr: SUM(x)}"), std::nullopt, "SUM(x)", {}, {}, {}, {}},
        {"derived", with_metric("2", "{name: m, kind: derived, expr: a / b}"), MetricKind::Derived, "a / b", {}, {},
         {}, {}},
        {"cumulative with a window, no expr", with_metric("2", "{name: m, kind: cumulative, of: a, window: 3 months}"),
         MetricKind::Cumulative, "", "a", "3 months", {}, {}},
        {"cumulative to date", with_metric("3", "{name: m, kind: cumulative, of: a, to_date: year}"),
         MetricKind::Cumulative, "", "a", {}, "year", {}},
        {"offset, expr null", with_metric("2", "{name: m, kind: offset, of: t.a, offset: 1 year, expr: ~}"),
         MetricKind::Offset, "", "t.a", {}, {}, "1 year"},
        {"expr with no value", with_metric("2", "name: m\n    kind: offset\n    expr:"), MetricKind::Offset, "", {}, {},
         {}, {}},
        {"kind null is absent", with_metric("2", "{name: m, kind: null, expr: COUNT(*)}"), std::nullopt, "COUNT(*)",
         {}, {}, {}, {}},
        // Keys come in any order: the version is looked up before anything else is read.
        {"version last",
         "source: {format: csv}\ntable: {name: orders}\nmetrics:\n  - {name: m, kind: cumulative, of: a}\n"
         "version: 2\n",
         MetricKind::Cumulative, "", "a", {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto m = read_model(c.text);
        ASSERT_TRUE(m.ok()) << c.name << ": " << m.error();
        ASSERT_EQ(m->metrics.size(), 1u) << c.name;
        const Metric& metric = m->metrics[0];
        EXPECT_EQ(metric.kind, c.kind) << c.name;
        EXPECT_EQ(metric.expr, c.expr) << c.name;
        EXPECT_EQ(metric.of, c.of) << c.name;
        EXPECT_EQ(metric.window, c.window) << c.name;
        EXPECT_EQ(metric.to_date, c.to_date) << c.name;
        EXPECT_EQ(metric.offset, c.offset) << c.name;
    }
    // Version last in a version 1 file: the keys are still unknown there.
    EXPECT_EQ(model_error("source: {format: csv}\ntable: {name: orders}\nmetrics:\n  - {name: m, kind: derived}\n"
                          "version: 1\n"),
              "metrics[0]: unknown field `kind`, " + std::string(kV1MetricFields) + " at line 4 column 15");
    // An unreadable version reads nothing new and is reported in its turn.
    EXPECT_EQ(model_error("source: {format: csv}\ntable: {name: orders}\nmetrics:\n  - {name: m, kind: derived}\n"
                          "version: two\n"),
              "metrics[0]: unknown field `kind`, " + std::string(kV1MetricFields) + " at line 4 column 15");
    EXPECT_EQ(model_error(with_metric("2", "{name: m, kind: [derived]}")),
              "metrics[0].kind: invalid type: sequence, expected enum MetricKind at line 5 column 21");
}

TEST(MetricKinds, JsonFormsFollowTheFileVersion) {
    const std::string v1_metric =
        R"J({"context":null,"deprecated":null,"description":null,"example_queries":[],"expr":"SUM(x)","filters":[],)J"
        R"J("name":"m","time_dimension":null,"valid_grains":[]})J";
    auto v1 = read_model(with_metric("1", "{name: m, expr: SUM(x)}"));
    ASSERT_TRUE(v1.ok()) << v1.error();
    EXPECT_EQ(json::write(to_json(*v1).find("metrics")->as_array()[0]), v1_metric);
    EXPECT_EQ(json::write(to_json(v1->metrics[0], 1)), v1_metric);

    struct Case {
        const char* name;
        std::string metric;
        std::string json;
    };
    const Case cases[] = {
        {"simple, every new member null", "{name: m, expr: SUM(x)}",
         R"J({"context":null,"deprecated":null,"description":null,"example_queries":[],"expr":"SUM(x)","filters":[],)J"
         R"J("kind":null,"name":"m","of":null,"offset":null,"time_dimension":null,"to_date":null,)J"
         R"J("valid_grains":[],"window":null})J"},
        {"cumulative, no expr", "{name: m, kind: cumulative, of: revenue, window: 3 months}",
         R"J({"context":null,"deprecated":null,"description":null,"example_queries":[],"expr":null,"filters":[],)J"
         R"J("kind":"cumulative","name":"m","of":"revenue","offset":null,"time_dimension":null,"to_date":null,)J"
         R"J("valid_grains":[],"window":"3 months"})J"},
        {"offset", "{name: m, kind: offset, of: revenue, offset: 1 year}",
         R"J({"context":null,"deprecated":null,"description":null,"example_queries":[],"expr":null,"filters":[],)J"
         R"J("kind":"offset","name":"m","of":"revenue","offset":"1 year","time_dimension":null,"to_date":null,)J"
         R"J("valid_grains":[],"window":null})J"},
    };
    for (const auto& c : cases) {
        auto m = read_model(with_metric("2", c.metric));
        ASSERT_TRUE(m.ok()) << c.name << ": " << m.error();
        EXPECT_EQ(json::write(to_json(*m).find("metrics")->as_array()[0]), c.json) << c.name;
        EXPECT_EQ(to_json(*m).find("version")->as_uint(), 2u) << c.name;
    }
}

}  // namespace
}  // namespace korvel
