// Manifest reader: a failure is a message; a manifest read writes its records
// as strict JSON, and each of its model patterns either compiles or fails with
// the pattern syntax message.
#include "core/glob.h"
#include "core/yaml.h"
#include "check.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    auto manifest = read_manifest(text);
    if (!manifest) {
        CHECK(!manifest.error().empty(), "no message for `{}`", text);
        return 0;
    }
    json::Object connections;
    for (const auto& [name, connection] : manifest->connections) connections.emplace(name, to_json(connection));
    json::Value records(json::Object{{"project", to_json(manifest->project)}, {"connections", connections}});
    auto written = json::write_strict(records);
    CHECK(written.ok(), "the records of `{}` are refused by the strict writer: {}", text, written.error());
    for (const auto& pattern : manifest->models) {
        auto compiled = GlobPattern::compile(pattern, 2);
        CHECK(compiled.ok() || fuzz::starts_with(compiled.error(), "Pattern syntax error near position "),
              "pattern `{}` fails with `{}`", pattern, compiled.error());
    }
    return 0;
}
