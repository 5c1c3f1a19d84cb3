// The acknowledgement log and the usage counter: what the durability layer made safe, and how
// many bytes the share's files hold as it counts them (persisted to a local file with every
// change, mirrored into the bucket as a small object in the background, compared with the budget
// on every growing write).
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>

#include "engine/durability/durability.hpp"
#include "engine/log.hpp"
#include "engine/share/platform_fs.hpp"

namespace brantel_engine::durability {

namespace {

constexpr std::string_view kTarget = "brantel_engine::durability";

// How long the usage object's writer waits after a failed write before it tries again (sooner
// when somebody waits for it).
constexpr auto kUsageMirrorPause = std::chrono::seconds(2);


std::atomic<GrowSeam> g_grow_seam{nullptr};

bool is_white(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

}  // namespace

// Acknowledgement log -----------------------------------------------------------------------

void AckLog::cap_at(std::size_t capacity) {
    {
        std::lock_guard lock(mutex_);
        while (records_.size() > capacity) records_.pop_front();
    }
    capacity_.store(capacity);
}

void AckLog::record(AckRecord record) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    record.at = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    std::lock_guard lock(mutex_);
    const std::size_t cap = capacity_.load();
    if (cap > 0)
        while (records_.size() >= cap) records_.pop_front();
    records_.push_back(std::move(record));
}

std::vector<AckRecord> AckLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
}

void set_grow_seam_for_test(GrowSeam seam) { g_grow_seam.store(seam); }

// Usage text ----------------------------------------------------------------------------------

std::string usage_text(std::uint64_t used) {
    return fmt::format("{}{}\n", kUsageField, used);
}

std::optional<std::uint64_t> parse_usage_number(std::string_view rest) {
    while (!rest.empty() && is_white(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
    while (!rest.empty() && is_white(static_cast<unsigned char>(rest.back())))
        rest.remove_suffix(1);
    return r2::parse_u64(rest);
}

std::optional<std::uint64_t> counter_of(std::string_view text) {
    if (!text.starts_with(kUsageField) || !text.ends_with('\n')) return std::nullopt;
    auto n = r2::parse_u64(text.substr(kUsageField.size(), text.size() - kUsageField.size() - 1));
    // Only the text the counter's own writes make: no sign, no leading zeros, no white space.
    if (!n || usage_text(*n) != text) return std::nullopt;
    return n;
}

// Counter changes -----------------------------------------------------------------------------

GateResult<void> BandStore::grow(std::uint64_t growth) {
    if (growth == 0) return {};
    changes_.fetch_add(1);
    // The test and the addition are one step: two writers cannot both pass on the same room.
    std::uint64_t used = used_.load();
    for (;;) {
        const std::uint64_t after = used > UINT64_MAX - growth ? UINT64_MAX : used + growth;
        if (after > quota_.load()) return Err{GateError{GateError::Kind::QuotaExceeded, {}, {}}};
        if (auto seam = g_grow_seam.load()) seam();
        if (used_.compare_exchange_weak(used, after)) break;
    }
    write_usage();
    mirror_usage_soon();
    return {};
}

void BandStore::count(std::uint64_t bytes) {
    if (bytes == 0) return;
    changes_.fetch_add(1);
    std::uint64_t cur = used_.load();
    while (!used_.compare_exchange_weak(cur, cur > UINT64_MAX - bytes ? UINT64_MAX : cur + bytes)) {
    }
    write_usage();
    mirror_usage_soon();
}

void BandStore::shrink(std::uint64_t bytes) {
    if (bytes == 0) return;
    changes_.fetch_add(1);
    std::uint64_t cur = used_.load();
    while (!used_.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0)) {
    }
    write_usage();
    mirror_usage_soon();
}

// Usage file and object -----------------------------------------------------------------------

void BandStore::write_usage() {
    if (!usage_file_) return;
    std::lock_guard lock(usage_lock_);
    const Path& file = *usage_file_;
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const std::string text = usage_text(used_.load());
    Path tmp = file;
    tmp.replace_extension("tmp");

    std::error_code failure;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        failure = platform_fs::last_error();
    } else {
        auto wrote = platform_fs::pwrite_all(fd, wire::as_bytes(text), 0);
        if (!wrote.ok()) failure = wrote.error();
        if (!failure) {
            auto synced = platform_fs::sync_fd(fd);
            if (!synced.ok()) failure = synced.error();
        }
        ::close(fd);
        if (!failure && ::rename(tmp.c_str(), file.c_str()) != 0)
            failure = platform_fs::last_error();
    }
    if (failure) {
        ::unlink(tmp.c_str());
        log::emit(log::Level::warn, kTarget,
                  fmt::format("brantel: could not persist usage counter to {}: {}", file.string(),
                              failure.message()));
        return;
    }
    (void)platform_fs::sync_parent(file);
}

