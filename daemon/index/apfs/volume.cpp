/*
 * Opens a container at its newest sound checkpoint and derives views of its volumes, live or as of
 * a snapshot. Container::open takes the object map and xid from the chosen superblock,
 * Container::volume resolves a volume oid through them and reads that volume's superblock, and
 * ApfsVolume::generation turns the result into the view of one snapshot. Each view carries the xid
 * at which its object ids are to be looked up.
 */
#include "daemon/index/apfs/volume.hpp"

#include <cstring>

#include <fmt/format.h>

#include "daemon/index/apfs/checkpoint.hpp"

namespace brantel_daemon::index::apfs::volume {

using brantel_engine::Err;
using bytes::le_u64;

namespace {

constexpr std::size_t kIncompat = 56;
constexpr std::size_t kOmapOid = 128;
constexpr std::size_t kRootTreeOid = 136;
constexpr std::size_t kSnapMetaTreeOid = 152;
constexpr std::size_t kNumSnapshots = 216;
constexpr std::uint64_t kIncompatDatalessSnaps = 0x2;
constexpr std::uint64_t kIncompatSealed = 0x20;

// The magic fills bytes 32 to 35, so the size test keeps memcmp inside the block.
bool is_volume_superblock(bytes::View b) {
    return b.size() >= 36 && std::memcmp(b.data() + 32, "APSB", 4) == 0;
}

}  // namespace

Res<Container> Container::open(std::shared_ptr<const BandSource> source, std::uint64_t band_size,
                               std::uint64_t container_start) {
    const blockio::Image image{source, band_size, container_start};
    const checkpoint::SoundSuperblock chosen = TRY(checkpoint::newest_superblock(image));
    checkpoint::Opens opens = TRY(checkpoint::what_it_opens(chosen.block));
    const std::uint64_t tree = TRY(btree::omap_tree_of(image, opens.omap_oid));
    Container c;
    c.volume_oids = std::move(opens.volume_oids);
    c.source = std::move(source);
    c.band_size = band_size;
    c.container_start = container_start;
    c.omap_tree = tree;
    // The xid must come from the same superblock as the object map, since lookups use the two
    // together.
    c.xid = chosen.xid;
    return c;
}

Res<ApfsVolume> Container::volume(std::uint64_t volume_oid) const {
    const blockio::Image img = image();
    const std::uint64_t block = TRY(btree::omap_lookup(img, omap_tree, volume_oid, xid));
    const bytes::Bytes sb = TRY(blockio::read_block(img, block));
    if (!is_volume_superblock(sb)) {
        return Err{fault("volume oid resolved to a block that is not a volume superblock")};
    }
    if (sb.size() < 64) return Err{fault(bytes::kFieldPastBlock)};
    const std::uint64_t incompat = TRY(le_u64(sb, kIncompat));
    // Feature bits are judged before any tree is resolved, so an unsupported volume is reported as
    // such and not as a fault in its trees. With 0x22 both bits are set and the sealed message
    // wins.
    if (incompat & kIncompatSealed) {
        return Err{unsupported(
            "the bundle's APFS volume is sealed: its superblock sets the sealed feature bit "
            "(incompat 0x20), and this index reads unsealed APFS volumes only")};
    }
    if (incompat & kIncompatDatalessSnaps) {
        return Err{unsupported(
            "the bundle's APFS volume holds snapshots it marks dataless: its superblock sets the "
            "dataless-snapshot feature bit (incompat 0x2), and this index reads a snapshot only "
            "where the volume holds its blocks")};
    }
    ApfsVolume v;
    const std::uint64_t omap_oid = TRY(le_u64(sb, kOmapOid));
    v.root_tree = TRY(le_u64(sb, kRootTreeOid));
    v.snapshot_tree = TRY(le_u64(sb, kSnapMetaTreeOid));
    v.snapshot_count = TRY(le_u64(sb, kNumSnapshots));
    v.omap_tree = TRY(btree::omap_tree_of(img, omap_oid));
    v.source = source;
    v.band_size = band_size;
    v.container_start = container_start;
    v.xid = xid;
    return v;
}

Res<ApfsVolume> ApfsVolume::generation(std::uint64_t superblock) const {
    const bytes::Bytes sb = TRY(blockio::read_block(image(), superblock));
    if (!is_volume_superblock(sb)) {
        return Err{fault(fmt::format("APFS block {} is not a volume superblock", superblock))};
    }
    const std::uint64_t snap_xid = TRY(le_u64(sb, object::kXid));
    // A snapshot cannot be newer than the view it is opened from: at xid 80, a superblock with 81
    // is refused and one with 80 passes.
    if (snap_xid > xid) {
        return Err{
            fault(fmt::format("APFS snapshot superblock at block {} carries xid {}, past "
                              "the newest checkpoint's {}",
                              superblock, snap_xid, xid))};
    }
    // The root tree field ends at 136 + 8 = 144.
    if (sb.size() < 144) return Err{fault(bytes::kFieldPastBlock)};
    // The copy keeps this volume's object map and snapshot tree; the snapshot's object ids go
    // through that same map, at the older xid set below.
    ApfsVolume g = *this;
    g.root_tree = TRY(le_u64(sb, kRootTreeOid));
    g.xid = snap_xid;
    g.snapshot_count = TRY(le_u64(sb, kNumSnapshots));
    return g;
}

}  // namespace brantel_daemon::index::apfs::volume
