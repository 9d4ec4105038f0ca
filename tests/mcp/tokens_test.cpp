// The token file's lines and the bearer check against its tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/tokens.h"

namespace {

using korvel::mcp::bearer_matches;
using korvel::mcp::parse_tokens;

TEST(TokenFile, SkipsBlankLinesAndComments) {
    const auto tokens = parse_tokens("# team tokens\n\n  alpha-1 \r\n\t# not a token\nbeta2\r\n   \ngamma");
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(*tokens, (std::vector<std::string>{"alpha-1", "beta2", "gamma"}));
}

TEST(TokenFile, RefusesWhatIsNoTokenList) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"", "no token"},
        {"# only a comment\n\n", "no token"},
        {"good\ntwo words\n", "line 2 holds more than one word"},
    };
    for (const auto& c : cases) {
        const auto tokens = parse_tokens(c.text);
        ASSERT_FALSE(tokens) << c.text;
        EXPECT_NE(tokens.error().find(c.says), std::string::npos) << tokens.error();
        EXPECT_EQ(tokens.error().find("two words"), std::string::npos) << "a message names no token";
    }
}

TEST(TokenFile, MissingFileIsRefused) {
    const auto tokens = korvel::mcp::read_token_file("/nonexistent/korvel-tokens");
    ASSERT_FALSE(tokens);
    EXPECT_NE(tokens.error().find("cannot read"), std::string::npos);
}

TEST(Bearer, MatchesOnlyAWholeTokenOfTheList) {
    const std::vector<std::string> tokens = {"alpha-1", "beta2"};
    const struct {
        const char* header;
        bool matches;
    } cases[] = {
        {"Bearer alpha-1", true},
        {"Bearer beta2", true},
        {"bearer beta2", true},   // the scheme is case-insensitive
        {"BEARER  beta2 ", true},  // spaces around the token
        {"Bearer alpha-", false},  // a prefix
        {"Bearer alpha-12", false},
        {"Bearer Alpha-1", false},  // the token itself is not
        {"Bearer ", false},
        {"Bearer", false},
        {"Basic alpha-1", false},
        {"alpha-1", false},
        {"", false},
        {"Bearer alpha-1beta2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bearer_matches(tokens, c.header), c.matches) << c.header;
    EXPECT_FALSE(bearer_matches({}, "Bearer anything"));
}

}  // namespace
