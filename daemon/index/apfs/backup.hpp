// Walking a chosen backup volume: the dated directories at its root and the scope directory of
// each Time Machine snapshot, every backed-up file handed to one sink.
#pragma once

#include <set>
#include <string>

#include "daemon/index/apfs/select.hpp"

namespace brantel_daemon::index::apfs::backup {

// Passes entries on to a sink and holds each snapshot to one stretch of rows per pass: once the
// rows move on to another snapshot, a row for an earlier one is refused, because the writers
// would otherwise write that snapshot again and drop the rows they had just committed.
class OncePerSnapshot {
  public:
    explicit OncePerSnapshot(walk::Sink sink) : sink_(std::move(sink)) {}
    Res<void> row(const CatalogEntry& entry, const std::string& stamp);
    const std::set<std::string>& seen() const { return finished_; }

  private:
    walk::Sink sink_;
    std::string current_;
    std::set<std::string> finished_;
};

// Walks the dated directories (when the volume keeps them) and then every Time Machine
// snapshot, in the order the volume lists them.
Res<void> walk_backup(const select::BackupVolume& backup, const walk::Sink& sink);

// The first bytes (at most `budget`) of one file of one backup, for previews: inside the Time
// Machine snapshot whose stamp is `stamp` (its scope directory), or else inside the live volume's
// dated directory of that name. None when the backup or the file is not there.
Res<std::optional<bytes::Bytes>> read_snapshot_file(const select::BackupVolume& backup,
                                                    const std::string& stamp,
                                                    const std::vector<std::string>& components,
                                                    std::uint64_t budget);

}  // namespace brantel_daemon::index::apfs::backup
