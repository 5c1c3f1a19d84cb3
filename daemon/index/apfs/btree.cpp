/*
 * Parses APFS B-tree nodes and uses them to resolve virtual object ids through an object map.
 * read_node works out where a node's keys and values lie, and Node::entry relies on those
 * positions to cut out single entries. A lookup takes the tree block that omap_tree_of returns and
 * goes down from it node by node.
 */
#include "daemon/index/apfs/btree.hpp"

#include <fmt/format.h>

namespace brantel_daemon::index::apfs::btree {

using brantel_engine::Err;
using bytes::le_u16;
using bytes::le_u32;
using bytes::le_u64;

namespace {

// Offsets from the start of the node's block, so they include the 32-byte object header. The info
// record of kInfoSize bytes sits at the very end of a root node.
constexpr std::size_t kFlags = 32;
constexpr std::size_t kLevel = 34;
constexpr std::size_t kNkeys = 36;
constexpr std::size_t kTableOff = 40;
constexpr std::size_t kTableLen = 42;
constexpr std::size_t kData = 56;
constexpr std::size_t kInfoSize = 40;
constexpr std::uint16_t kFlagRoot = 1;
constexpr std::uint16_t kFlagFixed = 4;

}  // namespace

// Accepts root and non-root nodes alike and does not compare the stored oid with `block`;
// omap_lookup makes that comparison for the children it follows.
Res<Node> read_node(const blockio::Image& image, std::uint64_t block) {
    Node n;
    n.block = TRY(blockio::read_block(image, block));
    if (n.block.size() < 28) return Err{fault(bytes::kFieldPastBlock)};
    const std::uint32_t type = TRY(le_u32(n.block, object::kType)) & object::kTypeMask;
    if (type != object::kBtreeRoot && type != object::kBtreeNode) {
        return Err{fault("APFS oid resolved to a block that is not a b-tree node")};
    }
    if (n.block.size() < 40) return Err{fault(bytes::kFieldPastBlock)};
    n.oid = TRY(le_u64(n.block, object::kOid));
    const std::uint16_t flags = TRY(le_u16(n.block, kFlags));
    n.level = TRY(le_u16(n.block, kLevel));
    n.key_count = TRY(le_u32(n.block, kNkeys));
    const std::uint16_t toff = TRY(le_u16(n.block, kTableOff));
    const std::uint16_t tlen = TRY(le_u16(n.block, kTableLen));
    // A table offset of 0 and length of 64 put the key area at 56 + 0 + 64 = 120. Nothing bounds
    // the sum here; entry() tests each key against the block.
    n.key_area_start = kData + toff + tlen;
    const bool root = (flags & kFlagRoot) != 0;
    // In a root the values end before the info record, at 4096 - 40 = 4056.
    n.value_area_end = root ? n.block.size() - kInfoSize : n.block.size();
    if (root) {
        const std::size_t info = n.block.size() - kInfoSize;
        // The sizes are read from a root alone. Other nodes keep the defaults of 16 and 16, the
        // sizes omap_lookup expects of its keys and leaf values.
        n.fixed_key_size = TRY(le_u32(n.block, info + 8));
        n.fixed_value_size = TRY(le_u32(n.block, info + 12));
    }
    n.fixed = (flags & kFlagFixed) != 0;
    n.leaf = n.level == 0;
    return n;
}

// The views borrow from `block`, so an entry must not be used after its node is gone or
// overwritten.
Res<Node::Entry> Node::entry(std::uint32_t index) const {
    if (index >= key_count) return Err{fault("b-tree entry index past its node")};
    const bytes::View b(block);
    // The table of contents follows the node header at the table-space offset.
    const std::size_t toc = key_area_start - TRY(le_u16(b, kTableLen));
    if (!fixed) {
        const std::size_t at = toc + 8 * static_cast<std::size_t>(index);
        const std::uint16_t koff = TRY(le_u16(b, at));
        const std::uint16_t klen = TRY(le_u16(b, at + 2));
        const std::uint16_t voff = TRY(le_u16(b, at + 4));
        const std::uint16_t vlen = TRY(le_u16(b, at + 6));
        const std::size_t kat = key_area_start + koff;
        if (!bytes::fits(b.size(), kat, klen)) return Err{fault("APFS key runs past its node")};
        // Value offsets count backwards from value_area_end: with an end of 4096, offset 16 means
        // byte 4080. Testing voff first keeps the subtraction from wrapping.
        if (voff > value_area_end || !bytes::fits(b.size(), value_area_end - voff, vlen)) {
            return Err{fault("APFS value runs past its node")};
        }
        return Entry{b.subspan(kat, klen), b.subspan(value_area_end - voff, vlen)};
    }
    const std::size_t at = toc + 4 * static_cast<std::size_t>(index);
    const std::uint16_t koff = TRY(le_u16(b, at));
    const std::uint16_t voff = TRY(le_u16(b, at + 2));
    const std::size_t kat = key_area_start + koff;
    // Fixed entries store offsets without lengths. An index node's value is an 8-byte child id,
    // whatever value size the tree gives for its leaves.
    const std::size_t vlen = leaf ? fixed_value_size : 8;
    if (!bytes::fits(b.size(), kat, fixed_key_size) || voff > value_area_end ||
        !bytes::fits(b.size(), value_area_end - voff, vlen)) {
        return Err{fault("APFS fixed key or value runs past its node")};
    }
    return Entry{b.subspan(kat, fixed_key_size), b.subspan(value_area_end - voff, vlen)};
}

Res<bytes::Bytes> physical_object(const blockio::Image& image, std::uint64_t oid,
                                  std::uint32_t type) {
    // A physical object's oid is its block number, so the oid serves as the address and the header
    // must then repeat it.
    bytes::Bytes b = TRY(blockio::read_block(image, oid));
    if (b.size() < 28) return Err{fault(bytes::kFieldPastBlock)};
    const std::uint32_t found = TRY(le_u32(b, object::kType)) & object::kTypeMask;
    const std::uint64_t found_oid = TRY(le_u64(b, object::kOid));
    if (found != type || found_oid != oid) {
        return Err{fault(
            fmt::format("APFS physical object oid {} is not a {:#x} at its block", oid, type))};
    }
    return b;
}

Res<std::uint64_t> omap_tree_of(const blockio::Image& image, std::uint64_t omap_oid) {
    const bytes::Bytes omap = TRY(physical_object(image, omap_oid, object::kObjectMap));
    const std::uint64_t tree = TRY(le_u64(omap, 48));
    // The bytes are dropped; the read is there to refuse a tree block of the wrong type before a
    // descent starts from it.
    TRY(physical_object(image, tree, object::kBtreeRoot));
    return tree;
}

Res<std::uint64_t> omap_lookup(const blockio::Image& image, std::uint64_t omap_tree,
                               std::uint64_t oid, std::uint64_t xid) {
    const auto none = [&] {
        return fault(fmt::format("APFS omap carries no entry for oid {} at xid {}", oid, xid));
    };
    Node node = TRY(read_node(image, omap_tree));
    for (int descents = 0;; ++descents) {
        std::optional<Node::Entry> last;
        std::uint64_t last_oid = 0;
        for (std::uint32_t i = 0; i < node.key_count; ++i) {
            const Node::Entry e = TRY(node.entry(i));
            if (e.key.size() < 16) return Err{fault("APFS omap key is short")};
            const std::uint64_t k_oid = TRY(le_u64(e.key, 0));
            const std::uint64_t k_xid = TRY(le_u64(e.key, 8));
            // Keys ascend by oid and then xid, so the last match is the greatest key not above the
            // wanted pair. With (5,10), (5,20) and (6,3), a lookup of oid 5 at xid 15 picks
            // (5,10).
            if (k_oid < oid || (k_oid == oid && k_xid <= xid)) {
                last = e;
                last_oid = k_oid;
            }
        }
        if (!last) return Err{none()};
        if (node.leaf) {
            // The nearest lower key may belong to another object, which means the wanted one has
            // no mapping this old.
            if (last_oid != oid) return Err{none()};
            if (last->value.size() < 16) return Err{fault("APFS omap value is short")};
            return TRY(le_u64(last->value, 8));
        }
        if (last->value.size() < 8) return Err{fault(bytes::kFieldPastBlock)};
        const std::uint64_t child = TRY(le_u64(last->value, 0));
        // Allows 64 descents and refuses the next, so child links that form a loop cannot keep the
        // lookup running.
        if (descents + 1 > kMaxDescents) {
            return Err{fault("APFS omap descent longer than any real tree")};
        }
        Node next = TRY(read_node(image, child));
        if (next.oid != child) {
            return Err{
                fault(fmt::format("APFS omap index entry names oid {} whose block carries "
                                  "oid {}",
                                  child, next.oid))};
        }
        // `last` views the old node's bytes, so the child number had to be read out before this
        // line replaces them.
        node = std::move(next);
    }
}

}  // namespace brantel_daemon::index::apfs::btree
