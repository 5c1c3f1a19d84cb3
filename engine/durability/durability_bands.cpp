// `Bands`: the shared map of open files and the operations the disk trees call. Lock order:
// a handle's lock, then a staging file's lock (`StagingFiles`), then the map lock; nothing waits
// for a handle lock or a file's lock while holding the map lock, and nothing holds the map lock
// across network I/O.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "base/blocking.hpp"
#include "engine/durability/durability.hpp"
#include "engine/log.hpp"
#include "engine/share/platform_fs.hpp"
#include "engine/share/vfs.hpp"

namespace brantel_engine::durability {

namespace {

constexpr std::string_view kTarget = "brantel_engine::durability";
// How long the shutdown waits for removals still carried out in the bucket.
constexpr std::chrono::seconds kJobsAtEnd{3};

GateError deleted(const std::string& key) {
    auto ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return GateError{GateError::Kind::LocalStorage,
                     fmt::format("writing {}: {}", key, ec.message()), ec};
}

// Whether the open descriptor is the file `path` leads to now.
bool same_file(int fd, const Path& path) {
    struct stat by_fd {}, by_name {};
    return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_name) == 0 &&
           by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

}  // namespace

Bands::Bands(BandStore store) : store_(std::move(store)) {}

std::string Bands::map_key(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return std::string(name);
}

Bands::SlotPtr Bands::find(const std::string& key) {
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

void Bands::forget(const std::string& key, const SlotPtr& slot) {
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(key);
    if (it != map_.end() && it->second == slot) map_.erase(it);
}

GateResult<Bands::SlotPtr> Bands::band_or_open(std::string_view name, const Path& host_path,
                                               std::optional<std::uint64_t> keep) {
    const std::string key = map_key(name);
    for (;;) {
        if (auto slot = find(key)) return slot;
        // A file written since its last commit (made new by the share, or left open by an
        // earlier run) has its truth in the staging file: the bucket has nothing to add, and its
        // upload starts once a part is full or at its commit. Another opening fetches what the
        // bucket holds under the name.
        const bool local = staging_state(host_path) == kStateOpen;
        if (!local && !clear_of_changes(key)) return Err{waits_for_change(key)};
        // The bucket's part runs without holding the file, so that READs of its local bytes go
        // on; the file is held only to bring back what it lacks and to enter the map, unless
        // another rewrite (a commit's emptying, another opening) came in between.
        StagingFiles::Watch watch = staging_.watch(host_path);
        std::optional<std::uint64_t> object;
        auto made = local ? store_.adopt(key, host_path)
                          : store_.start_upload(key, host_path, keep, object);
        if (!made.ok()) {
            // Committed and emptied by another opening since its mark was read.
            if (local && staging_state(host_path) != kStateOpen) continue;
            return Err{std::move(made).error()};
        }
        std::unique_ptr<BandHandle> handle = std::move(*made);
        StagingFiles::Rewrite rewrite = staging_.rewrite(watch);
        const bool stands = rewrite.covers(handle->fd) && rewrite.undisturbed() &&
                            (!local || staging_state(handle->fd) == kStateOpen);
        SlotPtr present = stands ? find(key) : nullptr;
        GateResult<void> filled;
        if (stands && !present && !local) filled = store_.fill(*handle, object, keep);
        if (!stands || present || !filled.ok()) {
            rewrite = {};
            (void)store_.discard(*handle);
            if (present) return present;
            if (!filled.ok()) return Err{std::move(filled).error()};
            // The name led to another file, or the file changed, while the bucket answered.
            continue;
        }
        auto slot = std::make_shared<Slot>();
        slot->handle = std::move(handle);
        {
            std::lock_guard lock(map_mutex_);
            auto [it, inserted] = map_.emplace(key, slot);
            if (!inserted) present = it->second;
        }
        if (present) {
            rewrite = {};
            auto lock = blocking::locked(slot->mutex);
            auto discarded = store_.discard(*slot->handle);
            if (!discarded.ok())
                log::emit(log::Level::warn, kTarget,
                          fmt::format("brantel: could not abort the losing upload for {}: {}", key,
                                      discarded.error().text()));
            return present;
        }
        return slot;
    }
}

// Writing -------------------------------------------------------------------------------------

template <class Op>
GateResult<AckRecord> Bands::on_open_band(std::string_view name, const Path& host_path, Op op) {
    for (;;) {
        SlotPtr slot = TRY(band_or_open(name, host_path));
        AckRecord record;
        {
            auto lock = blocking::locked(slot->mutex);
            if (slot->released) {
                // Committed by a CLOSE since it was found: the next opening starts afresh.
                if (slot->handle->state == BandHandle::State::Discarded)
                    return Err{deleted(slot->handle->key)};
                forget(map_key(name), slot);
                continue;
            }
            // The open file under this name must be the file the name leads to: bytes written
            // through a stale one would land in a file that moved or went away.
            if (!same_file(slot->handle->fd, host_path)) {
                log::emit(log::Level::warn, kTarget, "open file no longer at its name",
                          {{"key", slot->handle->key}, {"path", host_path.string()}});
                return Err{deleted(slot->handle->key)};
            }
            record = TRY(op(*slot->handle));
            // A commit an earlier CLOSE left owed stays owed, whoever writes the file now: the
            // bytes that CLOSE was answered for wait for the bucket until the retries (or the
            // next CLOSE) send them, and are counted as waiting until then.
            if (slot->commit_owed.load()) owe_commit(*slot, true);
        }
        store_.ack()->record(record);
        return record;
    }
}

GateResult<AckRecord> Bands::write(std::string_view name, const Path& host_path,
                                   std::uint64_t offset, wire::ByteView bytes) {
    return on_open_band(name, host_path, [&](BandHandle& h) { return store_.write(h, offset, bytes); });
}

GateResult<AckRecord> Bands::zero(std::string_view name, const Path& host_path,
                                  std::uint64_t offset, std::uint64_t length) {
    return on_open_band(name, host_path, [&](BandHandle& h) { return store_.zero(h, offset, length); });
}

GateResult<AckRecord> Bands::flush(std::string_view name) {
    SlotPtr slot = find(map_key(name));
    AckRecord record{store_.key_for(name), 0, 0, 0, 0, 0, AckRecord::Flush};
    if (!slot) return record;
    {
        auto lock = blocking::locked(slot->mutex);
        if (slot->released) return record;
        record = TRY(store_.flush(*slot->handle));
    }
    store_.ack()->record(record);
    return record;
}

std::uint64_t Bands::pending(std::string_view name) {
    SlotPtr slot = find(map_key(name));
    if (!slot) return 0;
    // Another command holds the file (a write sending its parts, a commit): whatever it holds,
    // it may be sending. Told without waiting for it, as a FLUSH's interim answer must be.
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock) return 1;
    const BandHandle& h = *slot->handle;
    if (slot->released || h.written < h.uploaded) return 0;
    return h.written - h.uploaded;
}

// Committing ----------------------------------------------------------------------------------

void Bands::owe_commit(Slot& slot, bool owed) {
    const std::uint64_t bytes = owed ? slot.handle->written : 0;
    if (slot.commit_owed.load() != owed) {
        if (owed)
            owed_files_.fetch_add(1);
        else
            owed_files_.fetch_sub(1);
        slot.commit_owed.store(owed);
    }
    owed_bytes_.fetch_sub(slot.owed_bytes);
    owed_bytes_.fetch_add(bytes);
    slot.owed_bytes = bytes;
    if (!owed) slot.failed_retries = 0;
}

GateResult<void> Bands::commit_slot(const std::string& key, const SlotPtr& slot, AckRecord& out,
                                    bool at_end,
                                    std::optional<handles::NameLocks::Clock::time_point> deadline) {
    BandHandle& h = *slot->handle;
    if (!ready_to_commit(!at_end, deadline)) {
        // No request went out: the step that did not run (or has not yet) tells the bucket's
        // state itself.
        owe_commit(*slot, true);
        return Err{GateError{GateError::Kind::Storage,
                             "the bucket has not answered the start's first steps yet", {}, false}};
    }
    bool verified = false;
    auto finished = store_.finish(h, verified);
    if (!finished.ok()) {
        if (finished.error().kind == GateError::Kind::Storage && !finished.error().answered)
            store_.note_bucket(false);
        // Nothing else commits it while the daemon runs: the background retry takes it over.
        owe_commit(*slot, true);
        return Err{std::move(finished).error()};
    }
    store_.note_bucket(true);
    out = std::move(*finished);
    owe_commit(*slot, false);
    if (verified) {
        auto rewrite = staging_.rewrite(h.fd);
        TRY(store_.evict_after_commit(h));
    }
    {
        std::lock_guard lock(map_mutex_);
        auto it = map_.find(key);
        if (it != map_.end() && it->second == slot) map_.erase(it);
    }
    slot->released = true;
    return {};
}

GateResult<AckRecord> Bands::finish(std::string_view name, const Path& host_path,
                                   handles::NameLocks::Clock::time_point deadline) {
    return finish_until(name, host_path, deadline);
}

GateResult<AckRecord> Bands::finish(std::string_view name) {
    return finish_until(name, Path(), std::nullopt);
}

GateResult<AckRecord> Bands::finish_until(
    std::string_view name, const Path& host_path,
    std::optional<handles::NameLocks::Clock::time_point> deadline) {
    const std::string key = map_key(name);
    SlotPtr slot = find(key);
    AckRecord record{store_.key_for(name), 0, 0, 0, 0, 0, AckRecord::Commit};
    if (!slot) {
        // A file made new and never written since: its object is made empty, so that the bucket
        // holds every file of the share.
        if (host_path.empty() || staging_state(host_path) != kStateOpen) return record;
        auto opened = band_or_open(name, host_path);
        if (!opened.ok()) {
            // Owed all the same: the retries commit it once the bucket answers.
            if (opened.error().kind == GateError::Kind::Storage) owe_local(name, host_path);
            return Err{std::move(opened).error()};
        }
        slot = std::move(*opened);
    }
    {
        auto lock = blocking::locked(slot->mutex);
        if (slot->released) return record;
        TRY(commit_slot(key, slot, record, false, deadline));
    }
    store_.ack()->record(record);
    return record;
}

void Bands::note_created(const Path& host_path) {
    mark_new(host_path);
}

bool Bands::defer(std::string_view name, const Path& host_path) {
    struct stat file {};
    if (::stat(host_path.c_str(), &file) != 0) return false;
    const std::string key = map_key(name);
    std::vector<std::pair<std::string, SlotPtr>> slots;
    {
        std::lock_guard lock(map_mutex_);
        for (auto& [at, slot] : map_) slots.emplace_back(at, slot);
    }
    for (auto& [at, slot] : slots) {
        auto lock = blocking::locked(slot->mutex);
        struct stat open {};
        if (slot->released || ::fstat(slot->handle->fd, &open) != 0 ||
            open.st_dev != file.st_dev || open.st_ino != file.st_ino)
            continue;
        // Owed under the name the file has now. A rename that moves the file takes its open file
        // along; one that found it under neither name (it came here while the rename ran) left
        // it under the old one, and is over once nothing holds the new name.
        const std::string now = name_of(slot->handle->key).value_or(at);
        if (now != key) {
            const auto queue = names();
            const bool over =
                !queue || queue->acquire({key}, handles::NameLocks::Mode::Use,
                                         handles::NameLocks::Clock::now());
            SlotPtr there = find(key);
            if (over && (!there || there == slot)) move_slot(slot, now, key, std::nullopt);
        }
        owe_commit(*slot, true);
        return true;
    }
    // Not open here (made new and never written since, or left open by an earlier run): it is
    // owed all the same.
    owe_local(name, host_path);
    return true;
}

void Bands::owe_local(std::string_view name, const Path& host_path) {
    const std::string key = map_key(name);
    auto handle = store_.adopt(key, host_path);
    if (!handle.ok()) {
        log::emit(log::Level::warn, kTarget, "cannot keep a file's commit for later",
                  {{"name", key}, {"error", handle.error().text()}});
        return;
    }
    auto slot = std::make_shared<Slot>();
    slot->handle = std::move(*handle);
    {
        std::lock_guard lock(map_mutex_);
        if (!map_.emplace(key, slot).second) return;  // another has it: its CLOSE or the retries
    }
    auto lock = blocking::locked(slot->mutex);
    owe_commit(*slot, true);
}

std::optional<std::string> Bands::name_of(std::string_view key) const {
    const std::string& prefix = store_.prefix();
    if (key.size() <= prefix.size() + 1 || !key.starts_with(prefix) || key[prefix.size()] != '/')
        return std::nullopt;
    return std::string(key.substr(prefix.size() + 1));
}

std::size_t Bands::abandon_all() {
    // Removals whose bucket part still runs get a moment to end; what they leave is written down
    // for the next start.
    {
        std::unique_lock lock(jobs_mutex_);
        jobs_changed_.wait_for(lock, kJobsAtEnd, [&] { return jobs_ == 0; });
    }
    std::vector<std::pair<std::string, SlotPtr>> taken;
    {
        std::lock_guard lock(map_mutex_);
        for (auto& [key, slot] : map_) taken.emplace_back(key, slot);
    }
    std::size_t committed = 0;
    for (auto& [key, slot] : taken) {
        auto lock = blocking::locked(slot->mutex);
        if (slot->released) continue;
        AckRecord record;
        auto done = commit_slot(key, slot, record, true);
        if (done.ok()) {
            ++committed;
            store_.ack()->record(record);
            continue;
        }
        // The staging file keeps every byte and its "open" mark: the next start sends it.
        log::emit(log::Level::warn, kTarget, "open file left for the next start",
                  {{"key", slot->handle->key}, {"error", done.error().text()}});
        (void)store_.discard(*slot->handle);
        slot->handle->settle(BandHandle::State::Discarded);
        slot->released = true;
        owe_commit(*slot, false);
    }
    std::lock_guard lock(map_mutex_);
    map_.clear();
    return committed;
}

namespace {

// Every file under the share folder whose local copy is the truth (marked "open"); the sidecar
// folder aside.
std::vector<Path> files_marked_open(const Path& share_folder) {
    std::vector<Path> found;
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(
        share_folder, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) {
        log::emit(log::Level::warn, kTarget, "cannot look for files left open",
                  {{"folder", share_folder.string()}, {"error", ec.message()}});
        return found;
    }
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        if (entry.is_symlink(ec)) continue;
        if (entry.is_directory(ec)) {
            if (entry.path().filename() == std::string(vfs::kSidecarFolder))
                it.disable_recursion_pending();
            continue;
        }
        if (entry.is_regular_file(ec) && staging_state(entry.path()) == kStateOpen)
            found.push_back(entry.path());
    }
    return found;
}

}  // namespace

