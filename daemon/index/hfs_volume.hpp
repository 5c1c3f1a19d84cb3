// One HFS+ (or HFSX) volume inside a sparse bundle's image, read band by band: image and fork
// reads, B-tree geometry, the leaf chain, the extents-overflow file, and finding and opening the
// volume from the image's head.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "daemon/index/hfs_format.hpp"
#include "daemon/index/walker.hpp"

namespace brantel_daemon::index::walker {

// Leaves a leaf-chain walk follows at most; a longer chain can only be a loop.
inline constexpr std::uint64_t kMaxLeaves = 4194304;
// Bytes of the image's head searched for a volume header.
inline constexpr std::uint64_t kProbeBytes = 1048576;

struct BandVolume {
    std::shared_ptr<const BandSource> bands;
    std::uint64_t band_size = 0;
    std::uint32_t block_size = 0;
    std::uint64_t volume_offset = 0;  // the volume header sits 1024 bytes after it
    Extents catalog_extents;
    std::uint64_t catalog_size = 0;
    Extents extents_file_extents;  // the extents-overflow file
    std::uint16_t signature = 0;
    bool binary_compare = false;  // an HFSX volume whose catalog compares names byte-wise

    // `size` bytes of the image from `offset`, band piece by band piece.
    IndexResult<Bytes> read(std::uint64_t offset, std::uint64_t size) const;
    // `size` bytes of a fork from `fork_offset`. A request that crosses the end of an extent
    // continues in the fork's next extent, never in whatever the image holds after the first.
    IndexResult<Bytes> read_fork(const Extents& extents, std::uint64_t fork_offset,
                                 std::uint64_t size) const;
    // (node size, root node) of a B-tree file.
    IndexResult<std::pair<std::uint16_t, std::uint32_t>> tree_geometry(
        const Extents& extents) const;
    // The catalog header's keyCompareType byte.
    IndexResult<std::uint8_t> catalog_key_compare_type() const;
    // The extents of one fork kept in the extents-overflow file, in fork order. For the catalog
    // file (`fork_overflow_extents()`), these follow the eight extents of the volume header.
    IndexResult<Extents> fork_overflow_extents(std::uint32_t file_id = kCatalogFileId,
                                               std::uint8_t fork_type = 0) const;
    // A fork's complete extent list: its first eight, then those of the overflow file when the
    // eight do not cover its logical size.
    IndexResult<Extents> complete_fork_extents(std::uint32_t file_id, const ForkData& fork) const;
};

// Byte offset within the volume of a fork block.
IndexResult<std::uint64_t> block_byte_offset(const Extents& extents, std::uint64_t fork_block,
                                             std::uint32_t block_size);

// Reads one node of a B-tree file.
IndexResult<Bytes> read_node(const BandVolume& volume, const Extents& extents, std::uint32_t node,
                             std::uint16_t node_size);

// Calls `visit` with every leaf node of a B-tree file, following fLink from firstLeafNode. A
// chain that reaches a node that is not a leaf, or that returns to a leaf it has passed, is
// refused.
IndexResult<void> for_each_leaf(
    const BandVolume& volume, const Extents& extents,
    const std::function<IndexResult<void>(ByteView node, std::uint16_t node_size)>& visit);

// Finds the HFS+ volume in the image's head and opens it: the volume header at a multiple of
// 1024 bytes, its block size, the catalog and extents-overflow files (the catalog's overflow
// extents added when the header's eight do not cover it) and, for HFSX, the catalog's key order.
// When no header is found and `carries_apfs` says the head holds an APFS container, the image is
// refused as an unsupported volume rather than as a damaged one.
IndexResult<BandVolume> probe_volume(std::shared_ptr<const BandSource> bands,
                                     std::uint64_t band_size,
                                     const std::function<bool(ByteView head)>& carries_apfs = {});
// Opens the volume whose header sits at `volume_offset` + 1024.
IndexResult<BandVolume> open_volume(std::shared_ptr<const BandSource> bands,
                                    std::uint64_t band_size, std::uint64_t volume_offset);

}  // namespace brantel_daemon::index::walker
