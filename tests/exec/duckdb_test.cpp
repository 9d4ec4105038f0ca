// The embedded DuckDB engine: every type's text, the row bound, the time bound,
// and the reach of a statement. Needs libduckdb.so from scripts/setup.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "../core/temp_dir.h"
#include "exec/run.h"

namespace korvel::exec {
namespace {

using namespace std::chrono_literals;

Result<Rows, ExecError> duck(const std::string& sql, Limits limits = {}, Target target = {}) {
    return run(target, sql, limits);
}

Rows ok(const std::string& sql, Limits limits = {}, Target target = {}) {
    auto r = duck(sql, limits, std::move(target));
    EXPECT_TRUE(r) << sql << "\n" << (r ? "" : r.error().message);
    return r ? std::move(r).value() : Rows{};
}

TEST(DuckDb, EveryTypeReadsAsItsExactText) {
    const struct {
        const char* expr;
        const char* type;
        Kind kind;
        const char* text;
    } cases[] = {
        {"true", "BOOLEAN", Kind::Boolean, "true"},
        {"(-128)::TINYINT", "TINYINT", Kind::Integer, "-128"},
        {"65535::USMALLINT", "USMALLINT", Kind::Integer, "65535"},
        {"(-9223372036854775808)::BIGINT", "BIGINT", Kind::Integer, "-9223372036854775808"},
        {"18446744073709551615::UBIGINT", "UBIGINT", Kind::Integer, "18446744073709551615"},
        {"9223372036854775807::HUGEINT * 3", "HUGEINT", Kind::Integer, "27670116110564327421"},
        {"(-170141183460469231731687303715884105727)::HUGEINT - 1", "HUGEINT", Kind::Integer,
         "-170141183460469231731687303715884105728"},
        {"340282366920938463463374607431768211455::UHUGEINT", "UHUGEINT", Kind::Integer,
         "340282366920938463463374607431768211455"},
        {"51922.80::DECIMAL(9,2)", "DECIMAL(9,2)", Kind::Decimal, "51922.80"},
        {"(-12.5)::DECIMAL(4,1)", "DECIMAL(4,1)", Kind::Decimal, "-12.5"},
        {"0.001::DECIMAL(18,3)", "DECIMAL(18,3)", Kind::Decimal, "0.001"},
        {"'-12345678901234567890.0123456789'::DECIMAL(38,10)", "DECIMAL(38,10)", Kind::Decimal,
         "-12345678901234567890.0123456789"},
        {"2::DOUBLE", "DOUBLE", Kind::Float, "2.0"},
        {"0.1::DOUBLE", "DOUBLE", Kind::Float, "0.1"},
        {"(1::FLOAT / 3)::FLOAT", "FLOAT", Kind::Float, "0.33333334"},
        {"'NaN'::DOUBLE", "DOUBLE", Kind::Text, "nan"},
        {"DATE '2024-02-29'", "DATE", Kind::Date, "2024-02-29"},
        {"DATE '0001-01-01'", "DATE", Kind::Date, "0001-01-01"},
        {"DATE 'infinity'", "DATE", Kind::Text, "infinity"},
        {"TIMESTAMP '2024-01-01 10:11:12.5'", "TIMESTAMP", Kind::Timestamp, "2024-01-01T10:11:12.5"},
        {"TIMESTAMP '1969-12-31 23:59:59.999999'", "TIMESTAMP", Kind::Timestamp, "1969-12-31T23:59:59.999999"},
        {"'1969-12-31 23:59:59.123456789'::TIMESTAMP_NS", "TIMESTAMP_NS", Kind::Timestamp,
         "1969-12-31T23:59:59.123456789"},
        {"'2024-01-01 10:11:12'::TIMESTAMP_S", "TIMESTAMP_S", Kind::Timestamp, "2024-01-01T10:11:12"},
        {"'2024-01-01 10:11:12.345'::TIMESTAMP_MS", "TIMESTAMP_MS", Kind::Timestamp, "2024-01-01T10:11:12.345"},
        {"TIMESTAMPTZ '2024-01-01 10:00:00+02'", "TIMESTAMP WITH TIME ZONE", Kind::Timestamp,
         "2024-01-01T08:00:00+00:00"},
        {"TIMESTAMP 'infinity'", "TIMESTAMP", Kind::Text, "infinity"},
        {"TIME '10:11:12.5'", "TIME", Kind::Time, "10:11:12.5"},
        {"'10:11:12+02:30'::TIMETZ", "TIME WITH TIME ZONE", Kind::Time, "10:11:12+02:30"},
        {"INTERVAL '14 months 3 days 01:02:03.5'", "INTERVAL", Kind::Text,
         "1 year 2 months 3 days 01:02:03.5"},
        {"'Kantō 関東'", "VARCHAR", Kind::Text, "Kantō 関東"},
        {"'a longer text that is not inlined in the vector'", "VARCHAR", Kind::Text,
         "a longer text that is not inlined in the vector"},
        {"'\\x00ab\\x5C'::BLOB", "BLOB", Kind::Text, "\\x00ab\\x5C"},
        {"'0101'::BIT", "BIT", Kind::Text, "0101"},
        {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::UUID", "UUID", Kind::Text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        {"'b'::ENUM('a', 'b')", "ENUM", Kind::Text, "b"},
        {"[1, NULL, 3]", "INTEGER[]", Kind::Text, "[1, NULL, 3]"},
        {"[1, 2]::INTEGER[2]", "INTEGER[2]", Kind::Text, "[1, 2]"},
        {"{'k': 1, 'v': 'x'}", "STRUCT(\"k\" INTEGER, \"v\" VARCHAR)", Kind::Text, "{'k': 1, 'v': x}"},
        {"MAP {'a': 1.5::DOUBLE}", "MAP(VARCHAR, DOUBLE)", Kind::Text, "{a=1.5}"},
        {"NULL::INTEGER", "INTEGER", Kind::Null, ""},
    };
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < std::size(cases); ++i) sql += (i ? ", " : "") + std::string(cases[i].expr);
    const Rows rows = ok(sql);
    ASSERT_EQ(rows.rows.size(), 1u);
    ASSERT_EQ(rows.columns.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Value& v = rows.rows[0][i];
        EXPECT_EQ(rows.columns[i].type, cases[i].type) << cases[i].expr;
        EXPECT_EQ(v.kind, cases[i].kind) << cases[i].expr;
        EXPECT_EQ(v.text, cases[i].text) << cases[i].expr;
    }
}

TEST(DuckDb, AtMostTheBoundComesBackAndSaysWhetherMoreExisted) {
    const struct {
        std::uint64_t total, bound, returned;
        bool truncated;
    } cases[] = {
        {10, 3, 3, true}, {10, 10, 10, false}, {10, 0, 0, true}, {0, 5, 0, false},
        {5000, 4500, 4500, true},  // more than two of DuckDB's chunks
    };
    for (const auto& c : cases) {
        const Rows rows = ok(fmt::format("SELECT range AS n FROM range({}) ORDER BY n", c.total), {c.bound, 30s});
        EXPECT_EQ(rows.rows.size(), c.returned) << c.total << " " << c.bound;
        EXPECT_EQ(rows.truncated, c.truncated) << c.total << " " << c.bound;
        if (!rows.rows.empty()) {
            EXPECT_EQ(rows.rows.back()[0].text, std::to_string(c.returned - 1));
        }
    }
}

TEST(DuckDb, TheTimeBoundCancelsTheStatement) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = duck("SELECT count(*) FROM range(1000000000000) a WHERE a.range % 7 = 3", {10, 300ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ExecError::Code::Timeout);
    EXPECT_EQ(r.error().message, "the statement was cancelled after the timeout of 0.3 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(DuckDb, StatementsReachOnlyTheAllowedFiles) {
    testing::TempDir dir;
    const auto allowed = (dir.path() / "allowed.csv").string();
    const auto other = (dir.path() / "other.csv").string();
    std::ofstream(allowed) << "n\n1\n2\n";
    std::ofstream(other) << "n\n3\n";
    Target target;
    target.allowed_paths = {allowed};
    EXPECT_EQ(ok("SELECT sum(n) AS s FROM read_csv_auto('" + allowed + "')", {}, target).rows.at(0).at(0).text, "3");

    const auto written = (dir.path() / "written.csv").string();
    const struct {
        std::string sql;
        const char* says;
    } refused[] = {
        {"SELECT * FROM read_csv_auto('" + other + "')", "Permission Error"},
        {"SELECT * FROM read_text('/etc/passwd')", "Permission Error"},
        {"SELECT * FROM glob('" + dir.path().string() + "/*')", "Permission Error"},
        {"COPY (SELECT 1) TO '" + written + "'", ""},
        {"SELECT 1; COPY (SELECT 1) TO '" + written + "'", ""},
        {"SET enable_external_access = true", ""},
        {"ATTACH '" + written + "' AS w", ""},
        {"INSTALL httpfs", ""},
    };
    for (const auto& c : refused) {
        const auto r = duck(c.sql, {}, target);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().code, ExecError::Code::Failed) << c.sql;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    }
    EXPECT_FALSE(std::filesystem::exists(written));
}

}  // namespace
}  // namespace korvel::exec