std::size_t Bands::owe_left_open(const Path& share_folder) {
    {
        std::lock_guard lock(intents_mutex_);
        share_folder_ = share_folder;
    }
    std::size_t owed = 0;
    for (const Path& file : files_marked_open(share_folder)) {
        owe_local(file.lexically_relative(share_folder).generic_string(), file);
        ++owed;
    }
    if (owed != 0)
        log::emit(log::Level::info, kTarget,
                  fmt::format("brantel: {} file(s) left open by an earlier run wait for the bucket",
                              owed));
    return owed;
}

std::size_t Bands::recover(const Path& share_folder) {
    owe_left_open(share_folder);
    // Renames cut short first (the pass begins with them): a file left open below a moved folder
    // commits under its new name.
    const RetryPass pass = retry_commits();
    if (pass.committed != 0)
        log::emit(log::Level::info, kTarget,
                  fmt::format("brantel: committed {} file(s) left open by an earlier run",
                              pass.committed));
    return pass.committed;
}

std::size_t Bands::prune_stale_uploads() {
    return store_.prune_stale_uploads();
}

Bands::Recount Bands::recount_usage() {
    const std::uint64_t changes = store_.changes();
    Path share_folder;
    std::uint64_t next_change = 0;
    std::size_t waiting = 0;
    // While a move waits, objects stand under names the share no longer has: the recount waits
    // for it. A removal the bucket refused stays (for good, perhaps): its objects count as the
    // counter holds them, what it will take off once they go.
    std::map<std::string, std::uint64_t> removed;  // a file's name: what its removal takes off
    std::vector<std::string> removed_folders;
    {
        std::lock_guard lock(intents_mutex_);
        share_folder = share_folder_;
        next_change = next_intent_;
        waiting = intents_.size();
        for (const auto& [id, change] : intents_) {
            const Intent& i = change.intent;
            if (i.kind == Intent::Kind::Move || change.busy || change.refusals == 0)
                return Recount::Again;
            if (i.folder)
                removed_folders.push_back(i.from + "/");
            else if (i.counted)
                removed[i.from] = *i.counted;
        }
    }
    // Files whose local copy is the truth count by their local length; one busy with a write is
    // measured on the next try.
    std::map<std::string, std::uint64_t> local;
    std::vector<std::pair<std::string, SlotPtr>> slots;
    {
        std::lock_guard lock(map_mutex_);
        for (auto& [key, slot] : map_) slots.emplace_back(key, slot);
    }
    for (auto& [key, slot] : slots) {
        std::unique_lock lock(slot->mutex, std::try_to_lock);
        if (!lock) return Recount::Again;
        struct stat st {};
        if (slot->released || ::fstat(slot->handle->fd, &st) != 0) continue;
        local[name_of(slot->handle->key).value_or(key)] = static_cast<std::uint64_t>(st.st_size);
    }
    if (!share_folder.empty())
        for (const Path& file : files_marked_open(share_folder)) {
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0) continue;
            local.emplace(file.lexically_relative(share_folder).generic_string(),
                          static_cast<std::uint64_t>(st.st_size));
        }
    auto listed = store_.client().list_objects(store_.prefix() + "/");
    if (!listed.ok()) {
        log::emit(log::Level::warn, kTarget, "cannot count the bucket's objects again",
                  {{"error", listed.error().text()}});
        store_.note_bucket(storage_error(listed.error()).answered);
        return Recount::BucketAway;
    }
    store_.note_bucket(true);
    const std::string own = store_.prefix() + std::string(kUsageObject);
    std::uint64_t used = 0;
    auto add = [&used](std::uint64_t n) { used = used > UINT64_MAX - n ? UINT64_MAX : used + n; };
    for (const auto& [name, length] : local) add(length);
    for (const auto& [name, counted] : removed)
        if (local.count(name) == 0) add(counted);
    for (const auto& o : *listed) {
        if (o.key == own) continue;
        if (auto name = name_of(o.key)) {
            if (local.count(*name) != 0 || removed.count(*name) != 0) continue;
            // A folder's removal takes nothing off: its objects are not the counter's.
            if (std::any_of(removed_folders.begin(), removed_folders.end(),
                            [&](const std::string& f) { return name->starts_with(f); }))
                continue;
        }
        add(o.size);
    }
    {
        std::lock_guard lock(intents_mutex_);
        if (next_intent_ != next_change || intents_.size() != waiting) return Recount::Again;
    }
    if (!store_.recounted(used, changes)) return Recount::Again;
    log::emit(log::Level::info, kTarget,
              fmt::format("brantel: the usage counter was counted again: {} bytes", used));
    return Recount::Done;
}

