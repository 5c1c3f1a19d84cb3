// What a disk tree's file operations ask of the durability layer when a bucket is configured:
// every write, zero-fill, flush, close, delete and rename of a share file passes through it, so
// that an answer is given only once the bytes are safe. The durability layer's `Bands`
// implements this interface; `FileOps::with_bands` plugs it into a tree. Without a bucket there
// is no gate and share files are plain local files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "engine/share/name_locks.hpp"
#include "base/wire.hpp"

namespace brantel_engine::durability {

// The error of every durability step, with the fixed text a log line shows.
struct GateError {
    enum class Kind {
        Storage,        // the object store failed; `message` is its error text
        LocalStorage,   // the staging file failed; `message` and the operating-system error
        TooLarge,       // the file outgrew the largest object a multipart upload assembles
        QuotaExceeded,  // the storage budget would be passed
    };
    Kind kind;
    std::string message;
    std::error_code os_error;
    // For `Storage`: the bucket answered (refused the request, or answered it malformed), as
    // against giving no answer at all. A refusal is the bucket's last word on that request; no
    // answer may be mended by waiting.
    bool answered = false;

    std::string text() const {
        switch (kind) {
            case Kind::Storage:
                return "storage: " + message;
            case Kind::LocalStorage:
                return "local storage: " + message;
            case Kind::TooLarge:
                return "band exceeds the largest assembliable object";
            case Kind::QuotaExceeded:
                return "storage quota exceeded";
        }
        return "durability failure";
    }
};

// What one write, flush, commit or zero-fill made safe; the acknowledgement log keeps the latest.
struct AckRecord {
    enum Kind : std::uint8_t { Write = 0, Flush = 1, Commit = 2, Zero = 3 };
    std::string key;           // the object key of the file
    std::uint64_t offset = 0;  // see the table of kinds in the log's documentation
    std::uint64_t length = 0;
    std::uint64_t durable = 0;  // bytes in completed parts after the operation
    std::uint64_t written = 0;  // the file's written end after the operation
    std::uint64_t at = 0;       // seconds since 1970 when logged; 0 if never logged
    std::uint8_t kind = Write;

    bool operator==(const AckRecord&) const = default;
};

}  // namespace brantel_engine::durability

namespace brantel_engine::fs_ops {

// Names are band names: the share-relative path without leading separators, "/" between
// components (`band_relative`).
class BandGate {
  public:
    using Path = std::filesystem::path;
    template <class T>
    using GateResult = Result<T, durability::GateError>;

    virtual ~BandGate() = default;

    using Record = durability::AckRecord;
    // Held by a READ from before it looks at the local copy until its bytes are read, so that
    // no commit empties the file and no opening rewrites it in between. It keeps the lock of that
    // one file alive; an empty hold holds nothing.
    struct ReadHold {
        std::shared_ptr<std::shared_mutex> file;
        std::shared_lock<std::shared_mutex> shared;  // declared after `file`: released first

        ReadHold() = default;
        ReadHold(ReadHold&&) noexcept = default;
        ReadHold& operator=(ReadHold&& o) noexcept {
            shared = std::move(o.shared);  // lets go of the lock held before while its file lives
            file = std::move(o.file);
            return *this;
        }
    };

    virtual GateResult<Record> write(std::string_view name, const Path& host_path,
                                     std::uint64_t offset, wire::ByteView data) = 0;
    virtual GateResult<Record> zero(std::string_view name, const Path& host_path,
                                    std::uint64_t offset, std::uint64_t length) = 0;
    virtual GateResult<Record> flush(std::string_view name) = 0;
    // Commits the file at `host_path`: its open upload, or, for a file made new and never
    // written since (`note_created`), an empty object. What must come before a commit (the
    // gate's own first steps) is waited for until `deadline` at most; past it the commit fails
    // and is owed, as one the bucket did not take.
    virtual GateResult<Record> finish(std::string_view name, const Path& host_path,
                                      handles::NameLocks::Clock::time_point deadline) = 0;
    // A file just made by a CREATE: the bucket lacks it until its commit, and the next start
    // commits it if none happens before.
    virtual void note_created(const Path& host_path) = 0;
    // The commit of the file `name` at `host_path` could not run now: the gate commits it later
    // under that name, as it does a file whose commit failed. False when no file is at
    // `host_path` (a rename moved it meanwhile).
    virtual bool defer(std::string_view name, const Path& host_path) = 0;

