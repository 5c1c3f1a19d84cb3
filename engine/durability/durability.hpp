// Band durability: every file of the disk share (a "band" here, whether or not it is a band file
// of a sparse bundle) lives as a plain file in the share's host folder, its staging file, and is
// mirrored into the bucket as one object. While a file is written it owns one multipart upload:
// each write lands in the staging file, is forced to stable storage, and every complete part it
// finished is uploaded before the write is answered. CLOSE completes the upload, checks the
// object against the staging bytes, and then punches the data out of the staging file while
// keeping its length, so that the bucket holds the only full copy and sizes stay true; a READ or
// a new write first brings the bytes back (restage).
//
// A staging file's extended attribute `kStateAttribute` tells what the local copy is:
//   absent    the file is whole locally (never written with a bucket, or kept after a commit
//             whose check failed);
//   "open"    written since its last commit: the staging file is the truth and must reach the
//             bucket (a restart commits such files again, `Bands::recover`);
//   "bucket"  committed and emptied: the bytes live only in the bucket.
//
// The daemon's part: at start, before it listens and without a bucket call, it takes the usage
// counter from the local usage file (`BandStore::seed_local`), caps the log at `kAckCapacity`,
// wraps the store in `Bands` and owes the bucket every file an earlier run left open
// (`Bands::owe_left_open` on the share folder). The bucket's part runs behind the listener: its
// first call tells whether the bucket answers (`BandStore::reach_bucket`), the daemon's step that
// must come before any commit runs (`Bands::run_before_commits`), it aborts the uploads an
// earlier run left open (`Bands::prune_stale_uploads`), learns the bucket's count
// (`Bands::learn_usage`, or `Bands::recount_usage` after a stop that was not clean), and the
// background retries (`Bands::retry_commits`, driven by `commit_retry_loop` in
// durability_retry.hpp) finish the changes of names and commit the files owed, as they do for a
// file whose commit failed at its CLOSE. The start's own calls go through a client of their own
// (`BandStore::set_start_client`) that the daemon makes give up as a small call counts as
// unanswered, and at once at a stop; a CLOSE waits for the step before commits only until its
// bound (`Bands::finish`). At shutdown `Bands::abandon_all` commits every open file,
// so that no acknowledged byte depends on an upload that the next start prunes.
//
// `Bands` is the shared entry point (one per daemon); `BandStore` holds the settings and
// counters that all open files share; `BandHandle` is one open file. The acknowledgement log and
// the usage counter are in this module too.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/share/band_gate.hpp"
#include "engine/objectstore/r2.hpp"

namespace brantel_engine::durability {

using Path = std::filesystem::path;
template <class T>
using GateResult = Result<T, GateError>;

inline constexpr std::uint64_t kPartSize = 8ull << 20;     // 8 MiB
inline constexpr std::uint64_t kMoveChunk = 1ull << 20;    // restage and zero-fill step
inline constexpr std::uint64_t kCheckTail = 1024;          // bytes compared after a commit
inline constexpr std::uint64_t kMaxParts = 4294967294ull;  // parts an object may be built of
inline constexpr std::size_t kAckCapacity = 4096;          // records the daemon keeps
inline constexpr std::string_view kStateAttribute = "user.brantel.band";
inline constexpr std::string_view kStateOpen = "open";
inline constexpr std::string_view kStateBucket = "bucket";
inline constexpr std::string_view kUsageObject = "/_usage";
inline constexpr std::string_view kUsageField = "used_bytes=";
// What a GET that finds no object means for a file emptied after its commit.
inline constexpr std::string_view kEmptiedGone =
    "the bucket no longer holds the object of an emptied file";
// How long a small request of opening an upload may wait before the bucket counts as not
// answering (`BandStore::bucket_answered`).
inline constexpr std::chrono::milliseconds kAnswerBound{5000};

// The latest records of what the durability layer made safe, oldest first. Shared by the band
// store and the daemon, which copies it every second.
class AckLog {
  public:
    // Keeps at most `capacity` records (0: no limit), dropping the oldest now and later.
    void cap_at(std::size_t capacity);
    // Stamps the record with the wall-clock second and appends it.
    void record(AckRecord record);
    std::vector<AckRecord> snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::deque<AckRecord> records_;
    std::atomic<std::size_t> capacity_{0};
};

// One open file. Invariant: uploaded <= written except transiently after a failed write; the
// bytes [0, written) of the staging file are the file's content and [0, uploaded) are in the
// upload's parts in order.
struct BandHandle {
    enum class State : std::uint8_t { Open = 1, UploadLost = 2, Committed = 3, Discarded = 4 };

    std::string key;
    std::string upload_id;
    Path host_path;
    std::vector<r2::CompletedPart> parts;
    std::uint64_t written = 0;
    std::uint64_t uploaded = 0;
    int fd = -1;  // the staging file, owned
    State state = State::Open;