Bands::Recount Bands::learn_usage() {
    auto remote = store_.read_usage_object();
    if (remote.ok() && remote->has_value()) {
        store_.note_bucket(true);
        store_.take_count(**remote);
        return Recount::Done;
    }
    if (!remote.ok()) {
        log::emit(log::Level::warn, kTarget,
                  "brantel: cannot read the usage metadata object: " + remote.error().text());
        if (!remote.error().answered) {
            store_.note_bucket(false);
            return Recount::BucketAway;
        }
    }
    return recount_usage();
}

void Bands::run_before_commits(std::function<bool()> step) {
    std::lock_guard lock(first_mutex_);
    first_step_ = std::move(step);
}

bool Bands::ready_to_commit(bool wait,
                            std::optional<handles::NameLocks::Clock::time_point> deadline) {
    std::unique_lock lock(first_mutex_);
    // A run under way answers this call, whatever it finds: the bucket it did not reach is the
    // one this call would ask, and its failure leaves the commit owed as a later run's would.
    // With none under way, only a run begun after this call asked tells that the bucket is
    // still away: one begun before may have been sent before the bucket came back.
    const std::uint64_t since = first_running_ ? first_begun_ : first_begun_ + 1;
    for (;;) {
        if (!first_step_) return true;
        if (!wait || first_failed_ >= since) return false;
        if (!first_running_) break;
        // The run waits for the bucket: another thread of the pool takes this one's place.
        blocking::BlockingRegion waiting;
        if (!deadline) {
            first_ran_.wait(lock);
        } else if (first_ran_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            return !first_step_;
        }
    }
    const std::uint64_t attempt = ++first_begun_;
    first_running_ = true;
    std::function<bool()> step = first_step_;
    lock.unlock();
    if (!deadline) {
        run_first_step(attempt, step);
    } else {
        auto run = [this, attempt, step = std::move(step)] { run_first_step(attempt, step); };
        if (within(*deadline, std::move(run)) == Job::NotStarted) {
            // Not run at all: the next commit runs it.
            std::lock_guard again(first_mutex_);
            first_running_ = false;
            first_ran_.notify_all();
            return false;
        }
    }
    std::lock_guard again(first_mutex_);
    return !first_step_;
}

