// Backup stamps and the snapshots a volume lists in its snapshot metadata tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "daemon/index/apfs/volume.hpp"

namespace brantel_daemon::index::apfs::snapshot {

// "2024-05-01-123456": four digits, "-", two, "-", two, "-", six.
bool is_snapshot_stamp(std::string_view name);

inline constexpr std::string_view kTimeMachinePrefix = "com.apple.TimeMachine.";
inline constexpr std::string_view kTimeMachineSuffix = ".backup";
inline constexpr std::uint32_t kPendingDataless = 0x1;

struct SnapshotRecord {
    std::string name;
    std::uint64_t xid = 0;
    std::uint64_t superblock = 0;  // physical block of the snapshot's volume superblock
    std::uint32_t flags = 0;

    // The stamp inside "com.apple.TimeMachine.<stamp>.backup", or none.
    static std::optional<std::string> time_machine_stamp(std::string_view name);
    std::optional<std::string> stamp() const { return time_machine_stamp(name); }
};

// Collects the records below `node`; answers whether the visit should go on.
Res<bool> visit_tree(const volume::ApfsVolume& volume, const btree::Node& node, std::uint64_t block,
                     bool virtual_children, int depth, std::vector<SnapshotRecord>& records,
                     std::unordered_set<std::uint64_t>& visited);
// Every snapshot record of a volume, in xid order.
Res<std::vector<SnapshotRecord>> snapshot_records(const volume::ApfsVolume& volume);

// "1 snapshot", "{} snapshots".
std::string count_text(std::uint64_t n);

}  // namespace brantel_daemon::index::apfs::snapshot