    BandHandle() = default;
    BandHandle(const BandHandle&) = delete;
    BandHandle& operator=(const BandHandle&) = delete;
    ~BandHandle();

    void settle(State s) {
        if (state != State::Committed && state != State::Discarded) state = s;
    }
};

// Bytes of parts and chunks held in memory on their way to or from the bucket. A thread of the
// blocking pool that waits for the bucket is stood in for by another, so the pool's threads no
// longer bound how many uploads run at once: this bounds what they hold. Room is given in the
// order asked.
class TransferRoom {
  public:
    explicit TransferRoom(std::uint64_t bytes) : free_(bytes), capacity_(bytes) {}

    class Taken {
      public:
        Taken(TransferRoom* room, std::uint64_t bytes) : room_(room), bytes_(bytes) {}
        Taken(Taken&& o) noexcept : room_(o.room_), bytes_(o.bytes_) { o.room_ = nullptr; }
        Taken(const Taken&) = delete;
        Taken& operator=(const Taken&) = delete;
        Taken& operator=(Taken&&) = delete;
        ~Taken();

      private:
        TransferRoom* room_;
        std::uint64_t bytes_;
    };
    // Waits (as a wait for the bucket) until `bytes` (at most the whole room) are free.
    Taken take(std::uint64_t bytes);
    // How many wait for room now.
    std::size_t waiting_for_test() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(next_ticket_ - serving_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t free_;
    const std::uint64_t capacity_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};
inline constexpr std::uint64_t kTransferRoom = 64ull << 20;

// What the start-up learned about the usage counter.
struct UsageSeed {
    std::uint64_t used = 0;
    bool learned = false;  // read from the bucket's usage object or measured by listing it
};

class BandStore {
  public:
    BandStore(std::shared_ptr<const r2::Client> client, std::string prefix,
              std::optional<Path> usage_file, std::shared_ptr<AckLog> ack,
              std::uint64_t part_size = kPartSize);
    BandStore(BandStore&& other) noexcept;
    BandStore& operator=(BandStore&&) = delete;
    ~BandStore();

    const r2::Client& client() const { return *client_; }
    std::shared_ptr<const r2::Client> shared_client() const { return client_; }
    const std::string& prefix() const { return prefix_; }
    const std::shared_ptr<AckLog>& ack() const { return ack_; }
    std::uint64_t part_size() const { return part_size_; }
    std::uint64_t used() const { return used_.load(); }
    void set_used(std::uint64_t used) { used_.store(used); }
    std::uint64_t quota() const { return quota_.load(); }
    void set_quota(std::uint64_t quota) { quota_.store(quota); }
    bool mirror_usage() const { return mirror_.load(); }
    void set_mirror_usage(bool on) { mirror_.store(on); }
    // Whether the bucket answers: as the latest of the operations that tell found it (the
    // start's first look, `reach_bucket`, and its usage reading, opening a file's upload, a part
    // upload, a commit, a retry, a usage write, and the daemon's durability check through
    // `note_bucket`; whichever ends last sets it), unless a small request (the start's look, an
    // opening's head or multipart start, the usage object's write: answered at once by a bucket
    // that works) has waited longer than the answer bound for its answer, as they do when the
    // bucket takes connections but never answers, long before the transport gives up on them.
    // Unknown until the first of them ends. Read without waiting for any of them.
    enum class Reach : std::uint8_t { Unknown, Answers, Silent };
    Reach bucket_reach() const;
    bool bucket_answered() const { return bucket_reach() == Reach::Answers; }
    void note_bucket(bool answered) const {
        reach_.store(answered ? Reach::Answers : Reach::Silent);
    }
    // The start's first bucket call, a small one (the usage object's HEAD): whether the bucket
    // answers, noted as above.
    bool reach_bucket() const;
    // The client of the start's own calls (`reach_bucket`, `prune_stale_uploads`): the store's
    // own, unless one is given here whose calls give up sooner (as the daemon's do, so that a
    // bucket that never answers holds neither the start nor a stop). Set before the store is
    // shared.
    void set_start_client(std::shared_ptr<const r2::Client> client) {
        start_client_ = std::move(client);
    }
    void set_answer_bound(std::chrono::milliseconds bound) {
        answer_bound_ms_.store(bound.count());
    }
    const std::optional<Path>& usage_file() const { return usage_file_; }

    std::string key_for(std::string_view name) const;
    // Whether the store keeps the object `key` for itself (the usage counter's): the key of no
    // share file or folder may be one of these.
    bool keeps(std::string_view key) const;