GateResult<void> BandStore::write_usage_object() const {
    if (!mirror_.load()) return {};
    const std::string text = usage_text(used_.load());
    std::optional<Waiting> waiting(std::in_place, *this);
    auto put = client_->put_object(prefix_ + std::string(kUsageObject),
                                   wire::Bytes(text.begin(), text.end()));
    waiting.reset();
    note_bucket(put.ok());
    if (!put.ok()) return Err{storage_error(put.error())};
    return {};
}

void BandStore::mirror_usage_soon() {
    if (!mirror_.load()) return;
    UsageMirror& m = *usage_mirror_;
    std::lock_guard lock(m.mutex);
    ++m.asked;
    if (m.stop) return;
    if (!m.writer.joinable()) m.writer = std::thread([this] { mirror_loop(); });
    m.changed.notify_all();
}

bool BandStore::settle_usage(std::optional<std::chrono::milliseconds> bound) {
    if (!mirror_.load()) return false;
    UsageMirror& m = *usage_mirror_;
    std::unique_lock lock(m.mutex);
    const std::uint64_t target = m.asked;
    if (m.sent >= target) return true;
    // Only a write started after this call tells that the bucket did not take the count.
    const std::uint64_t started = m.writes;
    if (m.stop) return false;
    if (!m.writer.joinable()) m.writer = std::thread([this] { mirror_loop(); });
    m.urgent = true;
    m.changed.notify_all();
    const auto done = [&] { return m.sent >= target || m.failed > started || m.stop; };
    if (bound)
        m.changed.wait_for(lock, *bound, done);
    else
        m.changed.wait(lock, done);
    return m.sent >= target;
}

void BandStore::mirror_loop() {
    UsageMirror& m = *usage_mirror_;
    std::unique_lock lock(m.mutex);
    for (;;) {
        m.changed.wait(lock, [&] { return m.stop || m.asked > m.sent; });
        if (m.stop) return;
        // The write carries the count as it is when it starts: every change counted in `covers`
        // is in it.
        const std::uint64_t covers = m.asked;
        const std::uint64_t write = ++m.writes;
        m.urgent = false;
        lock.unlock();
        const bool ok = write_usage_object().ok();
        lock.lock();
        if (ok)
            m.sent = std::max(m.sent, covers);
        else
            m.failed = write;
        m.changed.notify_all();
        if (!ok) m.changed.wait_for(lock, kUsageMirrorPause, [&] { return m.stop || m.urgent; });
    }
}

void BandStore::stop_mirror() {
    if (!usage_mirror_) return;
    UsageMirror& m = *usage_mirror_;
    {
        std::lock_guard lock(m.mutex);
        m.stop = true;
        m.changed.notify_all();
    }
    if (m.writer.joinable()) m.writer.join();
}

