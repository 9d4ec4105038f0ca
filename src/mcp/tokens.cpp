#include "mcp/tokens.h"

#include <fstream>
#include <sstream>

namespace korvel::mcp {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// 0 when `a` equals `b`; runs over the whole of `b` whatever `a` holds.
unsigned char differs(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
    }
    return diff;
}

}  // namespace

Result<std::vector<std::string>, std::string> parse_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.find_first_of(" \t") != std::string_view::npos)
            return fail("line " + std::to_string(number) + " holds more than one word: a token has no spaces");
        tokens.emplace_back(line);
    }
    if (tokens.empty()) return fail(std::string("it lists no token"));
    return tokens;
}

Result<std::vector<std::string>, std::string> read_token_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read the token file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail("cannot read the token file " + path);
    auto tokens = parse_tokens(text.str());
    if (!tokens) return fail("the token file " + path + ": " + tokens.error());
    return tokens;
}

bool bearer_matches(const std::vector<std::string>& tokens, std::string_view header) {
    constexpr std::string_view kScheme = "bearer ";
    if (header.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if ((header[i] | 0x20) != kScheme[i]) return false;  // the scheme is case-insensitive
    const std::string_view given = trim(header.substr(kScheme.size()));
    if (given.empty()) return false;
    bool matched = false;
    for (const auto& token : tokens) matched |= differs(given, token) == 0;
    return matched;
}

}  // namespace korvel::mcp
