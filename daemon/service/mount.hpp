// Mounting object storage at start-up: whether the share is backed by a bucket, and the shared
// band store when it is. Nothing is re-mounted while the daemon runs.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "daemon/control/state.hpp"
#include "engine/blocking_pool.hpp"
#include "engine/durability/durability.hpp"
#include "engine/smb/server.hpp"

namespace brantel_daemon {

struct Mount {
    bool refuse = false;  // "--require-r2" with incomplete settings: exit 4
    std::shared_ptr<brantel_engine::durability::Bands> bands;  // none when serving local-only
    control::StorageSummary summary;
    // The earlier run did not stop cleanly: the usage counter is counted again from the bucket.
    bool recount = false;
    // Set as serving ends (`end_start_calls_at`): the start's bucket calls under way (its first
    // call, the looks for earlier histories, the pruning) give up at once, and any it would make
    // after.
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    // Set once the drain at the end of serving has had its budget (`DrainBudget`): the ordinary
    // client's calls under way (a CLOSE's commit, a retry pass, the drain's own commits) end at
    // once, and any it would make after.
    std::shared_ptr<std::atomic<bool>> halted = std::make_shared<std::atomic<bool>>(false);
};

// How long the drain at the end of serving may wait for the bucket before its calls are ended.
inline constexpr std::chrono::milliseconds kDrainBudget{10'000};

// Sets `flag` once `budget` has passed (and says so in the log), or as it goes, whichever comes
// first.
class DrainBudget {
  public:
    DrainBudget(std::shared_ptr<std::atomic<bool>> flag, std::chrono::milliseconds budget);
    DrainBudget(const DrainBudget&) = delete;
    DrainBudget& operator=(const DrainBudget&) = delete;
    ~DrainBudget() {
        timer_.request_stop();
        timer_.join();
    }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
    std::mutex mutex_;
    std::condition_variable_any woken_;
    std::jthread timer_;
};

// The mounted band store as the control interface sees it: a budget change reaches the store,
// and the control answers read its live usage counter and commit backlog.
class BudgetOfBands final : public control::BudgetTarget {
  public:
    explicit BudgetOfBands(std::shared_ptr<brantel_engine::durability::Bands> bands)
        : bands_(std::move(bands)) {}
    void set_quota(std::uint64_t bytes) override { bands_->store().set_quota(bytes); }
    std::uint64_t used() const override { return bands_->store().used(); }
    control::CommitBacklog backlog() const override {
        const auto b = bands_->backlog();
        return {b.files, b.bytes};
    }
    control::BucketReach bucket_reach() const override {
        using Reach = brantel_engine::durability::BandStore::Reach;
        switch (bands_->store().bucket_reach()) {
            case Reach::Answers:
                return control::BucketReach::answers;
            case Reach::Silent:
                return control::BucketReach::silent;
            case Reach::Unknown:
                break;
        }
        return control::BucketReach::unknown;
    }
    void note_bucket(bool answered) override { bands_->store().note_bucket(answered); }

  private:
    std::shared_ptr<brantel_engine::durability::Bands> bands_;
};

// `names`: the share's name queue, which changes of names an earlier run left to finish keep
// from the start. Makes no bucket call: the share can listen at once, whatever the bucket does.
// The bucket's part is `mount_in_bucket`.
Mount mount_bands(const std::filesystem::path& data_root, const std::string& machine,
                  const std::filesystem::path& share_folder, bool require_r2,
                  std::shared_ptr<brantel_engine::handles::NameLocks> names);

// The bucket's part of the start, behind the listener: a first call that tells whether the
// bucket answers, detection of earlier histories (before anything of this run is committed), the
// earlier run's uploads aborted, then the background retries begin (changes of names cut short,
// files left open), and the usage counter is learned from the bucket (counted again after a stop
// that was not clean, or without a count in the bucket), tried again until the bucket answers.
// Runs until its executor stops.
asio::awaitable<void> mount_in_bucket(Mount mount, brantel_engine::BlockingPool& blocking);

// Serving ends with `shutdown`: the start's bucket calls under way (its first call, the looks
// for earlier histories, the pruning) end at once when it triggers, and any they would make after.
void end_start_calls_at(brantel_engine::server::ShutdownSignal& shutdown, const Mount& mount);

// A clean stop: the next start may trust the counter's copies again, once the bucket took its
// last count; else the serving mark stays and the next start counts again.
void stopped_cleanly(const std::filesystem::path& data_root, const Mount& mount);

// BRANTEL_QUOTA_BYTES: an unsigned decimal with an optional leading "+"; the reason otherwise.
struct QuotaParse {
    std::optional<std::uint64_t> value;
    std::optional<std::string> error;
};
QuotaParse parse_quota(std::string_view text);

}  // namespace brantel_daemon
