/*
 * Reads the volumes of a container and settles on the one that holds the backup, or returns an
 * error that says what was found instead. select_backup_volume reads the slots through read_slot,
 * ranks them and hands the chosen one to qualify, which checks it and builds the result. Among
 * several volumes, a slot that fails to read is kept as an error in its Seen, so it does not stop
 * another slot from being chosen. A dated directory in the root or a stamped snapshot makes a
 * volume a candidate; a manifest alone only shapes the refusal.
 */
#include "daemon/index/apfs/select.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brantel_daemon::index::apfs::select {

using brantel_engine::Err;
using snapshot::count_text;
using snapshot::SnapshotRecord;
using walk::RootListing;

namespace {

bool lists_manifest(const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), kManifest) != names.end();
}

IndexError manifest_refusal(std::size_t slot, std::uint64_t reported,
                            const std::vector<std::string>& names) {
    return unsupported(fmt::format(
        "the bundle's APFS volume in slot {} lists {} and no dated backup directory: its "
        "superblock reports {}, its snapshot metadata tree lists none named like a Time Machine "
        "backup, and its root lists {}, so nothing in this bundle is indexed",
        slot, kManifest, count_text(reported), RootListing::entries_as_named(names)));
}

// Keeps the order of the input. Every record returned has a stamp, which is what lets the callers
// dereference stamp() without a test.
std::vector<SnapshotRecord> time_machine_records(const std::vector<SnapshotRecord>& records) {
    std::vector<SnapshotRecord> out;
    for (const SnapshotRecord& r : records) {
        if (r.stamp()) out.push_back(r);
    }
    return out;
}

// The first step that fails fails the whole slot, so a Read never holds a root without its
// records.
Res<Seen::Read> read_slot(const volume::Container& container, std::uint64_t oid) {
    Seen::Read r;
    r.volume = TRY(container.volume(oid));
    r.root = TRY(r.volume.list_root());
    r.records = TRY(snapshot::snapshot_records(r.volume));
    r.reported = r.volume.snapshot_count;
    return r;
}

}  // namespace

std::vector<SnapshotRecord> Seen::backups() const {
    const Read* r = read();
    return r ? time_machine_records(r->records) : std::vector<SnapshotRecord>{};
}

Res<void> counted(std::size_t slot, std::uint64_t reported,
                  const std::vector<std::string>& root_names, std::uint64_t records) {
    // Zero records skip this test so that the next one can quote the root listing instead: 3
    // reported with 2 records fails here, 3 with none fails below, and 0 with none passes.
    if (records > 0 && reported != records) {
        return Err{unsupported(fmt::format(
            "the bundle's APFS volume in slot {} reports {} and its snapshot metadata tree lists "
            "{}: the two must agree, so nothing in this bundle is indexed",
            slot, count_text(reported), count_text(records)))};
    }
    if (records == 0 && reported > 0) {
        return Err{unsupported(fmt::format(
            "the bundle's APFS volume in slot {} reports {} and its snapshot metadata tree lists "
            "no record, and its root lists {}: nothing in this bundle is indexed",
            slot, count_text(reported), RootListing::entries_as_named(root_names)))};
    }
    return {};
}

Res<BackupVolume> qualify(std::size_t slot, const volume::ApfsVolume& volume,
                          const RootListing& root, const std::vector<SnapshotRecord>& records) {
    const std::vector<SnapshotRecord> tm = time_machine_records(records);
    if (tm.empty() && !root.dated_directory) {
        if (lists_manifest(root.names)) {
            return Err{manifest_refusal(slot, volume.snapshot_count, root.names)};
        }
        return Err{unsupported(fmt::format(
            "no APFS volume of the bundle's container lists a dated backup directory, a snapshot "
            "named like a Time Machine backup, or {}: slot {}'s root lists {}; nothing in this "
            "bundle is indexed",
            kManifest, slot, RootListing::entries_as_named(root.names)))};
    }
    // The comparison takes all records, not just the stamped ones in tm: a volume that reports 3
    // and lists 2 backups and 1 other snapshot agrees.
    TRY(counted(slot, volume.snapshot_count, root.names, records.size()));
    BackupVolume out{root.dated_directory.value_or(""), records, volume};
    // Here the dated directory alone qualified the volume, so there is neither a stamp that could
    // clash nor a generation to open.
    if (tm.empty()) return out;
    for (const SnapshotRecord& r : tm) {
        // Stamps must stay distinct between the two forms: a directory 2024-05-01-123456 beside
        // com.apple.TimeMachine.2024-05-01-123456.backup would give one backup two sources.
        if (root.dated_directory && *r.stamp() == *root.dated_directory) {
            return Err{unsupported(fmt::format(
                "the bundle's APFS volume in slot {} lists the dated backup directory {} at its "
                "root and holds a snapshot named for that same stamp: one backup cannot be both a "
                "dated directory and a snapshot, so nothing in this bundle is indexed",
                slot, *root.dated_directory))};
        }
    }
    for (const SnapshotRecord& r : tm) {
        // Each generation is opened only to prove that it can be, and the view is dropped; the
        // result carries the records, so a later user opens the generation again from
        // r.superblock.
        auto g = volume.generation(r.superblock);
        if (!g.ok()) {
            return Err{
                fault(fmt::format("APFS snapshot {} of slot {} opens no generation at "
                                  "block {}: {}",
                                  *r.stamp(), slot, r.superblock, text_of(g.error())))};
        }
    }
    return out;
}

