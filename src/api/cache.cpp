// The project cache. Agents ask many questions of one unchanged project, so a
// loaded project is kept and handed out again while nothing it was built from
// has changed. Each kept project has a watch on the folders its files were
// listed and read from, placed before they were read: while the kernel tells
// of no change there, and the path given still leads to the same folder and
// manifest, a call reads nothing. Otherwise the files are listed again and
// each one's status compared with what it was when it was read; only a file
// whose status changed, or changed too recently to tell ("racily clean"), is
// hashed again. Failures are never kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <list>
#include <string>

// The hashing state lives on the stack, which needs its definition.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "api/snapshot.h"
#include "sql/metric_checks.h"
#include "api/watch.h"
#include "core/lint.h"
#include "core/parallel.h"
#include "core/validate.h"

namespace korvel::api {

namespace fs = std::filesystem;

namespace {

// Projects kept at most, the least recently used going first (README says so).
constexpr std::size_t kCapacity = 4;
// Stat-ing a file costs a microsecond; fewer per thread are not worth one.
constexpr std::size_t kFilesPerThread = 512;
constexpr std::size_t kRun = 32;
Digest from_xxh(XXH128_hash_t h) { return {h.low64, h.high64}; }

std::int64_t ns(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return ns(t);
}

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

// Where a path leads now: the manifest's path as loading spells it, and which
// folder and file the system finds there.
struct Place {
    std::string manifest;
    std::uint64_t root_dev = 0, root_ino = 0, manifest_dev = 0, manifest_ino = 0;
    bool manifest_link = false;
    friend bool operator==(const Place&, const Place&) = default;
};

std::optional<Place> place_of(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path given{std::string(path)};
    struct stat st, root;
    if (stat(given.c_str(), &st) != 0) return std::nullopt;
    Place p;
    if (S_ISDIR(st.st_mode)) {
        root = st;
        p.manifest = (given / "semantic.yml").native();
    } else {
        p.manifest = given.native();
        const fs::path parent = given.parent_path();
        if (stat(parent.empty() ? "." : parent.c_str(), &root) != 0) return std::nullopt;
    }
    if (lstat(p.manifest.c_str(), &st) != 0) return std::nullopt;
    p.manifest_link = S_ISLNK(st.st_mode);
    if (p.manifest_link && stat(p.manifest.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    p.root_dev = root.st_dev, p.root_ino = root.st_ino, p.manifest_dev = st.st_dev, p.manifest_ino = st.st_ino;
    return p;
}

// A kept project with what tells whether it is still current: the watch
// placed before its files were last looked at, their stamps then, and the
// paths (with where they led) known to list the same files. Only the watch's
// queue changes, read under the lock; a look that finds the project perhaps
// changed replaces the whole entry.
struct Tracked {
    std::string key;
    std::shared_ptr<const Snapshot> snapshot;
    std::vector<Stamp> stamps;
    std::int64_t checked_at = 0;
    std::vector<Place> places;
    FolderWatch watch;

    std::mutex mutex;
    bool dirty = false;  // the watch told of a change: look again

    // Whether nothing changed since the entry was made; reads the queue.
    bool current() {
        std::lock_guard lock(mutex);
        if (!dirty && watch.changed()) dirty = true;
        return !dirty && watch.trusted();
    }
};

// Whether the files now selected are those the kept project was built from,
// byte for byte; fills `stamps` with their status now.
bool unchanged(const Tracked& kept, const ProjectFiles& now, const Digest& manifest, std::vector<Stamp>& stamps) {
    const Sources& built = kept.snapshot->sources();
    if (built.manifest != manifest || built.files.size() != now.files.size() || built.listing != listing_digest(now))
        return false;
    stamps.resize(now.files.size());
    // In runs of consecutive files, each looked up by name in its folder:
    // files of one folder come together, and the folder's path is walked once.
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
            const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
            struct stat st;
            if (dir < 0 || fstatat(dir, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
                same.store(false, std::memory_order_relaxed);
                break;
            }
            stamps[i] = stamp_of(st);
            if (stamps[i] == kept.stamps[i] && !racy(kept.stamps[i], kept.checked_at)) continue;
            auto d = file_digest(dir, name);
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

struct Cache {
    std::mutex mutex;
    std::list<std::shared_ptr<Tracked>> entries;  // most recently used first

    std::list<std::shared_ptr<Tracked>>::iterator find(const std::string& key) {
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if ((*it)->key == key) return it;
        return entries.end();
    }
};

// Never destroyed: threads may still be loading while the process exits.
Cache& cache() {
    static Cache* c = new Cache;
    return *c;
}

// The entry a path last led to, if it leads there still; made the most recently used.
std::shared_ptr<Tracked> lookup(const Place& place) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
        if (std::find((*it)->places.begin(), (*it)->places.end(), place) != (*it)->places.end()) {
            c.entries.splice(c.entries.begin(), c.entries, it);
            return *it;
        }
    return nullptr;
}

std::shared_ptr<Tracked> lookup(const std::string& key) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.find(key);
    return it == c.entries.end() ? nullptr : *it;
}

// Puts `entry` (or, with none, nothing) in the place of the key's entry;
// returns what falls out, to be let go once the lock is released.
std::vector<std::shared_ptr<Tracked>> store(const std::string& key, std::shared_ptr<Tracked> entry) {
    Cache& c = cache();
    std::vector<std::shared_ptr<Tracked>> dropped;
    std::lock_guard lock(c.mutex);
    if (auto it = c.find(key); it != c.entries.end()) {
        dropped.push_back(std::move(*it));
        c.entries.erase(it);
    }
    if (entry) c.entries.push_front(std::move(entry));
    while (c.entries.size() > kCapacity) {
        dropped.push_back(std::move(c.entries.back()));
        c.entries.pop_back();
    }
    return dropped;
}

}  // namespace

Stamp stamp_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool racy(const Stamp& s, std::int64_t checked_at) { return std::max(s.mtime, s.ctime) + kRacyNs > checked_at; }

Digest digest(std::string_view bytes) { return from_xxh(XXH3_128bits(bytes.data(), bytes.size())); }

Digest listing_digest(const ProjectFiles& files) {
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    // Each path ends with a NUL byte, which no path holds.
    for (const auto& f : files.files) XXH3_128bits_update(&state, f.stored.c_str(), f.stored.size() + 1);
    return from_xxh(XXH3_128bits_digest(&state));
}

const std::vector<Issue>& Snapshot::validation() const {
    std::call_once(validation_once_, [this] {
        validation_ = korvel::validate(project_);
        // Metrics of metrics (version 2 files) are checked with the SQL reader, above the core.
        auto kinds = sql::check_metric_kinds(project_);
        validation_.insert(validation_.end(), std::make_move_iterator(kinds.begin()),
                           std::make_move_iterator(kinds.end()));
    });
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
    const std::optional<Place> place = place_of(path);
    std::shared_ptr<Tracked> kept = place ? lookup(*place) : nullptr;
    // A fork's copy of the cache shares its parent's watches: it makes its own.
    if (kept && !kept->watch.foreign() && kept->current()) return kept->snapshot;

    // Look again, under a new watch placed before anything is read.
    auto entry = std::make_shared<Tracked>();
    entry->checked_at = now_ns();
    if (place && place->manifest_link) entry->watch.add_link_chain(place->manifest);
    auto found = ProjectFiles::find(path, [&](const std::string& folder) { entry->watch.add(folder); });
    if (!found) return fail(std::move(found).error());
    ProjectFiles& files = *found;
    for (const auto& f : files.files)
        if (f.link) entry->watch.add_link_chain(f.path);
    entry->key = key_of(files.manifest_path);
    const Digest manifest = digest(files.manifest_text);
    // The path is known to lead here only if it led to the same place throughout.
    if (place && place_of(path) == place) entry->places.push_back(*place);

    // A listing cut short by a malformed pattern never loads: no reuse.
    if (!kept || kept->key != entry->key) kept = lookup(entry->key);
    if (kept && kept->watch.foreign()) kept = nullptr;
    if (!files.stop && kept && unchanged(*kept, files, manifest, entry->stamps)) {
        entry->snapshot = kept->snapshot;
        // Other spellings of the path to the same folder stay known, a few
        // of them: the new watch covers the folders they reach.
        for (const auto& p : kept->places)
            if (!entry->places.empty() && entry->places.size() < 8 && p.root_dev == place->root_dev &&
                p.root_ino == place->root_ino &&
                std::find(entry->places.begin(), entry->places.end(), p) == entry->places.end())
                entry->places.push_back(p);
        store(entry->key, entry);
        return entry->snapshot;
    }

    // Load anew, hashing the very bytes that are read as models.
    Sources sources{manifest, listing_digest(files), std::vector<Digest>(files.files.size())};
    entry->stamps.assign(files.files.size(), Stamp{});
    auto project = Project::read(std::move(files), [&](std::size_t i, std::string_view text, const struct stat& st) {
        sources.files[i] = digest(text);
        entry->stamps[i] = stamp_of(st);
    });
    if (!project) {
        store(entry->key, nullptr);
        return fail(std::move(project).error());
    }
    entry->snapshot = std::make_shared<const Snapshot>(std::move(project).value(), std::move(sources));
    store(entry->key, entry);
    return entry->snapshot;
}

void forget_cached() {
    std::list<std::shared_ptr<Tracked>> dropped;
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    dropped.swap(c.entries);
}

}  // namespace korvel::api