    // Per-file steps; each takes the locked handle.
    // An open file with its upload: `start_upload`, then `fill`.
    GateResult<std::unique_ptr<BandHandle>> open(std::string_view name, const Path& host_path,
                                                 std::optional<std::uint64_t> keep = {}) const;
    // An opening's bucket part, which leaves the staging file as it is: the object's HEAD (its
    // length in `object`, none when the staging file is the truth), the new upload and the
    // server-side copies of the object's complete parts (below `keep`).
    GateResult<std::unique_ptr<BandHandle>> start_upload(std::string_view name,
                                                         const Path& host_path,
                                                         std::optional<std::uint64_t> keep,
                                                         std::optional<std::uint64_t>& object) const;
    // An opening's local part, with the file held against READs and other rewrites: brings back
    // what the staging file lacks of the object (below `keep`) and marks it "open". The caller
    // discards the upload when this fails.
    GateResult<void> fill(BandHandle& h, std::optional<std::uint64_t> object,
                          std::optional<std::uint64_t> keep) const;
    // An open file made from its staging file alone, without a bucket call, for a commit to come
    // later: its upload starts then. Refused for an emptied file (its bytes are in the bucket).
    GateResult<std::unique_ptr<BandHandle>> adopt(std::string_view name,
                                                  const Path& host_path) const;
    GateResult<AckRecord> write(BandHandle& h, std::uint64_t offset, wire::ByteView bytes);
    GateResult<AckRecord> zero(BandHandle& h, std::uint64_t offset, std::uint64_t length);
    GateResult<AckRecord> flush(BandHandle& h);
    // Completes the upload; `verified` tells whether the object matches the staging file, so
    // that the caller may empty it (`evict_after_commit`).
    GateResult<AckRecord> finish(BandHandle& h, bool& verified);
    GateResult<void> evict_after_commit(BandHandle& h) const;
    GateResult<void> truncate(BandHandle& h, std::uint64_t length);
    GateResult<void> pump(BandHandle& h) const;
    GateResult<void> send_part(BandHandle& h, wire::Bytes bytes) const;
    GateResult<wire::Bytes> read_band(const BandHandle& h, std::uint64_t from,
                                      std::uint64_t to) const;
    // A fresh upload in place of the file's current one, which is aborted first; with
    // `abort_must_succeed` false a failed abort is only logged (the next start prunes it).
    GateResult<void> restart(BandHandle& h, bool abort_must_succeed = true) const;
    // A fresh upload for a file whose earlier one may be gone from the bucket (as after the
    // bucket was down): the old one is aborted when possible, every part goes up again.
    GateResult<void> renew(BandHandle& h) const;
    GateResult<void> discard(BandHandle& h) const;
    // Aborts the upload `upload` of `key` (one already gone counts as aborted).
    GateResult<void> discard_upload(const std::string& key, const std::string& upload) const;
    // Starts a multipart upload of `key`: every upload this store starts begins here. It is known
    // as this run's from before its request goes out (by its key until the bucket's answer gives
    // its id) until it is completed or aborted (`ended_upload`), so that no pruning takes it for
    // an earlier run's, however the listing falls between its steps.
    Result<std::string, r2::StorageError> create_upload(const std::string& key) const;
    // The upload `id` was completed or aborted: the bucket no longer lists it as open.
    void ended_upload(const std::string& id) const;
    GateResult<void> restage_gap(std::string_view key, int fd, std::uint64_t from,
                                 std::uint64_t to) const;
    // Writes the object's bytes [from, to) into `fd`, `step` bytes a request, each taking its
    // room first; nothing is synced. `absent` says what an object that is not there means.
    GateResult<void> bring_back(std::string_view key, int fd, std::uint64_t from, std::uint64_t to,
                                std::uint64_t step, std::string_view absent) const;
    // The bytes one request of a restage brings back.
    std::uint64_t restage_step() const { return std::min(part_size_, kMoveChunk); }
    // An emptied file whose every byte is back: synced, then no longer marked "bucket".
    GateResult<void> restaged(int fd) const;
    // Deletes the object of `name`. The counter drops by `counted` (what it holds for the file,
    // learned before), else by the object's length.
    GateResult<void> delete_band(std::string_view name,
                                 std::optional<std::uint64_t> counted = {});
    // Deletes every object below the folder `name`. The counter is left as it is: a folder
    // removed is empty, and its files' removals took off what they held.
    GateResult<void> delete_dir(std::string_view name);
    // Moves the object of `from_key` (when there is one) to `to_key` inside the bucket; its
    // length, or nothing when there was no object. The move is not done until the old object is
    // gone: a failed delete fails it (the copy stays, and a second move copies again). `copied`,
    // when given, is set once the copy under `to_key` is made.
    GateResult<std::optional<std::uint64_t>> move_object(std::string_view from_key,
                                                         std::string_view to_key,
                                                         bool* copied = nullptr) const;
    // A server-side copy of an object `length` bytes long (part by part past one copy's limit).
    GateResult<void> copy_object(std::string_view from_key, std::string_view to_key,
                                 std::uint64_t length) const;
    GateResult<std::vector<r2::PendingUpload>> stale_uploads() const;

