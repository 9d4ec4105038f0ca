#include "cli/common.h"

#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace korvel::cli {

std::optional<std::string> project_path_hint(std::string_view path, const api::Error& error) {
    if (error.kind != api::ErrorKind::Load) return std::nullopt;
    const std::filesystem::path given{std::string(path)};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(given, ec) || given.filename() == "semantic.yml") return std::nullopt;
    const std::string shown = path_text(given);
    for (const std::string_view failure : {"failed to read ", "failed to parse "}) {
        const std::string prefix = std::string(failure) + shown + ": ";
        if (error.message.starts_with(prefix))
            return "korvel: " + shown +
                   " is a file, so it was read as the project's manifest; give the project's folder, or its "
                   "semantic.yml";
    }
    return std::nullopt;
}

int refused(const api::Error& error, std::string_view path) {
    const int status = refused(error);
    if (auto hint = project_path_hint(path, error)) err(*hint);
    return status;
}

}  // namespace korvel::cli
