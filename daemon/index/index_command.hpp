// The daemon's "index" command: "index" or "index build" indexes every sparse bundle of the
// share, "index search TERMS" looks names up, "index status" lists the snapshots with their file
// counts. Messages go to the given streams; the answer is the process exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/index/store.hpp"

namespace brantel_daemon::index {

struct IndexCommandContext {
    std::filesystem::path data_root;
    // The bucket key prefix of this Mac's backups and the client, when one could be built.
    std::shared_ptr<const store::RemoteBands> remote;
    // Reports a build's totals to analytics; answers the failure's text, or none when sent.
    std::function<std::optional<std::string>(std::uint32_t snapshots, std::uint32_t entries)>
        report;
};

std::uint8_t run_index(const std::vector<std::string>& args, const IndexCommandContext& context,
                       std::ostream& out, std::ostream& err);

}  // namespace brantel_daemon::index