    // The usage counter.
    void write_usage();
    GateResult<void> write_usage_object() const;
    // The usage object follows the counter in the background, so that no change of the counter
    // waits for the bucket: one write at a time, each with the count as it is when it starts, a
    // failed one tried again after a pause. Does nothing while the counter is not mirrored.
    void mirror_usage_soon();
    // Waits until the usage object holds the count as it is now (a write is asked for at once),
    // `bound` at most when given; false when the bucket did not take it in time, and at once
    // while the counter is not mirrored (the bucket's copy is not its count).
    bool settle_usage(std::optional<std::chrono::milliseconds> bound = {});
    // The count the usage object holds; none when there is no object, or when what lies under
    // its key is not the counter's own text (`counter_of`).
    GateResult<std::optional<std::uint64_t>> read_usage_object() const;
    GateResult<std::uint64_t> usage() const;
    // Start-up: learns the usage from the bucket (its usage object, else a listing), raises it
    // to the local usage file's count, persists it, and mirrors it into the bucket only when
    // the bucket's count was learned (a guess must never overwrite the bucket's count).
    // `seed_local` then `learn_usage`.
    UsageSeed seed_usage();
    // The start's part without the bucket: the counter is the local usage file's count, and is
    // not mirrored (the bucket's count is not known yet).
    void seed_local();
    // The bucket's part, for a store nothing was committed through since `seed_local` (the
    // daemon's start serves meanwhile: `Bands::learn_usage`): its count (usage object, else a
    // listing) is taken as `take_count` does. Not learned when the bucket did not answer
    // (logged).
    UsageSeed learn_usage();
    // The bucket's count `counted` raises the counter by what it exceeds the local file's count,
    // whatever changed the counter since `seed_local`; then the counter is mirrored. The count.
    std::uint64_t take_count(std::uint64_t counted);
    // Whether the counter's value came from the bucket (learned or recounted).
    bool usage_learned() const { return mirror_.load(); }
    // How many times the counter changed: a recount applies only if nothing changed it meanwhile.
    std::uint64_t changes() const { return changes_.load(); }
    // Sets the counter to `used`, measured while it changed `changes` times, unless it changed
    // since; then it is persisted and mirrored. False when it changed.
    bool recounted(std::uint64_t used, std::uint64_t changes);
    // Aborts the uploads an earlier run left open; the number aborted. Those this store started
    // and has not ended are kept, whenever they began (`create_upload`).
    std::size_t prune_stale_uploads() const;

    // Counter changes: growth tested against the budget and added; rollback and release.
    GateResult<void> grow(std::uint64_t growth);
    // Bytes that reach the bucket whatever the budget says (a commit sends what the staging
    // file holds).
    void count(std::uint64_t bytes);
    void shrink(std::uint64_t bytes);

  private:
    const r2::Client& start_client() const { return start_client_ ? *start_client_ : *client_; }
    GateResult<void> evict_check(BandHandle& h, bool& verified) const;
    // The background writer of the usage object: `asked` counts the changes to mirror, `sent`
    // the latest of them the object holds; `writes` counts the writes started, `failed` is the
    // number of the latest that failed.
    struct UsageMirror {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t asked = 0;
        std::uint64_t sent = 0;
        std::uint64_t writes = 0;
        std::uint64_t failed = 0;
        bool urgent = false;  // a waiter wants the next write now, pause or not
        bool stop = false;
        std::thread writer;
    };
    void mirror_loop();
    void stop_mirror();
    // Runs one bucket call of a file's upload and notes its outcome (`answered` tells whether a
    // failure still was the bucket's answer); a failure is logged. A `small` call counts as
    // waiting for its answer while it runs.
    template <class Call, class Answered>
    auto file_call(std::string_view call, std::string_view key, bool small, Call&& run,
                   Answered&& answered) const;

    std::shared_ptr<const r2::Client> client_;
    std::shared_ptr<const r2::Client> start_client_;  // none: `client_`
    std::string prefix_;
    std::optional<Path> usage_file_;
    std::shared_ptr<AckLog> ack_;
    std::uint64_t part_size_;

    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> changes_{0};
    std::uint64_t local_seed_ = 0;  // the local usage file's count at start
    std::atomic<std::uint64_t> quota_{UINT64_MAX};
    std::mutex usage_lock_;
    mutable std::mutex made_mutex_;
    // This run's uploads not ended yet, and the keys of those whose start waits for the bucket's
    // answer (one the bucket made may be listed before its id comes back).
    mutable std::set<std::string> made_uploads_;
    mutable std::multiset<std::string> starting_uploads_;
    std::atomic<bool> mirror_{false};
    mutable std::atomic<Reach> reach_{Reach::Unknown};
    std::atomic<std::chrono::milliseconds::rep> answer_bound_ms_{kAnswerBound.count()};
    std::shared_ptr<TransferRoom> room_ = std::make_shared<TransferRoom>(kTransferRoom);
    std::unique_ptr<UsageMirror> usage_mirror_ = std::make_unique<UsageMirror>();
    mutable std::mutex waiting_mutex_;
    // When each small call still waiting for its answer began.
    mutable std::multiset<std::chrono::steady_clock::time_point> waiting_;

