// The daemon-wide record behind the control interface: what the daemon serves, how object
// storage was mounted, the latest copy of the acknowledgement log, and the shared handles the
// routes need. It lives behind one mutex (SharedControlState) that is only ever held to copy or
// render, never across file, bucket or index work.
#pragma once

#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/control/answer.hpp"
#include "daemon/control/stored_destination.hpp"
#include "daemon/control/control_token.hpp"
#include "daemon/service/utc_text.hpp"
#include "engine/objectstore/r2.hpp"
#include "base/result.hpp"
#include "engine/smb/server.hpp"

namespace brantel_daemon::control {

// One record of the engine's acknowledgement log as the control state needs it (the durability
// layer's record carries the same fields; the daemon copies its snapshot into these).
struct AckRecord {
    std::string key;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t durable = 0;
    std::uint64_t written = 0;
    std::uint64_t at = 0;  // Unix seconds
    std::uint8_t kind = 0;
};

inline constexpr std::uint8_t kCommitKind = 2;

// What the state keeps of one record.
struct AckSummary {
    std::string key;
    std::uint64_t end = 0;  // offset + length, saturating
    std::uint64_t durable = 0;
    std::uint64_t at = 0;
    std::uint8_t kind = 0;
    bool operator==(const AckSummary&) const = default;
};

// The object-storage summary of the start-up mount; every field absent and the flag false when
// the daemon serves local-only.
struct StorageSummary {
    std::optional<std::uint64_t> quota;
    std::optional<std::uint64_t> used;
    std::optional<std::string> endpoint;
    std::optional<std::string> bucket;
    std::optional<std::string> prefix;
    bool connected = false;
};

// Files whose commit to the bucket failed and that wait, whole on local disk, for the next
// background attempt: how many, and the bytes they hold.
struct CommitBacklog {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const CommitBacklog&) const = default;
};

// Whether the bucket answers, as the latest operation on it found it: not known yet before the
// start's first bucket call has its answer.
enum class BucketReach : std::uint8_t { unknown, answers, silent };

// The mounted band store as the control interface sees it (the daemon adapts the durability
// layer's shared bands to it): a budget change reaches the store through it, and its live
// figures are read on every answer. Each call is cheap and never waits for file or bucket work,
// since it is made under the state's lock.
class BudgetTarget {
  public:
    virtual ~BudgetTarget() = default;
    virtual void set_quota(std::uint64_t bytes) = 0;
    // The store's usage counter as it stands.
    virtual std::uint64_t used() const = 0;
    virtual CommitBacklog backlog() const = 0;
    // Whether the bucket answered the latest operation that tells (the start's first call,
    // commits and their retries, part uploads, usage writes); the durability check reports its
    // outcome with note_bucket.
    virtual BucketReach bucket_reach() const = 0;
    virtual void note_bucket(bool answered) = 0;
};

class SharedControlState;
using StatePtr = std::shared_ptr<SharedControlState>;

// Routes whose work belongs to other parts of the daemon (adoption, the backup index). Each runs
// on the pool for blocking work; an absent hook is answered as not available.
struct RouteHooks {
    // GET /adoption: the adoption document.
    std::function<std::string(const StatePtr&)> adoption_state;
    // POST /adoption/confirm with the request body: the measured byte count, or the refusal.
    std::function<brantel_engine::Result<std::uint64_t, ControlError>(const StatePtr&,
                                                                      std::string_view body)>
        adoption_confirm;
    // POST /adoption/dismiss and /adoption/unbind: the body of the 200 answer, or the error.
    std::function<brantel_engine::Result<std::string, ControlError>(const StatePtr&)>
        adoption_dismiss;
    std::function<brantel_engine::Result<std::string, ControlError>(const StatePtr&)>
        adoption_unbind;
    // POST /tools and POST /index/refresh: the whole answer.
    std::function<Answer(const StatePtr&, std::string_view body)> tools;
    std::function<Answer(const StatePtr&)> index_refresh;
    // POST /rotate-password: the body {"state":"rotated"} or the error. Unset: the daemon's own
    // rotation of the SMB password's keychain rows.
    std::function<brantel_engine::Result<std::string, ControlError>()> rotate_password;
};

struct ControlState {
    // Object-storage summary of the mount.
    std::optional<std::uint64_t> quota;
    std::optional<std::uint64_t> used;
    std::optional<std::string> endpoint;
    std::optional<std::string> bucket;
    std::optional<std::string> prefix;
    bool connected = false;

