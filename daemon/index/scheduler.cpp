/*
 * Keeps the index fresh in the background by running an indexing pass once writes to the share
 * have gone quiet. The loop sleeps, reads the clock and calls turn, which condenses storage
 * activity into a tick for the phase machine; perform then stores the new phase and runs a pass
 * when told to. Cached watermarks tell which writes the index has yet to see; the startup check,
 * the passes and rereads of the store fill them. The shutdown flag cuts sleeps short and is handed
 * to the pass.
 */
#include "daemon/index/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include "daemon/index/bundle_index.hpp"
#include "daemon/index/bundles.hpp"
#include "engine/log.hpp"

namespace brantel_daemon::index::scheduler {

using brantel_engine::Err;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brantel_daemon::index::scheduler";

// A clock set back counts as no time passed: now 100 and since 105 give 0, where plain unsigned
// subtraction would wrap to a huge value and end the quiet period at once.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) {
    return now > since ? now - since : 0;
}

fs::path database_of(const fs::path& data_root) {
    return data_root / store::kDatabaseFile;
}
fs::path volumes_of(const fs::path& data_root) {
    return data_root / "volumes";
}

// Every bundle in path order, into the read-write store; stops early (as a success) once `stop`
// is set. Afterwards `watermarks`, when given, holds what the store records for each bundle.
IndexResult<std::uint32_t> pass(const fs::path& data_root, const store::RemoteBands* remote,
                                const ShutdownFlag* stop,
                                std::map<std::string, std::int64_t>* watermarks) {
    const auto bundles = walker::sorted_bundles(volumes_of(data_root));
    if (bundles.empty()) return std::uint32_t{0};
    auto db = TRY(store::IndexStore::open(database_of(data_root)));
    const std::function<bool()> stopped = [stop] { return stop && stop->is_set(); };
    const auto totals = TRY(walker::index_bundles(db, bundles, remote, stopped));
    if (watermarks) {
        for (const auto& bundle : bundles) {
            const std::string name = walker::bundle_rel_name(bundle);
            if (auto mark = db.bundle_state(name); mark.ok() && *mark) {
                (*watermarks)[name] = (*mark)->last_indexed_unix;
            }
        }
    }
    return totals.snapshots;
}

std::uint64_t system_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Sleeps the whole time unless serving stops meanwhile, so shutdown never waits for a back-off.
void interruptible_sleep(std::uint64_t seconds, const ShutdownFlag& shutdown) {
    // The steady clock keeps the wait right when the system time is changed. Slices of at most 100
    // ms bound the delay in noticing shutdown: 250 ms left are slept as about 100, 100 and 50.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!shutdown.is_set()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
}

}  // namespace

// Decides without side effects: it answers the next phase and the action, and the caller applies
// both. A write seen while Idle leads to Busy, and only a Busy phase that has lasted kQuietSeconds
// makes a tick answer Run.
std::pair<IndexRefreshPhase, RefreshAction> IndexRefreshPhase::step(const RefreshEvent& event,
                                                                    std::uint64_t now) const {
    using K = Kind;
    switch (event.kind) {
        case RefreshEvent::Kind::Tick:
            switch (kind) {
                case K::Idle:
                    if (event.flag) return {busy(now), RefreshAction::keep()};
                    return {idle(), RefreshAction::sleep(1)};
                case K::Busy:
                    // The tick's flag is not looked at here: only the age of since counts, so the
                    // caller postpones the run by moving since forward.
                    if (elapsed(now, since) >= kQuietSeconds)
                        return {ready(), RefreshAction::run()};
                    return {*this, RefreshAction::keep()};
                case K::Ready:
                    return {ready(), RefreshAction::sleep(1)};
                case K::BackingOff:
                    if (event.flag) return {busy(now), RefreshAction::keep()};
                    return {*this, RefreshAction::sleep(delay)};
            }
            break;
        case RefreshEvent::Kind::Startup:
            // Stale bundles found at startup run at once, without a quiet period, unless a Busy
            // phase is already under way.
            if (event.flag) {
                if (kind == K::Busy) return {*this, RefreshAction::keep()};
                return {ready(), RefreshAction::run()};
            }
            switch (kind) {
                case K::Idle:
                case K::Busy:
                    return {idle(), RefreshAction::sleep(kFirstWait)};
                case K::Ready:
                    return {ready(), RefreshAction::sleep(0)};
                case K::BackingOff:
                    return {*this, RefreshAction::keep()};
            }
            break;
        case RefreshEvent::Kind::PassDone:
            return {idle(), RefreshAction::keep()};
        case RefreshEvent::Kind::PassFailed: {
            const IndexRefreshPhase next = after_failure();
            return {next, RefreshAction::sleep(next.delay)};
        }
        case RefreshEvent::Kind::Other:
            break;
    }
    return {idle(), RefreshAction::stop()};
}

