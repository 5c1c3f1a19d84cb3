// The open handles of one SMB session: the ids CREATE hands out, the lookup every later
// command makes, and on CLOSE whether a delete-on-close must be carried out now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/share/listing_caches.hpp"
#include "engine/share/name_locks.hpp"
#include "engine/smb2/codec.hpp"

namespace brantel_engine::handles {

// The 16-byte SMB2 FileId; the table issues persistent = the session's handle number and
// volatile = 1.
using FileId = smb2::FileId;

enum class Kind : std::uint8_t { File = 0, FileStream = 1, Folder = 2, FolderStream = 3 };

inline bool is_folder(Kind k) {
    return k == Kind::Folder || k == Kind::FolderStream;
}
inline bool is_stream(Kind k) {
    return k == Kind::FileStream || k == Kind::FolderStream;
}

// Where a folder listing stands between QUERY_DIRECTORY requests. A listing runs from its first
// request (or one that starts it again) until it answers that nothing is left, through its
// folder's names in listing order (vfs::listing_compare). Its place is the last name it passed
// (sent, or found gone): each page goes on with the names after it that the folder holds then, so
// a name that stays through the listing is sent exactly once, whatever is made, removed or renamed
// between its pages, the folder itself moved included, and a name is sent only when it is there.
// The names themselves come from what the daemon keeps of its folders (ListingCaches).
struct ListingCursor {
    std::string pattern;
    std::uint8_t info_class = 0;
    std::string last;    // as on disk; empty before the first name
    bool ended = false;  // it answered that nothing is left, and does so until started again
    std::uint64_t begun = 0;  // its mark from ListingCaches::begin
};

struct OpenObject;

// A name (a host path, a share-relative name) that the handles of one object share rather than
// copy: what a handle keeps does not grow with its path's depth, however many handles a session
// opens on a file deep in the share. Reads as the value it holds; assigning gives its holder
// another value and never changes what other holders read.
template <class T>
class SharedName {
  public:
    SharedName() = default;
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, SharedName>>>
    SharedName(U&& value) : value_(std::make_shared<const T>(std::forward<U>(value))) {}

    const T& get() const { return value_ ? *value_ : empty(); }
    operator const T&() const { return get(); }
    // What readers use of a path or a text, read through the shared value.
    decltype(auto) c_str() const { return get().c_str(); }
    decltype(auto) native() const { return get().native(); }
    decltype(auto) string() const { return get().string(); }
    template <class V = T, class = std::enable_if_t<std::is_convertible_v<const V&, std::string_view>>>
    operator std::string_view() const {
        return get();
    }
    friend bool operator==(const SharedName& a, const T& b) { return a.get() == b; }

  private:
    static const T& empty() {
        static const T none;
        return none;
    }
    std::shared_ptr<const T> value_;
};

struct Handle {
    // The file or folder, without the stream; and "\" + its components joined by "\". Both are
    // its object's names, shared (see OpenObject).
    SharedName<std::filesystem::path> host_path;
    SharedName<std::string> share_relative;
    std::string share_name;
    std::optional<ListingCursor> cursor;
    Kind kind = Kind::File;
    bool write_through = false;
    std::optional<std::string> stream;  // present exactly for the stream kinds
    std::uint32_t granted_access = 0;
    bool delete_on_close = false;
    // Opened for writing the file's data (counted among its object's writers until its CLOSE).
    bool writer = false;
    // Changed the file's data (made it, wrote, cut or zeroed it): its CLOSE commits the file.
    bool wrote = false;
    // The object as every session's handles share it; its name is the truth, `host_path` and
    // `share_relative` are copies taken when a command begins (`OpenFiles::refresh`).
    std::shared_ptr<OpenObject> object;
};

// What a CLOSE must do about delete-on-close.
enum class DeleteVerdict : std::uint8_t {
    Keep = 0,        // the handle was not marked
    OthersOpen = 1,  // marked, but another handle still refers to the object
    DeleteNow = 2,   // marked and it was the last handle of the object
};

// Host paths that differ only by doubled or trailing separators name the same object.
bool same_host_path(const std::filesystem::path& a, const std::filesystem::path& b);

// One file or folder held open by handles of any session of the daemon, known by its host
// identity (device and inode), so that every handle on it follows it when any session renames it
// or a folder above it, and a delete asked while others hold it waits for the last of them.
struct OpenObject {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool folder = false;
    // Held shared by each command that uses the object's name for its duration, exclusively by a
    // rename that moves it and by the removal of the object: no command acts on a name that a
    // rename is changing. Taken after the names (`NameLocks`) and before the table's mutex, never
    // while holding it.
    std::shared_timed_mutex use;
    // Written through the bucket since its last commit: the CLOSE of its last writer commits it.
    std::atomic<bool> unsent{false};

