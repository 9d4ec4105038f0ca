#include "exec/library.h"

#include <dlfcn.h>

namespace korvel::exec {

Result<Library, std::string> Library::open(const std::vector<std::string>& candidates) {
    std::string reasons;
    for (const auto& candidate : candidates) {
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            Library lib;
            lib.handle_ = handle;
            lib.path_ = candidate;
            return lib;
        }
        const char* why = dlerror();
        if (!reasons.empty()) reasons += "; ";
        reasons += why ? why : candidate + ": cannot be loaded";
    }
    return fail(reasons);
}

void* Library::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace korvel::exec