void Bands::run_first_step(std::uint64_t attempt, const std::function<bool()>& step) {
    bool ran = false;
    struct Ended {
        Bands& bands;
        const bool& ran;
        std::uint64_t attempt;
        ~Ended() {
            std::lock_guard lock(bands.first_mutex_);
            bands.first_running_ = false;
            if (ran)
                bands.first_step_ = nullptr;
            else
                bands.first_failed_ = attempt;
            bands.first_ran_.notify_all();
        }
    } ended{*this, ran, attempt};
    ran = step();
    store_.note_bucket(ran);
}

Bands::RetryPass Bands::retry_commits() {
    RetryPass pass;
    // Renames whose objects did not all move: before the commits, which may be of files below
    // them.
    if (intents_left() != 0) {
        pass.left = replay_intents();
        if (pass.left != 0 && !store_.bucket_answered()) {
            pass.left += owed_files_.load();
            return pass;
        }
    }
    std::vector<std::pair<std::string, SlotPtr>> owed;
    {
        std::lock_guard lock(map_mutex_);
        for (auto& [key, slot] : map_)
            if (slot->commit_owed.load()) owed.emplace_back(key, slot);
    }
    if (owed.empty()) return pass;
    // Nothing is renewed or committed before the steps that come before commits have run: the
    // pass waits for them (running them now if need be) holding no file and no name, so that a
    // CLOSE of a waiting file meanwhile takes the same bound as any other.
    if (!ready_to_commit()) {
        pass.left += owed.size();
        return pass;
    }
    // Each pass starts at another file, so that one file the bucket keeps refusing does not
    // keep the others waiting.
    std::rotate(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(retry_turn_++ % owed.size()),
                owed.end());
    const auto names = this->names();
    for (std::size_t i = 0; i < owed.size(); ++i) {
        const SlotPtr& slot = owed[i].second;
        // The commit holds the file's name, as a CLOSE's does: no rename moves it meanwhile.
        std::string name;
        {
            auto lock = blocking::locked(slot->mutex);
            if (slot->released || !slot->commit_owed.load()) continue;
            name = name_of(slot->handle->key).value_or(owed[i].first);
        }
        std::optional<handles::NameLocks::Hold> hold;
        if (names) {
            hold = names->acquire({name}, handles::NameLocks::Mode::Use,
                                  handles::NameLocks::Clock::now() + std::chrono::seconds(1));
            if (!hold) {
                ++pass.left;
                continue;
            }
        }
        AckRecord record;
        {
            auto lock = blocking::locked(slot->mutex);
            if (slot->released || !slot->commit_owed.load()) continue;
            BandHandle& h = *slot->handle;
            if (name_of(h.key).value_or(owed[i].first) != name) {
                // Moved while this waited: the next pass takes it under its new name.
                ++pass.left;
                continue;
            }
            // The bucket may have lost the upload while it was away; after one failed retry
            // every part goes up again.
            auto renewed = slot->failed_retries > 0 ? store_.renew(h) : GateResult<void>{};
            auto done = renewed.ok() ? commit_slot(name, slot, record)
                                     : GateResult<void>(Err{std::move(renewed).error()});
            if (!done.ok()) {
                const bool away = done.error().kind == GateError::Kind::Storage && !done.error().answered;
                if (away) store_.note_bucket(false);
                ++slot->failed_retries;
                ++pass.left;
                log::emit(log::Level::warn, kTarget, "commit retry failed; the file waits on local disk",
                          {{"key", h.key},
                           {"attempt", std::to_string(slot->failed_retries)},
                           {"error", done.error().text()}});
                // Refused (or failed here): the others go on.
                if (!away) continue;
                // The bucket is still away: the rest wait for the next pass rather than each
                // waiting out its own failed request.
                for (std::size_t j = i + 1; j < owed.size(); ++j)
                    if (owed[j].second->commit_owed.load()) ++pass.left;
                break;
            }
        }
        ++pass.committed;
        store_.ack()->record(record);
        log::emit(log::Level::info, kTarget,
                  fmt::format("brantel: committed {} ({} bytes) after an earlier failure",
                              record.key, record.length));
    }
    return pass;
}

