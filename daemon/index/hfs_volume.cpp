/*
 * Reads an HFS+ volume from an image that is split into bands of one size. Each layer turns its
 * position into one for the layer below: read_node makes a node number a fork offset, read_fork
 * maps that through the extents to an image offset, and BandVolume::read cuts the range at band
 * borders. probe_volume looks for the volume header and passes its place to open_volume, which
 * fills a BandVolume in a set order because later steps read through the fields set earlier. The
 * tree walk and the overflow lookup then complete the extents of forks that have more than eight.
 */
#include "daemon/index/hfs_volume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace brantel_daemon::index::walker {

namespace {

using brantel_engine::Err;

Err<IndexError> fault(std::string_view text) {
    return Err{hfs_fault(std::string(text))};
}

// Where a fork block lies: its physical block and how many blocks of its extent follow it
// (itself included).
struct Mapped {
    std::uint64_t physical_block = 0;
    std::uint64_t blocks_left = 0;
};

// Walks the extents with a running count of the fork blocks before each one. With extents {100, 4}
// and {500, 8}, fork block 6 is in the second: 4 blocks lie before it, so it maps to physical
// block 502 with 6 blocks left. Past the last extent the answer is an error, never a guess.
IndexResult<Mapped> map_block(const Extents& extents, std::uint64_t fork_block) {
    std::uint64_t before = 0;
    for (const auto& e : extents) {
        if (fork_block < before + e.block_count) {
            return Mapped{std::uint64_t{e.start_block} + (fork_block - before),
                          before + e.block_count - fork_block};
        }
        before += e.block_count;
    }
    return fault(hfs_text::kBeyondExtents);
}

// Computes base + block * block_size + within and refuses a sum that does not fit 64 bits, since a
// wrapped offset would read from an unrelated part of the image.
IndexResult<std::uint64_t> checked_offset(std::uint64_t base, std::uint64_t block,
                                          std::uint64_t block_size, std::uint64_t within) {
    std::uint64_t product = 0;
    std::uint64_t sum = 0;
    if (__builtin_mul_overflow(block, block_size, &product) ||
        __builtin_add_overflow(product, base, &sum) || __builtin_add_overflow(sum, within, &sum))
        return fault(hfs_text::kExtentOffsetOverflow);
    return sum;
}

// firstLeafNode and nodeSize of a B-tree file, from the first 128 bytes of its node 0.
IndexResult<BTreeHeader> read_btree_header(const BandVolume& volume, const Extents& extents) {
    auto node0 = TRY(volume.read_fork(extents, 0, kBTreeHeaderBytes));
    return parse_btree_header(node0);
}

}  // namespace

// Returns exactly size bytes or an error. With bands of 100 bytes, a read of 120 at offset 250
// takes 50 bytes from band 2 at 50, then 70 from the start of band 3.
IndexResult<Bytes> BandVolume::read(std::uint64_t offset, std::uint64_t size) const {
    Bytes out;
    if (size == 0) return out;
    // Guards the division and remainder in the loop.
    if (band_size == 0) return fault(hfs_text::kZeroLengthBandRead);
    out.reserve(size);
    std::uint64_t at = offset;
    while (out.size() < size) {
        const std::uint64_t want = std::min(band_size - at % band_size, size - out.size());
        auto piece = TRY(bands->read_band(at / band_size, at % band_size, want));
        // An empty piece would leave the loop where it was for ever. A short but non-empty one is
        // fine: the next turn asks for the rest.
        if (piece.empty()) return fault(hfs_text::kZeroLengthBandRead);
        // A source that returns more than was asked must not push the result past size, or the
        // loop's unsigned subtraction would wrap.
        const std::size_t take = std::min<std::size_t>(piece.size(), want);
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
        // Near the top of the address space the offset stays at the largest value.
        at = (std::numeric_limits<std::uint64_t>::max() - at < take)
                 ? std::numeric_limits<std::uint64_t>::max()
                 : at + take;
    }
    return out;
}

// Reads a range of a fork, mapping anew at the start of each extent. A range that runs past the
// extents fails as a whole; the bytes gathered so far are not returned.
IndexResult<Bytes> BandVolume::read_fork(const Extents& extents, std::uint64_t fork_offset,
                                         std::uint64_t size) const {
    Bytes out;
    if (size == 0) return out;
    if (block_size == 0) return fault(hfs_text::kBeyondExtents);
    out.reserve(size);
    std::uint64_t at = fork_offset;
    while (out.size() < size) {
        const auto mapped = TRY(map_block(extents, at / block_size));
        const std::uint64_t within = at % block_size;
        const std::uint64_t image =
            TRY(checked_offset(volume_offset, mapped.physical_block, block_size, within));
        // The rest of this extent, so a request never runs past it into unrelated blocks.
        std::uint64_t room = 0;
        if (__builtin_mul_overflow(mapped.blocks_left, std::uint64_t{block_size}, &room))
            room = std::numeric_limits<std::uint64_t>::max();
        // map_block reports at least one block left, so room is at least block_size and stays
        // above within. The piece is thus never empty and each turn makes progress.
        const std::uint64_t piece = std::min(room - within, size - out.size());
        auto bytes = TRY(read(image, piece));
        out.insert(out.end(), bytes.begin(), bytes.end());
        at += piece;
    }
    return out;
}

