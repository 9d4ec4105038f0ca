// Metrics of several base tables in one statement: one aggregate per table,
// matched on the grouping columns.
#include <gtest/gtest.h>

#include "fixture.h"
#include "plan/render.h"

using namespace fixture;
using korvel::TimeGrain;
using korvel::sql::Dialect;
using korvel::plan::generate_sql;
using korvel::plan::MultiFact;
using korvel::plan::OrderBy;
using korvel::plan::Query;

namespace {

// The shop with two more facts: returns (of orders) and visits (of customers).
Project facts() {
    Project p = shop();
    Model returns = model("returns", {"returned_on", "order_id", "refund", "reason"});
    returns.columns[0].time_dimension = true;
    returns.metrics.push_back(metric("refunds", "SUM(refund)"));
    returns.metrics.push_back(metric("return_count", "COUNT(*)", {"reason <> 'other'"}));
    returns.relationships.push_back(rel_on("orders", Cardinality::ManyToOne, "order_id"));
    Model visits = model("visits", {"visited_at", "customer_id"});
    visits.columns[0].time_dimension = true;
    visits.metrics.push_back(metric("visit_count", "COUNT(*)"));
    visits.relationships.push_back(rel_on("customers", Cardinality::ManyToOne, "customer_id"));
    p.models.emplace_back("models/0100.yml", std::move(returns));
    p.models.emplace_back("models/0101.yml", std::move(visits));
    return p;
}

std::string sql(const Project& p, const Query& q, Dialect d = Dialect::DuckDb, MultiFact multi = MultiFact::On) {
    auto r = generate_sql(p, q, d, multi);
    return r ? *r : r.error().to_json();
}

Query query(std::vector<std::string> metrics, std::vector<std::string> dimensions = {}) {
    Query q;
    q.metrics = std::move(metrics);
    q.dimensions = std::move(dimensions);
    return q;
}

}  // namespace

TEST(MultiFact, OnlyWhenAskedFor) {
    Project p = facts();
    const Query q = query({"revenue", "refunds"});
    EXPECT_EQ(sql(p, q, Dialect::DuckDb, MultiFact::Off),
              R"({"code":"metrics_span_tables","tables":["orders","returns"]})");
    EXPECT_EQ(sql(p, q).find("WITH "), 0u);
}

TEST(MultiFact, GroupsOfEveryFactMatchedNullToNull) {
    Project p = facts();
    Query q = query({"refunds", "revenue", "return_count"}, {"customers.region"});
    q.grain = TimeGrain::Month;
    q.order_by = {OrderBy{"revenue", true}};
    q.limit = 10;
    EXPECT_EQ(sql(p, q),
              "WITH \"returns_fact\" AS (\n"
              "SELECT\n"
              "  date_trunc('month', \"returns\".\"returned_on\") AS \"returned_on_month\",\n"
              "  \"customers\".\"region\" AS \"region\",\n"
              "  SUM(\"returns\".\"refund\") AS \"refunds\",\n"
              "  COUNT(*) FILTER (WHERE \"returns\".\"reason\" <> 'other') AS \"return_count\"\n"
              "FROM \"returns\"\n"
              "LEFT JOIN \"orders\" ON \"returns\".\"order_id\" = \"orders\".\"order_id\"\n"
              "LEFT JOIN \"customers\" ON \"orders\".\"customer_id\" = \"customers\".\"customer_id\"\n"
              "GROUP BY 1, 2\n"
              "),\n"
              "\"orders_fact\" AS (\n"
              "SELECT\n"
              "  date_trunc('month', \"orders\".\"order_date\") AS \"returned_on_month\",\n"
              "  \"customers\".\"region\" AS \"region\",\n"
              "  SUM(\"orders\".\"amount\") AS \"revenue\"\n"
              "FROM \"orders\"\n"
              "LEFT JOIN \"customers\" ON \"orders\".\"customer_id\" = \"customers\".\"customer_id\"\n"
              "GROUP BY 1, 2\n"
              "),\n"
              "\"fact_groups\" AS (\n"
              "SELECT\n"
              "  \"returned_on_month\",\n"
              "  \"region\"\n"
              "FROM \"returns_fact\"\n"
              "UNION\n"
              "SELECT\n"
              "  \"returned_on_month\",\n"
              "  \"region\"\n"
              "FROM \"orders_fact\"\n"
              ")\n"
              "SELECT\n"
              "  \"fact_groups\".\"returned_on_month\" AS \"returned_on_month\",\n"
              "  \"fact_groups\".\"region\" AS \"region\",\n"
              "  \"returns_fact\".\"refunds\" AS \"refunds\",\n"
              "  \"orders_fact\".\"revenue\" AS \"revenue\",\n"
              "  \"returns_fact\".\"return_count\" AS \"return_count\"\n"
              "FROM \"fact_groups\"\n"
              "LEFT JOIN \"returns_fact\" ON \"fact_groups\".\"returned_on_month\" IS NOT DISTINCT FROM "
              "\"returns_fact\".\"returned_on_month\" AND \"fact_groups\".\"region\" IS NOT DISTINCT FROM "
              "\"returns_fact\".\"region\"\n"
              "LEFT JOIN \"orders_fact\" ON \"fact_groups\".\"returned_on_month\" IS NOT DISTINCT FROM "
              "\"orders_fact\".\"returned_on_month\" AND \"fact_groups\".\"region\" IS NOT DISTINCT FROM "
              "\"orders_fact\".\"region\"\n"
              "ORDER BY \"revenue\" DESC, \"returned_on_month\", \"region\"\n"
              "LIMIT 10");
}

