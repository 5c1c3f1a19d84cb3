// Which volume of the container holds the Time Machine backup, and whether it is consistent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/index/apfs/snapshot.hpp"
#include "daemon/index/apfs/walk.hpp"

namespace brantel_daemon::index::apfs::select {

inline constexpr const char* kManifest = "backup_manifest.plist";

// What was learnt of one volume slot.
struct Seen {
    struct Read {
        walk::RootListing root;
        std::vector<snapshot::SnapshotRecord> records;
        volume::ApfsVolume volume;
        std::uint64_t reported = 0;  // the snapshot count its superblock reports
    };
    std::variant<IndexError, Read> state;

    const Read* read() const { return std::get_if<Read>(&state); }
    // The records whose names carry a Time Machine stamp; empty for a failed slot.
    std::vector<snapshot::SnapshotRecord> backups() const;
};

struct BackupVolume {
    std::string dated_directory;  // empty when the root lists none
    std::vector<snapshot::SnapshotRecord> records;
    volume::ApfsVolume volume;
};

Res<void> counted(std::size_t slot, std::uint64_t reported,
                  const std::vector<std::string>& root_names, std::uint64_t records);
Res<BackupVolume> qualify(std::size_t slot, const volume::ApfsVolume& volume,
                          const walk::RootListing& root,
                          const std::vector<snapshot::SnapshotRecord>& records);
Res<BackupVolume> select_backup_volume(const volume::Container& container);

}  // namespace brantel_daemon::index::apfs::select
