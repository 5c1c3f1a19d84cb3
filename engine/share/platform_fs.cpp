/*
 * Wraps Linux metadata, extended-attribute, open, sync and write calls so that failures come back
 * as error codes, and builds an attribute store on top of them. Small values stay in the file's
 * own attribute; larger ones go to a randomly named sidecar file, with a second attribute pointing
 * at it. Writing orders its steps so that a pointer is set only once its file is synced, and a
 * file is unlinked only once no pointer names it. The store keeps no state but the sidecar
 * folder's path and takes no lock, so concurrent changes to one attribute are not serialized here.
 */
#include "engine/share/platform_fs.hpp"

#include <sys/sysmacros.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/auth/crypto.hpp"

namespace brantel_engine::platform_fs {

namespace {

// The generic category lets callers compare these codes with std::errc values, as
// too_large_for_attribute and get do.
std::error_code errno_code(int e) {
    return std::error_code(e, std::generic_category());
}

HostTime from_ts(const struct statx_timestamp& t) {
    return HostTime{t.tv_sec, t.tv_nsec};
}

bool earlier(const HostTime& a, const HostTime& b) {
    // Nanoseconds only break a tie in seconds: 5 s + 900 ns is earlier than 6 s + 100 ns.
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

Result<HostStat, std::error_code> do_statx(int dirfd, const char* name, int flags) {
    struct statx sx {};
    unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(dirfd, name, flags, mask, &sx) != 0) return Err{last_error()};
    HostStat st;
    st.ino = sx.stx_ino;
    // statx reports the device as two halves; makedev joins them into one number, so that dev and
    // ino together can be compared as an identity.
    st.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.size = sx.stx_size;
    st.blocks = sx.stx_blocks;
    st.mode = sx.stx_mode;
    st.uid = sx.stx_uid;
    st.gid = sx.stx_gid;
    st.nlink = sx.stx_nlink;
    st.atime = from_ts(sx.stx_atime);
    st.mtime = from_ts(sx.stx_mtime);
    st.ctime = from_ts(sx.stx_ctime);
    // The returned mask tells which fields the file system filled in. Asking for the birth time
    // does not guarantee it, so without this bit the fallback below is used and has_btime stays
    // false.
    if (sx.stx_mask & STATX_BTIME) {
        st.btime = from_ts(sx.stx_btime);
        st.has_btime = true;
    } else {
        st.btime = earlier(st.ctime, st.mtime) ? st.ctime : st.mtime;
    }
    return st;
}


// Precondition: the name holds at least the five characters of "user.", which are cut off
// unchecked; a shorter name makes substr throw. For example "user.x" becomes
// "user.BrantelSidecar.x".
std::string sidecar_pointer_name(const std::string& name) {
    // Logical names start with "user."; the pointer keeps the rest.
    return std::string(AttributeStore::kSidecarPrefix) + name.substr(5);
}

// A sidecar file name is 32 lower-case hexadecimal characters; anything else in a pointer is
// refused, so an attribute set by someone else can never lead outside the sidecar folder.
std::optional<std::string> sidecar_id(const Bytes& pointer) {
    // The length matches what set writes: 16 random bytes as hexadecimal give 32 characters.
    if (pointer.size() != 32) return std::nullopt;
    std::string id(pointer.begin(), pointer.end());
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return id;
}

// Tells a value that does not fit from a real failure. Only these errors make set fall back to a
// sidecar file; others, such as a permission error, go straight to the caller.
bool too_large_for_attribute(const std::error_code& ec) {
    return ec == std::errc::argument_list_too_long || ec == std::errc::no_space_on_device ||
           ec == std::errc::result_out_of_range;
}

}  // namespace

bool HostStat::is_dir() const {
    return S_ISDIR(mode);
}
bool HostStat::is_symlink() const {
    return S_ISLNK(mode);
}
bool HostStat::is_regular() const {
    return S_ISREG(mode);
}

std::error_code last_error() {
    // Reads errno, so it must run right after the failed call, before another call can overwrite
    // it.
    return errno_code(errno);
}

Result<HostStat, std::error_code> stat_nofollow(const Path& path) {
    return do_statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

Result<HostStat, std::error_code> stat_follow(const Path& path) {
    return do_statx(AT_FDCWD, path.c_str(), 0);
}

Result<HostStat, std::error_code> stat_at(int dirfd, const char* name) {
    return do_statx(dirfd, name, AT_SYMLINK_NOFOLLOW);
}

Result<std::optional<Bytes>, std::error_code> get_xattr(const Path& path, const std::string& name) {
    // The value may change between sizing and reading; retry until both agree.
    for (;;) {
        ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (n < 0) {
            // ENODATA means the attribute is absent, which is a normal answer here and not an
            // error.
            if (errno == ENODATA) return std::optional<Bytes>{};
            return Err{last_error()};
        }
        Bytes value(static_cast<std::size_t>(n));
        ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0) {
            // ERANGE says the value outgrew the buffer after it was sized, so the loop measures
            // again.
            if (errno == ERANGE) continue;
            if (errno == ENODATA) return std::optional<Bytes>{};
            return Err{last_error()};
        }
        // The value may also have shrunk since it was sized; the buffer is cut to what was really
        // read.
        value.resize(static_cast<std::size_t>(got));
        return std::optional<Bytes>{std::move(value)};
    }
}

Result<void, std::error_code> set_xattr(const Path& path, const std::string& name, ByteView value) {
    // Flags of 0 create the attribute or replace an existing one.
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        return Err{last_error()};
    return {};
}

Result<bool, std::error_code> remove_xattr(const Path& path, const std::string& name) {
    if (::lremovexattr(path.c_str(), name.c_str()) == 0) return true;
    if (errno == ENODATA) return false;
    return Err{last_error()};
}

Result<std::vector<std::string>, std::error_code> list_xattrs(const Path& path) {
    for (;;) {
        ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
        if (n < 0) return Err{last_error()};
        std::string buf(static_cast<std::size_t>(n), '\0');
        ssize_t got = ::llistxattr(path.c_str(), buf.data(), buf.size());
        if (got < 0) {
            if (errno == ERANGE) continue;
            return Err{last_error()};
        }
        std::vector<std::string> names;
        std::size_t pos = 0;
        auto end = static_cast<std::size_t>(got);
        // The host returns names back to back, each ended by a zero byte. For "user.a\0user.b\0"
        // (14 bytes) the zeros are found at 6 and 13, pos moves from 0 to 7 to 14, and the loop
        // ends.
        while (pos < end) {
            std::size_t z = buf.find('\0', pos);
            if (z == std::string::npos || z > end) z = end;
            if (z > pos) names.emplace_back(buf.substr(pos, z - pos));
            pos = z + 1;
        }
        return names;
    }
}

Result<void, std::error_code> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return Err{last_error()};
    }
    return {};
}

