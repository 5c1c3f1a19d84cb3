/*
 * Turns names asked of a share into host paths, reads folders in one fixed order, and translates
 * host stat data into attributes and times. One UTF-8 decoder serves validation, quoting, case
 * matching and ordering, so they agree on what ill-formed bytes show as. `resolve` splits and
 * checks the complete name before it touches the disk, then walks down from the root one open
 * folder at a time. Listings come from `names_from`: `names` calls it without bounds, and `list`
 * hands each name to `OpenFolder::entry`, which reads its metadata and drops links and special
 * files. Failures travel back as `VfsError` inside `Result`, mostly through `TRY`.
 */
#include "engine/share/vfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <limits>
#include <memory>
#include <optional>

#include "engine/log.hpp"

namespace brantel_engine::vfs {

namespace {

constexpr std::string_view kTarget = "brantel_engine::vfs";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One code point of UTF-8 at `pos`: its value (U+FFFD for an ill-formed sequence) and the
// number of bytes it takes; an ill-formed sequence takes its maximal valid prefix (at least 1).
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t pos) {
    // `pos` must lie inside `s`: the first byte is read without a bounds check. Going through
    // unsigned char keeps bytes from 0x80 up from turning negative in the range tests.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c < 0x80) return {c, 1};
    std::size_t need;
    char32_t cp;
    // The range allowed for the next continuation byte. Some lead bytes narrow it for the second
    // byte: E0 and F0 to refuse overlong forms, ED to refuse surrogates, F4 to refuse values above
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) return {0xFFFD, i};
        unsigned char cc = b(pos + i);
        // The offending byte is not consumed, so it is read again as a possible start. E2 82
        // followed by "x" gives U+FFFD with length 2, and the next call returns "x".
        if (cc < lo || cc > hi) return {0xFFFD, i};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return {cp, need + 1};
}

class Dir {
  public:
    explicit Dir(const Path& p) : d_(::opendir(p.c_str())) {}
    ~Dir() {
        if (d_) ::closedir(d_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return d_; }

  private:
    DIR* d_;
};

std::string path_text(const Path& p) {
    return lossy_utf8(p.native());
}

}  // namespace

// Folds only A-Z, byte by byte, whatever the locale. Bytes from 0x80 up must be identical, so "É"
// and "é" differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The result can be longer than the input, since one bad byte becomes the three bytes of U+FFFD:
// "bad\xff" grows from 4 bytes to 6. Different byte strings can give the same text, so the result
// must not be used to find a file on disk.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto [cp, len] = next_code_point(bytes, pos);
        if (cp == 0xFFFD)
            wire::append_utf8(out, cp);
        else
            out.append(bytes.substr(pos, len));
        pos += len;
    }
    return out;
}

std::string quoted_name(std::string_view text) {
    std::string out = "\"";
    std::string_view s = text;
    for (std::size_t pos = 0; pos < s.size();) {
        auto [cp, len] = next_code_point(s, pos);
        switch (cp) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    wire::append_utf8(out, cp);
                }
        }
        pos += len;
    }
    out += "\"";
    return out;
}

std::string VfsError::text() const {
    switch (kind) {
        case Kind::InvalidName:
            return "invalid name " + quoted_name(component);
        case Kind::EscapesRoot:
            return "path escapes the share root";
        case Kind::Symlink:
            return "symlinked paths are not served";
        case Kind::NotFound:
            return "no such object";
        case Kind::ComponentNotFolder:
            return "a path component is not a directory";
        case Kind::NotFolder:
            return "not a directory";
        case Kind::Host:
            return "host file system error: " + host.message();
    }
    return "unknown";
}

// Counts 100 ns ticks since 1601 and saturates instead of wrapping. Times before 1970 become
// exactly 1970, nanoseconds included: (-5, 300) gives 116444736000000000.
std::uint64_t filetime(std::int64_t sec, std::int64_t nsec) {
    constexpr std::uint64_t kEpochDelta = 11'644'473'600ULL;  // 1601-01-01 to 1970-01-01
    constexpr std::uint64_t kTicks = 10'000'000ULL;
    if (sec < 0) {
        sec = 0;
        nsec = 0;
    }
    std::uint64_t s = static_cast<std::uint64_t>(sec);
    std::uint64_t base;
    // The first test keeps the addition from wrapping, the second the multiplication. The order
    // matters, as the second one relies on the sum being right.
    if (s > kU64Max - kEpochDelta || (s + kEpochDelta) > kU64Max / kTicks)
        base = kU64Max;
    else
        base = (s + kEpochDelta) * kTicks;
    std::int64_t n = std::clamp<std::int64_t>(nsec, 0, 999'999'999);
    std::uint64_t add = static_cast<std::uint64_t>(n) / 100;
    return base > kU64Max - add ? kU64Max : base + add;
}

