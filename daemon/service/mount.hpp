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

Mount mount_bands(const std::filesystem::path& data_root, const std::string& machine,
                  const std::filesystem::path& share_folder, bool require_r2);

// BRANTEL_QUOTA_BYTES: an unsigned decimal with an optional leading "+"; the reason otherwise.
struct QuotaParse {
    std::optional<std::uint64_t> value;
    std::optional<std::string> error;
};
QuotaParse parse_quota(std::string_view text);

}  // namespace brantel_daemon
