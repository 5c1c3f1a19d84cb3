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
    // Held by a READ from before its restage until its bytes are read, so that no commit
    // empties the file in between.
    using ReadHold = std::shared_lock<std::shared_mutex>;

    virtual GateResult<Record> write(std::string_view name, const Path& host_path,
                                     std::uint64_t offset, wire::ByteView data) = 0;
    virtual GateResult<Record> zero(std::string_view name, const Path& host_path,
                                    std::uint64_t offset, std::uint64_t length) = 0;
    virtual GateResult<Record> flush(std::string_view name) = 0;
    // Commits the file at `host_path`: its open upload, or, for a file made new and never
    // written since (`note_created`), an empty object.
    virtual GateResult<Record> finish(std::string_view name, const Path& host_path) = 0;
    // A file just made by a CREATE: the bucket lacks it until its commit, and the next start
    // commits it if none happens before.
    virtual void note_created(const Path& host_path) = 0;
    // The commit of the file at `host_path` could not run now: the gate commits it later, as it
    // does a file whose commit failed.
    virtual void defer(const Path& host_path) = 0;
    // Bytes freed.
    virtual GateResult<std::uint64_t> remove(std::string_view name) = 0;
    virtual GateResult<std::uint64_t> remove_dir(std::string_view name) = 0;
    // A move of a file, or of a folder with everything below it, to a new name is written down
    // before the host moves it (`begin_move`) and struck out once the bucket followed or the move
    // was undone (`end_move`): a move cut short between them is finished by the next start.
    virtual std::uint64_t begin_move(std::string_view from, std::string_view to, bool folder) = 0;
    virtual void end_move(std::uint64_t move) = 0;
    // A file, or a folder with everything below it, moved to a new name (after the host move);
    // the bucket follows.
    virtual GateResult<void> rekey(std::string_view from, std::string_view to) = 0;
    virtual GateResult<void> rekey_dir(std::string_view from, std::string_view to) = 0;
    // The file's length set (cut or extended with zeros): the host file and the upload follow.
    virtual GateResult<void> truncate(std::string_view name, const Path& host_path,
                                      std::uint64_t length) = 0;
    // Brings back what the local file lacks before a READ; the hold keeps it there.
    virtual GateResult<ReadHold> restage(std::string_view name, const Path& host_path) = 0;
    // Whether a READ of the file now would wait for the bucket to bring its bytes back. Asked
    // before the READ is given a thread, so it never waits itself; a gate that cannot tell says
    // it would.
    virtual bool read_waits(std::string_view /*name*/, const Path& /*host_path*/) { return true; }
    virtual bool is_band(std::string_view name) = 0;
    // Bytes written but not yet uploaded; 0 when the file is not open.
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