Res<BackupVolume> select_backup_volume(const volume::Container& container) {
    const auto& oids = container.volume_oids;
    if (oids.empty()) return Err{fault("APFS container names no volume in its superblock")};
    // With a single volume there is nothing to rank, so a read error goes back to the caller as it
    // is, not folded into a description of the slots.
    if (oids.size() == 1) {
        const Seen::Read r = TRY(read_slot(container, oids[0]));
        return qualify(0, r.volume, r.root, r.records);
    }
    std::vector<Seen> seen;
    for (const std::uint64_t oid : oids) {
        // No TRY here: a failure becomes the state of its slot. One element is pushed per oid, so
        // an index into seen is also the slot number in the messages.
        auto r = read_slot(container, oid);
        seen.push_back(r.ok() ? Seen{std::move(r).value()} : Seen{std::move(r).error()});
    }
    // The loops below pass only slots that were read, so the null test is a guard before the
    // dereference.
    const auto qualify_slot = [&](std::size_t s) -> Res<BackupVolume> {
        const Seen::Read* r = seen[s].read();
        if (!r) return Err{fault("APFS selection lost the volume it chose")};
        return qualify(s, r->volume, r->root, r->records);
    };
    // A dated directory outranks snapshots, and the lowest slot wins: if slots 1 and 2 both list
    // one, slot 1 is taken. If qualify then refuses it, that refusal is final and no other slot is
    // tried.
    for (std::size_t s = 0; s < seen.size(); ++s) {
        const Seen::Read* r = seen[s].read();
        if (r && r->root.dated_directory) return qualify_slot(s);
    }
    std::vector<std::size_t> with_backups;
    for (std::size_t s = 0; s < seen.size(); ++s) {
        if (!seen[s].backups().empty()) with_backups.push_back(s);
    }
    if (with_backups.size() == 1) return qualify_slot(with_backups[0]);
    // Two or more candidates are a refusal, not a choice by order; the message names the first two
    // even if there are more.
    if (with_backups.size() >= 2) {
        const auto stamps = [&](std::size_t s) {
            std::string out;
            for (const SnapshotRecord& r : seen[s].backups()) {
                if (!out.empty()) out += " and ";
                out += *r.stamp();
            }
            return out;
        };
        return Err{unsupported(fmt::format(
            "the bundle's APFS container holds snapshots named like Time Machine backups on more "
            "than one volume, and no one of them is the backup volume: slot {} lists {}, slot {} "
            "lists {}; nothing in this bundle is indexed",
            with_backups[0], stamps(with_backups[0]), with_backups[1], stamps(with_backups[1])))};
    }
    // From here on no volume can be chosen, and the remaining steps only look for the most telling
    // error: a manifest first, then a count that disagrees, then a description of all slots.
    for (std::size_t s = 0; s < seen.size(); ++s) {
        const Seen::Read* r = seen[s].read();
        if (r && lists_manifest(r->root.names)) {
            return Err{manifest_refusal(s, r->reported, r->root.names)};
        }
    }
    for (std::size_t s = 0; s < seen.size(); ++s) {
        const Seen::Read* r = seen[s].read();
        if (r) TRY(counted(s, r->reported, r->root.names, r->records.size()));
    }
    std::string described;
    bool any_failed = false;
    for (std::size_t s = 0; s < seen.size(); ++s) {
        if (s > 0) described += "; ";
        if (const Seen::Read* r = seen[s].read()) {
            described += fmt::format("slot {}'s root lists {}", s,
                                     RootListing::entries_as_named(r->root.names));
        } else {
            any_failed = true;
            described += fmt::format("slot {} could not be read ({})", s,
                                     text_of(std::get<IndexError>(seen[s].state)));
        }
    }
    // An unread slot might hold the backup, so its absence is not established and the error is a
    // fault; only when every slot was read is the layout called unsupported.
    if (any_failed) {
        return Err{fault(fmt::format(
            "the reader found no dated backup directory and no snapshot named like a Time Machine "
            "backup in the bundle's APFS container: {}; nothing in this bundle is indexed",
            described))};
    }
    return Err{unsupported(fmt::format(
        "no APFS volume of the bundle's container lists a dated backup directory, a snapshot named "
        "like a Time Machine backup, or {}: {}; nothing in this bundle is indexed",
        kManifest, described))};
}

}  // namespace brantel_daemon::index::apfs::select
