// The host file-system services the share storage needs, in the small form the engine uses:
// metadata with birth times (statx), extended attributes that never follow a symbolic link,
// forcing data and folder entries to stable storage, and an attribute store that keeps values
// too large for the host's attribute limit in hidden sidecar files.
//
// These live beside the engine (not in brantel_platform) because the share's file operations
// are engine code and the engine library does not link the platform library.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::platform_fs {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

using Path = std::filesystem::path;
using wire::Bytes;
using wire::ByteView;

struct HostTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
};

// One file's metadata as the host reports it.
struct HostStat {
    std::uint64_t dev = 0;  // the device the file lives on; with `ino`, the file's identity
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;  // allocated 512-byte blocks
    std::uint32_t mode = 0;    // type and permission bits (st_mode)
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t nlink = 0;
    HostTime atime, mtime, ctime;
    // Birth time, when the file system records one; otherwise the earlier of the
    // modification and status-change times, the closest the host can tell.
    HostTime btime;
    bool has_btime = false;
    // Linux has no per-file hidden flag; the field keeps the meaning of the SMB view.
    bool hidden = false;

    bool is_dir() const;
    bool is_symlink() const;
    bool is_regular() const;
};

std::error_code last_error();

// Metadata of the path itself (a symbolic link is reported as a link).
Result<HostStat, std::error_code> stat_nofollow(const Path& path);
// Metadata of what the path leads to.
Result<HostStat, std::error_code> stat_follow(const Path& path);
// Metadata of `name` inside the open folder `dirfd`, not following a final link.
Result<HostStat, std::error_code> stat_at(int dirfd, const char* name);

// Raw extended attributes, never following a symbolic link. An absent attribute is nothing
// (get) or false (remove), never an error.
Result<std::optional<Bytes>, std::error_code> get_xattr(const Path& path, const std::string& name);
Result<void, std::error_code> set_xattr(const Path& path, const std::string& name, ByteView value);
Result<bool, std::error_code> remove_xattr(const Path& path, const std::string& name);
Result<std::vector<std::string>, std::error_code> list_xattrs(const Path& path);

// Opens a file or folder of the share, never through a symbolic link and retrying EINTR. Only
// regular files and folders are served: the open itself never blocks (a FIFO waiting for its
// other end would hold the calling thread for ever), and anything else (FIFO, socket, device)
// is closed again at once and refused with EACCES. The descriptor returned blocks as usual.
int open_served(const Path& path, int flags, mode_t mode = 0);

// Forces an open descriptor / a path (file or folder) to stable storage; EINTR is retried.
Result<void, std::error_code> sync_fd(int fd);
Result<void, std::error_code> sync_path(const Path& path);
// Forces the folder that holds `path`, so that a creation, rename or removal of its entry
// survives a crash.
Result<void, std::error_code> sync_parent(const Path& path);

// Writes the whole buffer at `offset`, retrying interrupted and short writes; a write that
// stores nothing fails with EIO.
Result<void, std::error_code> pwrite_all(int fd, ByteView data, std::uint64_t offset);

// Extended attributes whose values may outgrow what the host keeps in one attribute (64 KiB by
// the kernel, about one block on ext4 without large-attribute support). A value that the host
// accepts stays in the attribute itself; a larger one goes to a file of the sidecar folder and
// the attribute "user.BrantelSidecar." + (name without "user.") names that file. Readers see
// one logical attribute either way. The sidecar folder is chosen by the owner so that no
// client name can reach it.
class AttributeStore {
  public:
    // An empty sidecar folder keeps every value in attributes (large values then fail).
    explicit AttributeStore(Path sidecar_dir = {});

    const Path& sidecar_dir() const { return sidecar_dir_; }

    // `name` must begin with "user.".
    Result<std::optional<Bytes>, std::error_code> get(const Path& path,
                                                      const std::string& name) const;
    Result<void, std::error_code> set(const Path& path, const std::string& name,
                                      ByteView value) const;
    Result<bool, std::error_code> remove(const Path& path, const std::string& name) const;
    // Logical attribute names, sidecar-held ones under their own name, each once.
    Result<std::vector<std::string>, std::error_code> names(const Path& path) const;

    // The sidecar files a file's attributes name, and their removal: for a file that is about
    // to disappear by being replaced, whose attributes go with it.
    std::vector<std::string> sidecars(const Path& path) const;
    void discard_sidecars(const std::vector<std::string>& ids) const;

    static constexpr std::string_view kSidecarPrefix = "user.BrantelSidecar.";

  private:
    Result<Bytes, std::error_code> read_sidecar(const std::string& id) const;
    void drop_sidecar(const std::optional<Bytes>& pointer) const;

    Path sidecar_dir_;
};

}  // namespace brantel_engine::platform_fs
