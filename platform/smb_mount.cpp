/*
 * Prepares and checks the folders a share is mounted on, asks the kernel what is mounted there,
 * and builds the source and option text for mount.cifs. prepare() and check_road() share one walk
 * from "/" that opens each folder relative to the descriptor of the folder just judged, so
 * renaming a parent cannot redirect the rest of the walk. The mount queries keep no state between
 * calls: they ask statx, /proc/self/mountinfo or both afresh. The walk and options() explain a
 * failure in an Error, while the queries simply answer false.
 */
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
// Older system headers lack this name. Defining it only lets the code compile; whether the running
// kernel reports the attribute is asked through stx_attributes_mask.
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace brantel_platform::smb_mount {
namespace {

using brantel_engine::Err;

// Owns one descriptor and closes it on destruction; a negative value means none. Declaring the
// moves removes the copies, so no two objects close the same descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swapping hands the old descriptor to the source, which closes it when it is destroyed. In
    // walk() that is `next`, at the end of each turn of the loop.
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
    // Judging the open descriptor rather than the name means the answer is about the very folder
    // the walk goes on from.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return at + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return at + " is not a folder";
    // For root both halves ask the same thing; run by an ordinary user, folders of root and of
    // that user pass.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return at + " belongs to another user";
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A folder of mode 1777 passes as a parent but not as the mount point itself; one of mode 0775
    // passes as neither.
    if (othersWrite && (last || !(st.st_mode & S_ISVTX))) return at + " is writable by other users";
    return std::nullopt;
}

// What a walk does: create what is missing (prepare), judge every folder (check of a mount point
// to be), or judge the folders above and take the mount point as it is (before an unmount).
enum class Walk { create, road };

// Splits the path into names first, so a malformed path is refused before any folder is created.
// Then it descends one name at a time, holding only the current folder open. When it fails midway,
// the folders already made stay in place.
brantel_engine::Result<void, Error> walk(const std::filesystem::path& mount_point, Walk kind,
                                         mode_t parents_mode, mode_t leaf_mode) {
    const bool create = kind == Walk::create;
    if (!mount_point.is_absolute()) return failure(mount_point.string() + " is not absolute");
    std::vector<std::string> parts;
    for (const auto& part : mount_point.relative_path()) {
        const auto name = part.string();
        // A trailing slash ends the path with an empty name: "/mnt/x/" gives "mnt" and "x".
        if (name.empty() || name == ".") continue;
        // Each name has to lead downwards from the folder just judged; ".." would climb back out
        // of it.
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
        if (last && kind == Walk::road) {
            // Only a path handle: nothing on a mounted share is touched by the check.
            Fd leaf(::openat(dir.get(), parts[i].c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (leaf.get() >= 0) return {};
            if (errno == ELOOP || errno == ENOTDIR)
                return failure(at + " is not a folder (a link or a file)");
            return failure(at + ": " + std::strerror(errno));
        }
        int fd =
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only the create walk fills a gap; for a road walk the same ENOENT falls through to the
        // error below.
        if (fd < 0 && errno == ENOENT && create) {
            const mode_t mode = last ? leaf_mode : parents_mode;
            const bool made = ::mkdirat(dir.get(), parts[i].c_str(), mode) == 0;
            // EEXIST means someone else made the entry between the open and this call. It is
            // opened and judged like an entry that was there from the start.
            if (!made && errno != EEXIST) return failure(at + ": " + std::strerror(errno));
            fd = ::openat(dir.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Only a folder this call made gets its exact mode (the umask took some bits); one
            // planted meanwhile is judged as it is.
            if (fd >= 0 && made) ::fchmod(fd, mode);
        }
        if (fd < 0) {
            // O_NOFOLLOW and O_DIRECTORY make the open of a link or a plain file end in one of
            // these errors.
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

// One line of /proc/self/mountinfo: the mount's id, where it is mounted and what it mounts.
struct MountLine {
    // The same number that statx returns as stx_mnt_id, which is how is_share_mount() finds its
    // line.
    uint64_t id = 0;
    std::string point;
    std::string source;
};

// A field of mountinfo with its octal escapes (blanks, tabs, line feeds, backslashes) undone.
std::string unescaped(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // "a\040b" becomes "a b": the digits 040 are octal for 32, a blank. A backslash without
        // three octal digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits(field.substr(i + 1, 3));
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Fields: id, parent, major:minor, root, mount point, options, optional fields, "-", file system
// type, source, super options.
std::vector<MountLine> mount_table() {
    std::vector<MountLine> table;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const size_t blank = rest.find(' ');
            fields.push_back(rest.substr(0, blank));
            if (blank == std::string_view::npos) break;
            rest.remove_prefix(blank + 1);
        }
        if (fields.size() < 5) continue;
        // The number of optional fields varies, so the dash is searched for from index 6, the
        // first place it can be. With no optional fields it is at 6, and the source is at 8.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        MountLine mount;
        const auto id = fields[0];
        // A line whose id is not purely digits is skipped, since stoull would throw on text that
        // has no number.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
        mount.id = std::stoull(std::string(id));
        mount.point = unescaped(fields[4]);
        if (dash + 2 < fields.size()) mount.source = unescaped(fields[dash + 2]);
        table.push_back(std::move(mount));
    }
    return table;
}

}  // namespace

brantel_engine::Result<void, Error> prepare(const std::filesystem::path& mount_point,
                                            mode_t parents_mode, mode_t leaf_mode) {
    return walk(mount_point, Walk::create, parents_mode, leaf_mode);
}

brantel_engine::Result<void, Error> check_road(const std::filesystem::path& mount_point) {
    // The modes are never used here, because this kind of walk creates nothing.
    return walk(mount_point, Walk::road, 0, 0);
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    // Any lstat failure answers false, not only a missing entry.
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_readable_mount(const std::filesystem::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
        return false;
    // A clear attribute bit means "not a mount root" only when the mask says the kernel reports
    // it, so both are asked.
    if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
        !(stx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return false;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    // readdir returns null both at the end and on an error; clearing errno first tells the two
    // apart.
    errno = 0;
    while (::readdir(dir) != nullptr) {
    }
    // Read before closedir, which may change errno.
    const bool listed = errno == 0;
    ::closedir(dir);
    return listed;
}

bool is_mounted(const std::filesystem::path& path) {
    for (const auto& mount : mount_table())
        if (mount.point == path.string()) return true;
    return false;
}

bool is_share_mount(const std::filesystem::path& path, std::string_view host) {
    // The descriptor ties the statx answer to what the path named at this moment; O_PATH does not
    // open the share's folder for reading.
    Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct statx stx {};
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0)
        return false;
    if (!(stx.stx_mask & STATX_MNT_ID) || !(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
        !(stx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return false;
    const std::string prefix = "//" + std::string(host) + "/";
    for (const auto& mount : mount_table()) {
        // Mounts can be stacked on one path, so the line is chosen by id; a match by path alone
        // could find a covered mount.
        if (mount.id != stx.stx_mnt_id) continue;
        return mount.point == path.string() && mount.source.size() > prefix.size() &&
               mount.source.compare(0, prefix.size(), prefix) == 0;
    }
    return false;
}

std::string specifier(std::string_view host, std::string_view share) {
    // The same form whose beginning is_share_mount() looks for in the mount table.
    return "//" + std::string(host) + "/" + std::string(share);
}

// User "tm", port 4450 and owner_uid 501 without a gid give
// "username=tm,port=4450,vers=3.1.1,nosharesock,nosuid,nodev,uid=501,forceuid,file_mode=0600,dir_mode=0700".
brantel_engine::Result<std::string, Error> options(const Options& o) {
    if (o.user.empty()) return failure("no user name");
    for (char c : o.user) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return failure("the user name is not a plain name");
    }
    std::string text = "username=" + o.user;
    if (o.port != 445) text += ",port=" + std::to_string(o.port);
    // The share is served by a process that root did not write: what it offers is never run
    // set-user-id or opened as a device.
    text += ",vers=3.1.1,nosharesock,nosuid,nodev";
    if (o.owner_uid) text += ",uid=" + std::to_string(*o.owner_uid) + ",forceuid";
    if (o.owner_gid) text += ",gid=" + std::to_string(*o.owner_gid) + ",forcegid";
    if (o.owner_uid || o.owner_gid) text += ",file_mode=0600,dir_mode=0700";
    return text;
}

}  // namespace brantel_platform::smb_mount