// The base is 0, so the result counts from the start of the volume; volume_offset is not included.
IndexResult<std::uint64_t> block_byte_offset(const Extents& extents, std::uint64_t fork_block,
                                             std::uint32_t block_size) {
    const auto mapped = TRY(map_block(extents, fork_block));
    return checked_offset(0, mapped.physical_block, block_size, 0);
}

IndexResult<std::pair<std::uint16_t, std::uint32_t>> BandVolume::tree_geometry(
    const Extents& extents) const {
    const auto header = TRY(read_btree_header(*this, extents));
    // Node 0 is the header node, so a root of 0 means there is no tree to descend.
    if (header.depth == 0 || header.root_node == 0) return fault(hfs_text::kNoRoot);
    if (!plausible_node_size(header.node_size))
        return Err{hfs_fault(fmt::format(fmt::runtime(hfs_text::kNodeSize), header.node_size))};
    return std::pair{header.node_size, header.root_node};
}

IndexResult<std::uint8_t> BandVolume::catalog_key_compare_type() const {
    auto node0 = TRY(read_fork(catalog_extents, 0, kBTreeHeaderBytes));
    if (node0.size() < 52) return fault(hfs_text::kNoCompareType);
    // Byte 51 is keyCompareType: 14 bytes of node descriptor, then 37 bytes of header record
    // before it.
    return node0[51];
}

IndexResult<Bytes> read_node(const BandVolume& volume, const Extents& extents, std::uint32_t node,
                             std::uint16_t node_size) {
    // The node number is widened first because the product can pass 32 bits: node 600000 of 8192
    // bytes starts at 4915200000.
    return volume.read_fork(extents, std::uint64_t{node} * node_size, node_size);
}

// Visits the leaves from first_leaf along their forward links, without going through the index
// nodes. A first leaf of 0 is an empty tree and succeeds with no visit. An error from visit ends
// the walk and is returned. The view passed to visit points into a buffer that lasts for that call
// only, so visit must copy what it keeps.
IndexResult<void> for_each_leaf(
    const BandVolume& volume, const Extents& extents,
    const std::function<IndexResult<void>(ByteView node, std::uint16_t node_size)>& visit) {
    const auto header = TRY(read_btree_header(volume, extents));
    // The size comes from disk and sets how much is read per node, so it is checked before the
    // first node is fetched.
    if (!plausible_node_size(header.node_size))
        return Err{hfs_fault(fmt::format(fmt::runtime(hfs_text::kNodeSize), header.node_size))};
    // Invariant: a leaf is visited at most once, so a chain that returns to a leaf it has
    // passed is a loop and is refused at once rather than after the leaf bound.
    std::unordered_set<std::uint32_t> seen;
    std::uint64_t leaves = 0;
    for (std::uint32_t next = header.first_leaf; next != 0;) {
        if (++leaves > kMaxLeaves || !seen.insert(next).second) return fault(hfs_text::kLeafLoop);
        auto node = TRY(read_node(volume, extents, next, header.node_size));
        const auto desc = TRY(parse_node_descriptor(node));
        // Checked before the visit, so a stray link to an index or header node is not parsed as
        // leaf records.
        if (desc.kind != kLeafNode)
            return Err{hfs_fault(fmt::format(fmt::runtime(hfs_text::kLeafKind), int{desc.kind}))};
        TRY(visit(node, header.node_size));
        next = desc.flink;
    }
    return {};
}

// Scans every leaf of the overflow tree for one fork's records, so the cost grows with the tree
// and not with the file. The tree itself is read through extents_file_extents alone. No extents
// file, or no matching record, gives an empty list.
IndexResult<Extents> BandVolume::fork_overflow_extents(std::uint32_t file_id,
                                                       std::uint8_t fork_type) const {
    if (extents_file_extents.empty()) return Extents{};
    std::vector<OverflowRecord> found;
    TRY(for_each_leaf(*this, extents_file_extents,
                      [&](ByteView node, std::uint16_t node_size) -> IndexResult<void> {
                          for (const auto& span : TRY(leaf_records(node, node_size))) {
                              auto rec = TRY(parse_overflow_record(node, span));
                              // Both parts must match, since the data and resource forks of a file
                              // share its id.
                              if (rec.file_id == file_id && rec.fork_type == fork_type)
                                  found.push_back(std::move(rec));
                          }
                          return {};
                      }));
    // The list is read as consecutive pieces of the fork, so its order is the fork's block
    // order: the records' start blocks (fork blocks), never the extents' physical positions.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.start_block < b.start_block; });
    Extents out;
    for (auto& rec : found) out.insert(out.end(), rec.extents.begin(), rec.extents.end());
    return out;
}