    // A small call (an opening's head or multipart start, the usage object's write) counted as
    // waiting for its answer while this lives (`bucket_answered`).
    class Waiting {
      public:
        explicit Waiting(const BandStore& store) : store_(store) {
            std::lock_guard lock(store_.waiting_mutex_);
            at_ = store_.waiting_.insert(std::chrono::steady_clock::now());
        }
        ~Waiting() {
            std::lock_guard lock(store_.waiting_mutex_);
            store_.waiting_.erase(at_);
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

      private:
        const BandStore& store_;
        std::multiset<std::chrono::steady_clock::time_point>::iterator at_;
    };
};

// The staging files that READs and restages use and that openings and commits rewrite, each
// known by its host identity (device and inode), so that what one file waits for never holds up
// another and a file keeps its own state whatever its name becomes. Each has a lock, held shared
// while a READ reads the file or bytes come back into it, exclusively while it is rewritten or
// emptied wholesale (an opening's restage, the emptying after a commit), and, while it is
// emptied, a record of which of its pieces (`BandStore::restage_step` bytes) are back.
//
// A READ of an emptied file brings back the pieces its range needs first, waits for pieces
// that another is bringing, and answers from the staging file; the rest of the file comes back
// behind it on a few threads of this object's own. Those take the file's name as a commit does
// (no rename or removal moves the object while its bytes come), check that the name still leads
// to the file, and step aside for a rewrite.
class StagingFiles {
  public:
    // Threads that bring emptied files back behind the READs that found them.
    static constexpr std::size_t kRestagers = 4;
    // How long a restage behind reads waits for its file's name before it leaves the file to the
    // next READ.
    static constexpr std::chrono::milliseconds kNameWait{1000};

    explicit StagingFiles(const BandStore& store);
    // Stops the restages behind reads, after the requests they have under way.
    ~StagingFiles();
    StagingFiles(const StagingFiles&) = delete;
    StagingFiles& operator=(const StagingFiles&) = delete;

    struct Id {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator<(const Id& o) const {
            return device != o.device ? device < o.device : inode < o.inode;
        }
        bool operator==(const Id&) const = default;
    };
    struct File;

    // One file held for a rewrite: its lock held exclusively, the record of its restage
    // forgotten. Holds nothing when the file was not found.
    class Rewrite {
      public:
        Rewrite() = default;
        Rewrite(Rewrite&&) noexcept = default;
        Rewrite& operator=(Rewrite&& o) noexcept {
            lock_ = std::move(o.lock_);  // lets go of the lock held before while its file lives
            file_ = std::move(o.file_);
            id_ = o.id_;
            return *this;
        }
        // Whether `fd` is the file held.
        bool covers(int fd) const;
        // Whether no other rewrite came between the watch it was taken from and now.
        bool undisturbed() const { return undisturbed_; }

      private:
        friend class StagingFiles;
        std::shared_ptr<File> file_;
        Id id_;
        bool undisturbed_ = false;
        std::unique_lock<std::shared_mutex> lock_;  // declared after `file_`: released first
    };
    Rewrite rewrite(const Path& host_path);
    Rewrite rewrite(int fd);

    // A file's record kept from before work that must not hold the file (an opening's bucket
    // calls): the rewrite taken from it tells whether another rewrite (a commit's emptying,
    // another opening) came in between. Watches nothing when the file was not found.
    class Watch {
      private:
        friend class StagingFiles;
        std::shared_ptr<File> file_;
        Id id_;
        std::uint64_t generation_ = 0;
    };
    Watch watch(const Path& host_path);
    Rewrite rewrite(const Watch& watched);

    // The READ's part (see `fs_ops::BandGate::restage`); `names`, when shared, are taken by the
    // restage behind it.
    GateResult<fs_ops::BandGate::ReadHold> read(std::string_view name, const Path& host_path,
                                                int fd, std::uint64_t offset,
                                                std::uint64_t length,
                                                std::shared_ptr<handles::NameLocks> names);

  private:
    struct Job;
    std::shared_ptr<File> file(const Id& id);
    Rewrite rewrite(const Id& id);
    // Brings back the pieces of [offset, offset + length) of the emptied file open as `fd`
    // that are not here, and waits for those that another brings; the file held shared.
    GateResult<void> bring_in(File& f, const Id& id, int fd, const std::string& key,
                              const Path& host_path, std::uint64_t offset, std::uint64_t length);
    // Brings the pieces [a, b), claimed by the caller, into `out` (`step` bytes a request, 0 for
    // one request) and records them as back, or as missing again when that failed.
    GateResult<void> fetch(File& f, int out, const std::string& key, std::size_t a, std::size_t b,
                           std::uint64_t file_length, std::uint64_t step);
    void behind(Job job);
    void work();
    void restage_behind(Job& job);