// The first failure gives attempt 1 with kBackOff[0]. From a BackingOff phase the old attempt
// number is the index: attempt 1 becomes 2 with kBackOff[1], and attempts of 3 and more use
// kBackOff[3]. The counter stays at its maximum instead of wrapping to 0.
IndexRefreshPhase IndexRefreshPhase::after_failure() const {
    if (kind != Kind::BackingOff) return backing_off(1, kBackOff[0]);
    const std::uint32_t next =
        attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
    return backing_off(next, kBackOff[std::min<std::uint32_t>(attempt, 3)]);
}

IndexResult<std::uint32_t> refresh_once(const fs::path& data_root,
                                        const store::RemoteBands* remote) {
    return pass(data_root, remote, nullptr, nullptr);
}

RefreshAction RefreshDriver::perform(std::pair<IndexRefreshPhase, RefreshAction> stepped,
                                     std::uint64_t at) {
    auto [next, action] = std::move(stepped);
    if (action.kind != RefreshAction::Kind::Run) {
        state = next;
        return action;
    }
    auto done = pass(data_root, remote.get(), shutdown.get(), &watermarks);
    if (!done.ok()) {
        brantel_engine::log::emit(
            brantel_engine::log::Level::warn, kTarget,
            fmt::format("brantel: index refresh pass failed (will back off): {}",
                        done.error().text()));
        state = next.after_failure();
        return RefreshAction::sleep(state.delay);
    }
    auto [after, keep] = next.step(RefreshEvent::pass_done(*done), at);
    state = after;
    const fs::path db = database_of(data_root);
    std::error_code ec;
    // A pass over no bundles succeeds without opening a database, so the file is checked for
    // first. If the read-only open fails, nothing is attached and the finished pass still counts.
    if (surface && fs::exists(db, ec)) {
        auto opened = store::IndexStore::open_read_only(db, volumes_of(data_root));
        if (opened.ok()) {
            // The swapped-in store previews from the bucket as the daemon's first one does.
            opened->set_remote(remote);
            surface->attach(std::move(opened).value());
        }
    }
    return keep;
}

bool RefreshDriver::any_bundle_stale() {
    const auto bundles = walker::sorted_bundles(volumes_of(data_root));
    if (bundles.empty()) return false;
    auto db = store::IndexStore::open_read_only(database_of(data_root), {});
    if (!db.ok()) return true;
    bool stale = false;
    for (const auto& bundle : bundles) {
        const std::string name = walker::bundle_rel_name(bundle);
        if (name.empty()) continue;
        const auto mark = db->bundle_state(name);
        if (!mark.ok() || !*mark) {
            // The loop goes on after a stale bundle so that the watermarks of the remaining ones
            // are still loaded.
            stale = true;
            continue;
        }
        watermarks[name] = (*mark)->last_indexed_unix;
        const auto mtime = walker::plist_mtime(bundle);
        // Stale when the plist is newer than the recorded time, such as 160 against a recorded
        // 100. A missing time or a negative record does not count.
        if (mtime && (*mark)->plist_mtime >= 0 && (*mark)->plist_mtime < *mtime) stale = true;
    }
    return stale;
}

// Works in two rounds: the cached watermarks sift the records cheaply, then the store's current
// values decide for the bundles still on the share.
bool RefreshDriver::written_since_watermark(const std::vector<AckSeen>& records) {
    // A record counts when it names a bundle (writes elsewhere on the share change no index
    // row) that is no older than what the store last recorded for that bundle.
    const auto unseen = [&](const AckSeen& r, const std::string& bundle) {
        // Equal times count as unseen, since a write may fall in the same second as the mark: 500
        // against 500 asks for a pass. The test for a negative mark comes before the cast, which
        // would make it a huge number.
        const auto mark = watermarks.find(bundle);
        return mark == watermarks.end() || mark->second < 0 ||
               r.at >= static_cast<std::uint64_t>(mark->second);
    };
    std::set<std::string> candidates;
    for (const auto& r : records) {
        std::string bundle = walker::bundle_of_key(r.key);
        if (!bundle.empty() && unseen(r, bundle)) candidates.insert(std::move(bundle));
    }
    if (candidates.empty()) return false;

    // Only bundles the share still holds: a deleted bundle is never indexed again, so its
    // records would otherwise call for a pass every minute.
    std::set<std::string> present;
    for (const auto& b : walker::sorted_bundles(volumes_of(data_root))) {
        present.insert(walker::bundle_rel_name(b));
    }
    // The cached watermarks may lag behind a pass run on demand: read the store again.
    auto db = store::IndexStore::open_read_only(database_of(data_root), {});
    for (const auto& name : candidates) {
        // Skipped before the database check, so a store that cannot be opened asks for a pass only
        // when a bundle that still exists needs one.
        if (!present.count(name)) continue;
        if (!db.ok()) return true;
        const auto mark = db->bundle_state(name);
        if (!mark.ok()) return true;
        if (*mark) {
            watermarks[name] = (*mark)->last_indexed_unix;
        } else {
            watermarks.erase(name);
        }
    }
    // Judged again with the refreshed marks: a write at 450 is unseen against a cached 400 but not
    // against a stored 500.
    for (const auto& r : records) {
        const std::string bundle = walker::bundle_of_key(r.key);
        if (!bundle.empty() && present.count(bundle) && unseen(r, bundle)) return true;
    }
    return false;
}