GateResult<std::optional<std::uint64_t>> BandStore::read_usage_object() const {
    auto got = r2::first_bytes(*client_, prefix_ + std::string(kUsageObject), 64);
    if (!got.ok()) return Err{storage_error(got.error())};
    if (!got->has_value()) return std::optional<std::uint64_t>();
    const wire::Bytes& body = **got;
    auto count = counter_of(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // The bucket answered: whatever else lies under the counter's key, there is no count in it.
    if (!count)
        log::emit(log::Level::warn, kTarget,
                  "brantel: the usage object is not in the counter's form; taken as no count");
    return count;
}

GateResult<std::uint64_t> BandStore::usage() const {
    auto listed = client_->list_objects(prefix_);
    if (!listed.ok()) return Err{storage_error(listed.error())};
    const std::string own = prefix_ + std::string(kUsageObject);
    std::uint64_t sum = 0;
    for (const auto& o : *listed)
        if (o.key != own) sum = sum > UINT64_MAX - o.size ? UINT64_MAX : sum + o.size;
    return sum;
}

UsageSeed BandStore::seed_usage() {
    seed_local();
    return learn_usage();
}

void BandStore::seed_local() {
    std::uint64_t local = 0;
    if (usage_file_) {
        std::string text;
        int fd = ::open(usage_file_->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
            ::close(fd);
        }
        if (text.size() >= 11 && text.starts_with(kUsageField)) {
            std::string_view rest(text);
            rest.remove_prefix(kUsageField.size());
            if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
            if (auto parsed = parse_usage_number(rest)) local = *parsed;
        }
    }
    local_seed_ = local;
    used_.store(local);
    // A guess is never mirrored: it would overwrite the bucket's true count with a smaller one
    // at the first growing write.
    mirror_.store(false);
    write_usage();
}

UsageSeed BandStore::learn_usage() {
    UsageSeed seed;
    auto remote = read_usage_object();
    if (!remote.ok()) {
        log::emit(log::Level::warn, kTarget,
                  "brantel: cannot read the usage metadata object: " + remote.error().text());
    } else if (remote->has_value()) {
        seed = {**remote, true};
    } else {
        auto measured = usage();
        if (measured.ok())
            seed = {*measured, true};
        else
            log::emit(log::Level::warn, kTarget,
                      "brantel: cannot measure existing usage: " + measured.error().text());
    }
    note_bucket(seed.learned);
    seed.used = seed.learned ? take_count(seed.used) : used_.load();
    return seed;
}

std::uint64_t BandStore::take_count(std::uint64_t counted) {
    // The larger of the bucket's count and the local file's, with every change made since the
    // local count was taken.
    if (counted > local_seed_) {
        changes_.fetch_add(1);
        const std::uint64_t raise = counted - local_seed_;
        std::uint64_t cur = used_.load();
        while (!used_.compare_exchange_weak(cur, cur > UINT64_MAX - raise ? UINT64_MAX : cur + raise)) {
        }
    }
    write_usage();
    mirror_.store(true);
    mirror_usage_soon();
    settle_usage();
    return used_.load();
}

bool BandStore::recounted(std::uint64_t used, std::uint64_t changes) {
    std::uint64_t cur = used_.load();
    // A change counts itself before it touches the counter: one that began after `changes` was
    // read either shows here or makes the exchange fail.
    if (changes_.load() != changes || !used_.compare_exchange_strong(cur, used)) return false;
    write_usage();
    mirror_.store(true);
    mirror_usage_soon();
    settle_usage();
    return true;
}

GateResult<std::vector<r2::PendingUpload>> BandStore::stale_uploads() const {
    auto listed = start_client().list_multipart_uploads(prefix_);
    if (!listed.ok()) return Err{storage_error(listed.error())};
    return std::move(*listed);
}

std::size_t BandStore::prune_stale_uploads() const {
    auto stale = stale_uploads();
    if (!stale.ok()) {
        log::emit(log::Level::warn, kTarget,
                  "brantel: cannot list stale uploads for pruning: " + stale.error().text());
        return 0;
    }
    // The share serves while this runs. An upload the listing shows was known as this run's
    // before the listing was taken (by its key while its start waited for the bucket, by its id
    // from then on) and stays known until it ends: looked at once the listing is here, every one
    // of this run's is told apart, whenever it began. One that ended meanwhile is no longer open:
    // aborting it changes nothing.
    std::vector<r2::PendingUpload> earlier;
    {
        std::lock_guard lock(made_mutex_);
        for (auto& u : *stale)
            if (made_uploads_.count(u.upload_id) == 0 && starting_uploads_.count(u.key) == 0)
                earlier.push_back(std::move(u));
    }
    std::size_t pruned = 0;
    for (const auto& u : earlier) {
        auto aborted = start_client().abort_multipart(u.key, u.upload_id);
        if (aborted.ok()) {
            ++pruned;
        } else {
            log::emit(log::Level::warn, kTarget,
                      fmt::format("brantel: cannot prune stale upload {} for {}: {}", u.upload_id,
                                  u.key, aborted.error().text()));
        }
    }
    if (pruned != 0)
        log::emit(log::Level::info, kTarget,
                  fmt::format("brantel: pruned {} stale multipart upload(s) left by an earlier run",
                              pruned));
    return pruned;
}

}  // namespace brantel_engine::durability
