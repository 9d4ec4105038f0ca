// Shared libraries opened at run time, so that the command starts and serves
// every other subcommand on machines without the engines' client libraries.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace korvel::exec {

class Library {
public:
    // The first candidate that loads (a path, or a bare name for the system's
    // search path); the failure lists every candidate with the loader's reason.
    static Result<Library, std::string> open(const std::vector<std::string>& candidates);

    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;
    const std::string& path() const { return path_; }

private:
    void* handle_ = nullptr;  // never closed: the engines keep threads and state
    std::string path_;
};

// The directory of the executable or shared object that holds korvel's code
// (the command, or a module loading this library), without a trailing slash;
// empty when it cannot be told. Engines' libraries shipped with korvel are
// looked for relative to it, so that a copy works wherever it is installed.
std::string code_directory();

// Fills a function pointer from the library by its C name; false when absent.
template <class F>
bool bind(const Library& lib, F*& fn, const char* name) {
    fn = reinterpret_cast<F*>(lib.symbol(name));
    return fn != nullptr;
}

}  // namespace korvel::exec