IndexResult<Extents> BandVolume::complete_fork_extents(std::uint32_t file_id,
                                                       const ForkData& fork) const {
    if (block_size == 0) return fork.extents;
    // Rounds up to whole blocks: 10000 bytes in blocks of 4096 are 2 full blocks and a rest, so 3.
    // Adding block_size - 1 before dividing could overflow for a huge size taken from disk.
    const std::uint64_t needed =
        fork.logical_size / block_size + (fork.logical_size % block_size != 0);
    if (extent_blocks(fork.extents) >= needed) return fork.extents;
    Extents out = fork.extents;
    // Fork type 0 is the data fork. The result is not measured against needed again; if it is
    // still short, a read_fork beyond its end fails with kBeyondExtents.
    auto more = TRY(fork_overflow_extents(file_id, 0));
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

IndexResult<BandVolume> open_volume(std::shared_ptr<const BandSource> bands,
                                    std::uint64_t band_size, std::uint64_t volume_offset) {
    BandVolume volume;
    // Bands, band size and offset go in first, as every read below uses them.
    volume.bands = std::move(bands);
    volume.band_size = band_size;
    volume.volume_offset = volume_offset;
    // Keeps the + 1024 below from wrapping. The volume header lies 1024 bytes into the volume.
    if (volume_offset > std::numeric_limits<std::uint64_t>::max() - 1024)
        return fault(hfs_text::kOffsetOverflow);
    auto raw = TRY(volume.read(volume_offset + 1024, 512));
    if (raw.size() < 512) return fault(hfs_text::kHeaderTruncated);
    const auto header = TRY(parse_volume_header(raw));
    if (header.signature != kSignatureHfsPlus && header.signature != kSignatureHfsx)
        return fault(hfs_text::kNoHeader);
    // Must pass before block_size is stored and divided by further down.
    if (!plausible_block_size(header.block_size))
        return Err{hfs_fault(fmt::format(fmt::runtime(hfs_text::kBlockSize), header.block_size))};
    volume.block_size = header.block_size;
    volume.signature = header.signature;
    volume.extents_file_extents = header.extents_file.extents;
    volume.catalog_extents = header.catalog_file.extents;
    volume.catalog_size = header.catalog_file.logical_size;
    if (volume.catalog_extents.empty() || volume.catalog_size == 0)
        return fault(hfs_text::kNoCatalog);

    const std::uint64_t needed =
        volume.catalog_size / volume.block_size + (volume.catalog_size % volume.block_size != 0);
    // The header holds only the catalog's first eight extents; a fragmented catalog has the rest
    // in the overflow tree. That lookup needs block_size and extents_file_extents, which are set
    // by now. Unlike complete_fork_extents, this one insists on full cover, since a catalog with a
    // gap would fail in the middle of a later walk.
    if (extent_blocks(volume.catalog_extents) < needed) {
        auto more = TRY(volume.fork_overflow_extents());
        volume.catalog_extents.insert(volume.catalog_extents.end(), more.begin(), more.end());
        if (extent_blocks(volume.catalog_extents) < needed)
            return fault(hfs_text::kCatalogIncomplete);
    }
    // Only HFSX lets a volume choose its comparison, so plain HFS+ keeps the default of
    // binary_compare. This reads node 0 of the catalog and so has to follow the setting of
    // catalog_extents.
    if (volume.signature == kSignatureHfsx)
        volume.binary_compare = TRY(volume.catalog_key_compare_type()) == kBinaryCompare;
    return volume;
}

IndexResult<BandVolume> probe_volume(std::shared_ptr<const BandSource> bands,
                                     std::uint64_t band_size,
                                     const std::function<bool(ByteView head)>& carries_apfs) {
    if (band_size == 0) return fault(hfs_text::kZeroLengthBandRead);
    // The first megabyte of the image, across bands when they are smaller than that.
    BandVolume image;
    image.bands = bands;
    image.band_size = band_size;
    const auto head = TRY(image.read(0, kProbeBytes));
    std::optional<std::uint64_t> found;
    // Starts at 1024 because a volume at the very start of the image has its header there, which
    // also keeps the final subtraction from going below zero. The first signature found decides:
    // if open_volume then refuses it, the scan does not go on.
    for (std::uint64_t h = 1024; h + 512 <= head.size(); h += 1024) {
        const std::uint16_t sig = static_cast<std::uint16_t>((head[h] << 8) | head[h + 1]);
        if (sig == kSignatureHfsPlus || sig == kSignatureHfsx) {
            found = h;
            break;
        }
    }
    if (!found) {
        // The callback may be empty and is asked only when no HFS+ signature turned up. A yes
        // gives the unsupported-volume error, so a caller can tell that case from a missing
        // header.
        if (carries_apfs && carries_apfs(head))
            return Err{IndexError::unsupported_volume(std::string(hfs_text::kApfsHead))};
        return fault(hfs_text::kNoHeader);
    }
    // Turns the header's place into the volume's start: a header at 21504 means a volume at 20480.
    return open_volume(std::move(bands), band_size, *found - 1024);
}

}  // namespace brantel_daemon::index::walker
