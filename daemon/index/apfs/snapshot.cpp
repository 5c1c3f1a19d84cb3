/*
 * Lists the snapshots of a volume by walking its snapshot metadata tree, and recognises the names
 * that mark Time Machine backups. snapshot_records finds the root block, directly or through the
 * volume's object map, and hands it to visit_tree, which goes depth first and appends leaf records
 * to one shared vector. The last record in that vector is the order check for the next, and a
 * shared set of visited blocks stops loops. Flags are judged only after the walk has ended.
 */
#include "daemon/index/apfs/snapshot.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/wire.hpp"

namespace brantel_daemon::index::apfs::snapshot {

using brantel_engine::Err;
using bytes::le_u16;
using bytes::le_u32;
using bytes::le_u64;

namespace {
// Bounds the recursion. The root is visited at depth 1, so 64 levels pass and the 65th is refused.
constexpr int kMaxDepth = 64;
// The name follows its two-byte length at offset 48, hence 48 + 2 = 50.
constexpr std::size_t kNameAt = 50;
// Nodes any real snapshot metadata tree holds; more means the tree leads back into itself.
constexpr std::size_t kMaxNodes = 1u << 16;
}  // namespace

// Tests the shape, not the calendar: 2024-99-99-999999 passes. The 17 characters are 4 + 1 + 2 + 1
// + 2 + 1 + 6.
bool is_snapshot_stamp(std::string_view s) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 4 || i == 7 || i == 10;
        if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
}

std::optional<std::string> SnapshotRecord::time_machine_stamp(std::string_view name) {
    // The exact length, 22 + 17 + 7 = 46, is tested first because substr throws when it starts
    // past the end of a shorter name.
    if (name.size() != kTimeMachinePrefix.size() + 17 + kTimeMachineSuffix.size()) return {};
    if (name.substr(0, kTimeMachinePrefix.size()) != kTimeMachinePrefix) return {};
    if (name.substr(kTimeMachinePrefix.size() + 17) != kTimeMachineSuffix) return {};
    const std::string_view stamp = name.substr(kTimeMachinePrefix.size(), 17);
    if (!is_snapshot_stamp(stamp)) return {};
    return std::string(stamp);
}

std::string count_text(std::uint64_t n) {
    return n == 1 ? std::string("1 snapshot") : fmt::format("{} snapshots", n);
}