    // Changes of names: the move of a file, or of a folder with everything below it, and the
    // removal of a file or an empty folder. Each is written down before the share makes it and
    // struck out once the bucket followed (`end_change`); one the share did not make after all is
    // taken back (`undo_change`). One the bucket has not followed yet is left with its names
    // (`leave_change`): nothing else uses or changes them until the gate has finished it, in the
    // background or at the next start, so no commit lands under them meanwhile and no other change
    // of them comes first.
    // `replaced`: the host path of the file the move would replace, or empty. Once the host
    // moved, `moved` tells the length of the file it replaced (`replaced_length`, taken as the
    // host replaced it), which leaves the share then.
    virtual std::uint64_t begin_move(std::string_view from, std::string_view to, bool folder,
                                     const Path& replaced) = 0;
    virtual void moved(std::uint64_t change, std::uint64_t replaced_length) = 0;
    virtual std::uint64_t begin_removal(std::string_view name, bool folder) = 0;
    virtual void end_change(std::uint64_t change) = 0;
    virtual void undo_change(std::uint64_t change) = 0;
    virtual void leave_change(std::uint64_t change, handles::NameLocks::Hold names) = 0;
    // The bucket follows a move the share made (after the host move). On failure `untouched`
    // tells whether the bucket and the gate are as they were before, so that the share may take
    // the move back; otherwise the gate follows the new names and the bucket's part waits with
    // the change.
    virtual GateResult<void> rekey(std::string_view from, std::string_view to,
                                   bool& untouched) = 0;
    virtual GateResult<void> rekey_dir(std::string_view from, std::string_view to,
                                       bool& untouched) = 0;
    // The bucket follows a removal the share made, waited for until `deadline` at most; one it has
    // not carried out by then keeps `names` and goes on in the background.
    virtual void finish_removal(std::uint64_t change, handles::NameLocks::Hold names,
                                handles::NameLocks::Clock::time_point deadline) = 0;
    // The longest share name (band name, in bytes) whose object key the bucket can hold.
    virtual std::size_t longest_name() const = 0;
    // Whether the object key of the share name `name` is one the gate keeps for itself: no file
    // or folder of the share may be made under it, or the gate's own object and the file's
    // would be one.
    virtual bool reserved(std::string_view name) const = 0;
    // The file's length set (cut or extended with zeros): the host file and the upload follow.
    virtual GateResult<void> truncate(std::string_view name, const Path& host_path,
                                      std::uint64_t length) = 0;
    // Before a READ of [offset, offset + length) of the file open as `fd` (at `host_path`):
    // brings back from the bucket what the local copy lacks of that range, and the rest of the
    // file behind the READ's answer; the hold keeps the range there until the READ has read it.
    virtual GateResult<ReadHold> restage(std::string_view name, const Path& host_path, int fd,
                                         std::uint64_t offset, std::uint64_t length) = 0;
    // Whether a READ of the file now would wait for the bucket to bring its bytes back. Asked
    // before the READ is given a thread, so it never waits itself; a gate that cannot tell says
    // it would.
    virtual bool read_waits(std::string_view /*name*/, const Path& /*host_path*/) { return true; }
    virtual bool is_band(std::string_view name) = 0;
    // Bytes written but not yet uploaded; 0 when the file is not open. Never waits: a file that
    // another command holds while it talks to the bucket counts as having bytes to send.
    virtual std::uint64_t pending(std::string_view name) = 0;

    // The storage budget and the current usage, when the share has a budget.
    struct Budget {
        std::uint64_t quota = 0;
        std::uint64_t used = 0;
    };
    virtual std::optional<Budget> budget() = 0;

    // The share's names as the disk trees take them in turn: the gate's own work that keys the
    // bucket by a name outside any command (a commit retried later) takes them too.
    virtual void share_names(std::shared_ptr<handles::NameLocks> names) = 0;
};

}  // namespace brantel_engine::fs_ops
