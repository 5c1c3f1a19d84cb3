// The changes to the names of chosen folders, as the host's kernel reports them: each name made in
// or moved into a folder and each name removed from it or moved out, whoever makes the change (a
// client through the share or any program on the host), in the order they were made. Linux
// reports them through inotify; a folder on a file system whose changes the kernel may not all see
// (a network or user-space file system, an overlay) is not watched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/share/platform_fs.hpp"

namespace brantel_engine::platform_fs {

class FolderWatch {
  public:
    struct Change {
        enum class Kind : std::uint8_t {
            Made,   // `name` is in the folder now
            Gone,   // `name` is not in the folder now
            Ended,  // the watch ended: the folder was removed or its file system unmounted
            Lost,   // changes were lost (too many came at once): every watched folder may differ
        };
        Kind kind;
        int watch = -1;  // the folder's, but for Lost
        std::string name;
    };

    FolderWatch() = default;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the folder open as `fd` from now on: its watch number, or -1 when it cannot be
    // watched (its file system, or the host's limit on watches).
    int add(int fd);
    // Stops watching; changes already reported for it may still come.
    void remove(int watch);
    // The changes reported since the last call, in order; never waits.
    std::vector<Change> take();

    // From now on no folder is watched, as where the host has no way to.
    void watch_nothing_for_test() { refused_ = true; }

  private:
    Fd fd_{-1};
    bool warned_ = false;
    bool refused_ = false;
};

}  // namespace brantel_engine::platform_fs
