#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "plan/render.h"

using namespace fixture;
using korvel::MetricKind;
using korvel::TimeGrain;
using korvel::plan::Query;
using korvel::sql::Dialect;

namespace {

Metric derived(std::string name, std::string expr) {
    Metric m = metric(std::move(name), std::move(expr));
    m.kind = MetricKind::Derived;
    return m;
}

Metric over_time(std::string name, MetricKind kind, std::string of) {
    Metric m = metric(std::move(name), "");
    m.kind = kind;
    m.of = std::move(of);
    return m;
}

// The shop with metrics of metrics on orders: growth against last year, a
// year to date and a trailing quarter of revenue, revenue per customer.
Project shop_over_time() {
    Project p = shop();
    auto& metrics = p.models[0].second.metrics;
    Metric last_year = over_time("revenue_last_year", MetricKind::Offset, "revenue");
    last_year.offset = "1 year";
    Metric ytd = over_time("revenue_ytd", MetricKind::Cumulative, "revenue");
    ytd.to_date = "year";
    Metric trailing = over_time("revenue_3m", MetricKind::Cumulative, "revenue");
    trailing.window = "3 months";
    Metric average = metric("average_amount", "AVG(amount)");
    Metric running_average = over_time("running_average", MetricKind::Cumulative, "average_amount");
    metrics.push_back(last_year);
    metrics.push_back(ytd);
    metrics.push_back(trailing);
    metrics.push_back(average);
    metrics.push_back(running_average);
    metrics.push_back(derived("growth", "(revenue - revenue_last_year) / revenue_last_year"));
    metrics.push_back(derived("revenue_per_customer", "revenue / customers.customer_count"));
    metrics.push_back(derived("loop_a", "loop_b + 1"));
    metrics.push_back(derived("loop_b", "loop_a * 2"));
    metrics.push_back(derived("windowed", "SUM(amount) OVER ()"));
    // Each level uses the one below twice: 2^30 terms if written out.
    metrics.push_back(derived("doubling_0", "revenue + revenue"));
    for (int i = 1; i <= 30; ++i)
        metrics.push_back(derived("doubling_" + std::to_string(i),
                                  "doubling_" + std::to_string(i - 1) + " + doubling_" + std::to_string(i - 1)));
    return p;
}

std::string outcome(const Project& p, const Query& q, Dialect d = Dialect::DuckDb) {
    auto sql = korvel::plan::generate_sql(p, q, d);
    return sql ? *sql : sql.error().to_json();
}

Query query(std::vector<std::string> metrics, std::optional<TimeGrain> grain = TimeGrain::Month) {
    Query q;
    q.metrics = std::move(metrics);
    q.grain = grain;
    return q;
}

}  // namespace

TEST(Measures, RefusedWithTheirCodes) {
    const Project p = shop_over_time();
    struct Case {
        std::vector<std::string> metrics;
        std::optional<TimeGrain> grain;
        const char* error;
    };
    const Case cases[] = {
        {{"revenue_ytd"}, std::nullopt, R"({"code":"grain_required","metric":"revenue_ytd"})"},
        {{"growth"}, std::nullopt, R"({"code":"grain_required","metric":"revenue_last_year"})"},
        {{"revenue_last_year"}, TimeGrain::Week,
         R"({"code":"calendar_offset_at_week_grain","metric":"revenue_last_year","grain":"week","span":"1 year"})"},
        {{"revenue_ytd"}, TimeGrain::Year, nullptr},
        {{"doubling_30"}, TimeGrain::Month,
         R"({"code":"bad_metric_definition","metric":"doubling_30","message":"its formula expands to too many terms"})"},  // a year to date at year grain is the year itself
        {{"revenue_3m"}, TimeGrain::Quarter,
         R"({"code":"window_finer_than_grain","metric":"revenue_3m","grain":"quarter","span":"3 months"})"},
        {{"running_average"}, TimeGrain::Month,
         R"({"code":"cumulative_not_additive","metric":"running_average","of":"average_amount"})"},
        {{"loop_a"}, TimeGrain::Month,
         R"({"code":"bad_metric_definition","metric":"loop_a","message":"its definition is a cycle: loop_a -> loop_b -> loop_a"})"},
        {{"windowed"}, TimeGrain::Month,
         R"({"code":"bad_metric_definition","metric":"windowed","message":"a derived expression may use metric names, numbers, + - * /, parentheses, unary minus, COALESCE, NULLIF, ABS and ROUND(x, n), not `SUM(amount) OVER ()`"})"},
    };
    for (const auto& c : cases) {
        if (!c.error) {
            EXPECT_EQ(outcome(p, query(c.metrics, c.grain)).rfind("WITH", 0), 0u);
            continue;
        }
        EXPECT_EQ(outcome(p, query(c.metrics, c.grain)), c.error) << c.metrics.front();
    }
}