// `name` serves only to spot the "._" prefix. For a folder the two sizes are left as `Meta` sets
// them up.
Meta from_metadata(const platform_fs::HostStat& st, std::string_view name) {
    Meta m;
    bool dir = st.is_dir();
    m.attributes = dir ? kAttrDirectory : kAttrArchive;
    if (st.hidden || (name.size() >= 2 && name.starts_with("._"))) m.attributes |= kAttrHidden;
    // Only the owner's write bit counts: mode 0444 is read-only, while 0750 is not.
    if ((st.mode & 0200) == 0) m.attributes |= kAttrReadonly;
    m.file_id = st.ino;
    if (!dir) {
        m.end_of_file = st.size;
        // `st_blocks` counts units of 512 bytes whatever the file system's block size, so 8 blocks
        // give 4096.
        m.allocation_size = st.blocks > kU64Max / 512 ? kU64Max : st.blocks * 512;
    }
    m.creation_time = filetime(st.btime.sec, st.btime.nsec);
    m.last_access_time = filetime(st.atime.sec, st.atime.nsec);
    m.last_write_time = filetime(st.mtime.sec, st.mtime.nsec);
    m.change_time = filetime(st.ctime.sec, st.ctime.nsec);
    return m;
}

// Both separators count, and empty and "." parts vanish: "a//./b" gives "a" and "b". A ".." is
// refused even where it would stay inside, as in "a/../b", so callers never have to fold one away.
// An empty name gives an empty list.
Result<std::vector<std::string>, VfsError> split_name(std::string_view name) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the end, so that the last part is taken without a separator after it.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '\\' && name[i] != '/') continue;
        std::string_view comp = name.substr(start, i - start);
        start = i + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") return Err{VfsError::of(VfsError::Kind::EscapesRoot)};
        out.emplace_back(comp);
    }
    return out;
}

Result<void, VfsError> validate_component(std::string_view component) {
    if (component == "..") return Err{VfsError::of(VfsError::Kind::EscapesRoot)};
    auto bad = [&] { return Err{VfsError::invalid_name(std::string(component))}; };
    // The limit is in bytes, not characters: 255 pass and 256 do not, which matches the host's
    // usual NAME_MAX.
    if (component.empty() || component.size() >= 256) return bad();
    // Ill-formed bytes decode to U+FFFD and pass, so a name that shows such bytes is not refused
    // here. C1 controls are caught because the test sees code points, not bytes.
    for (std::size_t pos = 0; pos < component.size();) {
        auto [cp, len] = next_code_point(component, pos);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == ':' || cp == '\\')
            return bad();
        pos += len;
    }
    return {};
}

Result<std::vector<std::string>, VfsError> validate_name(std::string_view name) {
    auto comps = TRY(split_name(name));
    for (const auto& c : comps) TRY(validate_component(c));
    return comps;
}