RefreshAction RefreshDriver::turn(std::uint64_t at) {
    if (!storage) return perform(state.step(RefreshEvent::tick(false), at), at);
    const auto records = storage->acknowledgements();
    std::uint64_t newest = 0;
    std::set<std::string_view> keys;
    for (const auto& r : records) {
        newest = std::max(newest, r.at);
        keys.insert(r.key);
    }
    std::uint64_t pending = 0;
    // The keys are distinct, so several records of one key add its pending count once. The sum
    // saturates, as a wrap to 0 would pass for nothing pending.
    for (const auto& k : keys) {
        const std::uint64_t p = storage->pending(k);
        pending = p > std::numeric_limits<std::uint64_t>::max() - pending
                      ? std::numeric_limits<std::uint64_t>::max()
                      : pending + p;
    }
    const bool busy = state.kind == IndexRefreshPhase::Kind::Busy;
    if (pending > 0) {
        if (busy) {
            // A Busy phase with work pending is kept away from step, which might answer Run, so no
            // pass starts in the middle of it.
            state = IndexRefreshPhase::busy(newest);
            return RefreshAction::keep();
        }
        return perform(state.step(RefreshEvent::tick(true), at), at);
    }
    if (newest == 0) return perform(state.step(RefreshEvent::tick(false), at), at);
    // The quiet period is dated from the newest record, not from the turn that notices it: with
    // newest at 1000 it ends at 1000 + kQuietSeconds.
    if (busy && elapsed(at, newest) < kQuietSeconds) {
        state = IndexRefreshPhase::busy(newest);
        return RefreshAction::keep();
    }
    // Records stay in the log after a pass; only writes the index has not seen call for one.
    const bool fresh = busy ? true : written_since_watermark(records);
    return perform(state.step(RefreshEvent::tick(fresh), at), at);
}

RefreshDriver make_driver(fs::path data_root, std::shared_ptr<const store::RemoteBands> remote,
                          std::shared_ptr<control::ToolSurface> surface,
                          std::shared_ptr<ShutdownFlag> shutdown,
                          std::shared_ptr<const StorageActivity> storage) {
    RefreshDriver d;
    d.data_root = std::move(data_root);
    d.remote = std::move(remote);
    d.surface = std::move(surface);
    // refresh_loop dereferences the flag, so a null one is replaced by a flag of the driver's own.
    d.shutdown = shutdown ? std::move(shutdown) : std::make_shared<ShutdownFlag>();
    d.storage = std::move(storage);
    d.now = system_now;
    d.sleep = interruptible_sleep;
    return d;
}

void refresh_loop(RefreshDriver driver) {
    const ShutdownFlag& shutdown = *driver.shutdown;
    driver.sleep(kFirstWait, shutdown);
    if (shutdown.is_set()) return;
    // Also fills the watermark cache, against which later turns compare the records still in the
    // log.
    const bool stale = driver.any_bundle_stale();
    std::uint64_t now = driver.now();
    RefreshAction action =
        driver.perform(driver.state.step(RefreshEvent::startup(stale), now), now);
    while (!shutdown.is_set()) {
        switch (action.kind) {
            case RefreshAction::Kind::Stop:
                return;
            case RefreshAction::Kind::Sleep:
                // A zero wait becomes one second, so the loop cannot spin.
                driver.sleep(std::max<std::uint64_t>(action.seconds, 1), shutdown);
                break;
            case RefreshAction::Kind::Keep:
            case RefreshAction::Kind::Run:
                driver.sleep(1, shutdown);
                break;
        }
        if (shutdown.is_set()) return;
        now = driver.now();
        action = driver.turn(now);
    }
}

std::optional<std::thread> start_refresh_thread(RefreshDriver driver) {
    try {
        std::thread t([d = std::move(driver)]() mutable {
            // The call returns its error number instead of setting errno. A thread that keeps its
            // old name still runs the loop.
            if (const int rc = ::pthread_setname_np(::pthread_self(), kThreadName); rc != 0)
                brantel_engine::log::emit(brantel_engine::log::Level::warn, kTarget,
                                          fmt::format("brantel: index refresh thread keeps its name: {}",
                                                      std::strerror(rc)));
            refresh_loop(std::move(d));
        });
        // The thread is answered joinable, so the caller must join or detach it before destroying
        // it.
        return t;
    } catch (const std::system_error& e) {
        brantel_engine::log::emit(
            brantel_engine::log::Level::error, kTarget,
            fmt::format("brantel: index refresh thread unavailable: {}", e.what()));
        return std::nullopt;
    }
}

}  // namespace brantel_daemon::index::scheduler
