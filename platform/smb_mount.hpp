// Mounting the loopback SMB share once as root with the kernel's SMB client (mount.cifs), and
// the checks that keep root's mounts and unmounts on folders of its own: every folder from "/"
// down to a mount point is a real folder (never a symbolic link), belongs to root, and nobody
// else can change its entries (a shared folder with the sticky bit, such as /tmp, is allowed
// above the helper's own folders, since its entries can then be replaced only by their owner).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_platform::smb_mount {

struct Error {
    std::string text;
};

// Checks every folder on the road to `mount_point` as above and creates the missing ones one at
// a time: intermediate folders with `parents_mode`, the mount point itself with `leaf_mode`
// (exact bits, owned by the caller). An existing mount point must not be writable by others.
brantel_engine::Result<void, Error> prepare(const std::filesystem::path& mount_point,
                                            mode_t parents_mode, mode_t leaf_mode);

// Before an unmount: every folder above `mount_point` as prepare() demands, and the mount point
// itself a real folder (never a link), whoever owns it: a mount made with an owner option (the
// session seed mount) gives its root to that user. Creates nothing; a missing folder is an error.
brantel_engine::Result<void, Error> check_road(const std::filesystem::path& mount_point);

// Whether anything (a folder, a file, a link) is at `path`, without following a link.
bool exists(const std::filesystem::path& path);

// Whether `path` is the root of a mount (statx) and its entries can be listed.
bool is_readable_mount(const std::filesystem::path& path);

// Whether /proc/self/mountinfo lists a mount at exactly `path`.
bool is_mounted(const std::filesystem::path& path);

// Whether `path` (never through a link) is the root of a mount of a share of `host`: the mount
// that `path` is the root of (statx) is the one /proc/self/mountinfo lists at exactly `path`,
// with the source "//HOST/...", as mount.cifs names the shares it mounts.
bool is_share_mount(const std::filesystem::path& path, std::string_view host);

// "//HOST/SHARE", the form of mount.cifs.
std::string specifier(std::string_view host, std::string_view share);

struct Options {
    std::string user;
    uint16_t port = 445;
    // The session user who owns the mounted files (uid=, gid=, forceuid, forcegid, file_mode=0600,
    // dir_mode=0700); none for root's own mount.
    std::optional<uid_t> owner_uid;
    std::optional<gid_t> owner_gid;
};

// The "-o" text: "username=USER[,port=PORT],vers=3.1.1,nosharesock,nosuid,nodev" and the owner's
// options; the port is written when it is not 445. Every mount of the share carries nosuid and
// nodev: no file on it runs set-user-id and none opens as a device. Error when the user name
// holds anything but ASCII letters, digits, ".", "_" and "-" (so that no comma or "=" reaches the
// options).
brantel_engine::Result<std::string, Error> options(const Options& options);

// mount.cifs's status for a failed mount.
inline constexpr int kMountFailure = 32;

}  // namespace brantel_platform::smb_mount