    // Under the table's mutex. A rename gives the object new names; the handles take them (the
    // same values, not copies) when their next command begins.
    SharedName<std::filesystem::path> host_path;
    SharedName<std::string> share_relative;
    std::size_t handles = 0;
    std::size_t writers = 0;      // handles that may write the file's data
    bool delete_pending = false;  // removed when its last handle closes
    struct StreamState {
        std::size_t handles = 0;
        bool delete_pending = false;
    };
    std::map<std::string, StreamState> streams;
};

// What closing one handle leaves to do.
struct Release {
    DeleteVerdict verdict = DeleteVerdict::Keep;
    bool remove_object = false;  // it was the object's last handle and its delete is pending
    bool remove_stream = false;  // the same for the handle's stream
};

// What a handle's CLOSE finds as it stops writing, read at one moment: whether no other handle
// of its object may write the file now, and whether the object's delete is pending then.
struct StopWriting {
    bool last_writer = false;  // false for a handle that was no writer: its CLOSE leaves the file to them
    bool delete_pending = false;
};

// The daemon's open objects, shared by every connection, session and tree. One mutex guards the
// table and each object's name and counts; it is held only for table work, the host rename that
// changes names (`rename`) and the host removal of an object (`remove`), never across bucket or
// data I/O. An object is known by its host identity only while the host file is its own: one the
// host removed or replaced leaves the table in the same step, for the host hands its inode number
// to the next new file.
//
// The names themselves are taken in turn through `names()` (see NameLocks): a rename or the
// removal of an object holds the names it changes from its first step to its last, the bucket's
// included, a commit and an open hold their file's name, and so does a READ that brings the
// file's bytes back from the bucket. Other reads and writes take none; they hold their object's
// `use` lock, which a rename takes exclusively. Lock order: names, then objects' `use` locks
// (several only by a rename, in address order), then the table's mutex.
//
// A command waits for names and `use` locks at most `wait_bound()`: past it, the bucket that a
// rename, removal or commit is waiting for answers too slowly, and the command answers so.
inline constexpr std::chrono::milliseconds kWaitBound{30000};

class OpenFiles {
  public:
    OpenFiles() : names_(std::make_shared<NameLocks>()) {}

    const std::shared_ptr<NameLocks>& names() const { return names_; }
    // What the folder listings of every session keep read ahead.
    ListingCaches& listings() const { return *listings_; }
    std::chrono::milliseconds wait_bound() const {
        return std::chrono::milliseconds(wait_bound_ms_.load());
    }
    void set_wait_bound(std::chrono::milliseconds bound) { wait_bound_ms_.store(bound.count()); }
    NameLocks::Clock::time_point wait_deadline() const {
        return NameLocks::Clock::now() + wait_bound();
    }

