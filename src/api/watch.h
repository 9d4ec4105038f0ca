// Whether anything changed in a set of folders since the watch was placed,
// told by the kernel (inotify): a kept project is current while nothing
// changed in the folders its files were listed and read from.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_set>

namespace korvel::api {

class FolderWatch {
public:
    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches `folder` (through symbolic links, to the folder they lead to):
    // names added, removed or renamed in it, and files in it written or
    // given other attributes. Place it before reading what it guards. A
    // folder that does not exist is skipped: whoever names it has watched
    // the folder it would appear in.
    void add(const std::string& folder);
    // Watches the folder of every link from `path` on to the file it leads to.
    void add_link_chain(const std::string& path);

    // Whether the kernel tells every change: false once a folder could not
    // be watched, or lives on a file system that sends no events for changes
    // made elsewhere (network and user-space file systems).
    bool trusted() const { return trusted_; }
    // Whether the watch belongs to another process (a fork that shares its
    // queue: reading it here would take the events from the other).
    bool foreign() const;
    // Reads the events that came since the last look, without blocking:
    // true when there were any, or when some were lost.
    bool changed();

private:
    int fd_ = -1;
    pid_t pid_;
    bool trusted_ = true;
    std::unordered_set<std::string> folders_;  // watched already, as named
};

}  // namespace korvel::api