    const BandStore& store_;
    std::mutex files_mutex_;
    std::map<Id, std::weak_ptr<File>> files_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_changed_;
    std::deque<Job> jobs_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
};

class Bands final : public fs_ops::BandGate, public std::enable_shared_from_this<Bands> {
  public:
    explicit Bands(BandStore store);

    BandStore& store() { return store_; }
    const BandStore& store() const { return store_; }

    GateResult<AckRecord> write(std::string_view name, const Path& host_path, std::uint64_t offset,
                                wire::ByteView bytes) override;
    GateResult<AckRecord> zero(std::string_view name, const Path& host_path, std::uint64_t offset,
                               std::uint64_t length) override;
    GateResult<AckRecord> flush(std::string_view name) override;
    GateResult<AckRecord> finish(std::string_view name, const Path& host_path,
                                 handles::NameLocks::Clock::time_point deadline) override;
    // The open upload of `name`, if any, waiting as long as it takes for the steps before it.
    GateResult<AckRecord> finish(std::string_view name);
    void note_created(const Path& host_path) override;
    bool defer(std::string_view name, const Path& host_path) override;
    void share_names(std::shared_ptr<handles::NameLocks> names) override;
    std::uint64_t begin_move(std::string_view from, std::string_view to, bool folder,
                             const Path& replaced) override;
    void moved(std::uint64_t change, std::uint64_t replaced_length) override;
    std::uint64_t begin_removal(std::string_view name, bool folder) override;
    void end_change(std::uint64_t change) override;
    void undo_change(std::uint64_t change) override;
    void leave_change(std::uint64_t change, handles::NameLocks::Hold names) override;
    GateResult<void> rekey(std::string_view from, std::string_view to, bool& untouched) override;
    GateResult<void> rekey_dir(std::string_view from, std::string_view to,
                               bool& untouched) override;
    void finish_removal(std::uint64_t change, handles::NameLocks::Hold names,
                        handles::NameLocks::Clock::time_point deadline) override;
    std::size_t longest_name() const override;
    bool reserved(std::string_view name) const override;
    GateResult<void> truncate(std::string_view name, const Path& host_path,
                              std::uint64_t length) override;
    GateResult<ReadHold> restage(std::string_view name, const Path& host_path, int fd,
                                 std::uint64_t offset, std::uint64_t length) override;
    bool read_waits(std::string_view name, const Path& host_path) override;
    bool is_band(std::string_view name) override;
    std::uint64_t pending(std::string_view name) override;
    std::optional<Budget> budget() override;

    // Changes of names in the bucket (renames, and the removal of a file or folder whose delete
    // the share carried out) are written down in `folder` before the share makes them and struck
    // out after their last request, so that one cut short by the daemon's end, or by a bucket that
    // did not answer, is finished by the next start (`recover`) or the background retries; until
    // then it keeps its names (see `share_names`). Without a folder they are kept in memory only.
    void keep_intents_in(Path folder);
    // What is written down and not yet finished.
    std::size_t intents_left() const;

    // Shutdown: commits every open file; one whose commit fails keeps its staging file whole
    // and marked "open", so that the next start sends it again. The number committed.
    std::size_t abandon_all();
    // Start-up without the bucket: every file under the share folder still marked "open"
    // (written but never committed by an earlier run) is owed to the bucket from its local copy,
    // for the background retries to commit; a CLOSE or WRITE through the share meets it as it
    // meets any owed file. The number owed. The share folder is kept for the retries.
    std::size_t owe_left_open(const Path& share_folder);
    // Start-up in one step: `owe_left_open`, then one retry pass (the changes of names an earlier
    // run left under way, then the files owed). The number committed; failures are logged.
    std::size_t recover(const Path& share_folder);
    // The uploads an earlier run left open are aborted; this run's are kept, those of files open
    // now among them (`BandStore::create_upload`).
    std::size_t prune_stale_uploads();
    // The counter measured again: the bucket's objects under the prefix, each file whose local
    // copy is the truth (open here, or marked "open") counted by its local length instead. Runs
    // once no change of names waits; applied only when nothing changed the counter, and no change
    // of names began, while it measured.
    enum class Recount : std::uint8_t { Done, Again, BucketAway };
    Recount recount_usage();
    // The start's count from the bucket while the share serves: its usage object's count as
    // `BandStore::take_count` takes it; without one (or with one that is not a count) the
    // counter is measured as `recount_usage` does, since files this run owes may be committed
    // meanwhile, and their growth is counted already.
    Recount learn_usage();