TEST(MultiFact, SqlServerMatchesNullsWithoutTheOperator) {
    Project p = facts();
    Query q = query({"revenue", "refunds"}, {"customers.region"});
    q.limit = 5;
    const std::string text = sql(p, q, Dialect::SqlServer);
    EXPECT_NE(text.find("\nSELECT TOP (5)\n  [fact_groups].[region] AS [region],"), std::string::npos) << text;
    EXPECT_NE(text.find("LEFT JOIN [returns_fact] ON ([fact_groups].[region] = [returns_fact].[region] OR "
                        "([fact_groups].[region] IS NULL AND [returns_fact].[region] IS NULL))"),
              std::string::npos)
        << text;
    // Inside the facts, groups are written out (the engine takes no positions there).
    EXPECT_NE(text.find("GROUP BY [customers].[region]\n),"), std::string::npos) << text;
    EXPECT_NE(text.find("\nORDER BY CASE WHEN [fact_groups].[region] IS NULL THEN 1 ELSE 0 END, 1"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("LIMIT"), std::string::npos);
    // Two keys: each match in parentheses, joined by AND.
    q.grain = TimeGrain::Year;
    EXPECT_NE(sql(p, q, Dialect::SqlServer)
                  .find(" IS NULL)) AND ([fact_groups].[region] = [returns_fact].[region] OR "),
              std::string::npos);
}

TEST(MultiFact, WithoutGroupingTheFactsSitSideBySide) {
    Project p = facts();
    EXPECT_EQ(sql(p, query({"revenue", "refunds", "visit_count"})),
              "WITH \"orders_fact\" AS (\n"
              "SELECT\n"
              "  SUM(\"orders\".\"amount\") AS \"revenue\"\n"
              "FROM \"orders\"\n"
              "),\n"
              "\"returns_fact\" AS (\n"
              "SELECT\n"
              "  SUM(\"returns\".\"refund\") AS \"refunds\"\n"
              "FROM \"returns\"\n"
              "),\n"
              "\"visits_fact\" AS (\n"
              "SELECT\n"
              "  COUNT(*) AS \"visit_count\"\n"
              "FROM \"visits\"\n"
              ")\n"
              "SELECT\n"
              "  \"orders_fact\".\"revenue\" AS \"revenue\",\n"
              "  \"returns_fact\".\"refunds\" AS \"refunds\",\n"
              "  \"visits_fact\".\"visit_count\" AS \"visit_count\"\n"
              "FROM \"orders_fact\"\n"
              "CROSS JOIN \"returns_fact\"\n"
              "CROSS JOIN \"visits_fact\"");
}

TEST(MultiFact, NamesThatCannotClash) {
    Project p = facts();
    // Tables named like the common table expressions would be would be hidden by them.
    Model taken = model("orders_fact", {"x"});
    taken.source.relation = "Fact_Groups";
    p.models.emplace_back("models/0200.yml", std::move(taken));
    // Two dimensions named region, and revenue asked for twice.
    p.models[1].second.relationships.push_back(rel_on("areas", Cardinality::ManyToOne, "region"));
    p.models.emplace_back("models/0201.yml", model("areas", {"region"}));
    Query q = query({"revenue", "refunds", "revenue"}, {"customers.region", "areas.region"});
    const std::string text = sql(p, q);
    for (const char* part : {"WITH \"orders_fact_2\" AS (", "\n\"fact_groups_2\" AS (",
                             "  \"customers\".\"region\" AS \"region\",\n  \"areas\".\"region\" AS \"region_2\",\n"
                             "  SUM(\"orders\".\"amount\") AS \"revenue\",\n  SUM(\"orders\".\"amount\") AS \"revenue_2\"\n",
                             "  \"fact_groups_2\".\"region\" AS \"region\",\n  \"fact_groups_2\".\"region_2\" AS \"region\",\n"
                             "  \"orders_fact_2\".\"revenue\" AS \"revenue\",\n  \"returns_fact\".\"refunds\" AS \"refunds\",\n"
                             "  \"orders_fact_2\".\"revenue_2\" AS \"revenue\"\n",
                             "\nORDER BY 1, 2"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // A shared output name sorts by the position of its first column, as in every statement.
    q.order_by = {OrderBy{"region", false}, OrderBy{"refunds", true}};
    EXPECT_NE(sql(p, q).find("\nORDER BY 1, \"refunds\" DESC"), std::string::npos);
}

TEST(MultiFact, EachFactReachesEveryDimensionFromItsOwnTable) {
    Project p = facts();
    // visits reach orders only through customers, which fan out to orders.
    EXPECT_EQ(sql(p, query({"revenue", "visit_count"}, {"status"})),
              R"({"code":"fan_out_join","from":"customers","to":"orders"})");
    EXPECT_EQ(sql(p, query({"revenue", "customer_count"}, {"orders.status"})),
              R"({"code":"fan_out_join","from":"customers","to":"orders"})");
    p.models.emplace_back("models/0300.yml", model("lonely", {"x"}));
    p.models.back().second.metrics.push_back(metric("lonely_count", "COUNT(*)"));
    EXPECT_EQ(sql(p, query({"revenue", "lonely_count"}, {"customers.region"})),
              R"({"code":"no_join_path","from":"lonely","to":"customers"})");
    // Each fact buckets its own time column; one without any is refused by name.
    Query q = query({"revenue", "customer_count"});
    q.grain = TimeGrain::Day;
    EXPECT_EQ(sql(p, q), R"({"code":"no_time_dimension","table":"customers"})");
    // A bare dimension resolves against the first fact's table, which every
    // other fact must then reach.
    EXPECT_EQ(sql(p, query({"refunds", "revenue"}, {"order_id"})),
              R"({"code":"fan_out_join","from":"orders","to":"returns"})");
    const std::string text = sql(p, query({"revenue", "refunds"}, {"order_id"}));
    EXPECT_NE(text.find("  \"orders\".\"order_id\" AS \"order_id\",\n  SUM(\"returns\""), std::string::npos) << text;
}

TEST(MultiFact, FiltersMustMeanTheSameInEveryFact) {
    Project p = facts();
    Query q = query({"revenue", "refunds"}, {"customers.region"});
    q.filters = {"customers.region <> 'x'", "status = 'paid'"};
    EXPECT_EQ(sql(p, q), R"({"code":"filter_not_shared","filter":"status = 'paid'","table":"returns"})");
    q.filters = {"order_id > 3"};  // a column of both
    std::string text = sql(p, q);
    EXPECT_NE(text.find("WHERE \"orders\".\"order_id\" > 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WHERE \"returns\".\"order_id\" > 3\n"), std::string::npos) << text;
    // Qualified, the filter's table is joined in every fact that is not it.
    q.filters = {"orders.status = 'paid'"};
    text = sql(p, q);
    EXPECT_NE(text.find("FROM \"returns\"\nLEFT JOIN \"orders\" ON \"returns\".\"order_id\" = \"orders\".\"order_id\"\n"
                        "LEFT JOIN \"customers\""),
              std::string::npos)
        << text;
    // Names that are no column of any table are left to the database, as always;
    // so are the insides of subqueries.
    q.filters = {"CURRENT_DATE > DATE '2020-01-01'", "1 IN (SELECT status FROM statuses)"};
    EXPECT_EQ(sql(p, q).find("WITH"), 0u);
    // A filter that does not parse fails as before.
    q.filters = {"status ="};
    EXPECT_EQ(sql(p, q).find(R"({"code":"bad_expression")"), 0u);
}

TEST(MultiFact, SortFieldsAreTheOutputNames) {
    Project p = facts();
    Query q = query({"revenue", "refunds"}, {"customers.region"});
    q.grain = TimeGrain::Week;
    q.order_by = {OrderBy{"returned_on_week", false}};
    EXPECT_EQ(sql(p, q), R"({"code":"unknown_sort_field","name":"returned_on_week",)"
                         R"("available":["order_date_week","region","revenue","refunds"]})");
    auto last_line = [&](Dialect d) {
        const std::string text = sql(p, q, d);
        return text.substr(text.rfind('\n') + 1);
    };
    q.order_by = {OrderBy{"order_date_week", false}};
    EXPECT_EQ(last_line(Dialect::Postgres), "ORDER BY \"order_date_week\"");
    q.order_by = {OrderBy{"refunds", true}};
    EXPECT_EQ(last_line(Dialect::Postgres), "ORDER BY \"refunds\" DESC NULLS LAST");
}
