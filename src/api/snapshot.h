// A loaded project as the entry layer keeps it: the project, what it was
// built from, and what is derived from it, each derived part computed once,
// on first use, by whichever thread needs it first.
#pragma once

#include <sys/stat.h>

#include <cassert>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "plan/plan.h"

namespace korvel::api {

// A strong hash (XXH3, 128 bits) of a file's bytes.
struct Digest {
    std::uint64_t low = 0, high = 0;
    friend bool operator==(const Digest&, const Digest&) = default;
};
Digest digest(std::string_view bytes);

// What tells a file apart from itself at another moment without reading it.
struct Stamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime = 0, ctime = 0;  // times in ns
    friend bool operator==(const Stamp&, const Stamp&) = default;
};
Stamp stamp_of(const struct stat& st);

// How long after a change its time stamps can still be those of the change
// before: file systems stamp with a clock that ticks in milliseconds, some
// in whole seconds (two for FAT), and a network server's clock may be a
// little off.
constexpr std::int64_t kRacyNs = 2'000'000'000;
// Whether a file stamped `s` when it was looked at, at `checked_at` (ns since
// the epoch), may have changed again since without a new stamp: then an
// equal stamp proves nothing, and its bytes are hashed again.
bool racy(const Stamp& s, std::int64_t checked_at);

// What a project was built from: the manifest's bytes, the stored paths of
// the selected files in listing order, and each file's bytes. Two loads from
// equal sources give equal projects.
struct Sources {
    Digest manifest;
    Digest listing;
    std::vector<Digest> files;
};
Digest listing_digest(const ProjectFiles& files);

class Snapshot final : public LoadedProject {
public:
    Snapshot(Project project, Sources sources) : LoadedProject(std::move(project)), sources_(std::move(sources)) {}

    const Sources& sources() const { return sources_; }
    const std::vector<Issue>& validation() const;
    const std::vector<Issue>& lint() const;
    const plan::ProjectIndex& index() const;

private:
    Sources sources_;
    mutable std::once_flag validation_once_, lint_once_, index_once_;
    mutable std::vector<Issue> validation_, lint_;
    mutable std::optional<plan::ProjectIndex> index_;
};

// Every LoadedProject is made by `load` as a Snapshot.
inline const Snapshot& snapshot(const LoadedProject& loaded) {
    // Only `load` makes a LoadedProject, and every one it makes is a Snapshot.
    assert(dynamic_cast<const Snapshot*>(&loaded));
    return static_cast<const Snapshot&>(loaded);
}

// The project cache: the snapshot for `path`, reused when its sources are
// unchanged and loaded anew otherwise.
Result<std::shared_ptr<const Snapshot>, LoadError> cached_load(std::string_view path);
void forget_cached();

}  // namespace korvel::api