    // A step that must have run before anything of this run is committed (the daemon's look for
    // earlier histories in the bucket, which any object of this run would hide): it runs before
    // the first commit, and again before a later one for as long as it returns false (it did
    // not reach the bucket). One runs at a time; a commit that finds it running takes the
    // outcome of that run, and one that finds none running takes the outcome of the next run
    // that begins after it asked.
    void run_before_commits(std::function<bool()> step);
    // Whether commits may go: the step has run, now if need be. With `wait` false a step not yet
    // run (or running) is neither run nor waited for, and commits may not go. With a `deadline`
    // the step, when it must run, runs on a thread of its own, and neither it nor a run under way
    // is waited for past the deadline: commits may not go then, and the run goes on.
    bool ready_to_commit(bool wait = true,
                         std::optional<handles::NameLocks::Clock::time_point> deadline = {});

    // Files whose commit at CLOSE failed stay in the map, whole on local disk and marked
    // "open", and wait for `retry_commits` (the daemon runs it in the background with a growing
    // pause, `commit_retry_loop`). A later write through a new open hands the commit back to that
    // open's CLOSE.
    struct Backlog {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        std::uint64_t intents = 0;  // changes of names not yet finished in the bucket
    };
    // What waits now; read without waiting for any file or bucket work.
    Backlog backlog() const {
        return {owed_files_.load(), owed_bytes_.load(), intents_count_.load()};
    }
    struct RetryPass {
        std::size_t committed = 0;
        std::size_t left = 0;
    };
    // One attempt at every change of names left under way and every waiting file, logged,
    // ending early when the bucket still does not answer. The files wait, holding nothing, for
    // the step that must come before commits (`ready_to_commit`), and are left for the next pass
    // when it has not run; a file that failed a retry before then gets a fresh upload first.
    RetryPass retry_commits();

    // One open file as the map shares it: the handle behind its own lock.
    struct Slot {
        std::mutex mutex;
        std::unique_ptr<BandHandle> handle;
        bool released = false;  // out of the map for good (committed or discarded); under mutex
        // Its commit failed and nothing else will commit it; read without the lock only to pick
        // candidates. Under mutex: the bytes counted for it and its failed retries.
        std::atomic<bool> commit_owed{false};
        std::uint64_t owed_bytes = 0;
        unsigned failed_retries = 0;
    };
    using SlotPtr = std::shared_ptr<Slot>;

    // The map key of a share-relative name: the name without its leading "/".
    static std::string map_key(std::string_view name);

  private:
    // Runs `op` on the open file of `name` (opening it when needed) and records its answer.
    template <class Op>
    GateResult<AckRecord> on_open_band(std::string_view name, const Path& host_path, Op op);
    GateResult<SlotPtr> band_or_open(std::string_view name, const Path& host_path,
                                     std::optional<std::uint64_t> keep = {});
    SlotPtr find(const std::string& key);
    // Takes the slot out of the map if the key still leads to it.
    void forget(const std::string& key, const SlotPtr& slot);
    // `at_end`: the shutdown's commit, which waits for no step that must come first; else it
    // waits for them until `deadline` (when given).
    GateResult<void> commit_slot(
        const std::string& key, const SlotPtr& slot, AckRecord& out, bool at_end = false,
        std::optional<handles::NameLocks::Clock::time_point> deadline = {});
    GateResult<AckRecord> finish_until(
        std::string_view name, const Path& host_path,
        std::optional<handles::NameLocks::Clock::time_point> deadline);
    // One run of the step that must come before commits, the `attempt`th begun; its outcome is
    // kept for those that wait for it.
    void run_first_step(std::uint64_t attempt, const std::function<bool()>& step);
    // An open file moved from the map key `from` to `to` (under the slot's lock): it goes on
    // under its new key with `upload`, or, without one, starts a new upload at its commit.
    void move_slot(const SlotPtr& slot, const std::string& from, const std::string& to,
                   std::optional<std::string> upload);
    // Marks (or clears) the slot as waiting for a background commit; under the slot's lock.
    void owe_commit(Slot& slot, bool owed);