// Renaming ------------------------------------------------------------------------------------

GateResult<void> Bands::rekey(std::string_view from, std::string_view to, bool& untouched) {
    untouched = true;
    const std::string f = map_key(from), t = map_key(to);
    if (f == t) return {};
    const std::string new_key = store_.key_for(t);
    const std::string old_key = store_.key_for(f);

    // The file the new name had, if it was open (its commit waiting for the bucket), goes first,
    // before anything moves: no commit of it may land over the object that takes its place. The
    // counter let go of it when the move began.
    if (SlotPtr replaced = find(t)) {
        forget(t, replaced);
        auto lock = blocking::locked(replaced->mutex);
        if (!replaced->released) {
            (void)store_.discard(*replaced->handle);
            replaced->handle->settle(BandHandle::State::Discarded);
            replaced->released = true;
            owe_commit(*replaced, false);
        }
    }

    SlotPtr slot = find(f);
    if (slot) {
        auto lock = blocking::locked(slot->mutex);
        BandHandle& h = *slot->handle;
        if (!slot->released) {
            // The open file goes on under its new name whatever the bucket says: its upload
            // starts again under the new key (or at its commit, when the bucket does not answer),
            // and the old name's committed object goes, since the share no longer has that name.
            untouched = false;
            auto id = store_.create_upload(new_key);
            auto aborted = store_.discard_upload(h.key, h.upload_id);
            if (!aborted.ok())
                log::emit(log::Level::warn, kTarget, "renamed file's old upload left open",
                          {{"key", h.key}, {"error", aborted.error().text()}});
            move_slot(slot, f, t, id.ok() ? std::optional<std::string>(*id) : std::nullopt);
            if (!id.ok()) return Err{storage_error(id.error())};
            auto gone = store_.client().delete_object(old_key);
            if (!gone.ok()) return Err{storage_error(gone.error())};
            return {};
        }
    }

    auto head = store_.client().head_object(new_key);
    if (!head.ok()) return Err{storage_error(head.error())};
    const std::optional<std::uint64_t> replaced_object = *head;
    bool copied = false;
    auto moved = store_.move_object(old_key, new_key, &copied);
    if (copied) untouched = false;
    if (!moved.ok()) return Err{std::move(moved).error()};
    if (!*moved && replaced_object) {
        // Nothing took the replaced object's place: it goes with its file.
        untouched = false;
        auto gone = store_.client().delete_object(new_key);
        if (!gone.ok()) return Err{storage_error(gone.error())};
    }
    return {};
}

