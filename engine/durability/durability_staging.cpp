// The staging files as READs, restages and wholesale rewrites share them (`StagingFiles`, see
// durability.hpp). Lock order: a file's name (taken only by the restage behind reads), then the
// file's lock, then the transfer room, then the file's own mutex; the table of files and the
// queue of restages have leaf mutexes. Nothing here holds what another file needs across a
// bucket call: the file's lock and mutex are its own, and the room bounds memory only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <system_error>

#include "base/blocking.hpp"
#include "engine/durability/durability.hpp"
#include "engine/log.hpp"
#include "engine/share/platform_fs.hpp"

namespace brantel_engine::durability {

namespace {

constexpr std::string_view kTarget = "brantel_engine::durability";

enum Piece : std::uint8_t { Missing = 0, Coming = 1, Here = 2 };

StagingFiles::Id id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The staging file at `host_path` opened for writing, if it is still the file `id`.
GateResult<platform_fs::Fd> open_writable(const Path& host_path, const StagingFiles::Id& id,
                                          std::string_view key) {
    platform_fs::Fd fd(platform_fs::open_served(host_path, O_RDWR));
    struct stat st {};
    if (fd.ok() && ::fstat(fd.get(), &st) == 0 && id_of(st) == id) return fd;
    const std::error_code ec = fd.ok() ? std::make_error_code(std::errc::no_such_file_or_directory)
                                       : std::error_code(errno, std::generic_category());
    return Err{GateError{GateError::Kind::LocalStorage,
                         fmt::format("opening staging for {}: {}", key, ec.message()), ec}};
}

}  // namespace

struct StagingFiles::File {
    std::shared_mutex lock;
    // Rewrites waiting for the lock: the restage behind reads steps aside for them.
    std::atomic<int> rewrites_waiting{0};

    std::mutex mutex;                  // guards what follows
    std::condition_variable changed;   // a piece came back, or its request failed
    std::uint64_t generation = 0;      // rewrites so far: a restage begun before one is void
    std::uint64_t length = 0;          // of the emptied file that the pieces cover
    std::vector<std::uint8_t> pieces;  // empty until a READ finds the file emptied
    std::size_t missing = 0;           // pieces not back
    bool behind = false;               // a restage behind reads has the file
};

namespace {

// Under the file's mutex.
void set(StagingFiles::File& f, std::size_t a, std::size_t b, Piece to) {
    std::fill(f.pieces.begin() + static_cast<std::ptrdiff_t>(a),
              f.pieces.begin() + static_cast<std::ptrdiff_t>(b), to);
}
// Pieces claimed and not brought: missing again, for whoever waits for them to bring.
void forget(StagingFiles::File& f, std::size_t a, std::size_t b) {
    set(f, a, b, Missing);
    f.changed.notify_all();
}

}  // namespace

// One emptied file for the threads of the restage behind reads.
struct StagingFiles::Job {
    std::shared_ptr<File> file;
    Id id;
    std::uint64_t generation = 0;
    std::string name;  // share-relative, as the names are taken
    Path host_path;
    std::size_t next = 0;  // the piece looked at first
    std::shared_ptr<handles::NameLocks> names;
};

StagingFiles::StagingFiles(const BandStore& store) : store_(store) {}

StagingFiles::~StagingFiles() {
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_.store(true);
    }
    jobs_changed_.notify_all();
    for (auto& worker : workers_) worker.join();
}

std::shared_ptr<StagingFiles::File> StagingFiles::file(const Id& id) {
    std::lock_guard lock(files_mutex_);
    std::weak_ptr<File>& known = files_[id];
    if (auto f = known.lock()) return f;
    // The entry goes with the last holder; one made anew meanwhile stays.
    std::shared_ptr<File> f(new File, [this, id](File* gone) {
        {
            std::lock_guard lock(files_mutex_);
            auto it = files_.find(id);
            if (it != files_.end() && it->second.expired()) files_.erase(it);
        }
        delete gone;
    });
    known = f;
    return f;
}

bool StagingFiles::Rewrite::covers(int fd) const {
    struct stat st {};
    return file_ && ::fstat(fd, &st) == 0 && id_of(st) == id_;
}

StagingFiles::Rewrite StagingFiles::rewrite(const Id& id) {
    Rewrite r;
    r.file_ = file(id);
    r.id_ = id;
    r.lock_ = std::unique_lock(r.file_->lock, std::defer_lock);
    r.file_->rewrites_waiting.fetch_add(1);
    blocking::acquire(r.lock_);
    r.file_->rewrites_waiting.fetch_sub(1);
    std::lock_guard lock(r.file_->mutex);
    ++r.file_->generation;
    r.file_->pieces.clear();
    r.file_->missing = 0;
    r.file_->behind = false;
    return r;
}