    // A change of names as written down: a move of `from` to `to`, or the removal of `from`.
    struct Intent {
        enum class Kind : std::uint8_t { Move, Delete };
        Kind kind = Kind::Move;
        std::string from;  // map keys
        std::string to;
        bool folder = false;
        // A removal: the bytes the counter holds for the file, when its upload was open (else
        // its object's length), taken off once its object is gone.
        std::optional<std::uint64_t> counted;
        // A move: the bytes taken off the counter, as it began, for the file it replaces.
        std::uint64_t taken = 0;
    };
    // A change not yet struck out.
    struct Change {
        Intent intent;
        // Its names, kept from the moment the command that made it let go of them until it is
        // struck out (empty while that command holds them, or without names to keep).
        handles::NameLocks::Hold names;
        bool busy = false;  // a command or a job carries it out now
        unsigned refusals = 0;
        // Uploads of removed files, aborted with the removal's bucket part: (key, upload id).
        std::vector<std::pair<std::string, std::string>> uploads;
        // A move over a file: that file's state mark as the move began.
        std::optional<std::string> replaced_state;
    };
    std::uint64_t intend(const Intent& intent, bool busy);
    void intended(std::uint64_t id);
    // Gives the change `names` to keep (standing them in the queue when none are given).
    void keep_names(std::uint64_t id, std::optional<handles::NameLocks::Hold> names);
    // Aborts the uploads the change `id` ended, once: they are taken from it first.
    void abort_uploads(std::uint64_t id);
    // Carries out the bucket's part of a removal; true when it is struck out.
    bool remove_in_bucket(std::uint64_t id);
    // Makes the bucket agree with the share for a change cut short: the objects under the old
    // name go to the new one, or go, if the share made the change. True when it did, false when
    // the share never made it (or took it back).
    GateResult<bool> finish_intent(std::uint64_t id, Intent intent, const Path& share_folder);
    // The record of change `id` as it stands now, in its file; under intents_mutex_.
    void write_down(std::uint64_t id, const Intent& intent);
    // The bucket's part of a removal: the file's object (the bytes the counter holds for it
    // taken off once, however often it is tried) or the (empty) folder's objects.
    GateResult<void> remove_objects(std::uint64_t id, Intent& intent);
    // Finishes what is written down and free to run; the number left.
    std::size_t replay_intents();
    // Waits, a moment at most, while a change of names the bucket has not followed yet reaches
    // `name`: the objects under it are not yet its file's, so nothing may fetch them. False when
    // the change still waits.
    bool clear_of_changes(std::string_view name);
    static GateError waits_for_change(std::string_view name);
    // Runs `job` on a thread of its own and waits for it until `deadline`. One still running then
    // goes on; with too many running already it is not started.
    enum class Job : std::uint8_t { Done, Running, NotStarted };
    Job within(handles::NameLocks::Clock::time_point deadline, std::function<void()> job);
    // The change is no longer carried out by anyone: the retries may take it.
    void set_idle(std::uint64_t change);
    // A slot for the file at `host_path` made from the local file alone (no bucket call), owing
    // its commit, unless the map has one for `name` already.
    void owe_local(std::string_view name, const Path& host_path);
    // The name (map key) an object key stands for, or nothing.
    std::optional<std::string> name_of(std::string_view key) const;
    std::shared_ptr<handles::NameLocks> names() const;

    BandStore store_;
    // Declared after the store it uses: its restages end first.
    StagingFiles staging_{store_};
    std::mutex map_mutex_;
    std::unordered_map<std::string, SlotPtr> map_;
    std::atomic<std::uint64_t> owed_files_{0};
    std::atomic<std::size_t> retry_turn_{0};
    std::atomic<std::uint64_t> owed_bytes_{0};

    mutable std::mutex names_mutex_;
    std::shared_ptr<handles::NameLocks> names_;
    Path share_folder_;  // set by `recover`, read by the retries

    mutable std::mutex intents_mutex_;
    std::optional<Path> intents_folder_;
    std::map<std::uint64_t, Change> intents_;
    std::uint64_t next_intent_ = 1;
    std::atomic<std::uint64_t> intents_count_{0};

    std::mutex jobs_mutex_;
    std::condition_variable jobs_changed_;
    std::size_t jobs_ = 0;

    std::mutex first_mutex_;
    std::condition_variable first_ran_;
    std::function<bool()> first_step_;  // none once it has run
    bool first_running_ = false;
    std::uint64_t first_begun_ = 0;   // runs of the step begun
    std::uint64_t first_failed_ = 0;  // the latest run that failed, counted from 1
};

// The error of a failed bucket call.
GateError storage_error(const r2::StorageError& e);

// The state mark of a staging file ("open", "bucket" or empty).
std::string staging_state(const Path& path);
std::string staging_state(int fd);
// Marks a file just made as "open": the bucket lacks it until its commit.
void mark_new(const Path& path);

// Called with the descriptor after each sync of a staging file to stable storage has
// succeeded, before the step that asked for it goes on; nullptr (the default) for none. Lets a
// test see that a write or flush is answered only once its bytes are synced.
using SyncObserver = void (*)(int fd);
void set_sync_observer_for_test(SyncObserver observer);

// Called by a growth of the usage counter after its budget test passed and before the counter
// takes it; nullptr (the default) for none. Lets a test hold two growths at that point at once.
using GrowSeam = void (*)();
void set_grow_seam_for_test(GrowSeam seam);

// The usage counter's text, "used_bytes={}\n", and its reading.
std::string usage_text(std::uint64_t used);
std::optional<std::uint64_t> parse_usage_number(std::string_view rest);
// The count of a usage object's body, only when the body is exactly the counter's text.
std::optional<std::uint64_t> counter_of(std::string_view text);

}  // namespace brantel_engine::durability
