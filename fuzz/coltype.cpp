// Column type grammar: every failure is the one message quoting the input as
// given; a decimal that parses has sound parameters; ASCII case and surrounding
// Unicode whitespace never change the answer.
#include "core/coltype.h"
#include "core/text.h"
#include "check.h"

using namespace korvel;

namespace {

std::string failure_message(std::string_view text) {
    return fmt::format(
        "unknown column type `{}` (expected one of int8..int64, uint8..uint64, float32, float64, "
        "decimal(p,s), string, bool, date, timestamp, time, binary)",
        text);
}

void check_same(const Result<ColumnType, std::string>& a, const Result<ColumnType, std::string>& b,
                std::string_view text, std::string_view variant) {
    CHECK(a.ok() == b.ok() && (!a.ok() || *a == *b), "`{}` and its {} `{}` parse differently", text, variant,
          variant);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    auto parsed = parse_column_type(text);
    if (!parsed) {
        CHECK(parsed.error() == failure_message(text), "`{}` fails with `{}`", text, parsed.error());
    } else if (parsed->kind == ColumnType::Kind::Decimal128) {
        CHECK(parsed->precision >= 1 && parsed->precision <= 38 && parsed->scale >= 0 &&
                  parsed->scale <= parsed->precision,
              "`{}` gives decimal({},{})", text, parsed->precision, parsed->scale);
    } else {
        CHECK(parsed->precision == 0 && parsed->scale == 0, "`{}` gives parameters to a fixed type", text);
        CHECK(trim(text).size() <= 9, "`{}` is longer than any fixed type name", text);
    }

    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    check_same(parsed, parse_column_type(upper), text, "upper case");

    // Whitespace added around a text that decodes cleanly is trimmed away again.
    if (is_valid_utf8(text)) {
        std::string padded = " \t\u3000" + std::string(text) + "\n\u00a0";
        check_same(parsed, parse_column_type(padded), text, "padded form");
    }
    return 0;
}