// Gives a path even if nothing is there: from the first missing part on, the rest is appended as
// asked. With case folding on, "backups.BACKUPDB\x" becomes "Backups.backupdb/x" when that folder
// exists and "x" does not. A link met on the way, the last part included, is an error.
Result<Path, VfsError> ShareRoot::resolve(std::string_view name) const {
    if (name.empty()) return root_;
    auto comps = TRY(split_name(name));
    // Adds up the path as it will be written, one byte for each slash. Reaching PATH_MAX is
    // already too long, because that limit includes the terminating NUL.
    std::size_t length = root_.native().size();
    for (const auto& comp : comps) {
        TRY(validate_component(comp));
        length += 1 + comp.size();
    }
    // No host path is that long: no file of the share has such a name, and none can be made.
    if (length >= PATH_MAX)
        return Err{VfsError::host_error(std::make_error_code(std::errc::filename_too_long))};

    // The walk holds the folder it stands in open, so each step looks at one name in one folder
    // whatever the depth, and a name resolves in time linear in its length.
    Path current = root_;
    // O_PATH is enough to look names up below the folder and needs no read permission on it. If
    // the root cannot be opened, the walk never starts and the parts are simply appended.
    platform_fs::Fd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool walking = dir.ok();
    // Extends the path and moves `dir` together, so that while `walking` holds both stand for the
    // same folder. `entry` must be the spelling on disk, not the one asked for.
    auto step_into = [&](const std::string& entry) {
        current /= entry;
        platform_fs::Fd next(::openat(dir.get(), entry.c_str(),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Nothing lies below what is not a folder.
        walking = next.ok();
        if (walking) dir = std::move(next);
    };
    for (const auto& comp : comps) {
        if (!walking) {
            current /= comp;
            continue;
        }
        struct stat st {};
        // The exact spelling is tried first: it wins over other names that differ only in case,
        // and it spares reading the folder.
        if (::fstatat(dir.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return Err{VfsError::of(VfsError::Kind::Symlink)};
            step_into(comp);
            continue;
        }
        std::optional<std::string> match;
        if (ci_) {
            // An O_PATH descriptor cannot be read from, so the folder is opened again through "."
            // for the scan. `fdopendir` takes over the descriptor only on success; until then
            // `listable` still owns it.
            platform_fs::Fd listable(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            DIR* d = listable.ok() ? ::fdopendir(listable.get()) : nullptr;
            if (d) {
                (void)listable.release();
                while (dirent* e = ::readdir(d)) {
                    std::string_view raw(e->d_name);
                    if (raw == "." || raw == "..") continue;
                    // Compares against the text a client sees in a listing, so a name shown with
                    // U+FFFD can be found again. The raw bytes are what is kept, as only they open
                    // the file. If several entries match, the first one `readdir` returns is
                    // taken.
                    std::string decoded = lossy_utf8(raw);
                    if (decoded.size() == comp.size() && ascii_iequal(decoded, comp)) {
                        match = std::string(raw);
                        break;
                    }
                }
                ::closedir(d);
            }
        }
        if (!match) {
            // A name that is not there: nor is anything below it.
            current /= comp;
            walking = false;
            continue;
        }
        // The earlier link test looked at the name as asked. An entry found by folding needs its
        // own, or "link" would get through to a link called "Link".
        if (::fstatat(dir.get(), match->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return Err{VfsError::of(VfsError::Kind::Symlink)};
        step_into(*match);
    }
    return current;
}

// A strict total order, with 0 only for identical bytes, which lets a reader resume from a name
// without skipping or repeating its neighbours. Plain byte order would not follow the text: FF
// shows as U+FFFD and sorts before U+1F600, though its byte is above F0.
int listing_compare(std::string_view a, std::string_view b) {
    const auto high = [](std::string_view s, std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0x80) != 0;
    };
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t p = 0;
    bool ascii = true;
    for (; p < common && a[p] == b[p]; ++p) ascii = ascii && !high(a, p);
    // `p` is the first difference or the end of the shorter name, and `high` is false past the
    // end. One high byte up to and including `p` sends the pair to the decoding loop.
    if (ascii && !high(a, p) && !high(b, p)) {
        // The same ASCII up to an ASCII difference or an end: the bytes order as the text does.
        if (p == common) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
        return static_cast<unsigned char>(a[p]) < static_cast<unsigned char>(b[p]) ? -1 : 1;
    }
    // Code point by code point, as `lossy_utf8` reads them (UTF-8 orders as its code points do).
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto [x, x_length] = next_code_point(a, i);
        const auto [y, y_length] = next_code_point(b, j);
        if (x != y) return x < y ? -1 : 1;
        i += x_length;
        j += y_length;
    }
    // One text is the beginning of the other, and the shorter comes first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    // The same text: the bytes on disk decide.
    const int bytes = a.compare(b);
    return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

Result<std::vector<std::string>, VfsError> ShareRoot::names(const Path& folder) {
    platform_fs::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return Err{VfsError::host_error(platform_fs::last_error())};
    // Empty bounds and the largest byte budget mean nothing is ever cut, so `run.names` holds the
    // folder's full list.
    auto run = TRY(names_from(fd.get(), {}, {}, std::numeric_limits<std::size_t>::max()));
    return std::move(run.names);
}

// Reads the folder once and keeps the first names in order from `from` (included) to `below` (left
// out); an empty bound is no bound. When `cut` is set, passing it as the next `from` continues the
// listing. Memory follows `bytes`, not the size of the folder.
Result<NameRun, VfsError> ShareRoot::names_from(int folder_fd, std::string_view from,
                                                std::string_view below, std::size_t bytes) {
    // A stream of its own, read from the folder's first entry whoever else reads it.
    platform_fs::Fd own(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = own.ok() ? ::fdopendir(own.get()) : nullptr;
    if (!dir) return Err{VfsError::host_error(platform_fs::last_error())};
    (void)own.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    const auto before = [](const std::string& a, const std::string& b) {
        return listing_compare(a, b) < 0;
    };
    // A max-heap of the first names in listing order that fit in `bytes`; `cut`, the first name
    // left out. Invariant: the heap holds exactly the names seen so far that sort before `cut`.
    std::vector<std::string> heap;
    std::optional<std::string> cut;
    std::size_t held = 0;
    for (;;) {
        // `readdir` returns null both at the end and on failure, and only `errno` tells them
        // apart, so it has to be cleared before each call.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) return Err{VfsError::host_error(platform_fs::last_error())};
            break;
        }
        const std::string_view raw(e->d_name);
        if (raw == "." || raw == ".." || raw == kSidecarFolder) continue;
        if (!from.empty() && listing_compare(raw, from) < 0) continue;
        if (!below.empty() && listing_compare(raw, below) >= 0) continue;
        // The first name left out only ever moves down, so a name at or past it can never belong
        // to this run.
        if (cut && listing_compare(raw, *cut) >= 0) continue;
        held += raw.size() + 1;
        heap.emplace_back(raw);
        std::push_heap(heap.begin(), heap.end(), before);
        // At least one name stays, however long, or a caller with a small budget would never
        // advance. With 8 bytes and "dddd", "a", "bb" read in turn, the cost goes 5, 7, 10; "dddd"
        // is then popped and becomes `cut`, leaving 5.
        while (held > bytes && heap.size() > 1) {
            std::pop_heap(heap.begin(), heap.end(), before);
            held -= heap.back().size() + 1;
            cut = std::move(heap.back());
            heap.pop_back();
        }
    }
    // Needs the heap order that the pushes and pops kept, and leaves the names ascending.
    std::sort_heap(heap.begin(), heap.end(), before);
    return NameRun{std::move(heap), std::move(cut)};
}

Result<std::vector<DirEntry>, VfsError> ShareRoot::list(const Path& folder) const {
    auto names = TRY(ShareRoot::names(folder));
    auto open = TRY(OpenFolder::open(folder));
    std::vector<DirEntry> out;
    // Keeps the order of `names`, which was settled on the raw bytes. Names for which `entry` has
    // nothing are left out without failing the listing.
    for (const auto& name : names)
        if (auto entry = open.entry(name)) out.push_back(std::move(*entry));
    return out;
}

Result<OpenFolder, VfsError> OpenFolder::open(const Path& folder) {
    platform_fs::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    // The identity is taken from the open descriptor, so it belongs to the folder actually held,
    // even if the path is renamed meanwhile.
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0)
        return Err{VfsError::host_error(platform_fs::last_error())};
    return OpenFolder(folder, std::move(fd), st.st_dev, st.st_ino);
}

// True for an object of any type. Errors other than a missing name give no answer rather than
// false, so callers must not read an empty result as absence.
std::optional<bool> OpenFolder::holds(std::string_view host_name) const {
    const std::string raw(host_name);
    auto st = platform_fs::stat_at(fd_.get(), raw.c_str());
    if (st.ok()) return true;
    if (st.error() == std::errc::no_such_file_or_directory) return false;
    return std::nullopt;
}

std::optional<DirEntry> OpenFolder::entry(std::string_view host_name) const {
    // The lookup needs the bytes on disk, NUL-terminated; the lossy text is only for the log and
    // the returned entry, and may name no file at all.
    const std::string raw(host_name);
    std::string name = lossy_utf8(raw);
    auto st = platform_fs::stat_at(fd_.get(), raw.c_str());
    if (!st.ok()) {
        // Removed since its name was read: nothing to tell.
        if (st.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        log::emit(log::Level::warn, kTarget, "directory entry metadata unreadable; skipped",
                  {{"folder", path_text(folder_)}, {"name", name}});
        return std::nullopt;
    }
    if (st->is_symlink()) {
        log::emit(log::Level::warn, kTarget, "symlink inside share skipped",
                  {{"folder", path_text(folder_)}, {"name", name}});
        return std::nullopt;
    }
    if (!st->is_dir() && !st->is_regular()) {
        // FIFOs, sockets and devices are not served.
        log::emit(log::Level::warn, kTarget, "special file inside share skipped",
                  {{"folder", path_text(folder_)}, {"name", name}});
        return std::nullopt;
    }
    Meta meta = from_metadata(*st, name);
    return DirEntry{std::move(name), meta};
}

}  // namespace brantel_engine::vfs
