// What the fuzz targets share: the input as text and the property check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvel::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A broken property is reported and ends the process, which libFuzzer keeps as
// a crash and the replay reports as a failed test.
[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace korvel::fuzz

// CHECK(condition, format, args...): the message says which property broke and on what.
#define CHECK(condition, ...) \
    do { \
        if (!(condition)) ::korvel::fuzz::broken(fmt::format(__VA_ARGS__)); \
    } while (0)
