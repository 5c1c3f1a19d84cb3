/*
 * Keeps two tables of open files. OpenFiles maps a device and inode to one shared OpenObject,
 * which carries the names, the handle and writer counts and the delete flags for every session,
 * all under one mutex. HandleTable maps the ids of a single session to its handles and takes no
 * lock of its own. A handle gains its object in attach, picks up renamed paths through refresh,
 * and gives up its counts in stop_writing and release; when release reports something to remove,
 * the object stays in the table until drop, or until remove or rename takes it out.
 */
#include "engine/share/handles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/auth/crypto.hpp"
#include "engine/ntstatus.hpp"

namespace brantel_engine::handles {

namespace {

// Folds eight random bytes into one integer, first byte highest. Each HandleTable draws its own
// seed, so the bucket order of one table tells nothing about another's.
std::uint64_t random_seed() {
    std::array<std::uint8_t, 8> b{};
    crypto::random_bytes(b);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
}

// splitmix64 finaliser: a keyed, well-mixed hash so ids chosen by a client cannot be aimed
// at one bucket.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    // Each step can be undone (an xor with a right shift, a multiplication by an odd number), so
    // two different inputs never give the same 64-bit result.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The test is one-sided: with `taken` a file and `other` a stream of it the answer is true, the
// other way round it is false. A closing stream therefore waits only for handles on that same
// stream, a closing file for its streams too.
bool refers_to_same_object(const Handle& taken, const Handle& other) {
    if (!same_host_path(taken.host_path, other.host_path)) return false;
    if (!is_stream(taken.kind)) return true;  // a file's handles count its streams' handles too
    return is_stream(other.kind) && taken.stream == other.stream;
}

// The components of `path` past `base` when `path` is `base` or lies below it (empty for
// `base` itself); nothing otherwise. Doubled and trailing separators do not count.
std::optional<std::vector<std::filesystem::path>> below(const std::filesystem::path& path,
                                                        const std::filesystem::path& base) {
    // Compares whole components, not characters: "/s/ab" is not below "/s/a", while "/s/a//x/"
    // below "/s/a/" gives {x}.
    auto ip = path.begin(), ib = base.begin();
    auto skip = [](auto& it, auto end) {
        while (it != end && it->empty()) ++it;
    };
    for (;;) {
        skip(ip, path.end());
        skip(ib, base.end());
        // The end of `base` is tested before the end of `path`, so equal paths leave the loop here
        // and give an empty list, not nullopt.
        if (ib == base.end()) break;
        if (ip == path.end() || ip->native() != ib->native()) return std::nullopt;
        ++ip;
        ++ib;
    }
    std::vector<std::filesystem::path> rest;
    for (; ip != path.end(); ++ip)
        if (!ip->empty()) rest.push_back(*ip);
    return rest;
}

// The last `count` components of a share-relative name ("\\a\\b\\c", 2: "\\b\\c").
std::string last_components(std::string_view relative, std::size_t count) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at <= relative.size();) {
        std::size_t end = relative.find('\\', at);
        if (end == std::string_view::npos) end = relative.size();
        if (end > at) parts.push_back(relative.substr(at, end - at));
        at = end + 1;
    }
    std::string out;
    // A count above the number of components takes them all, and a count of 0 gives an empty
    // string, which rename relies on for the moved object itself.
    for (std::size_t i = parts.size() > count ? parts.size() - count : 0; i < parts.size(); ++i)
        out.append("\\").append(parts[i]);
    return out;
}

}  // namespace