GateResult<void> Bands::rekey_dir(std::string_view from, std::string_view to, bool& untouched) {
    untouched = true;
    const std::string f = map_key(from), t = map_key(to);
    if (f == t) return {};
    const std::string old_prefix = store_.key_for(f) + "/";
    const std::string new_prefix = store_.key_for(t) + "/";

    // Every object is copied first; only when all are copied do the old ones go, so that a
    // failure leaves the bucket as it was (the host move is then taken back by the caller).
    auto listed = store_.client().list_objects(old_prefix);
    if (!listed.ok()) return Err{storage_error(listed.error())};
    std::vector<std::string> copied;
    std::optional<GateError> failed;
    for (const auto& o : *listed) {
        const std::string dest = new_prefix + o.key.substr(old_prefix.size());
        auto c = store_.copy_object(o.key, dest, o.size);
        if (!c.ok()) {
            failed = std::move(c).error();
            break;
        }
        copied.push_back(dest);
    }
    if (failed) {
        bool undone = true;
        for (const auto& k : copied) undone = store_.client().delete_object(k).ok() && undone;
        if (undone) return Err{std::move(*failed)};
    } else {
        for (const auto& o : *listed) {
            auto gone = store_.client().delete_object(o.key);
            if (!gone.ok()) {
                failed = storage_error(gone.error());
                break;
            }
        }
    }
    // From here the move stays: what the bucket did not do waits with the change.
    untouched = false;

    // Files open below the folder continue under their new names.
    std::vector<std::pair<std::string, SlotPtr>> open;
    {
        std::lock_guard lock(map_mutex_);
        for (auto& [key, slot] : map_)
            if (key.starts_with(f + "/")) open.emplace_back(key, slot);
    }
    for (auto& [key, slot] : open) {
        const std::string moved_name = t + key.substr(f.size());
        auto lock = blocking::locked(slot->mutex);
        if (slot->released) continue;
        // With the bucket failing, the commit starts a new upload first, and the old one is left
        // to the next start's pruning.
        std::optional<std::string> upload;
        if (!failed) {
            (void)store_.discard_upload(slot->handle->key, slot->handle->upload_id);
            auto id = store_.create_upload(store_.key_for(moved_name));
            if (id.ok()) upload = std::move(*id);
        }
        move_slot(slot, key, moved_name, std::move(upload));
    }
    if (failed) return Err{std::move(*failed)};
    return {};
}