TEST(Measures, PeriodsMatchedByPeriodInEveryDialect) {
    const Project p = shop_over_time();
    struct Case {
        Dialect dialect;
        const char* last_year;
        const char* trailing;
        const char* growth;
    };
    const Case cases[] = {
        {Dialect::DuckDb,
         R"("earlier"."order_date_month" = date_trunc('month', "periods"."order_date_month" - INTERVAL '1 year'))",
         R"("earlier"."order_date_month" > "periods"."order_date_month" - INTERVAL '3 months')",
         R"(("measures"."revenue" - "measures"."revenue_last_year") / NULLIF("measures"."revenue_last_year", 0) AS "growth")"},
        {Dialect::Postgres, R"(- INTERVAL '1 year'))", R"(- INTERVAL '3 months')",
         R"(CAST(("measures"."revenue" - "measures"."revenue_last_year") AS DOUBLE PRECISION) / NULLIF(")"},
        {Dialect::Databricks, "- INTERVAL 1 YEAR))", "- INTERVAL 3 MONTH", "/ NULLIF(`measures`.`revenue_last_year`, 0)"},
        {Dialect::SqlServer, "DATETRUNC(month, DATEADD(year, -1, [periods].[order_date_month]))",
         "> DATEADD(month, -3, [periods].[order_date_month])", "AS FLOAT) / NULLIF("},
    };
    for (const auto& c : cases) {
        const std::string sql = outcome(p, query({"revenue", "growth", "revenue_3m"}), c.dialect);
        EXPECT_NE(sql.find(c.last_year), std::string::npos) << sql;
        EXPECT_NE(sql.find(c.trailing), std::string::npos) << sql;
        EXPECT_NE(sql.find(c.growth), std::string::npos) << sql;
    }
    // Several tables: each aggregated on its own, then divided per row.
    const std::string per_customer = outcome(p, query({"revenue_per_customer"}, std::nullopt));
    EXPECT_NE(per_customer.find(R"("periods"."revenue" / NULLIF("periods"."customer_count", 0))"), std::string::npos)
        << per_customer;
    EXPECT_NE(per_customer.find("CROSS JOIN \"customers_fact\""), std::string::npos) << per_customer;
}

TEST(Measures, TimeRangeEndsBeforeThePeriodAfterTo) {
    const Project p = shop_over_time();
    struct Case {
        TimeGrain grain;
        const char* to;
        const char* end;
    };
    const Case cases[] = {
        {TimeGrain::Day, "2024-02-28", "2024-02-29"},  {TimeGrain::Week, "2024-03-03", "2024-03-04"},
        {TimeGrain::Week, "2024-03-04", "2024-03-11"}, {TimeGrain::Month, "2024-02-29", "2024-03-01"},
        {TimeGrain::Quarter, "2024-11-15", "2025-01-01"}, {TimeGrain::Year, "2024-12-31", "2025-01-01"},
        {TimeGrain::Hour, "2024-12-31", "2025-01-01"},
    };
    for (const auto& c : cases) {
        for (const char* metric : {"revenue", "revenue_ytd"}) {  // a plain statement, then one of periods
            if (c.grain != TimeGrain::Month && std::string(metric) == "revenue_ytd") continue;
            Query q = query({metric}, c.grain);
            q.time_range = korvel::plan::TimeRange{"2020-01-01", c.to};
            const std::string sql = outcome(p, q);
            EXPECT_NE(sql.find(std::string(">= CAST('2020-01-01' AS DATE) AND ")), std::string::npos) << sql;
            EXPECT_NE(sql.find(std::string("< CAST('") + c.end + "' AS DATE)"), std::string::npos) << sql;
        }
    }
}
