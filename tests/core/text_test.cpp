#include <gtest/gtest.h>

#include "core/text.h"

using korvel::LineBreaks;
using korvel::text_position;

TEST(TextPosition, LineBreaksAndColumns) {
    struct Case {
        const char* text;
        std::size_t offset;
        LineBreaks breaks;
        std::size_t line, column;
    };
    const Case cases[] = {
        {"ab\ncd", 4, LineBreaks::LineFeed, 2, 2},
        {"ab\r\ncd", 5, LineBreaks::LineFeed, 2, 2},
        {"ab\r\ncd", 5, LineBreaks::LineFeedOrCarriageReturn, 2, 2},  // CRLF is one break
        {"ab\rcd", 4, LineBreaks::LineFeed, 1, 5},                     // CR alone is a character
        {"ab\rcd", 4, LineBreaks::LineFeedOrCarriageReturn, 2, 2},     // or a break of its own
        {"a\r", 2, LineBreaks::LineFeedOrCarriageReturn, 2, 1},        // CR at the very end
        {"\xC3\xA9t\xC3\xA9", 5, LineBreaks::LineFeed, 1, 4},          // columns count characters
        {"\xFF\xFEx", 2, LineBreaks::LineFeed, 1, 3},                  // an invalid byte counts as one
        {"ab", 99, LineBreaks::LineFeed, 1, 3},                        // offsets past the end clamp
    };
    for (const auto& c : cases) {
        const auto p = text_position(c.text, c.offset, c.breaks);
        EXPECT_EQ(p.line, c.line) << c.text;
        EXPECT_EQ(p.column, c.column) << c.text;
    }
}

TEST(AsciiCase, FoldsAsciiLettersOnly) {
    EXPECT_EQ(korvel::ascii_lowercase("SuM_\xC3\x89"), "sum_\xC3\x89");
    EXPECT_EQ(korvel::ascii_uppercase("month_\xC3\xA9z"), "MONTH_\xC3\xA9Z");
    EXPECT_TRUE(korvel::ascii_iequals("DuckDB", "duckdb"));
    EXPECT_FALSE(korvel::ascii_iequals("duckdb", "duckdb "));
    EXPECT_FALSE(korvel::ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(Quoted, EachFormEscapesItsOwnWay) {
    using korvel::Escapes;
    const std::string text = std::string("a\"\\\n\r\t\b\f") + '\0' + "\x01\x7f\xC2\x85\xFF" + "\xC3\xA9";
    EXPECT_EQ(korvel::quoted(text, Escapes::Json),
              "\"a\\\"\\\\\\n\\r\\t\\b\\f\\u0000\\u0001\x7f\xC2\x85\xFF\xC3\xA9\"");
    EXPECT_EQ(korvel::quoted(text, Escapes::Message),
              "\"a\\\"\\\\\\n\\r\\t\\u0008\\u000c\\u0000\\u0001\\u007f\xC2\x85\xFF\xC3\xA9\"");
    EXPECT_EQ(korvel::quoted(text, Escapes::Debug),
              "\"a\\\"\\\\\\n\\r\\t\\u{8}\\u{c}\\0\\u{1}\\u{7f}\\u{85}\xEF\xBF\xBD\xC3\xA9\"");
}
