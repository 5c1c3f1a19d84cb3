// The background refresh of the index. While Time Machine writes, the share's storage is busy;
// once it has been quiet for a minute a pass indexes every sparse bundle of the share into the
// read-write store and hands a freshly opened read-only store to the control interface's tool
// surface. IndexRefreshPhase is the pure state machine; refresh_loop observes the storage and
// feeds it; RefreshDriver::perform carries out what it asks. refresh_once runs one pass on
// demand (the command line and POST "/index/refresh").
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/index/store.hpp"
#include "daemon/index/walker.hpp"
#include "daemon/control/tool_surface.hpp"

namespace brantel_daemon::index::scheduler {

using walker::IndexResult;

// The thread's name (Linux keeps at most 15 characters of a thread's name).
inline constexpr const char* kThreadName = "brantel-index";
// Seconds the thread waits before its first check.
inline constexpr std::uint64_t kFirstWait = 5;
// Seconds of quiet storage before a pass.
inline constexpr std::uint64_t kQuietSeconds = 60;
// Back-off after failed passes, indexed by min(attempt, 3).
inline constexpr std::array<std::uint64_t, 4> kBackOff = {30, 60, 120, 300};

struct RefreshEvent {
    enum class Kind { Tick, Startup, PassDone, PassFailed, Other };
    Kind kind = Kind::Tick;
    bool flag = false;            // Tick: activity seen; Startup: some bundle is stale
    std::uint32_t snapshots = 0;  // PassDone: snapshots the pass wrote (not used by the machine)

    static RefreshEvent tick(bool activity) { return {Kind::Tick, activity, 0}; }
    static RefreshEvent startup(bool stale) { return {Kind::Startup, stale, 0}; }
    static RefreshEvent pass_done(std::uint32_t n) { return {Kind::PassDone, false, n}; }
    static RefreshEvent pass_failed() { return {Kind::PassFailed, false, 0}; }
};

struct RefreshAction {
    enum class Kind { Run, Sleep, Keep, Stop };
    Kind kind = Kind::Keep;
    std::uint64_t seconds = 0;  // Sleep only

    static RefreshAction run() { return {Kind::Run, 0}; }
    static RefreshAction sleep(std::uint64_t s) { return {Kind::Sleep, s}; }
    static RefreshAction keep() { return {Kind::Keep, 0}; }
    static RefreshAction stop() { return {Kind::Stop, 0}; }
    bool operator==(const RefreshAction&) const = default;
};

struct IndexRefreshPhase {
    enum class Kind { Idle, Busy, Ready, BackingOff };
    Kind kind = Kind::Idle;
    std::uint64_t since = 0;    // Busy: the moment activity was last seen (Unix seconds)
    std::uint32_t attempt = 0;  // BackingOff: failed passes in a row (saturating)
    std::uint64_t delay = 0;    // BackingOff: seconds slept on each turn

    static IndexRefreshPhase idle() { return {}; }
    static IndexRefreshPhase busy(std::uint64_t since) { return {Kind::Busy, since, 0, 0}; }
    static IndexRefreshPhase ready() { return {Kind::Ready, 0, 0, 0}; }
    static IndexRefreshPhase backing_off(std::uint32_t attempt, std::uint64_t delay) {
        return {Kind::BackingOff, 0, attempt, delay};
    }

    // The next state and what to do; no side effect.
    std::pair<IndexRefreshPhase, RefreshAction> step(const RefreshEvent& event,
                                                     std::uint64_t now) const;
    // The back-off that a failed pass leaves from this state.
    IndexRefreshPhase after_failure() const;
    bool operator==(const IndexRefreshPhase&) const = default;
};

// Set once when serving stops; the refresh thread ends at its next check.
class ShutdownFlag {
  public:
    void set() { flag_.store(true, std::memory_order_release); }
    bool is_set() const { return flag_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> flag_{false};
};

// One acknowledgement record as the scheduler reads it: the share file's object key and the
// record's time in Unix seconds.
struct AckSeen {
    std::string key;
    std::uint64_t at = 0;
};

// What the scheduler observes of the share's storage (the durability layer's acknowledgement
// log and open files); present only when object storage is configured.
class StorageActivity {
  public:
    virtual ~StorageActivity() = default;
    // Every record of the acknowledgement log, oldest first.
    virtual std::vector<AckSeen> acknowledgements() const = 0;
    // Bytes of the open file with this key not uploaded yet; 0 when no such file is open.
    virtual std::uint64_t pending(std::string_view key) const = 0;
};

// One pass over every bundle of the share: the snapshots written (saturating) or the first
// error. With `remote`, bands missing on local disk are read from the bucket. Blocks.
IndexResult<std::uint32_t> refresh_once(const std::filesystem::path& data_root,
                                        const store::RemoteBands* remote);

// The refresh thread's context, built by the daemon.
struct RefreshDriver {
    std::filesystem::path data_root;
    std::shared_ptr<const store::RemoteBands> remote;  // with object storage only
    std::shared_ptr<control::ToolSurface> surface;
    std::shared_ptr<ShutdownFlag> shutdown;
    std::shared_ptr<const StorageActivity> storage;  // with object storage only

    // The clock (Unix seconds) and the sleep; tests replace both.
    std::function<std::uint64_t()> now;
    std::function<void(std::uint64_t seconds, const ShutdownFlag&)> sleep;

    IndexRefreshPhase state;
    // Each bundle's last indexing time as the store records it, by bundle name.
    std::map<std::string, std::int64_t> watermarks;

    // Stores the step's state and carries out its action: a pass for Run.
    RefreshAction perform(std::pair<IndexRefreshPhase, RefreshAction> stepped, std::uint64_t now);
    // The start-up check: whether some bundle changed since it was last indexed.
    bool any_bundle_stale();
    // Whether some acknowledgement is about a bundle of the share and no older than that
    // bundle's watermark: something was written that the index has not seen.
    bool written_since_watermark(const std::vector<AckSeen>& records);
    // One turn's observation and step; answers the action, or none to sleep a second unstepped.
    RefreshAction turn(std::uint64_t now);
};

// A driver with the system clock and a sleep that ends early on shutdown.
RefreshDriver make_driver(std::filesystem::path data_root,
                          std::shared_ptr<const store::RemoteBands> remote,
                          std::shared_ptr<control::ToolSurface> surface,
                          std::shared_ptr<ShutdownFlag> shutdown,
                          std::shared_ptr<const StorageActivity> storage);

// The thread's body: runs until the flag is set or the machine says stop.
void refresh_loop(RefreshDriver driver);

// Starts the thread "brantel-index" running refresh_loop. A thread that cannot be
// started is logged and none is returned: serving goes on without background refreshes.
std::optional<std::thread> start_refresh_thread(RefreshDriver driver);

}  // namespace brantel_daemon::index::scheduler