StagingFiles::Watch StagingFiles::watch(const Path& host_path) {
    Watch w;
    struct stat st {};
    if (::stat(host_path.c_str(), &st) != 0) return w;
    w.id_ = id_of(st);
    w.file_ = file(w.id_);
    std::lock_guard lock(w.file_->mutex);
    w.generation_ = w.file_->generation;
    return w;
}

StagingFiles::Rewrite StagingFiles::rewrite(const Watch& watched) {
    if (!watched.file_) return {};
    const std::shared_ptr<File> kept = watched.file_;  // the record lives on until it is held
    Rewrite r = rewrite(watched.id_);
    std::lock_guard lock(r.file_->mutex);
    r.undisturbed_ = r.file_->generation == watched.generation_ + 1;
    return r;
}

StagingFiles::Rewrite StagingFiles::rewrite(const Path& host_path) {
    struct stat st {};
    if (::stat(host_path.c_str(), &st) != 0) return {};
    return rewrite(id_of(st));
}

StagingFiles::Rewrite StagingFiles::rewrite(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return rewrite(id_of(st));
}

// READs ---------------------------------------------------------------------------------------

GateResult<fs_ops::BandGate::ReadHold> StagingFiles::read(
    std::string_view name, const Path& host_path, int fd, std::uint64_t offset,
    std::uint64_t length, std::shared_ptr<handles::NameLocks> names) {
    const std::string key = store_.key_for(name);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::error_code ec(errno, std::generic_category());
        return Err{GateError{GateError::Kind::LocalStorage,
                             fmt::format("stat {}: {}", key, ec.message()), ec}};
    }
    const Id id = id_of(st);
    std::shared_ptr<File> f = file(id);
    fs_ops::BandGate::ReadHold hold;
    hold.file = std::shared_ptr<std::shared_mutex>(f, &f->lock);
    hold.shared = std::shared_lock(*hold.file, std::defer_lock);
    blocking::acquire(hold.shared);
    if (staging_state(fd) != kStateBucket) return hold;

    TRY(bring_in(*f, id, fd, key, host_path, offset, length));

    // The rest of the file comes back behind this READ, from the piece after its range on.
    Job job{f, id, 0, std::string(name), host_path, 0, std::move(names)};
    {
        std::lock_guard lock(f->mutex);
        if (f->behind || f->missing == 0) return hold;
        f->behind = true;
        job.generation = f->generation;
        const std::uint64_t end =
            offset >= f->length || length > f->length - offset ? f->length : offset + length;
        job.next = static_cast<std::size_t>(end / store_.restage_step()) % f->pieces.size();
    }
    behind(std::move(job));
    return hold;
}

GateResult<void> StagingFiles::bring_in(File& f, const Id& id, int fd, const std::string& key,
                                        const Path& host_path, std::uint64_t offset,
                                        std::uint64_t length) {
    const std::uint64_t step = store_.restage_step();
    std::unique_lock lock(f.mutex);
    if (f.pieces.empty()) {
        // No rewrite changes the length while the file is held shared.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const std::error_code ec(errno, std::generic_category());
            return Err{GateError{GateError::Kind::LocalStorage,
                                 fmt::format("stat {}: {}", key, ec.message()), ec}};
        }
        f.length = static_cast<std::uint64_t>(st.st_size);
        f.pieces.assign(static_cast<std::size_t>((f.length + step - 1) / step), Missing);
        f.missing = f.pieces.size();
    }
    if (length == 0 || offset >= f.length) return {};
    const auto first = static_cast<std::size_t>(offset / step);
    const auto last =
        static_cast<std::size_t>((offset + std::min(length, f.length - offset) - 1) / step);
    std::optional<platform_fs::Fd> out;
    for (;;) {
        // Claims what nobody brings; waits for what another brings.
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        bool coming = false;
        for (std::size_t i = first; i <= last; ++i) {
            if (f.pieces[i] == Coming) coming = true;
            if (f.pieces[i] != Missing) continue;
            f.pieces[i] = Coming;
            if (!runs.empty() && runs.back().second == i)
                runs.back().second = i + 1;
            else
                runs.emplace_back(i, i + 1);
        }
        if (runs.empty()) {
            if (!coming) return {};
            blocking::BlockingRegion waiting;
            f.changed.wait(lock);
            continue;
        }
        const std::uint64_t file_length = f.length;
        lock.unlock();
        if (!out) {
            auto opened = open_writable(host_path, id, key);
            if (!opened.ok()) {
                lock.lock();
                for (const auto& [a, b] : runs) forget(f, a, b);
                return Err{std::move(opened).error()};
            }
            out.emplace(std::move(*opened));
        }
        // Each run in one request: the READ waits for no more than its own bytes.
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const auto [a, b] = runs[r];
            auto got = fetch(f, out->get(), key, a, b, file_length, 0);
            if (got.ok()) continue;
            lock.lock();
            for (std::size_t s = r + 1; s < runs.size(); ++s)
                forget(f, runs[s].first, runs[s].second);
            return got;
        }
        lock.lock();
    }
}