// False means that a leaf key was not a snapshot record. Each level passes it up at once, so no
// later sibling is read, and the records gathered so far stay. snapshot_records discards the
// answer, so this is a normal end and not an error.
Res<bool> visit_tree(const volume::ApfsVolume& volume, const btree::Node& node, std::uint64_t block,
                     bool virtual_children, int depth, std::vector<SnapshotRecord>& records,
                     std::unordered_set<std::uint64_t>& visited) {
    if (depth > kMaxDepth) {
        return Err{fault("APFS snapshot metadata tree nests deeper than any real tree")};
    }
    // The set covers the whole walk, not just the path from the root, so a block shared by two
    // parents is refused as well as a loop.
    if (visited.count(block) != 0 || visited.size() >= kMaxNodes) {
        return Err{fault(fmt::format(
            "APFS snapshot metadata tree reaches block {} twice, and a tree never does", block))};
    }
    visited.insert(block);
    const blockio::Image image = volume.image();
    if (!node.leaf) {
        for (std::uint32_t i = 0; i < node.key_count; ++i) {
            const auto e = TRY(node.entry(i));
            if (e.value.size() < 8) return Err{fault(bytes::kFieldPastBlock)};
            std::uint64_t child = TRY(le_u64(e.value, 0));
            // A virtual child is an object id that the volume's object map turns into a block as
            // of volume.xid; otherwise the value already is the block number.
            if (virtual_children) {
                child = TRY(btree::omap_lookup(image, volume.omap_tree, child, volume.xid));
            }
            const btree::Node next = TRY(btree::read_node(image, child));
            if (!TRY(visit_tree(volume, next, child, virtual_children, depth + 1, records,
                                visited))) {
                return false;
            }
        }
        return true;
    }
    for (std::uint32_t i = 0; i < node.key_count; ++i) {
        const auto e = TRY(node.entry(i));
        if (e.key.size() < 8) return false;
        const std::uint64_t word = TRY(le_u64(e.key, 0));
        // The top four bits of the key hold the record type and the low 60 the xid:
        // 0x1000000000000005 is type 1, xid 5.
        if ((word >> 60) != 1) return false;
        const std::uint64_t x = word & 0x0FFFFFFFFFFFFFFFull;
        // The vector spans all leaves, so the order holds across node borders too. Equal xids are
        // refused: after 5 the next must be at least 6.
        if (!records.empty() && x <= records.back().xid) {
            return Err{
                fault(fmt::format("APFS snapshot metadata tree lists snapshot {} after "
                                  "snapshot {}, and its records must rise by xid",
                                  x, records.back().xid))};
        }
        if (e.value.size() < kNameAt) {
            return Err{
                fault(fmt::format("APFS snapshot record {} carries {} bytes of value, "
                                  "short of the {} its name begins at",
                                  x, e.value.size(), kNameAt))};
        }
        const std::uint16_t name_len = TRY(le_u16(e.value, 48));
        // A value of 60 bytes leaves room for a name of at most 10.
        if (kNameAt + name_len > e.value.size()) {
            return Err{
                fault(fmt::format("APFS snapshot record {} names {} bytes of name past the "
                                  "{} its record holds",
                                  x, name_len, e.value.size()))};
        }
        std::string name(reinterpret_cast<const char*>(e.value.data()) + kNameAt, name_len);
        // The stored length may count a closing NUL; left in place, it would make
        // time_machine_stamp reject the name by its length.
        if (!name.empty() && name.back() == '\0') name.pop_back();
        if (!brantel_engine::wire::valid_utf8(name)) {
            return Err{
                fault(fmt::format("APFS snapshot record {} carries a name that is not UTF-8", x))};
        }
        SnapshotRecord r;
        r.name = std::move(name);
        r.xid = x;
        // Both fields end by byte 48, inside the 50 bytes checked above.
        r.superblock = TRY(le_u64(e.value, 8));
        r.flags = TRY(le_u32(e.value, 44));
        records.push_back(std::move(r));
    }
    return true;
}

Res<std::vector<SnapshotRecord>> snapshot_records(const volume::ApfsVolume& volume) {
    std::vector<SnapshotRecord> records;
    // A count of zero returns before the tree is looked at, so a volume without snapshots need not
    // name one.
    if (volume.snapshot_count == 0) return records;
    if (volume.snapshot_tree == 0) {
        return Err{unsupported(fmt::format(
            "the bundle's APFS volume reports {} and names no snapshot metadata tree, so the "
            "snapshots it says it holds cannot be listed",
            count_text(volume.snapshot_count)))};
    }
    const blockio::Image image = volume.image();
    bool physical = false;
    // The tree number may be a block or a virtual object id. It counts as a block only if the
    // block there carries the same number as its own id and the type of a B-tree root; a failed
    // read just leaves the object map to decide.
    if (auto scan = blockio::read_block_for_scan(image, volume.snapshot_tree); scan.ok()) {
        const bytes::Bytes& b = *scan;
        physical = b.size() >= 28 &&
                   brantel_engine::wire::load_u64(b.data() + 8) == volume.snapshot_tree &&
                   (brantel_engine::wire::load_u32(b.data() + 24) & object::kTypeMask) ==
                       object::kBtreeRoot;
    }
    std::uint64_t root = volume.snapshot_tree;
    if (!physical) root = TRY(btree::omap_lookup(image, volume.omap_tree, root, volume.xid));
    const btree::Node node = TRY(btree::read_node(image, root));
    std::unordered_set<std::uint64_t> visited;
    TRY(visit_tree(volume, node, root, !physical, 1, records, visited));
    // Stamped or not, one record with this flag refuses the whole volume.
    for (const SnapshotRecord& r : records) {
        if (r.flags & kPendingDataless) {
            return Err{unsupported(fmt::format(
                "the bundle's APFS volume holds snapshot {} in a pending-dataless state: its "
                "record sets the pending-dataless flag (0x1), and this index reads a snapshot "
                "only where the volume holds its blocks",
                r.name))};
        }
    }
    return records;
}

}  // namespace brantel_daemon::index::apfs::snapshot