    std::string listen;
    std::vector<std::string> shares;
    std::vector<AckSummary> entries;
    std::filesystem::path data_root;
    std::string machine_id;
    std::string smb_user;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<brantel_engine::server::ShutdownSignal> shutdown;
    std::shared_ptr<const brantel_engine::r2::Client> adoption_client;
    std::shared_ptr<TokenCache> token_cache;
    std::shared_ptr<BudgetTarget> bands;
    std::shared_ptr<const brantel_engine::r2::Client> verify_client;
    // The last backup of the mounted bucket and prefix as an earlier run kept it ("last-backup.txt"),
    // and as this run keeps it: (finished at, bytes).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> kept_last_backup;

    // Where the destination comes from. With BRANTEL_R2_ENDPOINT and BRANTEL_R2_BUCKET set the
    // environment fixes it and only its budget changes at run time; otherwise the application
    // configures it through the destination routes and it is kept in the data root.
    bool environment_fixed = false;
    std::optional<StoredDestination> stored;
    // A restart to mount or unmount the stored destination has been asked for.
    bool restart_pending = false;
    // The application's destination was deleted while its bucket is mounted: nothing is reported
    // until the restart returns the daemon to local-only.
    bool unmounting = false;
    // How long a requested restart waits, so the answer and the application's next read still
    // reach this process.
    std::chrono::milliseconds restart_grace{2000};
    // How long the durability check's bucket round trip may take before the route answers that
    // the bucket did not answer in time (the round trip itself runs on to its own end).
    std::chrono::milliseconds verify_bound{20000};

    RouteHooks hooks;
    // Serialises the destination routes' changes (state files, keychain rows, restart request)
    // with each other; held across their file and keychain work, never with the state's lock.
    std::shared_ptr<std::mutex> destination_changes = std::make_shared<std::mutex>();

    // Fields as the daemon knows them at start: no entries yet, started now, the machine
    // identity of the data root, a new shutdown notification, no clients or bands yet, the token
    // not yet loaded; the stored destination is read from the data root unless the environment
    // fixes the destination.
    static ControlState make(std::string listen, std::vector<std::string> shares,
                             StorageSummary storage, std::filesystem::path data_root,
                             std::string smb_user);

    // Replaces the entries with the summaries of `snapshot`, in its order.
    void refresh(const std::vector<AckRecord>& snapshot);
    // Over the distinct keys: the sum of each key's highest end.
    std::uint64_t acked_bytes() const;
    // 0 without an endpoint; else over the distinct keys the sum of each key's highest durable.
    std::uint64_t durable_bytes() const;
    // The commit entry with the greatest (at, end), the later one winning a tie: (at, end); the
    // kept last backup when it is later or there is no commit entry.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_backup() const;
    // What the mounted store still has waiting for a commit; nothing waits without one.
    CommitBacklog backlog() const { return bands ? bands->backlog() : CommitBacklog{}; }

    bool mounted() const { return endpoint && bucket && prefix; }
    // The bucket's state as the latest operation on it found it; the start-up's without a store.
    BucketReach bucket_reach() const {
        if (bands) return bands->bucket_reach();
        return connected ? BucketReach::answers : BucketReach::silent;
    }
    // The id under which the destination is reported: the stored destination's own id when it is
    // the application's, else the mounted bucket followed by "-tm"; nothing without either.
    std::optional<std::string> destination_id() const;

    // GET /destinations.
    std::string destinations_json() const;
};

// GET /status.
std::string status_json(const ControlState& state, std::uint64_t acked, std::uint64_t durable,
                        std::optional<std::pair<std::uint64_t, std::uint64_t>> last_backup,
                        CommitBacklog backlog = {});

// Keeps the state's last backup for the next start when it moved past what is kept (the file
// work happens outside the state's lock). Failures are logged and retried at the next call.
void keep_last_backup(const StatePtr& state);

// The "listener" port of the status document for an SMB listen address.
std::uint16_t listen_port(std::string_view listen);
using brantel_daemon::utc_text;  // "2024-05-01T12:34:56Z"
// "r2" when the endpoint names Cloudflare R2's storage service, else "s3".
std::string_view provider_of(std::string_view endpoint);

// The state and its one mutex.
class SharedControlState {
  public:
    explicit SharedControlState(ControlState state) : state_(std::move(state)) {}

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mu_);
        return f(state_);
    }

  private:
    std::mutex mu_;
    ControlState state_;
};

inline StatePtr share(ControlState state) {
    return std::make_shared<SharedControlState>(std::move(state));
}

// The control token for the state's data root (loaded or made on first use, then cached).
std::optional<std::string> control_token(const StatePtr& state);

}  // namespace brantel_daemon::control
