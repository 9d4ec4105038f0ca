// The project cache. Agents ask many questions of one unchanged project, so a
// loaded project is kept and handed out again while nothing it was built from
// has changed: every call still finds the manifest, expands its patterns and
// hashes the bytes of every selected file, and only reading them as models is
// saved. Failures are never kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <string>

// The hashing state lives on the stack, which needs its definition.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "api/snapshot.h"
#include "core/lint.h"
#include "core/parallel.h"
#include "core/validate.h"

namespace korvel::api {

namespace fs = std::filesystem;

namespace {

// Projects kept at most, the least recently used going first (README says so).
constexpr std::size_t kCapacity = 4;
// Hashing a file costs a few microseconds; fewer per thread are not worth one.
constexpr std::size_t kFilesPerThread = 64;
constexpr std::size_t kRun = 32;

Digest from_xxh(XXH128_hash_t h) { return {h.low64, h.high64}; }

// The digest of a regular file's bytes as they are now, opened by its name in
// the folder `dir`; nothing when it cannot be read as one (the load that
// follows then says why).
std::optional<Digest> file_digest(int dir, const char* name) {
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        XXH3_128bits_update(&state, buf, static_cast<std::size_t>(n));
        // A regular file delivers less than asked only at its end.
        if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    close(fd);
    return from_xxh(XXH3_128bits_digest(&state));
}

// Whether the files now selected are those the snapshot was built from, byte for byte.
bool unchanged(const Snapshot& snapshot, const ProjectFiles& now, const Digest& manifest) {
    const Sources& built = snapshot.sources();
    if (built.manifest != manifest || built.files.size() != now.files.size() || built.listing != listing_digest(now))
        return false;
    // In runs of consecutive files, each opened by name in its folder: files
    // of one folder come together, and the folder's path is walked once.
    const std::size_t n = now.files.size(), runs = (n + kRun - 1) / kRun;
    std::atomic<bool> same{true};
    parallel_for(runs, kFilesPerThread / kRun, [&](std::size_t run) {
        int dir = -1;
        std::string_view dir_path;
        for (std::size_t i = run * kRun; i < std::min(n, (run + 1) * kRun) && same.load(std::memory_order_relaxed); ++i) {
            const std::string& path = now.files[i].path;
            const std::size_t slash = path.rfind('/');
            const std::string_view parent =
                slash == std::string::npos ? "." : std::string_view(path).substr(0, std::max<std::size_t>(slash, 1));
            if (dir < 0 || parent != dir_path) {
                if (dir >= 0) close(dir);
                dir = open(std::string(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                dir_path = parent;
            }
            auto d = dir < 0 ? std::nullopt : file_digest(dir, path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
            if (!d || *d != built.files[i]) same.store(false, std::memory_order_relaxed);
        }
        if (dir >= 0) close(dir);
    });
    return same.load();
}

// The manifest's path with every symbolic link and relative step resolved.
std::string key_of(const fs::path& manifest_path) {
    if (char* real = realpath(manifest_path.c_str(), nullptr)) {
        std::string key = real;
        std::free(real);
        return key;
    }
    return fs::absolute(manifest_path).lexically_normal().native();
}

using Entry = std::pair<std::string, std::shared_ptr<const Snapshot>>;

struct Cache {
    std::mutex mutex;
    std::list<Entry> entries;  // most recently used first

    std::list<Entry>::iterator find(const std::string& key) {
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->first == key) return it;
        return entries.end();
    }
};

// Never destroyed: threads may still be loading while the process exits.
Cache& cache() {
    static Cache* c = new Cache;
    return *c;
}

std::shared_ptr<const Snapshot> lookup(const std::string& key) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.find(key);
    return it == c.entries.end() ? nullptr : it->second;
}

void touch(const std::string& key, const std::shared_ptr<const Snapshot>& snapshot) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.find(key);
    if (it != c.entries.end() && it->second == snapshot) c.entries.splice(c.entries.begin(), c.entries, it);
}

// Puts `snapshot` (or, with none, nothing) in the place of the key's entry;
// returns what falls out, to be let go once the lock is released.
std::vector<Entry> store(const std::string& key, std::shared_ptr<const Snapshot> snapshot) {
    Cache& c = cache();
    std::vector<Entry> dropped;
    std::lock_guard lock(c.mutex);
    if (auto it = c.find(key); it != c.entries.end()) {
        dropped.push_back(std::move(*it));
        c.entries.erase(it);
    }
    if (snapshot) c.entries.emplace_front(key, std::move(snapshot));
    while (c.entries.size() > kCapacity) {
        dropped.push_back(std::move(c.entries.back()));
        c.entries.pop_back();
    }
    return dropped;
}

}  // namespace

Digest digest(std::string_view bytes) { return from_xxh(XXH3_128bits(bytes.data(), bytes.size())); }

Digest listing_digest(const ProjectFiles& files) {
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    // Each path ends with a NUL byte, which no path holds.
    for (const auto& f : files.files) XXH3_128bits_update(&state, f.stored.c_str(), f.stored.size() + 1);
    return from_xxh(XXH3_128bits_digest(&state));
}

const std::vector<Issue>& Snapshot::validation() const {
    std::call_once(validation_once_, [this] { validation_ = korvel::validate(project_); });
    return validation_;
}

const std::vector<Issue>& Snapshot::lint() const {
    std::call_once(lint_once_, [this] { lint_ = korvel::lint(project_); });
    return lint_;
}

const plan::ProjectIndex& Snapshot::index() const {
    std::call_once(index_once_, [this] { index_.emplace(project_); });
    return *index_;
}

Result<std::shared_ptr<const Snapshot>, LoadError> cached_load(std::string_view path) {
    auto found = ProjectFiles::find(path);
    if (!found) return fail(std::move(found).error());
    ProjectFiles& files = *found;
    const std::string key = key_of(files.manifest_path);
    const Digest manifest = digest(files.manifest_text);

    // A listing cut short by a malformed pattern never loads: no reuse.
    if (!files.stop) {
        if (auto kept = lookup(key); kept && unchanged(*kept, files, manifest)) {
            touch(key, kept);
            return kept;
        }
    }

    // Load anew, hashing the very bytes that are read as models.
    Sources sources{manifest, listing_digest(files), std::vector<Digest>(files.files.size())};
    auto project = Project::read(std::move(files), [&](std::size_t i, std::string_view text) {
        sources.files[i] = digest(text);
    });
    if (!project) {
        store(key, nullptr);
        return fail(std::move(project).error());
    }
    auto snapshot = std::make_shared<const Snapshot>(std::move(project).value(), std::move(sources));
    store(key, snapshot);
    return snapshot;
}

void forget_cached() {
    std::list<Entry> dropped;
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    dropped.swap(c.entries);
}

}  // namespace korvel::api
