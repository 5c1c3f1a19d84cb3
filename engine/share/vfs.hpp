// The share's names on the host: validating and splitting the names SMB clients send,
// resolving them under the share's host folder without ever following a symbolic link,
// listing folders with the SMB view of each entry (`Meta`), and alternate data streams kept
// as extended attributes of the host file. Nothing here knows SMB messages or handles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/share/platform_fs.hpp"
#include "base/result.hpp"
#include "engine/share/vfs_meta.hpp"
#include "base/wire.hpp"

namespace brantel_engine::vfs {

using Path = std::filesystem::path;

struct VfsError {
    enum class Kind {
        InvalidName,  // carries the component
        EscapesRoot,
        Symlink,
        NotFound,
        ComponentNotFolder,
        NotFolder,
        Host,  // carries the operating-system error
    };
    Kind kind;
    std::string component;
    std::error_code host;

    static VfsError invalid_name(std::string c) { return {Kind::InvalidName, std::move(c), {}}; }
    static VfsError of(Kind k) { return {k, {}, {}}; }
    static VfsError host_error(std::error_code ec) { return {Kind::Host, {}, ec}; }

    std::string text() const;
};

// The SMB view of one host file's metadata (`Meta`, declared with the codecs that encode it).
Meta from_metadata(const platform_fs::HostStat& st, std::string_view name);

inline constexpr std::uint32_t kAttrReadonly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrNormal = 0x80;

// Seconds and nanoseconds since 1970 to a Windows file time, saturating; times before 1970
// count as 1970-01-01.
std::uint64_t filetime(std::int64_t sec, std::int64_t nsec);

// Host names as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The quoted, escaped form in which an offending name component is shown.
std::string quoted_name(std::string_view text);

// The share's rule for matching names: ASCII letters match regardless of case; every other byte
// (so every non-ASCII character) must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b);

Result<std::vector<std::string>, VfsError> split_name(std::string_view name);
Result<void, VfsError> validate_component(std::string_view component);
Result<std::vector<std::string>, VfsError> validate_name(std::string_view name);

// Name of the folder inside the share root that holds stream values too large for an
// extended attribute. It contains ":", which no valid client name component may, so no client
// name reaches it, and listings leave it out.
inline constexpr std::string_view kSidecarFolder = ".brantel:streams";

// Listing order of host names (as on disk): by their text (see `lossy_utf8`), and names of the
// same text by their bytes, so that every name has one place and a listing can go on after any
// name it passed. Negative, zero or positive as `a` comes before, is, or comes after `b`.
int listing_compare(std::string_view a, std::string_view b);

// A stretch of a folder's names in listing order.
struct NameRun {
    std::vector<std::string> names;  // as on disk
    // The first name of the stretch asked for that was left out to keep within the bytes asked;
    // none when every name of it is in `names`.
    std::optional<std::string> cut;
};

class ShareRoot {
  public:
    ShareRoot(Path root, bool case_insensitive) : root_(std::move(root)), ci_(case_insensitive) {}

    const Path& root() const { return root_; }
    bool case_insensitive() const { return ci_; }

    Result<Path, VfsError> resolve(std::string_view name) const;
    // The folder's entries in listing order (see `names`).
    Result<std::vector<DirEntry>, VfsError> list(const Path& folder) const;
    // The names of the folder's entries as on disk, in listing order (see `listing_compare`),
    // without "." and "..", nor the share's own folders.
    static Result<std::vector<std::string>, VfsError> names(const Path& folder);
    // Those of the folder open as `folder_fd` that come at or after `from` in listing order (from
    // the first when it is empty) and before `below` (to the last when it is empty): the first of
    // them, as many as `bytes` holds, counting each name's length plus one (at least one name
    // however long). Whatever the folder holds, it keeps no more than that while it reads.
    static Result<NameRun, VfsError> names_from(int folder_fd, std::string_view from,
                                                std::string_view below, std::size_t bytes);

    // Where this share keeps its large stream values.
    Path sidecar_dir() const { return root_ / std::string(kSidecarFolder); }

  private:
    Path root_;
    bool ci_;
};

// A folder opened to describe its entries one name at a time, as a listing shows them: a listing
// that pages through names it took earlier describes each as it sends it.
class OpenFolder {
  public:
    static Result<OpenFolder, VfsError> open(const Path& folder);

    int fd() const { return fd_.get(); }
    // The folder's host identity.
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }

    // The entry called `host_name` (as on disk); nothing when it is gone, or when a listing does
    // not show it (a link, a special file, an entry that cannot be read: each logged).
    std::optional<DirEntry> entry(std::string_view host_name) const;
    // Whether the folder holds an entry called `host_name` now, whatever it is; nothing when that
    // cannot be told.
    std::optional<bool> holds(std::string_view host_name) const;

  private:
    OpenFolder(Path folder, platform_fs::Fd fd, std::uint64_t device, std::uint64_t inode)
        : folder_(std::move(folder)), fd_(std::move(fd)), device_(device), inode_(inode) {}
    Path folder_;
    platform_fs::Fd fd_;
    std::uint64_t device_;
    std::uint64_t inode_;
};

// Stream naming -----------------------------------------------------------------------------

struct StreamSplit {
    std::string base;
    std::optional<std::string> stream;
};
StreamSplit split_stream(std::string_view name);

// The name in `names` (a file's streams) that `stream` matches by the share's rule for names:
// the exact spelling first, else one that differs only in the case of ASCII letters.
std::optional<std::string> find_stream(const std::vector<std::string>& names,
                                       std::string_view stream);

// "user.DosStream." + name + ":$DATA".
std::string stream_attribute(std::string_view stream);

// Streams of a host file, read and written whole through the share's attribute store (which
// keeps values beyond the host's attribute limit in its sidecar folder).
Result<std::vector<std::string>, std::error_code> list_streams(
    const platform_fs::AttributeStore& store, const Path& path);
Result<std::optional<wire::Bytes>, std::error_code> read_stream(
    const platform_fs::AttributeStore& store, const Path& path, std::string_view stream);
Result<void, std::error_code> write_stream(const platform_fs::AttributeStore& store,
                                           const Path& path, std::string_view stream,
                                           wire::ByteView content);
Result<bool, std::error_code> delete_stream(const platform_fs::AttributeStore& store,
                                            const Path& path, std::string_view stream);

inline constexpr std::uint64_t kMaxStreamSize = 4 * 1024 * 1024;

}  // namespace brantel_engine::vfs
