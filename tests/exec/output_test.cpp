// The table, CSV and JSON forms of an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "exec/output.h"

namespace korvel::exec {
namespace {

Value text(std::string s) { return {Kind::Text, std::move(s)}; }
Value number(Kind kind, std::string s) { return {kind, std::move(s)}; }

Rows regions() {
    Rows r;
    r.columns = {{"region_name", "VARCHAR"}, {"revenue", "DECIMAL(38,2)"}};
    r.rows = {{text("Kantō 関東"), number(Kind::Decimal, "51922.80")},
              {text("Île-de-France"), number(Kind::Decimal, "1234.50")},
              {Value{}, number(Kind::Decimal, "-7.00")}};
    return r;
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Output, DisplayWidthCountsWideCharactersTwice) {
    EXPECT_EQ(display_width("Kantō 関東"), 10u);
    EXPECT_EQ(display_width("Île-de-France"), 13u);
    EXPECT_EQ(display_width("e\xcc\x81"), 1u);  // e and a combining acute accent
    EXPECT_EQ(display_width("ｶﾀｶﾅ"), 4u);        // half-width katakana
    EXPECT_EQ(display_width("全角Ａ"), 6u);      // a full-width Latin letter
}

TEST(Output, TableAlignsByDisplayWidth) {
    const auto out = lines(write_table(regions()));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], "region_name     revenue");
    EXPECT_EQ(out[1], "-------------  --------");
    EXPECT_EQ(out[2], "Kantō 関東     51922.80");  // 10 cells + 3 blanks of padding
    EXPECT_EQ(out[3], "Île-de-France   1234.50");
    EXPECT_EQ(out[4], "NULL              -7.00");
    EXPECT_EQ(out[5], "(3 rows)");
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(display_width(out[i]), display_width(out[1])) << out[i];
}

TEST(Output, TableEscapesControlCharactersAndCountsRows) {
    Rows r;
    r.columns = {{"note", "VARCHAR"}};
    r.rows = {{text("two\nlines\tand\x01")}};
    r.truncated = true;
    const auto out = lines(write_table(r));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2], "two\\nlines\\tand\\x01");
    EXPECT_EQ(out[3], "(1 row; the answer has more rows)");

    Rows empty;
    empty.columns = {{"n", "BIGINT"}};
    EXPECT_EQ(write_table(empty), "n\n-\n(0 rows)\n");
}

TEST(Output, TableTellsNullFromTheTextNull) {
    // (value, its cell): only NULL itself is shown bare.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value{}, "NULL"},
        {text("NULL"), "'NULL'"},
        {text("'NULL'"), "''NULL''"},
        {text("NULL "), "'NULL '"},  // padding would hide the space
        {text(" 'NULL"), "' 'NULL'"},
        {text("null"), "null"},
        {text("NULLS"), "NULLS"},
        {text("'"), "'"},
        {text(""), ""},
        {text("NULL\n"), "NULL\\n"},  // escaped, so already unlike NULL
        {{Kind::Date, "NULL"}, "'NULL'"},
    };
    for (const auto& [value, cell] : cases) {
        Rows r;
        r.columns = {{"v", "VARCHAR"}, {"n", "BIGINT"}};
        r.rows = {{value, number(Kind::Integer, "1")}};
        const auto out = lines(write_table(r));
        ASSERT_EQ(out.size(), 4u) << cell;
        const std::size_t width = std::max<std::size_t>(1, display_width(cell));
        EXPECT_EQ(out[2], cell + std::string(width - display_width(cell), ' ') + "  1") << cell;
    }
}

TEST(Output, CsvFollowsRfc4180) {
    Rows r;
    r.columns = {{"name", "VARCHAR"}, {"a,b", "VARCHAR"}, {"n", "BIGINT"}};
    r.rows = {{text("plain"), text("with \"quotes\", commas"), number(Kind::Integer, "1")},
              {text(""), Value{}, number(Kind::Integer, "-2")},
              {text("two\r\nlines"), text("関東"), Value{}}};
    EXPECT_EQ(write_csv(r),
              "name,\"a,b\",n\r\n"
              "plain,\"with \"\"quotes\"\", commas\",1\r\n"
              "\"\",,-2\r\n"
              "\"two\r\nlines\",関東,\r\n");
}

TEST(Output, JsonKeepsTheEngineTextOfNumbers) {
    Rows r;
    r.columns = {{"d", "DECIMAL(38,2)"}, {"h", "HUGEINT"}, {"f", "DOUBLE"}, {"b", "BOOLEAN"},
                 {"day", "DATE"},        {"nan", "DOUBLE"}, {"s", "VARCHAR"}, {"odd", "numeric"}};
    r.rows = {{number(Kind::Decimal, "51922.80"), number(Kind::Integer, "27670116110564327421"),
               number(Kind::Float, "1e+20"), {Kind::Boolean, "true"}, {Kind::Date, "2024-01-01"},
               {Kind::Text, "nan"}, text("say \"hi\"\n"), number(Kind::Decimal, ".5")},
              {Value{}, Value{}, Value{}, {Kind::Boolean, "false"}, Value{}, Value{}, Value{}, Value{}}};
    r.truncated = true;
    korvel::api::CompiledQuery compiled;
    compiled.sql = "SELECT 1";
    EXPECT_EQ(write_json(r, compiled, korvel::sql::Engine::DuckDb),
              "{\"sql\":\"SELECT 1\",\"engine\":\"duckdb\",\"columns\":[{\"name\":\"d\",\"type\":\"DECIMAL(38,2)\"},"
              "{\"name\":\"h\",\"type\":\"HUGEINT\"},{\"name\":\"f\",\"type\":\"DOUBLE\"},{\"name\":\"b\",\"type\":"
              "\"BOOLEAN\"},{\"name\":\"day\",\"type\":\"DATE\"},{\"name\":\"nan\",\"type\":\"DOUBLE\"},{\"name\":"
              "\"s\",\"type\":\"VARCHAR\"},{\"name\":\"odd\",\"type\":\"numeric\"}],\"rows\":[[51922.80,"
              "27670116110564327421,1e+20,true,\"2024-01-01\",\"nan\",\"say \\\"hi\\\"\\n\",\".5\"],"
              "[null,null,null,false,null,null,null,null]],\"row_count\":2,\"truncated\":true}\n");
}

}  // namespace
}  // namespace korvel::exec
