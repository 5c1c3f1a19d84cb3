/*
 * Replaces a small file in one step and reads one back. write() prepares owner, mode and content
 * on a temporary file and syncs it before the rename, so the name never points at unfinished data;
 * syncing the folder then makes the rename itself durable. Each failure is returned as the name of
 * the step with its errno.
 */
#include "base/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/digest.hpp"
#include "base/wire.hpp"

namespace brantel_platform::durable_file {
namespace {

using brantel_engine::Err;

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes sets no errno, so one is supplied for the caller to report;
        // looping on it might never end.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

int fsync_retry(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

std::string WriteError::text() const {
    std::string t = "cannot " + step;
    if (os_error != 0) t += std::string(": ") + std::strerror(os_error);
    return t;
}

brantel_engine::Result<void, WriteError> write(const std::filesystem::path& path,
                                               std::string_view content,
                                               const WriteOptions& options) {
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    auto suffix = brantel_engine::crypto::random_array<6>();
    // The temporary file sits in the target's folder because rename cannot cross file systems. For
    // "state" the name is ".state.tmp-" and 12 hex digits.
    auto temp =
        folder / ("." + path.filename().string() + ".tmp-" + brantel_engine::wire::to_hex(suffix));

    // O_EXCL refuses a name that already exists, and 0600 keeps others out until the final mode is
    // set.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err{WriteError{"create", errno}};
    auto fail = [&](const char* step) {
        // Saved first, since close and unlink may overwrite errno.
        int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return WriteError{step, e};
    };
    // Owner before mode, because a change of owner can clear the set-id bits.
    if (options.owner && ::fchown(fd, options.owner->uid, options.owner->gid) != 0)
        return Err{fail("chown")};
    if (::fchmod(fd, options.mode) != 0) return Err{fail("chmod")};
    if (!write_all(fd, content)) return Err{fail("write")};
    if (fsync_retry(fd) != 0) return Err{fail("sync")};
    if (::close(fd) != 0) {
        // Does not use fail(), which would close the descriptor a second time.
        int e = errno;
        ::unlink(temp.c_str());
        return Err{WriteError{"close", e}};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return Err{WriteError{"rename", e}};
    }
    // From here on an error no longer means the old content: the rename has taken place, and only
    // its durability is in doubt.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return Err{WriteError{"sync folder", errno}};
    int rc = fsync_retry(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0) return Err{WriteError{"sync folder", e}};
    return {};
}

std::optional<std::string> read_no_follow(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; fstat then turns away
    // whatever is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (r == 0) break;
        text.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return text;
}

}  // namespace brantel_platform::durable_file
