// Mounting object storage at start-up: whether the share is backed by a bucket, and the shared
// band store when it is. Nothing is re-mounted while the daemon runs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/control/state.hpp"
#include "engine/durability/durability.hpp"

namespace brantel_daemon {

struct Mount {
    bool refuse = false;  // "--require-r2" with incomplete settings: exit 4
    std::shared_ptr<brantel_engine::durability::Bands> bands;  // none when serving local-only
    control::StorageSummary summary;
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
    bool bucket_answered() const override { return bands_->store().bucket_answered(); }
    void note_bucket(bool answered) override { bands_->store().note_bucket(answered); }

  private:
    std::shared_ptr<brantel_engine::durability::Bands> bands_;
};

// `names`: the share's name queue, which changes of names an earlier run left to finish keep
// from the start.
Mount mount_bands(const std::filesystem::path& data_root, const std::string& machine,
                  const std::filesystem::path& share_folder, bool require_r2,
                  std::shared_ptr<brantel_engine::handles::NameLocks> names);

// BRANTEL_QUOTA_BYTES: an unsigned decimal with an optional leading "+"; the reason otherwise.
struct QuotaParse {
    std::optional<std::uint64_t> value;
    std::optional<std::string> error;
};
QuotaParse parse_quota(std::string_view text);

}  // namespace brantel_daemon