GateResult<void> StagingFiles::fetch(File& f, int out, const std::string& key, std::size_t a,
                                     std::size_t b, std::uint64_t file_length, std::uint64_t step) {
    const std::uint64_t piece = store_.restage_step();
    const std::uint64_t from = a * piece, to = std::min(file_length, b * piece);
    auto got = store_.bring_back(key, out, from, to, step == 0 ? to - from : step, kEmptiedGone);
    std::lock_guard lock(f.mutex);
    set(f, a, b, got.ok() ? Here : Missing);
    if (got.ok()) {
        f.missing -= b - a;
        if (f.missing == 0) {
            // Whole again. A file that cannot lose its mark keeps it and is brought back again
            // after a restart; its bytes are here now either way.
            auto done = store_.restaged(out);
            if (!done.ok())
                log::emit(log::Level::warn, kTarget, "restaged file keeps its bucket mark",
                          {{"key", key}, {"error", done.error().text()}});
        }
    }
    f.changed.notify_all();
    return got;
}

// The restage behind reads -----------------------------------------------------------------

void StagingFiles::behind(Job job) {
    std::lock_guard lock(jobs_mutex_);
    if (stopping_.load()) return;
    jobs_.push_back(std::move(job));
    if (workers_.empty()) {
        try {
            for (std::size_t i = 0; i < kRestagers; ++i) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            log::emit(log::Level::warn, kTarget,
                      "emptied files come back only as they are read: no thread to restage them",
                      {{"error", e.what()}});
        }
    }
    jobs_changed_.notify_one();
}

void StagingFiles::work() {
    std::unique_lock lock(jobs_mutex_);
    for (;;) {
        jobs_changed_.wait(lock, [&] { return stopping_.load() || !jobs_.empty(); });
        if (stopping_.load()) return;
        {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            restage_behind(job);
        }
        lock.lock();
    }
}

void StagingFiles::restage_behind(Job& job) {
    File& f = *job.file;
    const std::string key = store_.key_for(job.name);
    std::optional<platform_fs::Fd> out;
    while (!stopping_.load()) {
        // The object is keyed by the file's name: no rename or removal moves it while its bytes
        // come, and the name must still lead to this file.
        std::optional<handles::NameLocks::Hold> name;
        if (job.names) {
            name = job.names->acquire({job.name}, handles::NameLocks::Mode::Use,
                                      handles::NameLocks::Clock::now() + kNameWait);
            if (!name) break;
        }
        struct stat st {};
        if (::stat(job.host_path.c_str(), &st) != 0 || !(id_of(st) == job.id)) break;
        if (f.rewrites_waiting.load() != 0) break;
        std::shared_lock shared(f.lock, std::defer_lock);
        blocking::acquire(shared);
        std::size_t piece = 0;
        std::uint64_t file_length = 0;
        {
            std::lock_guard lock(f.mutex);
            if (f.generation != job.generation || f.missing == 0) break;
            const std::size_t n = f.pieces.size();
            std::size_t i = 0;
            while (i < n && f.pieces[(job.next + i) % n] != Missing) ++i;
            // What is left is on its way with READs.
            if (i == n) break;
            piece = (job.next + i) % n;
            f.pieces[piece] = Coming;
            file_length = f.length;
        }
        if (!out) {
            auto opened = open_writable(job.host_path, job.id, key);
            if (!opened.ok()) {
                std::lock_guard lock(f.mutex);
                forget(f, piece, piece + 1);
                break;
            }
            out.emplace(std::move(*opened));
        }
        auto got = fetch(f, out->get(), key, piece, piece + 1, file_length, store_.restage_step());
        if (!got.ok()) {
            log::emit(log::Level::warn, kTarget, "restage of an emptied file left to its next READ",
                      {{"key", key}, {"error", got.error().text()}});
            break;
        }
        job.next = piece + 1;
    }
    std::lock_guard lock(f.mutex);
    if (f.generation == job.generation) f.behind = false;
}

}  // namespace brantel_engine::durability