std::uint32_t OpenFiles::attach(Handle& handle, std::uint64_t device, std::uint64_t inode) {
    std::lock_guard lock(mutex_);
    // Renames change names under this mutex: what the name leads to now stays so until it is
    // released.
    struct stat st {};
    // Checked before the table is touched, so a name that now leads elsewhere leaves no empty
    // entry behind.
    if (::stat(handle.host_path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != device ||
        static_cast<std::uint64_t>(st.st_ino) != inode)
        return ntstatus::object_name_not_found;
    // Inserts a null pointer for an unknown identity; the branch below fills it before the mutex
    // is released.
    auto& object = objects_[Id{device, inode}];
    if (!object) {
        object = std::make_shared<OpenObject>();
        object->device = device;
        object->inode = inode;
        object->folder = is_folder(handle.kind);
        object->host_path = handle.host_path;
        object->share_relative = handle.share_relative;
    } else {
        // count comes first because operator[] would create a state for a stream that nobody has
        // opened.
        const bool stream_pending = is_stream(handle.kind) && handle.stream &&
                                    object->streams.count(*handle.stream) != 0 &&
                                    object->streams[*handle.stream].delete_pending;
        // Refused before any count rises and before handle.object is set, so releasing such a
        // handle changes nothing.
        if (object->delete_pending || stream_pending) return ntstatus::delete_pending;
        // One object, one name: every handle names it as the first did, whatever the case of
        // the client's spelling, so that all reach the same bucket object.
        handle.host_path = object->host_path;
        handle.share_relative = object->share_relative;
    }
    // Stream handles count here as well as in their stream's state, which is why a file's removal
    // waits for its open streams.
    ++object->handles;
    if (handle.writer) ++object->writers;
    if (is_stream(handle.kind) && handle.stream) ++object->streams[*handle.stream].handles;
    handle.object = object;
    return ntstatus::success;
}

void OpenFiles::refresh(Handle& handle) const {
    if (!handle.object) return;
    std::lock_guard lock(mutex_);
    handle.host_path = handle.object->host_path;
    handle.share_relative = handle.object->share_relative;
}

StopWriting OpenFiles::stop_writing(Handle& handle) {
    StopWriting out;
    if (!handle.object) return out;
    std::lock_guard lock(mutex_);
    out.delete_pending = handle.object->delete_pending;
    if (!handle.writer) return out;
    // Clearing the flag keeps release from lowering `writers` a second time for the same handle.
    handle.writer = false;
    out.last_writer = --handle.object->writers == 0;
    return out;
}

Release OpenFiles::release(const Handle& handle) {
    Release out;
    if (!handle.object) return out;
    OpenObject& object = *handle.object;
    std::lock_guard lock(mutex_);
    bool others = false;
    --object.handles;
    if (handle.writer) --object.writers;
    if (is_stream(handle.kind) && handle.stream) {
        auto it = object.streams.find(*handle.stream);
        if (it != object.streams.end()) {
            auto& stream = it->second;
            --stream.handles;
            if (handle.delete_on_close) stream.delete_pending = true;
            others = stream.handles > 0;
            if (!others) {
                // The flag may come from this handle's delete_on_close, from an earlier one's, or
                // from set_delete_pending; whoever closes last carries the removal out.
                out.remove_stream = stream.delete_pending;
                // A stream to remove stays, refusing opens, until it is gone (`drop`).
                if (!out.remove_stream) object.streams.erase(it);
            }
        }
    } else {
        if (handle.delete_on_close) object.delete_pending = true;
        others = object.handles > 0;
    }
    if (object.handles == 0) {
        out.remove_object = object.delete_pending;
        if (!out.remove_object && !out.remove_stream) {
            auto it = objects_.find(Id{object.device, object.inode});
            // The slot is compared with this object because remove or rename may already have
            // freed the identity, and a new file with the same inode number may stand there.
            if (it != objects_.end() && it->second == handle.object) objects_.erase(it);
        }
    }
    if (handle.delete_on_close)
        out.verdict = others ? DeleteVerdict::OthersOpen : DeleteVerdict::DeleteNow;
    return out;
}

void OpenFiles::drop(const std::shared_ptr<OpenObject>& object,
                     const std::optional<std::string>& stream) {
    std::lock_guard lock(mutex_);
    if (stream) {
        auto it = object->streams.find(*stream);
        if (it != object->streams.end() && it->second.handles == 0) object->streams.erase(it);
    }
    // After a stream's removal other handles may still hold the file; the object then stays with
    // its flags untouched.
    if (object->handles != 0) return;
    object->delete_pending = false;
    auto it = objects_.find(Id{object->device, object->inode});
    if (it != objects_.end() && it->second == object) objects_.erase(it);
}

std::error_code OpenFiles::remove(const std::filesystem::path& path, bool folder,
                                  const std::shared_ptr<OpenObject>& object) {
    // Held across the host call, so attach sees either the old file with its entry or neither of
    // them.
    std::lock_guard lock(mutex_);
    std::error_code error;
    if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0)
        error = std::error_code(errno, std::generic_category());
    // Gone from the host, by this removal or before it: its identity is free for a new file.
    if (object && (!error || error == std::errc::no_such_file_or_directory)) {
        auto it = objects_.find(Id{object->device, object->inode});
        if (it != objects_.end() && it->second == object) objects_.erase(it);
    }
    return error;
}

void OpenFiles::set_delete_pending(const Handle& handle, bool pending) {
    if (!handle.object) return;
    std::lock_guard lock(mutex_);
    if (is_stream(handle.kind) && handle.stream)
        handle.object->streams[*handle.stream].delete_pending = pending;
    else
        handle.object->delete_pending = pending;
}

bool OpenFiles::delete_pending(const OpenObject& object) const {
    std::lock_guard lock(mutex_);
    return object.delete_pending;
}

