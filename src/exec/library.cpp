#include "exec/library.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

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

namespace {

std::string absolute(const char* path) {
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string parent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string code_directory() {
    Dl_info info{};
    link_map* map = nullptr;
    // Any function of this library will do: it lives in the object we look for.
    if (dladdr1(reinterpret_cast<void*>(&code_directory), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
        return parent(absolute(map->l_name));
    // The main program has no name in the link map (dladdr would give argv[0],
    // which may be a bare name found on PATH): the kernel knows its file.
    return parent(absolute("/proc/self/exe"));
}

void* Library::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace korvel::exec