int open_served(const Path& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting on a FIFO's other end. O_NOFOLLOW guards only the
        // last path component; links in earlier folders are still followed.
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A socket, or a FIFO opened for writing without a reader: special files both.
        if (errno == ENXIO) errno = EACCES;
        return -1;
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    // The type is checked on the open descriptor rather than on the path, so replacing the path's
    // entry meanwhile cannot change the answer.
    if (!known || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        const int e = known ? EACCES : errno;
        ::close(fd);
        // The error is saved before close and put back after it, because close may change errno
        // and callers read it through last_error.
        errno = e;
        return -1;
    }
    // Non-blocking mode was needed only for the open. It is cleared again unless the caller asked
    // for it, so that later reads and writes behave as usual.
    if ((flags & O_NONBLOCK) == 0) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
    }
    return fd;
}

Result<void, std::error_code> sync_path(const Path& path) {
    Fd fd(open_served(path, O_RDONLY));
    if (fd.get() < 0) return Err{last_error()};
    return sync_fd(fd.get());
}

Result<void, std::error_code> sync_parent(const Path& path) {
    Path parent = path.parent_path();
    // A bare file name has an empty parent path, which open would refuse; its folder is the
    // current one.
    if (parent.empty()) parent = ".";
    Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    return sync_fd(fd.get());
}