std::vector<std::shared_ptr<OpenObject>> OpenFiles::at_or_below(
    const std::shared_ptr<OpenObject>& top) const {
    std::vector<std::shared_ptr<OpenObject>> out;
    if (!top) return out;
    {
        std::lock_guard lock(mutex_);
        out.push_back(top);
        if (top->folder)
            for (const auto& [id, object] : objects_)
                if (object != top && below(object->host_path, top->host_path)) out.push_back(object);
    }
    // One common order lets two renames with overlapping sets lock them without deadlock;
    // std::less is used because it orders unrelated pointers totally, which a bare < does not
    // promise.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::less<const OpenObject*>{}(a.get(), b.get());
    });
    return out;
}

std::uint32_t OpenFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::string_view to_relative, std::error_code& error,
                                std::uint64_t* replaced) {
    std::lock_guard lock(mutex_);
    struct stat target {}, source {};
    // lstat looks at a symbolic link itself, since the host's rename replaces the link and not
    // what it points to.
    const bool there = ::lstat(to.c_str(), &target) == 0;
    auto replaced_object = objects_.end();
    if (there) {
        auto it = objects_.find(Id{static_cast<std::uint64_t>(target.st_dev),
                                   static_cast<std::uint64_t>(target.st_ino)});
        // Both names can lead to one inode, for instance when only the letters' case changes on a
        // host that folds case. Open handles then do not refuse the move, and the object keeps its
        // entry.
        const bool itself = ::lstat(from.c_str(), &source) == 0 && source.st_dev == target.st_dev &&
                            source.st_ino == target.st_ino;
        if (it != objects_.end() && (it->second->handles > 0 || it->second->delete_pending) &&
            !itself)
            return ntstatus::access_denied;
        if (!itself) replaced_object = it;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // A failed host move returns success with `error` set, so a caller must look at both; no
        // name in the table has changed.
        error = std::error_code(errno, std::generic_category());
        return ntstatus::success;
    }
    // The replaced file is gone from the host (a stream removal may still hold its object).
    if (replaced_object != objects_.end()) objects_.erase(replaced_object);
    if (replaced)
        *replaced = there && S_ISREG(target.st_mode) ? static_cast<std::uint64_t>(target.st_size) : 0;
    // Moving "/s/a" to "/s/b" with to_relative "\b": an object at "/s/a/x/y" leaves rest {x, y},
    // so it becomes "/s/b/x/y" and "\b\x\y". The moved object itself has an empty rest and takes
    // the new names as they are.
    for (auto& [id, object] : objects_) {
        auto rest = below(object->host_path, from);
        if (!rest) continue;
        std::filesystem::path moved = to;
        for (const auto& c : *rest) moved /= c;
        object->share_relative =
            std::string(to_relative) + last_components(object->share_relative, rest->size());
        object->host_path = std::move(moved);
    }
    return ntstatus::success;
}

std::size_t OpenFiles::size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

bool same_host_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto rest = below(a, b);
    return rest && rest->empty();
}

std::size_t HandleTable::Hash::operator()(const FileId& id) const {
    return static_cast<std::size_t>(mix(mix(id.persistent ^ seed) ^ id.volatile_));
}

namespace {
std::atomic<std::uint64_t> tables_made{0};
}  // namespace

// The counter is raised before it is read, so table ids start at 1, and being atomic it gives
// tables made on different threads different ids.
HandleTable::HandleTable(std::size_t most) : map_(16, Hash{random_seed()}), id_(++tables_made), most_(most) {}

// Ids count up from 1 and are not reused after a close, so a stale id finds nothing. The limit is
// not checked here; full() has to be asked beforehand.
FileId HandleTable::insert(Handle handle) {
    FileId id{++last_, 1};
    map_.insert_or_assign(id, std::move(handle));
    return id;
}

// The pointer survives later inserts, as unordered_map keeps its elements in place when it
// rehashes, but take of the same id ends it.
Handle* HandleTable::get(const FileId& id) {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
}

std::optional<std::pair<Handle, DeleteVerdict>> HandleTable::take(const FileId& id) {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    Handle handle = std::move(it->second);
    // Erased before the scan so that the handle does not count itself among the others. The
    // verdict covers this session only; OpenFiles::release answers for all sessions.
    map_.erase(it);
    DeleteVerdict verdict = DeleteVerdict::Keep;
    if (handle.delete_on_close) {
        bool others = std::any_of(map_.begin(), map_.end(), [&](const auto& kv) {
            return refers_to_same_object(handle, kv.second);
        });
        verdict = others ? DeleteVerdict::OthersOpen : DeleteVerdict::DeleteNow;
    }
    return std::make_pair(std::move(handle), verdict);
}

std::vector<FileId> HandleTable::ids() const {
    std::vector<FileId> out;
    out.reserve(map_.size());
    for (const auto& kv : map_) out.push_back(kv.first);
    // The hash map has no useful order; the persistent half alone decides, since insert gives
    // every id the same volatile half.
    std::sort(out.begin(), out.end(),
              [](const FileId& a, const FileId& b) { return a.persistent < b.persistent; });
    return out;
}

}  // namespace brantel_engine::handles
