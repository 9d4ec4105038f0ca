// JSON reader and writer: a failure is a description with a position inside the
// text; a value read writes as strict JSON, reads back equal, and writing it
// again gives the same text.
#include <algorithm>

#include "core/json.h"
#include "check.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    auto value = json::read(text);
    if (!value) {
        const json::ReadError& e = value.error();
        std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        CHECK(!e.description.empty(), "empty description for `{}`", text);
        CHECK(e.line >= 1 && e.line <= lines && e.column >= 1 && e.column <= text.size() + 1,
              "position line {} column {} outside `{}`", e.line, e.column, text);
        CHECK(e.text() == fmt::format("{} at line {} column {}", e.description, e.line, e.column),
              "error text `{}`", e.text());
        return 0;
    }
    std::string once = json::write(*value);
    auto strict = json::write_strict(*value);
    CHECK(strict.ok(), "a value read from `{}` is refused by the strict writer: {}", text, strict.error());
    CHECK(*strict == once, "strict and compact writers differ on `{}`", text);
    auto again = json::read(once);
    CHECK(again.ok(), "written text `{}` does not read: {}", once, again.error().text());
    CHECK(*again == *value, "`{}` written as `{}` reads back as another value", text, once);
    CHECK(json::write(*again) == once, "writing `{}` again changes it", once);
    return 0;
}
