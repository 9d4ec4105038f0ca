// Glob patterns. The input is a pattern, then candidate file names, one a line.
// Compiling either succeeds or fails with the syntax message, whose position
// moves with the offset; each wildcard component matches a name exactly when a
// plain dynamic-programming matcher over the same syntax says so; expanding
// below a small fixed tree yields existing entries below it, each once.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "core/glob.h"
#include "core/text.h"
#include "check.h"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyntaxPrefix = "Pattern syntax error near position ";

// The position and reason of a syntax error message.
std::pair<std::size_t, std::string> syntax_error(const std::string& message) {
    CHECK(fuzz::starts_with(message, kSyntaxPrefix), "glob error `{}`", message);
    std::size_t colon = message.find(": ", kSyntaxPrefix.size());
    CHECK(colon != std::string::npos, "glob error `{}`", message);
    std::string number = message.substr(kSyntaxPrefix.size(), colon - kSyntaxPrefix.size());
    CHECK(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos, "glob error `{}`",
          message);
    return {std::stoull(number), message.substr(colon + 2)};
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
    return out;
}

// One pattern component matched against one name by the documented syntax,
// with a table of (pattern position, name position) instead of backtracking.
bool reference_match(std::string_view component, std::string_view name) {
    struct Item {
        enum Kind { Char, Any, Run, Class } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool accepts(char32_t c) const {
            if (kind != Class) return kind == Any || c == ch;
            bool in = false;
            for (auto [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
            return in != negated;
        }
    };
    std::vector<char32_t> p = code_points(component);
    std::vector<Item> items;
    for (std::size_t i = 0; i < p.size();) {
        char32_t c = p[i++];
        if (c == '*') {
            items.push_back({Item::Run, 0, false, {}});
        } else if (c == '?') {
            items.push_back({Item::Any, 0, false, {}});
        } else if (c == '[') {
            Item item{Item::Class, 0, false, {}};
            if (i < p.size() && p[i] == '!') item.negated = true, ++i;
            for (bool first = true; i < p.size(); first = false) {
                char32_t lo = p[i++];
                if (lo == ']' && !first) break;
                char32_t hi = lo;
                if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') hi = p[i + 1], i += 2;
                item.ranges.emplace_back(lo, hi);
            }
            items.push_back(std::move(item));
        } else {
            items.push_back({Item::Char, c, false, {}});
        }
    }
    std::vector<char32_t> n = code_points(name);
    // can[i][j]: items from i on match the name from j on.
    std::vector<std::vector<char>> can(items.size() + 1, std::vector<char>(n.size() + 1, 0));
    can[items.size()][n.size()] = 1;
    for (std::size_t i = items.size(); i-- > 0;)
        for (std::size_t j = n.size() + 1; j-- > 0;) {
            if (items[i].kind == Item::Run)
                can[i][j] = can[i + 1][j] || (j < n.size() && can[i][j + 1]);
            else
                can[i][j] = j < n.size() && items[i].accepts(n[j]) && can[i + 1][j + 1];
        }
    return can[0][0];
}

// The pattern's components as the compiler splits them: empty ones dropped,
// consecutive `**` merged into one.
std::vector<std::string_view> components(std::string_view pattern) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= pattern.size();) {
        std::size_t slash = std::min(pattern.find('/', start), pattern.size());
        std::string_view piece = pattern.substr(start, slash - start);
        if (!piece.empty() && !(piece == "**" && !out.empty() && out.back() == "**")) out.push_back(piece);
        start = slash + 1;
    }
    return out;
}

// A few files and directories to expand patterns below, made once.
const fs::path& tree() {
    static const fs::path root = [] {
        std::string dir = (fs::temp_directory_path() / "korvel-fuzz-glob-XXXXXX").string();
        if (!mkdtemp(dir.data())) fuzz::broken("cannot make a temporary directory");
        fs::path r = dir;
        for (const char* d : {"models/sub/deep", "models/[x]", ".hidden", "empty", "é"}) fs::create_directories(r / d);
        for (const char* f : {"semantic.yml", "a.yml", "models/orders.yml", "models/b.yml", "models/sub/c.yml",
                              "models/sub/deep/d.yml", "models/[x]/e.yml", ".hidden/f.yml", "é/ü.yml", "models/*"})
            std::ofstream(r / f) << "x\n";
        std::atexit([] { fs::remove_all(tree()); });
        return r;
    }();
    return root;
}

void check_expand(const GlobPattern& pattern, std::string_view text, const std::vector<std::string_view>& parts) {
    // Absolute patterns and `..` would walk the machine's own file system.
    if (fuzz::starts_with(text, "/") || std::find(parts.begin(), parts.end(), "..") != parts.end()) return;
    const fs::path& base = tree();
    std::set<std::string> seen;
    for (const auto& match : pattern.expand(base)) {
        const std::string& p = match.path;
        CHECK(fuzz::starts_with(p, base.native() + "/") || p == base.native(), "`{}` yields `{}` outside the tree",
              text, p);
        struct stat st;
        CHECK(match.failed || lstat(p.c_str(), &st) == 0, "`{}` yields `{}`, which does not exist", text, p);
        CHECK(seen.insert(p).second, "`{}` yields `{}` twice", text, p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    std::size_t newline = std::min(input.find('\n'), input.size());
    std::string_view text = input.substr(0, newline);
    std::vector<std::string_view> names;
    for (std::size_t start = newline + 1; start <= input.size();) {
        std::size_t end = std::min(input.find('\n', start), input.size());
        names.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    auto pattern = GlobPattern::compile(text);
    auto shifted = GlobPattern::compile(text, 1000);
    CHECK(pattern.ok() == shifted.ok(), "`{}` compiles only at one offset", text);
    if (!pattern) {
        auto [position, reason] = syntax_error(pattern.error());
        auto [shifted_position, shifted_reason] = syntax_error(shifted.error());
        CHECK(shifted_position == position + 1000 && shifted_reason == reason, "`{}` fails with `{}`, then `{}`",
              text, pattern.error(), shifted.error());
        CHECK(position < code_points(text).size(), "`{}` fails past its end: {}", text, pattern.error());
        return 0;
    }

    auto parts = components(text);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "**") continue;
        names.push_back(parts[i]);
        for (auto name : names) {
            if (name.find('/') != std::string_view::npos) continue;
            CHECK(pattern->matches(i, name) == reference_match(parts[i], name),
                  "component `{}` of `{}` {} `{}`", parts[i], text,
                  pattern->matches(i, name) ? "matches" : "does not match", name);
        }
        names.pop_back();
    }
    check_expand(*pattern, text, parts);
    return 0;
}
