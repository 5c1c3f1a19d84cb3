/*
 * Streams the backed-up files of one volume to a sink, and fetches the start of a single file from
 * it. The walk takes the live volume first and then the volume as of each stamped snapshot, with
 * one OncePerSnapshot across both parts, so their rows count towards the same stretches. The
 * single-file read looks the other way round: snapshots first, then the dated directories.
 */
#include "daemon/index/apfs/backup.hpp"

#include <optional>

#include <fmt/format.h>

namespace brantel_daemon::index::apfs::backup {

using brantel_engine::Err;

Res<void> OncePerSnapshot::row(const CatalogEntry& entry, const std::string& stamp) {
    // Stamps A, A, B, A pass three times and fail on the fourth, because the change to B put A
    // into finished_.
    if (stamp != current_) {
        if (finished_.count(stamp)) {
            return Err{fault(fmt::format(
                "APFS backup hands on files of snapshot {} again after another snapshot, and one "
                "pass writes each snapshot once",
                stamp))};
        }
        // current_ is empty before the first row, and that is no snapshot to record. A stamp joins
        // finished_ when the next one begins, so seen() lacks the running one.
        if (!current_.empty()) finished_.insert(current_);
        current_ = stamp;
    }
    return sink_(entry, stamp);
}

Res<void> walk_backup(const select::BackupVolume& backup, const walk::Sink& sink) {
    OncePerSnapshot once(sink);
    const walk::Sink guarded = [&](const CatalogEntry& e, const std::string& stamp) {
        return once.row(e, stamp);
    };
    if (!backup.dated_directory.empty()) {
        walk::ApfsWalk w(guarded);
        const auto root = TRY(backup.volume.find_child(w.cache(), 1, "root"));
        if (!root) return Err{fault(volume::kNoRootDrec)};
        walk::Frame top;
        top.id = *root;
        top.top = true;
        TRY(w.walk_directory(backup.volume, top));
    }
    for (const snapshot::SnapshotRecord& r : backup.records) {
        const auto stamp = r.stamp();
        if (!stamp) continue;
        const volume::ApfsVolume view = TRY(backup.volume.generation(r.superblock));
        walk::ApfsWalk w(guarded);
        const auto root = TRY(view.find_child(w.cache(), 1, "root"));
        if (!root) return Err{fault(volume::kNoRootDrec)};
        const std::uint64_t scope = TRY(view.scope_directory(w.cache(), r.name));
        // This walk starts at the scope directory, not at the root, so the root is entered as an
        // ancestor by hand.
        w.ancestors().push_back(*root);
        walk::Frame frame;
        frame.id = scope;
        frame.stamp = std::make_shared<const std::string>(*stamp);
        TRY(w.walk_directory(view, frame));
    }
    return {};
}

Res<std::optional<bytes::Bytes>> read_snapshot_file(const select::BackupVolume& backup,
                                                    const std::string& stamp,
                                                    const std::vector<std::string>& components,
                                                    std::uint64_t budget) {
    using Body = std::optional<bytes::Bytes>;
    walk::NodeCache cache;
    for (const snapshot::SnapshotRecord& r : backup.records) {
        // A record without a stamp compares unequal to any string and is passed over.
        if (r.stamp() != stamp) continue;
        const volume::ApfsVolume view = TRY(backup.volume.generation(r.superblock));
        const auto root = TRY(view.find_child(cache, 1, "root"));
        if (!root) return Err{fault(volume::kNoRootDrec)};
        const std::uint64_t scope = TRY(view.scope_directory(cache, r.name));
        return view.read_below(cache, scope, components, budget);
    }
    const auto root = TRY(backup.volume.find_child(cache, 1, "root"));
    if (!root) return Err{fault(volume::kNoRootDrec)};
    const auto dated = TRY(backup.volume.find_child(cache, *root, stamp));
    if (!dated) return Body();
    return backup.volume.read_below(cache, *dated, components, budget);
}

}  // namespace brantel_daemon::index::apfs::backup