Result<void, std::error_code> pwrite_all(int fd, ByteView data, std::uint64_t offset) {
    std::size_t done = 0;
    // Each pass writes what is left. If 10 bytes are asked for and 4 are stored, the next pass
    // writes 6 bytes at offset + 4. Empty data succeeds without any call.
    while (done < data.size()) {
        ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{last_error()};
        }
        // Without this check a write that stores nothing would repeat for ever.
        if (n == 0) return Err{errno_code(EIO)};
        done += static_cast<std::size_t>(n);
    }
    return {};
}

AttributeStore::AttributeStore(Path sidecar_dir) : sidecar_dir_(std::move(sidecar_dir)) {}

Result<Bytes, std::error_code> AttributeStore::read_sidecar(const std::string& id) const {
    Fd fd(::open((sidecar_dir_ / id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    Bytes out;
    std::array<std::uint8_t, 65536> chunk{};
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{last_error()};
        }
        if (n == 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
}

// Best effort: a missing or malformed pointer is ignored and the unlink result is not reported.
// Callers first remove or replace the pointer, so that it does not name a deleted file.
void AttributeStore::drop_sidecar(const std::optional<Bytes>& pointer) const {
    if (!pointer || sidecar_dir_.empty()) return;
    if (auto id = sidecar_id(*pointer)) ::unlink((sidecar_dir_ / *id).c_str());
}

Result<std::optional<Bytes>, std::error_code> AttributeStore::get(const Path& path,
                                                                  const std::string& name) const {
    // The attribute itself wins over a pointer: a crash between the steps of `set` leaves at
    // worst the previous value visible, never a mix.
    auto direct = TRY(get_xattr(path, name));
    if (direct) return direct;
    auto pointer = TRY(get_xattr(path, sidecar_pointer_name(name)));
    // Without a sidecar folder a pointer cannot be resolved, and the attribute reads as absent.
    if (!pointer || sidecar_dir_.empty()) return std::optional<Bytes>{};
    auto id = sidecar_id(*pointer);
    // A malformed pointer is reported as an I/O error, since a value was recorded but cannot be
    // located.
    if (!id) return Err{errno_code(EIO)};
    auto value = read_sidecar(*id);
    if (!value.ok()) {
        // A pointer whose file is gone is a lost value, not an absent one.
        if (value.error() == std::errc::no_such_file_or_directory) return Err{errno_code(EIO)};
        return Err{value.error()};
    }
    return std::optional<Bytes>{std::move(*value)};
}

Result<void, std::error_code> AttributeStore::set(const Path& path, const std::string& name,
                                                  ByteView value) const {
    const std::string pointer_name = sidecar_pointer_name(name);
    // Read before anything changes: once the pointer is overwritten, the old sidecar file's name
    // would be lost and the file could not be removed.
    auto old_pointer = TRY(get_xattr(path, pointer_name));

    constexpr std::size_t kKernelLimit = 65536;
    // 65536 bytes are still tried as an attribute; 65537 go directly to a sidecar, or fail with
    // E2BIG when there is no folder for it.
    if (value.size() <= kKernelLimit) {
        auto direct = set_xattr(path, name, value);
        if (direct.ok()) {
            if (old_pointer) {
                // The new direct value already hides the pointer from get, so the pointer can go
                // now, and its file after it.
                auto removed = remove_xattr(path, pointer_name);
                if (!removed.ok()) return Err{removed.error()};
                drop_sidecar(old_pointer);
            }
            return {};
        }
        if (!too_large_for_attribute(direct.error()) || sidecar_dir_.empty())
            return Err{direct.error()};
    } else if (sidecar_dir_.empty()) {
        return Err{errno_code(E2BIG)};
    }

    // The value goes to a new sidecar file, forced to stable storage before the pointer names
    // it; the previous file (if any) is removed only after the pointer moved on.
    if (::mkdir(sidecar_dir_.c_str(), 0700) != 0 && errno != EEXIST) return Err{last_error()};
    std::array<std::uint8_t, 16> raw{};
    crypto::random_bytes(raw);
    std::string id = wire::to_hex(raw);
    Path file = sidecar_dir_ / id;
    {
        // O_EXCL makes a name that is already taken fail instead of overwriting another value's
        // file.
        Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return Err{last_error()};
        auto wrote = pwrite_all(fd.get(), value, 0);
        if (wrote.ok()) wrote = sync_fd(fd.get());
        if (!wrote.ok()) {
            ::unlink(file.c_str());
            return Err{wrote.error()};
        }
    }
    (void)sync_parent(file);
    // From here the pointer names the new file, but get still returns an old direct value until
    // the removal below. That removal is what makes the new value visible, and it succeeds too
    // when there was no direct value.
    auto pointed = set_xattr(path, pointer_name, wire::as_bytes(id));
    if (!pointed.ok()) {
        ::unlink(file.c_str());
        return Err{pointed.error()};
    }
    auto removed = remove_xattr(path, name);
    if (!removed.ok()) return Err{removed.error()};
    drop_sidecar(old_pointer);
    return {};
}

Result<bool, std::error_code> AttributeStore::remove(const Path& path,
                                                     const std::string& name) const {
    const std::string pointer_name = sidecar_pointer_name(name);
    // Both forms are removed, since an interrupted set can leave a direct value and a pointer side
    // by side. The result is true if either existed.
    bool removed = TRY(remove_xattr(path, name));
    auto pointer = TRY(get_xattr(path, pointer_name));
    if (pointer) {
        TRY(remove_xattr(path, pointer_name));
        drop_sidecar(pointer);
        removed = true;
    }
    return removed;
}

Result<std::vector<std::string>, std::error_code> AttributeStore::names(const Path& path) const {
    auto raw = TRY(list_xattrs(path));
    std::vector<std::string> out;
    for (auto& n : raw) {
        if (n.starts_with(kSidecarPrefix)) {
            std::string logical = "user." + n.substr(kSidecarPrefix.size());
            // An attribute held both directly and through a pointer would appear twice; the search
            // keeps one. "user.BrantelSidecar.x" and "user.x" both give "user.x".
            if (std::find(out.begin(), out.end(), logical) == out.end()) out.push_back(logical);
        } else if (std::find(out.begin(), out.end(), n) == out.end()) {
            out.push_back(std::move(n));
        }
    }
    return out;
}

// Must be called while the file still has its attributes, before it is replaced; the ids then go
// to discard_sidecars. Unreadable or malformed pointers are skipped, so the list may be incomplete
// but holds only well-formed ids.
std::vector<std::string> AttributeStore::sidecars(const Path& path) const {
    std::vector<std::string> ids;
    auto raw = list_xattrs(path);
    if (!raw.ok()) return ids;
    for (const auto& n : *raw) {
        if (!n.starts_with(kSidecarPrefix)) continue;
        auto pointer = get_xattr(path, n);
        if (pointer.ok() && pointer->has_value())
            if (auto id = sidecar_id(**pointer)) ids.push_back(*id);
    }
    return ids;
}

void AttributeStore::discard_sidecars(const std::vector<std::string>& ids) const {
    if (sidecar_dir_.empty()) return;
    // The ids are joined to the folder without another check, so they should come from sidecars.
    // Unlink failures are ignored.
    for (const auto& id : ids) ::unlink((sidecar_dir_ / id).c_str());
}

}  // namespace brantel_engine::platform_fs
