// The HFS+ catalog walk of an indexing pass: every file below a dated backup folder becomes an
// index entry, and each backup stamp is written as one snapshot through the HFS+ snapshot writer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/index/hfs_volume.hpp"
#include "daemon/index/snapshot_writers.hpp"
#include "daemon/index/store.hpp"
#include "daemon/index/walker.hpp"

namespace brantel_daemon::index::walker {

// What the sparse-bundle walker hands the catalog walk for one bundle.
struct HfsWalkState {
    store::IndexStore& store;
    PassCounters& counters;
    // The snapshots the index held before the walk, with their recorded stamps: a dated folder
    // whose date equals its recorded stamp is unchanged and is not written again.
    const std::map<std::string, std::int64_t>& known;
};

// Walks the catalog and writes one snapshot per backup stamp, stamped with its dated folder's
// date. A stamp's files are gathered over the whole catalog before it is written, so a stamp is
// written once however its folder ids interleave with another stamp's. Returns every stamp the
// volume holds, unchanged ones included (the walker keeps those when it prunes).
IndexResult<std::vector<std::string>> walk_catalog_and_write(const BandVolume& volume,
                                                             HfsWalkState& state);

}  // namespace brantel_daemon::index::walker
