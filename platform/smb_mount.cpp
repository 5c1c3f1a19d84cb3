#include "platform/smb_mount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace brantel_platform::smb_mount {
namespace {

using brantel_engine::Err;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

Err<Error> failure(const std::string& text) {
    return Err{Error{text}};
}

// Why the folder open at `fd` (named `at`) may not be on root's road, or nothing.
std::optional<std::string> unsafe(int fd, const std::string& at, bool last) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return at + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return at + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return at + " belongs to another user";
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (last || !(st.st_mode & S_ISVTX))) return at + " is writable by other users";
    return std::nullopt;
}

brantel_engine::Result<void, Error> walk(const std::filesystem::path& mount_point, bool create,
                                         mode_t parents_mode, mode_t leaf_mode) {
    if (!mount_point.is_absolute()) return failure(mount_point.string() + " is not absolute");
    std::vector<std::string> parts;
    for (const auto& part : mount_point.relative_path()) {
        const auto name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return failure(mount_point.string() + " holds \"..\"");
        parts.push_back(name);
    }
    if (parts.empty()) return failure("/ cannot be a mount point");

    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return failure(std::string("/: ") + std::strerror(errno));
    if (auto why = unsafe(dir.get(), "/", false)) return failure(*why);
    std::string at;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        at += "/" + parts[i];
        int fd =
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            const mode_t mode = last ? leaf_mode : parents_mode;
            const bool made = ::mkdirat(dir.get(), parts[i].c_str(), mode) == 0;
            if (!made && errno != EEXIST) return failure(at + ": " + std::strerror(errno));
            fd = ::openat(dir.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Only a folder this call made gets its exact mode (the umask took some bits); one
            // planted meanwhile is judged as it is.
            if (fd >= 0 && made) ::fchmod(fd, mode);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                return failure(at + " is not a folder (a link or a file)");
            return failure(at + ": " + std::strerror(errno));
        }
        Fd next(fd);
        if (auto why = unsafe(next.get(), at, last)) return failure(*why);
        dir = std::move(next);
    }
    return {};
}

}  // namespace

brantel_engine::Result<void, Error> prepare(const std::filesystem::path& mount_point,
                                            mode_t parents_mode, mode_t leaf_mode) {
    return walk(mount_point, true, parents_mode, leaf_mode);
}

brantel_engine::Result<void, Error> check(const std::filesystem::path& mount_point) {
    return walk(mount_point, false, 0, 0);
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_readable_mount(const std::filesystem::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
        return false;
    if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
        !(stx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return false;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    errno = 0;
    while (::readdir(dir) != nullptr) {
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    return listed;
}

bool is_mounted(const std::filesystem::path& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Fields: id, parent, major:minor, root, mount point (octal escapes for blanks), ...
        size_t pos = 0;
        for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
            pos = line.find(' ', pos);
            if (pos != std::string::npos) ++pos;
        }
        if (pos == std::string::npos) continue;
        const size_t end = line.find(' ', pos);
        const std::string escaped = line.substr(pos, end == std::string::npos ? end : end - pos);
        std::string point;
        for (size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 3 < escaped.size()) {
                point.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                point.push_back(escaped[i]);
            }
        }
        if (point == path.string()) return true;
    }
    return false;
}

std::string specifier(std::string_view host, std::string_view share) {
    return "//" + std::string(host) + "/" + std::string(share);
}

brantel_engine::Result<std::string, Error> options(const Options& o) {
    if (o.user.empty()) return failure("no user name");
    for (char c : o.user) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return failure("the user name is not a plain name");
    }
    std::string text = "username=" + o.user;
    if (o.port != 445) text += ",port=" + std::to_string(o.port);
    text += ",vers=3.1.1,nosharesock";
    if (o.owner_uid) text += ",uid=" + std::to_string(*o.owner_uid) + ",forceuid";
    if (o.owner_gid) text += ",gid=" + std::to_string(*o.owner_gid) + ",forcegid";
    if (o.owner_uid || o.owner_gid) text += ",file_mode=0600,dir_mode=0700";
    return text;
}

}  // namespace brantel_platform::smb_mount
