// Exact text forms of engine values.
#include <gtest/gtest.h>

#include <limits>

#include "exec/values.h"

namespace korvel::exec {
namespace {

TEST(Values, IntegersOfEveryWidthAreExact) {
    const __int128 max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
    EXPECT_EQ(int128_text(max), "170141183460469231731687303715884105727");
    EXPECT_EQ(int128_text(-max - 1), "-170141183460469231731687303715884105728");
    EXPECT_EQ(int128_text(0), "0");
    EXPECT_EQ(uint128_text(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
    // Three times the largest BIGINT: past every 64-bit type and past a double's precision.
    EXPECT_EQ(int128_text(static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) * 3),
              "27670116110564327421");
}

TEST(Values, DecimalsKeepTheirScale) {
    const struct {
        __int128 unscaled;
        int scale;
        const char* text;
    } cases[] = {
        {5192280, 2, "51922.80"}, {-5, 2, "-0.05"}, {0, 2, "0.00"},  {123, 0, "123"},
        {-120, 1, "-12.0"},       {1, 10, "0.0000000001"},           {static_cast<__int128>(1) << 100, 4, "126765060022822940149670320.5376"},
    };
    for (const auto& c : cases) EXPECT_EQ(decimal_text(c.unscaled, c.scale), c.text) << c.text;
}

TEST(Values, FloatsAreShortestAndReadBackExactly) {
    EXPECT_EQ(float_text(2.0), "2.0");
    EXPECT_EQ(float_text(0.1), "0.1");
    EXPECT_EQ(float_text(1e20), "1e+20");
    EXPECT_EQ(float_text(-1.5e-7), "-1.5e-07");
    EXPECT_EQ(float_text(1.0f / 3.0f), "0.33333334");
    EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Values, DatesAndTimesAreIso8601) {
    EXPECT_EQ(iso_date(2024, 1, 5), "2024-01-05");
    EXPECT_EQ(iso_date(12, 12, 31), "0012-12-31");
    EXPECT_EQ(iso_date(10000, 1, 1), "+10000-01-01");
    EXPECT_EQ(iso_date(-43, 3, 15), "-0043-03-15");
    EXPECT_EQ(iso_time(9, 5, 3, 0, 6), "09:05:03");
    EXPECT_EQ(iso_time(23, 59, 59, 500000, 6), "23:59:59.5");
    EXPECT_EQ(iso_time(0, 0, 0, 1, 9), "00:00:00.000000001");
    EXPECT_EQ(iso_offset(0), "+00:00");
    EXPECT_EQ(iso_offset(-(5 * 3600 + 30 * 60)), "-05:30");
    EXPECT_EQ(iso_offset(3600 + 7), "+01:00:07");
}

TEST(Values, PostgresTextFormsMapToKinds) {
    const struct {
        unsigned oid;
        const char* text;
        Kind kind;
        const char* out;
    } cases[] = {
        {16, "t", Kind::Boolean, "true"},
        {16, "f", Kind::Boolean, "false"},
        {20, "-9223372036854775808", Kind::Integer, "-9223372036854775808"},
        {1700, "51922.80", Kind::Decimal, "51922.80"},
        {1700, "NaN", Kind::Text, "NaN"},
        {701, "-Infinity", Kind::Text, "-Infinity"},
        {701, "1e+20", Kind::Float, "1e+20"},
        {1082, "2024-03-01", Kind::Date, "2024-03-01"},
        {1082, "0044-03-15 BC", Kind::Text, "0044-03-15 BC"},
        {1082, "infinity", Kind::Text, "infinity"},
        {1114, "2024-03-01 10:00:00.25", Kind::Timestamp, "2024-03-01T10:00:00.25"},
        {1184, "2024-03-01 00:00:00+00", Kind::Timestamp, "2024-03-01T00:00:00+00:00"},
        {1184, "2024-03-01 00:00:00-05:30", Kind::Timestamp, "2024-03-01T00:00:00-05:30"},
        {1266, "10:00:00+02", Kind::Time, "10:00:00+02:00"},
        {25, "Kantō 関東", Kind::Text, "Kantō 関東"},
    };
    for (const auto& c : cases) {
        const Value v = postgres_value(c.oid, c.text);
        EXPECT_EQ(v.kind, c.kind) << c.text;
        EXPECT_EQ(v.text, c.out) << c.text;
    }
}

}  // namespace
}  // namespace korvel::exec
