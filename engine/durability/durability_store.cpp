// The per-file steps of band durability: opening a file's upload, writing, pumping complete
// parts, committing and checking the object, emptying the staging file, restaging, truncating,
// restarting and discarding uploads, deleting and moving objects.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/blocking.hpp"
#include "engine/durability/durability.hpp"
#include "engine/log.hpp"
#include "engine/share/platform_fs.hpp"

namespace brantel_engine::durability {

namespace {

constexpr std::string_view kTarget = "brantel_engine::durability";
// Objects up to this size move with one server-side copy; larger ones part by part.
constexpr std::uint64_t kCopyObjectLimit = 5ull << 30;
constexpr std::uint64_t kCopyRange = 1ull << 30;

GateError local(std::string message, std::error_code ec) {
    return GateError{GateError::Kind::LocalStorage, message + ": " + ec.message(), ec};
}

GateError too_large() {
    return GateError{GateError::Kind::TooLarge, {}, {}};
}

// Only a real HTTP reply with status 404 counts; a transport failure has another kind, so it can't
// be mistaken for a missing object.
bool not_found(const r2::StorageError& e) {
    return e.kind == r2::StorageError::Kind::Http && e.status == 404;
}

// For a bucket call whose every failure counts as the bucket not answering.
bool no_answer(const r2::StorageError&) {
    return false;
}

std::error_code errno_code() {
    return std::error_code(errno, std::generic_category());
}

// The staging file's state mark (see durability.hpp); nothing when unmarked or unreadable.
std::string read_state(int fd) {
    // A value longer than this buffer makes fgetxattr fail with ERANGE, which then reads the same
    // as no mark at all.
    char buf[16];
    ssize_t n = ::fgetxattr(fd, std::string(kStateAttribute).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A file system without user attributes cannot carry the mark; that is not an error, but such
// a file is never emptied and is not found again by a restart's recovery.
bool unsupported(int e) {
    return e == ENOTSUP || e == EOPNOTSUPP;
}

// Success does not prove that the mark is there: a file system without user attributes also yields
// an empty code. Code that depends on the mark has to read it back, as evict_after_commit does.
std::error_code set_state(int fd, std::string_view value) {
    if (::fsetxattr(fd, std::string(kStateAttribute).c_str(), value.data(), value.size(), 0) == 0 ||
        unsupported(errno))
        return {};
    return errno_code();
}

void clear_state(int fd) {
    (void)::fremovexattr(fd, std::string(kStateAttribute).c_str());
}

std::atomic<SyncObserver> g_sync_observer{nullptr};

// The observer runs after a successful sync only, so what it sees is the order of completed syncs,
// not of attempts.
std::error_code full_sync(int fd) {
    auto synced = platform_fs::sync_fd(fd);
    if (!synced.ok()) return synced.error();
    if (auto observe = g_sync_observer.load()) observe(fd);
    return {};
}

// An interrupted ftruncate is simply repeated; another failure ends the loop and leaves errno for
// errno_code.
std::error_code truncate_fd(int fd, std::uint64_t length) {
    int rc;
    while ((rc = ::ftruncate(fd, static_cast<off_t>(length))) != 0 && errno == EINTR) {
    }
    return rc == 0 ? std::error_code{} : errno_code();
}

std::error_code write_at(int fd, wire::ByteView data, std::uint64_t offset) {
    // Calls of at most 2^31 - 1 bytes, as the host allows.
    constexpr std::size_t kMaxCall = 2147483647;
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t n = std::min(kMaxCall, data.size() - done);
        auto wrote = platform_fs::pwrite_all(fd, data.subspan(done, n), offset + done);
        if (!wrote.ok()) return wrote.error();
        done += n;
    }
    return {};
}

// On failure errno still holds the reason from fstat, and the callers build their error from it.
std::optional<std::uint64_t> host_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void set_sync_observer_for_test(SyncObserver observer) { g_sync_observer.store(observer); }

// The last field records whether the bucket replied at all. An HTTP error status or an unreadable
// reply still proves that it is there; other kinds of failure do not. reach_bucket relies on this
// flag.
GateError storage_error(const r2::StorageError& e) {
    using K = r2::StorageError::Kind;
    return GateError{GateError::Kind::Storage, e.text(), {},
                     e.kind == K::Http || e.kind == K::Malformed};
}

// Works on the path itself without following a symlink, and ignores failure, so a file on a file
// system without user attributes stays unmarked.
void mark_new(const Path& path) {
    (void)::lsetxattr(path.c_str(), std::string(kStateAttribute).c_str(), kStateOpen.data(),
                      kStateOpen.size(), 0);
}

std::string staging_state(int fd) {
    return read_state(fd);
}

std::string staging_state(const Path& path) {
    char buf[16];
    ssize_t n = ::lgetxattr(path.c_str(), std::string(kStateAttribute).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

BandHandle::~BandHandle() {
    if (fd >= 0) ::close(fd);
}

// A null ack gets a fresh AckLog, so ack_ is set after construction, and a part size of 0 stands
// for kPartSize.
BandStore::BandStore(std::shared_ptr<const r2::Client> client, std::string prefix,
                     std::optional<Path> usage_file, std::shared_ptr<AckLog> ack,
                     std::uint64_t part_size)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      usage_file_(std::move(usage_file)),
      ack_(ack ? std::move(ack) : std::make_shared<AckLog>()),
      part_size_(part_size == 0 ? kPartSize : part_size) {}

BandStore::BandStore(BandStore&& o) noexcept
    : client_(std::move(o.client_)),
      start_client_(std::move(o.start_client_)),
      prefix_(std::move(o.prefix_)),
      usage_file_(std::move(o.usage_file_)),
      ack_(std::move(o.ack_)),
      part_size_(o.part_size_),
      used_(o.used_.load()),
      changes_(o.changes_.load()),
      local_seed_(o.local_seed_),
      quota_(o.quota_.load()),
      mirror_(o.mirror_.load()),
      reach_(o.reach_.load()),
      answer_bound_ms_(o.answer_bound_ms_.load()),
      room_(std::move(o.room_)) {
    // The other store's writer stops first: it writes through that store's client. What it had
    // not sent yet is this store's to send.
    o.stop_mirror();
    // A request the stopped writer had not carried out (asked is ahead of sent) is raised again on
    // this store, otherwise the last usage figure would never reach the bucket.
    if (o.usage_mirror_->asked > o.usage_mirror_->sent) mirror_usage_soon();
    {
        // The upload sets are taken over under the source's lock, which is released before
        // waiting_mutex_ is taken, so the two locks are not held together.
        std::lock_guard lock(o.made_mutex_);
        made_uploads_ = std::move(o.made_uploads_);
        starting_uploads_ = std::move(o.starting_uploads_);
    }
    std::lock_guard lock(o.waiting_mutex_);
    waiting_ = std::move(o.waiting_);
}

BandStore::~BandStore() { stop_mirror(); }

BandStore::Reach BandStore::bucket_reach() const {
    {
        // A call still in flight can already prove silence: if the first time in waiting_ is older
        // than the bound, the result is Silent whatever reach_ says. With a bound of 5000 ms, a
        // start 6 s ago is enough; otherwise the outcome noted last decides.
        std::lock_guard lock(waiting_mutex_);
        if (!waiting_.empty() && std::chrono::steady_clock::now() - *waiting_.begin() >
                                     std::chrono::milliseconds(answer_bound_ms_.load()))
            return Reach::Silent;
    }
    return reach_.load();
}

bool BandStore::reach_bucket() const {
    std::optional<Waiting> waiting(std::in_place, *this);
    auto head = start_client().head_object(prefix_ + std::string(kUsageObject));
    waiting.reset();
    // The usage object need not exist. A missing object, or even a refused request, is a reply and
    // therefore counts as reach.
    const bool answered = head.ok() || storage_error(head.error()).answered;
    note_bucket(answered);
    if (!answered)
        log::emit(log::Level::warn, kTarget, "the bucket does not answer",
                  {{"error", head.error().text()}});
    return answered;
}

// Runs one bucket call, notes whether the bucket answered and hands the result back unchanged. The
// answered predicate decides which failures are replies: with not_found, a 404 from HEAD is noted
// as an answer and not logged, while with no_answer each failure is noted as silence and logged.
template <class Call, class Answered>
auto BandStore::file_call(std::string_view call, std::string_view key, bool small, Call&& run,
                          Answered&& answered) const {
    std::optional<Waiting> waiting;
    // Only small calls are timed against the answer bound. Sending or copying a part can take long
    // on a healthy bucket and must not make bucket_reach report silence.
    if (small) waiting.emplace(*this);
    auto result = run();
    waiting.reset();
    note_bucket(result.ok() || answered(result.error()));
    if (!result.ok() && !answered(result.error()))
        log::emit(log::Level::warn, kTarget, "bucket call failed",
                  {{"call", std::string(call)}, {"key", std::string(key)},
                   {"error", result.error().text()}});
    return result;
}

// Leading slashes are dropped so that a key has exactly one slash after the prefix. With prefix
// "p", "//a/b" gives "p/a/b", and both "" and "/" give "p/band".
std::string BandStore::key_for(std::string_view name) const {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty()) return prefix_ + "/band";
    return prefix_ + "/" + std::string(name);
}

bool BandStore::keeps(std::string_view key) const {
    return key == prefix_ + std::string(kUsageObject);
}

// Hands out room strictly in order of arrival. The result holds the bytes until it is destroyed,
// so callers keep it in scope for as long as the buffer it stands for.
TransferRoom::Taken TransferRoom::take(std::uint64_t bytes) {
    // A request above the capacity could never be met and would block the queue for good. With a
    // capacity of 100, a request for 150 takes 100 and so waits until nothing else is out.
    bytes = std::min(bytes, capacity_);
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    // A small request that would fit still waits behind an earlier large one; without the ticket
    // check a stream of small requests could starve the large one.
    if (ticket != serving_ || free_ < bytes) {
        blocking::BlockingRegion waiting;
        changed_.wait(lock, [&] { return ticket == serving_ && free_ >= bytes; });
    }
    // The turn passes on only once this request has its bytes, which keeps free_ from being used
    // up by later tickets.
    ++serving_;
    free_ -= bytes;
    lock.unlock();
    // The next in line may fit in what is left.
    changed_.notify_all();
    return Taken(this, bytes);
}

// Gives back the clamped amount that was really taken, not the amount asked for. All waiters are
// woken because each one checks for its own ticket, and waking a single one could pick the wrong
// thread.
TransferRoom::Taken::~Taken() {
    if (!room_) return;
    {
        std::lock_guard lock(room_->mutex_);
        room_->free_ += bytes_;
    }
    room_->changed_.notify_all();
}

// Opening -------------------------------------------------------------------------------------

GateResult<std::unique_ptr<BandHandle>> BandStore::open(std::string_view name,
                                                        const Path& host_path,
                                                        std::optional<std::uint64_t> keep) const {
    // Carries the object's length from start_upload to fill. It comes back empty when there is no
    // object or when the staging file is newer than it.
    std::optional<std::uint64_t> object;
    auto h = TRY(start_upload(name, host_path, keep, object));
    auto filled = fill(*h, object, keep);
    // The upload exists by now, so it is aborted rather than left in the bucket. The abort's own
    // result is dropped so that the caller sees why filling failed.
    if (!filled.ok()) {
        (void)discard(*h);
        return Err{std::move(filled).error()};
    }
    return h;
}

// First half of open: opens the staging file, asks for the object, creates the upload and copies
// the old object's whole parts into it. It moves no file bytes through this host; fill fetches
// what is missing locally.
GateResult<std::unique_ptr<BandHandle>> BandStore::start_upload(
    std::string_view name, const Path& host_path, std::optional<std::uint64_t> keep,
    std::optional<std::uint64_t>& object) const {
    auto h = std::make_unique<BandHandle>();
    h->key = key_for(name);
    h->host_path = host_path;
    // The file is there already (its CREATE made it): a name that no longer leads to a file is
    // never brought back, or a write would land in a file nobody asked for.
    h->fd = platform_fs::open_served(host_path, O_RDWR);
    if (h->fd < 0) return Err{local(fmt::format("opening {}", host_path.string()), errno_code())};

    // A missing object is an answer too.
    auto head = file_call("HEAD", h->key, true, [&] { return client_->head_object(h->key); },
                          not_found);
    object.reset();
    if (head.ok())
        object = *head;
    else if (!not_found(head.error()))
        return Err{storage_error(head.error())};
    auto host = host_length(h->fd);
    if (!host) return Err{local(fmt::format("stat {}", h->key), errno_code())};

    const std::string state = read_state(h->fd);
    std::uint64_t copy_below = 0;  // bytes of the old object whose parts are copied
    if (state == kStateOpen) {
        // Written since its last commit (by an earlier run): the staging file is the truth and
        // the object, if any, is older.
        object.reset();
    } else if (object) {
        const std::uint64_t length = *object;
        // Checked before the upload is created, so a file that needs too many parts is refused
        // with nothing to clean up.
        if (length / part_size_ > kMaxParts) return Err{too_large()};
        const std::uint64_t wanted = std::min(length, keep.value_or(UINT64_MAX));
        // Parts are copied when the file was emptied or is no longer than the object. An unmarked
        // file longer than its object gets none, so all of it is sent again from the staging file.
        copy_below = state == kStateBucket || *host <= length ? wanted : 0;
    } else if (state == kStateBucket) {
        return Err{storage_error(r2::StorageError::malformed(std::string(kEmptiedGone), 200))};
    }

    auto id = file_call("CreateMultipartUpload", h->key, true,
                        [&] { return create_upload(h->key); }, no_answer);
    if (!id.ok()) return Err{storage_error(id.error())};
    h->upload_id = std::move(*id);
    h->state = BandHandle::State::Open;

    // Only whole parts are copied. With a part size of 8 and copy_below 20, bytes 0-7 and 8-15
    // become parts 1 and 2, uploaded is 16, and bytes 16-19 go up later from the staging file. The
    // range header's last byte is inclusive, hence the minus one.
    for (std::uint64_t i = 0; i < copy_below / part_size_; ++i) {
        const std::uint64_t from = i * part_size_;
        auto etag = file_call(
            "UploadPartCopy", h->key, false,
            [&] {
                return client_->copy_part(h->key, h->upload_id, static_cast<std::uint32_t>(i + 1),
                                          h->key,
                                          fmt::format("bytes={}-{}", from, from + part_size_ - 1));
            },
            no_answer);
        if (!etag.ok()) {
            // Here a failed abort is the error reported, in place of the copy's own error.
            auto aborted = discard_upload(h->key, h->upload_id);
            if (!aborted.ok()) return Err{std::move(aborted).error()};
            return Err{storage_error(etag.error())};
        }
        h->parts.push_back({std::move(*etag), static_cast<std::uint32_t>(i + 1)});
        h->uploaded = (i + 1) * part_size_;
    }
    return h;
}

// Second half of open: makes the staging file hold the bytes up to the wanted length, sets written
// and marks the file open. The mark comes last, because after it the file is taken as the truth
// and the object is no longer consulted.
GateResult<void> BandStore::fill(BandHandle& h, std::optional<std::uint64_t> object,
                                 std::optional<std::uint64_t> keep) const {
    auto host = host_length(h.fd);
    if (!host) return Err{local(fmt::format("stat {}", h.key), errno_code())};
    const std::string state = read_state(h.fd);
    if (state == kStateOpen || !object) {
        if (state == kStateBucket)
            return Err{storage_error(r2::StorageError::malformed(std::string(kEmptiedGone), 200))};
        h.written = *host;
    } else {
        const std::uint64_t length = *object;
        // With keep given, bytes past it are not fetched, although written below still takes in
        // the object's full length. The bytes between keep and that length must not be read as
        // data.
        const std::uint64_t wanted = std::min(length, keep.value_or(UINT64_MAX));
        if (state == kStateBucket) {
            // Emptied after its commit: every byte comes back from the bucket.
            TRY(restage_gap(h.key, h.fd, 0, wanted));
        } else {
            // Only the missing end is fetched: a local length of 10 and a wanted length of 30
            // bring back bytes 10 to 29. A local file already long enough gives an empty range.
            TRY(restage_gap(h.key, h.fd, std::min(*host, wanted), wanted));
        }
        h.written = std::max(*host, length);
    }
    // From now on the staging file holds bytes the bucket may lack; the next write's sync
    // makes the mark durable with them.
    if (auto marked = set_state(h.fd, kStateOpen))
        return Err{local(fmt::format("writing {}", h.key), marked)};
    return {};
}

// Opens from the staging file alone, without a bucket call. The handle starts as UploadLost with
// no upload id, and pump or finish creates the upload when there is something to send.
GateResult<std::unique_ptr<BandHandle>> BandStore::adopt(std::string_view name,
                                                         const Path& host_path) const {
    auto h = std::make_unique<BandHandle>();
    h->key = key_for(name);
    h->host_path = host_path;
    h->fd = platform_fs::open_served(host_path, O_RDWR);
    if (h->fd < 0) return Err{local(fmt::format("opening {}", host_path.string()), errno_code())};
    // An emptied file has only holes, and without the bucket they can't be filled, so it can't be
    // adopted.
    if (read_state(h->fd) == kStateBucket)
        return Err{local(fmt::format("opening {}", host_path.string()),
                         std::make_error_code(std::errc::invalid_argument))};
    auto host = host_length(h->fd);
    if (!host) return Err{local(fmt::format("stat {}", h->key), errno_code())};
    h->written = *host;
    h->state = BandHandle::State::UploadLost;
    return h;
}

// Writing -------------------------------------------------------------------------------------

GateResult<AckRecord> BandStore::write(BandHandle& h, std::uint64_t offset, wire::ByteView bytes) {
    // A sent part can't be patched, so a write below uploaded starts the upload over and
    // everything is sent again. written can also fall below uploaded: with parts of 8, a write
    // taking written from 4 to 24 may send two parts, fail on the third and reset written to 4
    // while uploaded is 16.
    if (h.written < h.uploaded || offset < h.uploaded) TRY(restart(h));
    const std::uint64_t n = bytes.size();
    // The first test keeps offset + n from wrapping, so the second can safely add them. The
    // INT64_MAX limit keeps the offsets valid as off_t.
    if (offset > UINT64_MAX - n || offset + n > static_cast<std::uint64_t>(INT64_MAX))
        return Err{too_large()};
    const std::uint64_t end = offset + n;
    // Only bytes past the current end count against the budget. With written at 100, 30 bytes at
    // offset 90 end at 120 and grow by 20; a write inside the file grows by 0. Growth is counted
    // before writing, and each failure below gives it back.
    const std::uint64_t growth = end > h.written ? end - h.written : 0;
    TRY(grow(growth));

    if (auto ec = write_at(h.fd, bytes, offset)) {
        shrink(growth);
        return Err{local(fmt::format("writing {}", h.key), ec)};
    }
    // The bytes must be on stable storage before the acknowledgement, because the bucket may not
    // have them until a part fills or the file is committed.
    if (auto ec = full_sync(h.fd)) {
        shrink(growth);
        return Err{local(fmt::format("fsync {}", h.key), ec)};
    }
    const std::uint64_t before = h.written;
    h.written = std::max(h.written, end);
    auto pumped = pump(h);
    if (!pumped.ok()) {
        shrink(growth);
        // The failed write is not acknowledged, but its bytes remain in the staging file. finish
        // notices them by the file's real length and counts them then.
        h.written = before;
        return Err{std::move(pumped).error()};
    }
    return AckRecord{h.key, offset, n, h.uploaded, h.written, 0, AckRecord::Write};
}

// Zeros go through write in chunks, so each chunk is synced, counted and pumped like ordinary data
// while memory stays bounded. With chunks of 4, a length of 10 makes writes of 4, 4 and 2. A
// failure part way leaves the earlier chunks written.
GateResult<AckRecord> BandStore::zero(BandHandle& h, std::uint64_t offset, std::uint64_t length) {
    const wire::Bytes zeros(static_cast<std::size_t>(std::min(part_size_, kMoveChunk)), 0);
    std::uint64_t pos = offset;
    std::uint64_t remaining = length;
    while (remaining > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, zeros.size()));
        TRY(write(h, pos, wire::ByteView(zeros.data(), n)));
        pos += n;
        remaining -= n;
    }
    return AckRecord{h.key, offset, length, h.uploaded, h.written, 0, AckRecord::Zero};
}

GateResult<void> BandStore::pump(BandHandle& h) const {
    // The first comparison guards the unsigned subtraction: with written below uploaded it would
    // wrap to a huge number and look like a full part.
    const auto full = [&] { return h.written > h.uploaded && h.written - h.uploaded >= part_size_; };
    // A file opened without its upload (made from its staging file alone) starts it once a part
    // is full.
    if (h.state == BandHandle::State::UploadLost && full()) TRY(restart(h));
    while (full()) {
        if (h.uploaded > UINT64_MAX - part_size_) return Err{too_large()};
        // Room is taken before the part's buffer is allocated and given back at the end of each
        // pass, so parts in memory across files stay within the shared limit.
        auto room = room_->take(part_size_);
        // Parts are read back from the staging file, not taken from the caller's bytes, since a
        // part can span several writes or start in the middle of one.
        wire::Bytes part = TRY(read_band(h, h.uploaded, h.uploaded + part_size_));
        TRY(send_part(h, std::move(part)));
    }
    return {};
}

// Sends the bytes that start at uploaded as the next part. The part and the new uploaded are
// recorded only on success, so a failed send can be tried again under the same number.
GateResult<void> BandStore::send_part(BandHandle& h, wire::Bytes bytes) const {
    if (h.parts.size() >= 4294967295ull) return Err{too_large()};
    const auto number = static_cast<std::uint32_t>(h.parts.size() + 1);
    // Taken before the lambda moves the buffer away.
    const std::uint64_t size = bytes.size();
    auto etag = file_call(
        "UploadPart", h.key, false,
        [&] { return client_->upload_part(h.key, h.upload_id, number, std::move(bytes)); },
        no_answer);
    if (!etag.ok()) return Err{storage_error(etag.error())};
    if (h.uploaded > UINT64_MAX - size) return Err{too_large()};
    h.parts.push_back({std::move(*etag), number});
    h.uploaded += size;
    return {};
}

GateResult<wire::Bytes> BandStore::read_band(const BandHandle& h, std::uint64_t from,
                                             std::uint64_t to) const {
    wire::Bytes out(static_cast<std::size_t>(to - from));
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(h.fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err{local(fmt::format("reading back {}", h.key), errno_code())};
        // The file ends before the range does. Returning the short buffer would upload a part of
        // the wrong size, so this is an error.
        if (n == 0)
            return Err{GateError{GateError::Kind::LocalStorage,
                                 fmt::format("reading back {}: failed to fill whole buffer", h.key),
                                 std::make_error_code(std::errc::io_error)}};
        done += static_cast<std::size_t>(n);
    }
    return out;
}

GateResult<AckRecord> BandStore::flush(BandHandle& h) {
    if (auto ec = full_sync(h.fd)) return Err{local(fmt::format("fsync {}", h.key), ec)};
    TRY(pump(h));
    return AckRecord{h.key, h.uploaded, 0, h.uploaded, h.written, 0, AckRecord::Flush};
}

// Truncating ----------------------------------------------------------------------------------

GateResult<void> BandStore::truncate(BandHandle& h, std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return Err{too_large()};
    // Extending a file counts like writing: from 100 to 150 grows by 50 up front. Cutting is given
    // back only further down, once the shorter length is synced.
    const std::uint64_t growth = length > h.written ? length - h.written : 0;
    TRY(grow(growth));
    if (auto ec = truncate_fd(h.fd, length)) {
        shrink(growth);
        return Err{local(fmt::format("writing {}", h.key), ec)};
    }
    if (auto ec = full_sync(h.fd)) {
        shrink(growth);
        return Err{local(fmt::format("fsync {}", h.key), ec)};
    }
    if (length < h.written) shrink(h.written - length);
    h.written = length;
    if (h.uploaded > length) {
        // Parts that reach past the new end are sent again from the staging file: later parts
        // reuse their numbers, which replaces them in the upload.
        const std::uint64_t keep = length / part_size_;
        // With parts of 8, uploaded at 24 and a new length of 20, two parts stay, uploaded drops
        // to 16 and bytes 16-19 wait to be sent again.
        h.parts.resize(static_cast<std::size_t>(keep));
        h.uploaded = keep * part_size_;
    }
    return pump(h);
}

// Committing ----------------------------------------------------------------------------------

GateResult<AckRecord> BandStore::finish(BandHandle& h, bool& verified) {
    // Cleared first, so an early error can't leave a caller with a stale true. Only evict_check
    // sets it.
    verified = false;
    if (h.state == BandHandle::State::UploadLost) TRY(restart(h));
    auto host = host_length(h.fd);
    if (!host) return Err{local(fmt::format("stat {}", h.key), errno_code())};
    if (*host > h.written) {
        // Bytes the counter does not hold: those of writes whose upload failed (their growth was
        // given back) still lie in the staging file and go up with the object. Whatever the
        // bucket will hold is counted, past the budget too: refusing would not take them back.
        count(*host - h.written);
        h.written = *host;
    }
    // A handle that is already committed skips the upload and only has its object checked again.
    if (h.state != BandHandle::State::Committed) {
        // After pump less than one part is left, so the tail fits in a single last part, the only
        // one allowed to be short.
        TRY(pump(h));
        if (h.written > h.uploaded) {
            auto room = room_->take(h.written - h.uploaded);
            wire::Bytes tail = TRY(read_band(h, h.uploaded, h.written));
            TRY(send_part(h, std::move(tail)));
        }
        // A multipart upload can't be completed without parts, so an empty file sends one empty
        // part.
        if (h.parts.empty()) TRY(send_part(h, {}));
        auto done = client_->complete_multipart(h.key, h.upload_id, h.parts);
        if (!done.ok()) return Err{storage_error(done.error())};
        ended_upload(h.upload_id);
        h.settle(BandHandle::State::Committed);
    }
    // A commit answers with the bucket's count following the file's growth.
    settle_usage();
    TRY(evict_check(h, verified));
    return AckRecord{h.key, 0, h.written, h.uploaded, h.written, 0, AckRecord::Commit};
}

// The object must be as long as the file and end with the same bytes before the only local
// copy may go.
GateResult<void> BandStore::evict_check(BandHandle& h, bool& verified) const {
    // A failed or mismatching check still returns success: the commit stands, and verified staying
    // false just means that the staging bytes must be kept.
    auto head = client_->head_object(h.key);
    if (!head.ok() || !head->has_value() || **head != h.written) return {};
    // A file shorter than kCheckTail is compared whole; a longer one only by its length and its
    // last bytes.
    const std::uint64_t n = std::min(kCheckTail, h.written);
    auto tail = client_->get_object(h.key, h.written - n, n);
    if (!tail.ok() || !tail->has_value() || (*tail)->size() != n) return {};
    auto mine = read_band(h, h.written - n, h.written);
    if (!mine.ok() || *mine != **tail) {
        log::emit(log::Level::warn, kTarget, "committed object differs from the staging file",
                  {{"key", h.key}});
        return {};
    }
    verified = true;
    return {};
}

// Replaces the staging bytes with a hole once the object holds them. It does not check the object
// itself, so the caller must first have got verified as true from finish.
GateResult<void> BandStore::evict_after_commit(BandHandle& h) const {
    auto fail = [&](std::error_code ec) {
        return GateError{
            GateError::Kind::LocalStorage,
            fmt::format("evicting {} at {}: {}", h.key, h.host_path.string(), ec.message()), ec};
    };
    // There is nothing to punch, and fallocate rejects a length of zero. Clearing the mark leaves
    // the file as committed and complete.
    if (h.written == 0) {
        clear_state(h.fd);
        return {};
    }
    if (auto ec = set_state(h.fd, kStateBucket)) return Err{fail(ec)};
    if (read_state(h.fd) != kStateBucket) {
        // No mark, no emptying: a file that cannot say where its bytes are keeps them.
        clear_state(h.fd);
        return {};
    }
    // The mark has to be durable before the bytes go. A crash in between then leaves a file that
    // is filled again from the bucket, whereas the other order could leave unmarked zeros that
    // pass for data.
    if (auto ec = full_sync(h.fd)) return Err{fail(ec)};
    // KEEP_SIZE leaves the file's length as it was, so fstat still reports the real size while the
    // blocks are freed.
    if (::fallocate(h.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                    static_cast<off_t>(h.written)) != 0) {
        // Saved at once, because clear_state makes a system call that may overwrite errno.
        const int e = errno;
        clear_state(h.fd);
        if (unsupported(e)) return {};
        return Err{fail(std::error_code(e, std::generic_category()))};
    }
    if (auto ec = full_sync(h.fd)) return Err{fail(ec)};
    return {};
}

// Upload restarts -----------------------------------------------------------------------------

GateResult<void> BandStore::restart(BandHandle& h, bool abort_must_succeed) const {
    // Removes the old upload before a new one is made, so that its parts don't linger in the
    // bucket. A handle without an upload id passes straight through.
    auto aborted = discard_upload(h.key, h.upload_id);
    if (!aborted.ok()) {
        if (abort_must_succeed) return Err{std::move(aborted).error()};
        log::emit(log::Level::warn, kTarget, "earlier upload left to the next start's pruning",
                  {{"key", h.key}, {"error", aborted.error().text()}});
    }
    auto id = file_call("CreateMultipartUpload", h.key, true,
                        [&] { return create_upload(h.key); }, no_answer);
    if (!id.ok()) {
        // In this state pump and finish call restart again before they send anything, so a later
        // write or commit can recover.
        h.settle(BandHandle::State::UploadLost);
        return Err{storage_error(id.error())};
    }
    h.upload_id = std::move(*id);
    h.parts.clear();
    // Nothing counts as sent any more, so pump starts again from byte 0. This works only because
    // the staging file holds every byte of an open file.
    h.uploaded = 0;
    h.settle(BandHandle::State::Open);
    return {};
}

// Passes false, so a failed abort of the old upload is logged and does not stop the new one.
GateResult<void> BandStore::renew(BandHandle& h) const {
    return restart(h, false);
}

GateResult<void> BandStore::discard(BandHandle& h) const {
    return discard_upload(h.key, h.upload_id);
}

GateResult<void> BandStore::discard_upload(const std::string& key,
                                           const std::string& upload) const {
    if (upload.empty()) return {};
    auto aborted = client_->abort_multipart(key, upload);
    // A 404 means that the upload is already gone, which is the aim. On another failure the id
    // stays in made_uploads_, since the upload may still exist.
    if (!aborted.ok() && !not_found(aborted.error())) return Err{storage_error(aborted.error())};
    ended_upload(upload);
    return {};
}

// Between the request and its reply an upload may exist whose id is not known yet. Its key stands
// in starting_uploads_ for that time, so the upload is traceable at each moment. The lock is not
// held during the request.
Result<std::string, r2::StorageError> BandStore::create_upload(const std::string& key) const {
    std::multiset<std::string>::iterator starting;
    {
        std::lock_guard lock(made_mutex_);
        starting = starting_uploads_.insert(key);
    }
    auto id = client_->create_multipart(key);
    std::lock_guard lock(made_mutex_);
    // Known by its id before it stops being known by its key.
    if (id.ok()) made_uploads_.insert(*id);
    // Erases by iterator, not by key: two uploads may be starting for the same key, and only this
    // call's entry may go.
    starting_uploads_.erase(starting);
    return id;
}

void BandStore::ended_upload(const std::string& id) const {
    std::lock_guard lock(made_mutex_);
    made_uploads_.erase(id);
}

// Restaging -----------------------------------------------------------------------------------

GateResult<void> BandStore::restage_gap(std::string_view key, int fd, std::uint64_t from,
                                        std::uint64_t to) const {
    if (from >= to) return {};
    TRY(bring_back(key, fd, from, to, restage_step(),
                   "HEAD said the object exists but GET found it absent"));
    if (auto ec = full_sync(fd)) return Err{local("fsync after restaging", ec)};
    return {};
}

// Copies a range of the object into the file in steps, each within the shared transfer room. It
// does not sync; restage_gap and restaged do that. On failure the chunks already written stay in
// the file.
GateResult<void> BandStore::bring_back(std::string_view key, int fd, std::uint64_t from,
                                       std::uint64_t to, std::uint64_t step,
                                       std::string_view absent) const {
    const std::string k(key);
    while (from < to) {
        const std::uint64_t chunk = std::min(step, to - from);
        auto room = room_->take(chunk);
        auto got = client_->get_object(k, from, chunk);
        if (!got.ok()) return Err{storage_error(got.error())};
        if (!got->has_value())
            return Err{storage_error(r2::StorageError::malformed(std::string(absent), 200))};
        // A short reply would leave a gap that reads as zeros. A longer one does no harm, since
        // only chunk bytes are written below.
        if ((*got)->size() < chunk)
            return Err{storage_error(r2::StorageError::malformed(
                "object GET returned fewer bytes than its length", 200))};
        if (auto ec = write_at(fd, wire::ByteView((*got)->data(), chunk), from))
            return Err{local("restaging from the bucket", ec)};
        from += chunk;
    }
    return {};
}

// Ends the filling of an emptied file. The bytes are synced before the mark is removed; in the
// other order a crash could leave holes in a file that no longer says its bytes are in the bucket.
GateResult<void> BandStore::restaged(int fd) const {
    if (auto ec = full_sync(fd)) return Err{local("fsync after restaging", ec)};
    if (read_state(fd) != kStateBucket) return {};
    clear_state(fd);
    if (auto ec = full_sync(fd)) return Err{local("fsync after restaging", ec)};
    return {};
}

// Deleting and moving -------------------------------------------------------------------------

GateResult<void> BandStore::delete_band(std::string_view name,
                                        std::optional<std::uint64_t> counted) {
    const std::string key = key_for(name);
    auto head = client_->head_object(key);
    if (!head.ok()) return Err{storage_error(head.error())};
    if (head->has_value()) {
        auto gone = client_->delete_object(key);
        if (!gone.ok()) return Err{storage_error(gone.error())};
    }
    // The caller's figure wins over the object's length: counted 50 with an object of 40 gives
    // back 50, no figure gives back 40, and neither gives back 0. It comes after the delete, so a
    // failed delete leaves the count unchanged.
    shrink(counted.value_or(head->value_or(0)));
    settle_usage();
    return {};
}

GateResult<void> BandStore::delete_dir(std::string_view name) {
    // The closing slash keeps neighbours out: deleting "a" matches "a/x" but not "ab/x".
    const std::string folder = key_for(name) + "/";
    auto listed = client_->list_objects(folder);
    if (!listed.ok()) return Err{storage_error(listed.error())};
    // Stops at the first failure with the earlier objects already gone. Calling it again lists
    // only what is left. The usage count is not touched here.
    for (const auto& o : *listed) {
        auto gone = client_->delete_object(o.key);
        if (!gone.ok()) return Err{storage_error(gone.error())};
    }
    return {};
}

GateResult<void> BandStore::copy_object(std::string_view from_key, std::string_view to_key,
                                        std::uint64_t length) const {
    const std::string from(from_key), to(to_key);
    if (length <= kCopyObjectLimit) {
        auto copied = client_->copy_object(to, from);
        if (!copied.ok()) return Err{storage_error(copied.error())};
        return {};
    }
    auto id = create_upload(to);
    if (!id.ok()) return Err{storage_error(id.error())};
    std::vector<r2::CompletedPart> parts;
    // A length of 6 GiB gives six ranges of 1 GiB. The last range is cut at the object's end, and
    // each upper bound is inclusive, hence the minus one.
    for (std::uint64_t at = 0; at < length; at += kCopyRange) {
        const std::uint64_t last = std::min(length, at + kCopyRange) - 1;
        const auto number = static_cast<std::uint32_t>(parts.size() + 1);
        auto etag = client_->copy_part(to, *id, number, from, fmt::format("bytes={}-{}", at, last));
        if (!etag.ok()) {
            (void)discard_upload(to, *id);
            return Err{storage_error(etag.error())};
        }
        parts.push_back({std::move(*etag), number});
    }
    auto done = client_->complete_multipart(to, *id, parts);
    if (!done.ok()) return Err{storage_error(done.error())};
    ended_upload(*id);
    return {};
}

GateResult<std::optional<std::uint64_t>> BandStore::move_object(std::string_view from_key,
                                                                std::string_view to_key,
                                                                bool* copied) const {
    const std::string from(from_key);
    auto head = client_->head_object(from);
    if (!head.ok()) return Err{storage_error(head.error())};
    // A missing source is a success with no length, so the caller can tell it from a move of an
    // empty object, which gives 0.
    if (!head->has_value()) return std::optional<std::uint64_t>();
    const std::uint64_t length = **head;
    TRY(copy_object(from, to_key, length));
    // Set before the delete, so that if deleting fails the caller knows the target already exists
    // and both keys hold the object.
    if (copied) *copied = true;
    // Deleted only after the copy is complete, so the object exists under at least one key at each
    // point.
    auto gone = client_->delete_object(from);
    if (!gone.ok()) return Err{storage_error(gone.error())};
    return std::optional<std::uint64_t>(length);
}

}  // namespace brantel_engine::durability