    // Gives `handle` its object: the one at `host_path` now (its identity read again under the
    // mutex, so that a rename cannot slip between), registered when new. Fails with the status
    // to answer: delete pending for an object whose delete waits, not found when the name no
    // longer leads to `identity`.
    std::uint32_t attach(Handle& handle, std::uint64_t device, std::uint64_t inode);
    // The handle's current names from its object.
    void refresh(Handle& handle) const;
    // The handle ends writing (its CLOSE begins). Both answers come from one moment, so that a
    // delete taken back by another handle that then closes is seen either by this CLOSE or by
    // that one, as the file's last writer.
    StopWriting stop_writing(Handle& handle);
    // Drops the handle's hold on its object; what its CLOSE must remove. An object to remove
    // stays in the table (opens refused, renames followed) until `drop`.
    Release release(const Handle& handle);
    // Takes a removed object out of the table, unless handles came back to it; and the removed
    // `stream` out of its object, unless handles came back to that.
    void drop(const std::shared_ptr<OpenObject>& object,
              const std::optional<std::string>& stream = std::nullopt);
    bool delete_pending(const OpenObject& object) const;
    // Removes the host file or empty folder at `path` whose last handle closed with its delete
    // pending, as one step against opens: once the host let go of its inode number, a new file
    // given that number never finds `object`. Empty, or the host's error.
    std::error_code remove(const std::filesystem::path& path, bool folder,
                           const std::shared_ptr<OpenObject>& object);
    // The delete flag of the handle's file (or its stream), set or cleared for every handle of
    // it: while set, new opens are refused as delete pending, and the last CLOSE removes it.
    void set_delete_pending(const Handle& handle, bool pending);

    // The object and every open object below it (a folder's contents), in address order, for a
    // rename to lock.
    std::vector<std::shared_ptr<OpenObject>> at_or_below(const std::shared_ptr<OpenObject>& top) const;
    // Moves `from` to `to` on the host and every open object at or below `from` with it, as one
    // step against other renames and opens. Refused (access denied) when `to` is another object
    // that handles hold open: its holders would be left reading the file that replaced it. 0 or
    // the status; `error` is the host's error of a failed move. Refused too when `to` is an
    // object whose removal is under way.
    // `replaced`, when given, takes the length of the file the move replaced, as it was when
    // replaced (no handle holds it then, so nothing changes it in between). The replaced object
    // leaves the table with it, as a removed one does.
    std::uint32_t rename(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::string_view to_relative, std::error_code& error,
                         std::uint64_t* replaced = nullptr);

    std::size_t size() const;

  private:
    struct Id {
        std::uint64_t device;
        std::uint64_t inode;
        bool operator<(const Id& o) const {
            return device != o.device ? device < o.device : inode < o.inode;
        }
    };
    mutable std::mutex mutex_;
    std::map<Id, std::shared_ptr<OpenObject>> objects_;
    std::shared_ptr<NameLocks> names_;
    std::shared_ptr<ListingCaches> listings_ = std::make_shared<ListingCaches>();
    std::atomic<std::chrono::milliseconds::rep> wait_bound_ms_{kWaitBound.count()};
};

// The handles one session may hold open at once: some forty times what a Mac's client holds
// during a backup (a few hundred at most: the sparse bundle's bands being written, its folders
// and its own files), and about what Samba lets one client's process hold by default (16,424 on
// Debian 12). A handle keeps a few hundred bytes whatever its path, so a session's handles stay
// within a few MiB.
inline constexpr std::size_t kMaxOpenPerSession = 16384;

class HandleTable {
  public:
    // `most`: the handles it holds at most (see full).
    explicit HandleTable(std::size_t most = kMaxOpenPerSession);

    FileId insert(Handle handle);
    Handle* get(const FileId& id);
    std::optional<std::pair<Handle, DeleteVerdict>> take(const FileId& id);

    // The open ids in the order they were issued (for closing every handle of a session).
    std::vector<FileId> ids() const;
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // It holds its most: a CREATE is refused (insufficient resources) until a handle closes.
    bool full() const { return map_.size() >= most_; }
    // Tells this session's table apart from every other of the process (for what is counted per
    // session).
    std::uint64_t id() const { return id_; }

  private:
    struct Hash {
        std::uint64_t seed = 0;
        std::size_t operator()(const FileId& id) const;
    };
    std::unordered_map<FileId, Handle, Hash> map_;
    std::uint64_t last_ = 0;
    std::uint64_t id_;
    std::size_t most_;
};

}  // namespace brantel_engine::handles
