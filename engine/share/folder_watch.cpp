#include "engine/share/folder_watch.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/log.hpp"

namespace brantel_engine::platform_fs {

namespace {

constexpr std::string_view kTarget = "brantel_engine::platform_fs";

// File systems whose every change the kernel itself makes, and so reports: local disks and memory.
// On others (NFS, SMB, FUSE, an overlay's lower layers) another machine or process may change a
// folder's names unseen.
bool reports_every_change(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    constexpr unsigned long kZfs = 0x2FC12FC1, kBcachefs = 0xCA451A4E;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case kZfs:
        case kBcachefs:
            return true;
        default:
            return false;
    }
}

}  // namespace

int FolderWatch::add(int fd) {
    if (refused_ || !reports_every_change(fd)) return -1;
    if (!fd_.ok()) {
        // Tried again at the next folder: the host's limits (descriptors, watch instances) may
        // have room by then.
        fd_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!fd_.ok()) {
            if (!warned_)
                log::emit(log::Level::warn, kTarget,
                          "folder changes cannot be watched; listings read folders more often",
                          {{"error", last_error().message()}});
            warned_ = true;
            return -1;
        }
    }
    // Through the descriptor's own name, so the watch is on the folder it holds open whatever
    // has been renamed since.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int watch = ::inotify_add_watch(
        fd_.get(), path.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
    return watch < 0 ? -1 : watch;
}

void FolderWatch::remove(int watch) {
    if (fd_.ok() && watch >= 0) (void)::inotify_rm_watch(fd_.get(), watch);
}

std::vector<FolderWatch::Change> FolderWatch::take() {
    std::vector<Change> out;
    if (!fd_.ok()) return out;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EAGAIN: nothing more now
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            const auto named = [&](Change::Kind kind) {
                out.push_back({kind, event.wd, std::string(name, ::strnlen(name, event.len))});
            };
            if (event.mask & IN_Q_OVERFLOW)
                out.push_back({Change::Kind::Lost, -1, {}});
            else if (event.mask & IN_IGNORED)
                out.push_back({Change::Kind::Ended, event.wd, {}});
            else if (event.mask & (IN_CREATE | IN_MOVED_TO))
                named(Change::Kind::Made);
            else if (event.mask & (IN_DELETE | IN_MOVED_FROM))
                named(Change::Kind::Gone);
        }
    }
    return out;
}

}  // namespace brantel_engine::platform_fs