void Bands::move_slot(const SlotPtr& slot, const std::string& from, const std::string& to,
                      std::optional<std::string> upload) {
    BandHandle& h = *slot->handle;
    h.key = store_.key_for(to);
    h.parts.clear();
    h.uploaded = 0;
    if (upload) {
        h.upload_id = std::move(*upload);
        h.settle(BandHandle::State::Open);
    } else {
        h.upload_id.clear();
        h.settle(BandHandle::State::UploadLost);
    }
    std::lock_guard lock(map_mutex_);
    map_.erase(from);
    map_[to] = slot;
}

std::size_t Bands::longest_name() const {
    // Object keys are at most 1024 bytes: the prefix, "/" and the name.
    constexpr std::size_t kLongestKey = 1024;
    const std::size_t prefix = store_.prefix().size() + 1;
    return prefix >= kLongestKey ? 0 : kLongestKey - prefix;
}

bool Bands::reserved(std::string_view name) const {
    return store_.keeps(store_.key_for(name));
}

// Truncating ----------------------------------------------------------------------------------

GateResult<void> Bands::truncate(std::string_view name, const Path& host_path,
                                 std::uint64_t length) {
    const std::string key = map_key(name);
    if (!clear_of_changes(key)) return Err{waits_for_change(key)};
    // A file written since its last commit needs no bucket call: it is opened from its staging
    // file alone.
    if (!find(key) && length == 0 && staging_state(host_path).empty()) {
        auto head = store_.client().head_object(store_.key_for(key));
        if (!head.ok()) return Err{storage_error(head.error())};
        if (!head->has_value()) {
            // Neither open nor in the bucket: a plain local file.
            int fd = platform_fs::open_served(host_path, O_WRONLY);
            if (fd < 0 || ::ftruncate(fd, 0) != 0) {
                auto ec = std::error_code(errno, std::generic_category());
                if (fd >= 0) ::close(fd);
                return Err{GateError{GateError::Kind::LocalStorage,
                                     fmt::format("writing {}: {}", key, ec.message()), ec}};
            }
            ::close(fd);
            return {};
        }
    }
    for (;;) {
        SlotPtr slot = TRY(band_or_open(name, host_path, length));
        auto lock = blocking::locked(slot->mutex);
        if (slot->released) {
            if (slot->handle->state == BandHandle::State::Discarded)
                return Err{deleted(slot->handle->key)};
            forget(key, slot);
            continue;
        }
        return store_.truncate(*slot->handle, length);
    }
}

// Reading -------------------------------------------------------------------------------------

bool Bands::is_band(std::string_view) {
    // Every committed file is emptied, whatever its name; the test that follows is a local
    // attribute read, and only an emptied file costs a request.
    return true;
}

GateResult<Bands::ReadHold> Bands::restage(std::string_view name, const Path& host_path, int fd,
                                           std::uint64_t offset, std::uint64_t length) {
    // Bytes that are local are read as they are; bytes to fetch must be the file's.
    if (staging_state(host_path) == kStateBucket && !clear_of_changes(map_key(name)))
        return Err{waits_for_change(map_key(name))};
    return staging_.read(map_key(name), host_path, fd, offset, length, names());
}

bool Bands::read_waits(std::string_view, const Path& host_path) {
    // What restage brings back: an emptied file, whatever its name.
    return staging_state(host_path) == kStateBucket;
}

std::optional<Bands::Budget> Bands::budget() {
    const std::uint64_t quota = store_.quota();
    if (quota == UINT64_MAX) return std::nullopt;
    return Budget{quota, store_.used()};
}

}  // namespace brantel_engine::durability
