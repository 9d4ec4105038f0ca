#include "api/watch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace korvel::api {

namespace {

// What may change a model file's bytes, its readability or which files a
// pattern selects.
constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF;

// File systems whose every change passes through this kernel, so that it
// reports each one. Network and user-space file systems change behind its back.
bool reports_changes(const std::string& folder) {
    struct statfs fs;
    if (statfs(folder.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case 0x2fc12fc1:  // zfs
        case 0xca451a4e:  // bcachefs
        case 0x3153464a:  // jfs
        case REISERFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

FolderWatch::FolderWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), pid_(getpid()) {
    if (fd_ < 0) trusted_ = false;
}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) close(fd_);
}

bool FolderWatch::foreign() const { return getpid() != pid_; }

void FolderWatch::add(const std::string& folder) {
    if (!trusted_ || !folders_.insert(folder).second) return;
    const std::string name = folder.empty() ? "." : folder;
    if (inotify_add_watch(fd_, name.c_str(), kMask) < 0) {
        // Nothing there to watch (yet): its creation shows in a folder above.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return;
        trusted_ = false;  // no permission, or the user's limit of watches reached
        return;
    }
    if (!reports_changes(name)) trusted_ = false;
}

void FolderWatch::add_link_chain(const std::string& path) {
    std::string at = path;
    // As many links as the system follows itself.
    for (int hop = 0; hop < 40 && trusted_; ++hop) {
        char target[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return;
        const std::string_view link(target, static_cast<std::size_t>(n));
        const std::size_t slash = at.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : at.substr(0, slash == 0 ? 1 : slash);
        at = link.front() == '/' || dir.empty() ? std::string(link) : dir + "/" + std::string(link);
        const std::size_t end = at.rfind('/');
        add(end == std::string::npos ? std::string() : at.substr(0, end == 0 ? 1 : end));
    }
}

bool FolderWatch::changed() {
    if (!trusted_) return true;
    bool any = false;
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
            any = true;  // any event at all (an overflow too) means: look again
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // The queue cannot be read: nothing it says can be relied on.
        trusted_ = false;
        return true;
    }
    return any;
}

}  // namespace korvel::api
