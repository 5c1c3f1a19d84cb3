// Indexing one sparse bundle: probing its image for an APFS container or an HFS+ volume, running
// the matching reader through a band source, writing each backup snapshot through the snapshot
// writers, pruning snapshots the bundle no longer holds and recording the bundle's watermark.
// Also the preview's read of one file of one snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/index/snapshot_writers.hpp"
#include "daemon/index/store.hpp"
#include "daemon/index/walker.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::index::walker {

// Bytes of band 0 that a probe reads.
inline constexpr std::uint64_t kHeadBytes = 1048576;

// The text of the APFS partition-type GUID, found in a partition map ahead of a container.
inline constexpr std::string_view kApfsPartitionGuid = "7C3457EF-0000-11AA-AA11-00306543ECAC";

// Whether the bytes show an APFS container: "NXSB" at byte 32 of any whole 4096-byte block, or
// the APFS partition-type GUID's text anywhere.
bool carries_apfs_container(brantel_engine::wire::ByteView head);

// Whether band 0 holds an APFS container (a read failure counts as no).
bool carries_apfs_bundle(const std::shared_ptr<const BandSource>& bands, std::uint64_t band_size);

// Where the APFS container starts in the image.
IndexResult<std::uint64_t> apfs_container_start(const std::shared_ptr<const BandSource>& bands,
                                                std::uint64_t band_size);

// The band source of a bundle: its local bands, falling back to the bucket when `remote` is set.
std::shared_ptr<const BandSource> band_source_for(const std::filesystem::path& bundle,
                                                  const store::RemoteBands* remote);

// What indexing one bundle did: the counters and every snapshot name the bundle holds.
struct BundleOutcome {
    PassCounters counters;
    std::set<std::string> found;
};

// Indexes one bundle and records its watermark, deleting no snapshot.
IndexResult<BundleOutcome> index_bundle_keeping(store::IndexStore& store,
                                                const std::filesystem::path& bundle,
                                                std::shared_ptr<const BandSource> bands);

// Indexes one bundle into a read-write store and deletes the snapshots the store held that the
// bundle does not hold. For a share with one bundle; a pass over several uses index_bundles.
IndexResult<PassCounters> index_bundle_with(store::IndexStore& store,
                                            const std::filesystem::path& bundle,
                                            std::shared_ptr<const BandSource> bands);

// Totals of a pass, each saturating.
struct PassTotals {
    std::uint32_t snapshots = 0;
    std::uint32_t entries = 0;
};

// Indexes the bundles in order (the first error ends the pass), then deletes the snapshots the
// store held that no bundle holds: the store keeps no bundle column, so a snapshot is gone only
// when the whole pass did not find it. When `stop` answers true the pass ends before the next
// bundle and deletes nothing.
IndexResult<PassTotals> index_bundles(store::IndexStore& store,
                                      const std::vector<std::filesystem::path>& bundles,
                                      const store::RemoteBands* remote,
                                      const std::function<bool()>& stop = {});

// The first `budget` bytes of `rest` (a path inside the snapshot, "/" between components) in
// the named snapshot of the bundle; none when the bundle does not hold it.
IndexResult<std::optional<brantel_engine::wire::Bytes>> read_snapshot_file(
    const std::filesystem::path& bundle, std::shared_ptr<const BandSource> bands,
    std::string_view snapshot, std::string_view rest, std::uint64_t budget);

}  // namespace brantel_daemon::index::walker
