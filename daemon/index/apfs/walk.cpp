/*
 * Reads an APFS file-system tree through ordered range scans. Object ids become block addresses
 * through the object map. `seek` then places a cursor at the first record not below an (id, type)
 * key, and `step` hands out records in key order until the caller meets a different key. Name
 * lookup, inode facts, file bodies, symlink targets and the recursive directory walk are built on
 * that pair. They take their nodes from a NodeCache, which lets successive scans reuse the upper
 * tree levels. Damage comes back as an error, while something merely absent is usually an empty
 * optional or default facts.
 */
#include "daemon/index/apfs/walk.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "daemon/index/apfs/snapshot.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::index::apfs::walk {

using brantel_engine::Err;
using bytes::le_u16;
using bytes::le_u32;
using bytes::le_u64;
using volume::ApfsVolume;
using volume::Record;

namespace {

// Counts nodes on a seek path, leaf included: a leaf may be the 65th level, but an index node
// there is refused.
constexpr std::size_t kMaxSeekPath = 65;
// Bounds the descent after `next_leaf` has stepped to a sibling. If that step is taken at the
// root, root + child + 63 further levels make 65, the same depth that `seek` accepts.
constexpr int kMaxLeafDescent = 63;
// The root directory is itself found by name: its record is called "root" and sits under parent id
// 1.
constexpr std::uint64_t kRootParent = 1;
constexpr const char* kRootName = "root";
constexpr std::string_view kPreviousSuffix = ".previous";

// Orders by oid first and xid second: (5, 9) is not above (5, 10), while (6, 1) is, although its
// xid is smaller.
bool omap_key_le(std::uint64_t k_oid, std::uint64_t k_xid, std::uint64_t oid, std::uint64_t xid) {
    return k_oid < oid || (k_oid == oid && k_xid <= xid);
}

Res<std::pair<std::uint64_t, std::uint64_t>> omap_key(const btree::Node& node, std::uint32_t i) {
    const auto e = TRY(node.entry(i));
    if (e.key.size() < 16) return Err{fault("APFS omap key is short")};
    return std::make_pair(TRY(le_u64(e.key, 0)), TRY(le_u64(e.key, 8)));
}

// In the file-system tree an index value is an object id, not a block address, so callers must
// pass it through `resolve` before reading the child.
Res<std::uint64_t> child_oid(const btree::Node::Entry& e) {
    if (e.key.size() < 8 || e.value.size() < 8) return Err{fault(bytes::kFieldPastBlock)};
    return TRY(le_u64(e.value, 0));
}

// Saturates instead of truncating, so a large id cannot wrap round to a small one. Every id above
// 4294967295 becomes that same number, so clamped ids are not unique.
std::uint32_t clamp_u32(std::uint64_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- node cache ------------------------------------------------------------------------------

btree::NodePtr NodeCache::lookup(std::uint64_t block) {
    // The clock counts cache calls, not time. A miss followed by `read` advances it by two.
    ++clock_;
    auto it = nodes_.find(block);
    if (it == nodes_.end()) return nullptr;
    it->second.last_use = clock_;
    return it->second.node;
}

Res<btree::NodePtr> NodeCache::read(const blockio::Image& image, std::uint64_t block) {
    ++clock_;
    auto node = std::make_shared<const btree::Node>(TRY(btree::read_node(image, block)));
    // Replaces a slot already held for this block. The fresh slot has age 0, so the sweep below
    // cannot drop it, and shared ownership keeps evicted nodes alive for cursors that still hold
    // them.
    nodes_[block] = Slot{node, clock_};
    if (++insertions_ >= kSweepEvery) {
        insertions_ = 0;
        sweep();
    }
    return node;
}

void NodeCache::sweep() {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        const std::uint64_t age = clock_ - it->second.last_use;
        const bool index = it->second.node->level > 0;
        // Ages are in clock ticks: a leaf last used at 5000 can go from 6024 on, an index node
        // from 13192 on. Removal waits for the next sweep, so a node may outlive its limit.
        if (age >= (index ? kIndexLifetime : kLeafLifetime)) {
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
    if (nodes_.empty()) {
        verified_.clear();
        return;
    }
    for (auto it = verified_.begin(); it != verified_.end();) {
        // The verified mark goes with its node, so a block read again after eviction has its key
        // order checked again.
        it = nodes_.count(*it) ? std::next(it) : verified_.erase(it);
    }
}

// ---- keys and records ------------------------------------------------------------------------

Res<FsKey> fs_key(bytes::View key) {
    // The low 60 bits are the object id and the top 4 the record type: 0x9000000000000002 gives
    // {2, 9}, a directory record of object 2. Since pairs compare id first, all records of one
    // object lie together, grouped by type.
    const std::uint64_t word = TRY(le_u64(key, 0));
    return FsKey{word & 0x0FFFFFFFFFFFFFFFull, static_cast<std::uint8_t>(word >> 60)};
}

// Returns none for a record it cannot use, and callers skip it and go on. The key holds the 8-byte
// key word, a 4-byte word whose low 10 bits are the name length, then the name. The value needs 18
// bytes because the flags end there. The length counts a trailing NUL: "root" is stored with
// length 5 in a key of at least 17 bytes, and the NUL is removed here.
std::optional<DirRecord> dir_record(bytes::View key, bytes::View value) {
    if (key.size() < 12 || value.size() < 18) return {};
    const std::uint32_t len = brantel_engine::wire::load_u32(key.data() + 8) & 0x3FF;
    if (len == 0 || 12 + static_cast<std::size_t>(len) > key.size()) return {};
    std::string name(reinterpret_cast<const char*>(key.data()) + 12, len);
    if (name.back() == '\0') name.pop_back();
    if (name.empty() || !brantel_engine::wire::valid_utf8(name)) return {};
    DirRecord r;
    r.name = std::move(name);
    r.file_id = brantel_engine::wire::load_u64(value.data());
    r.flags = brantel_engine::wire::load_u16(value.data() + 16);
    return r;
}

// An empty path adds no separator, so results never gain a leading slash from the top directory.
std::string joined(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

std::string RootListing::entries_as_named(const std::vector<std::string>& names) {
    if (names.empty()) return "nothing";
    std::vector<std::string> items(names.begin(),
                                   names.begin() + std::min<std::size_t>(names.size(), 8));
    // The remainder counts as one more item: ten names a to j give "a, b, c, d, e, f, g, h and 2
    // more".
    if (names.size() > 8) items.push_back(fmt::format("{} more", names.size() - 8));
    if (items.size() == 1) return items[0];
    std::string out;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out + " and " + items.back();
}

Res<InodeFacts> inode_facts(bytes::View v) {
    InodeFacts facts;
    facts.mode = TRY(le_u16(v, 80));
    // The stored time is in nanoseconds; the division drops the fraction of a second.
    facts.mtime = TRY(le_u64(v, 24)) / 1000000000ull;
    const std::uint16_t count = TRY(le_u16(v, 92));
    // The extended fields are a table of 4-byte descriptors from offset 96, followed by their data
    // in the same order. With two fields the data starts at 104; if the first is 13 bytes long it
    // occupies 16, and the second starts at 120. Every earlier field must therefore be stepped
    // over to find the data stream.
    std::size_t data = 96 + 4 * static_cast<std::size_t>(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = 96 + 4 * static_cast<std::size_t>(i);
        if (!bytes::fits(v.size(), at, 4)) return Err{fault(bytes::kFieldPastBlock)};
        const std::uint8_t type = v[at];
        const std::uint16_t size = TRY(le_u16(v, at + 2));
        if (type == 8 && size >= 8 && bytes::fits(v.size(), data, size)) {
            facts.has_size = true;
            facts.size = TRY(le_u64(v, data));
            return facts;
        }
        // Each field's data is padded to a multiple of 8 bytes.
        data += (static_cast<std::size_t>(size) + 7) / 8 * 8;
        // Once the offset is past the value, no later field can be read. Mode and time are still
        // returned, with `has_size` left false.
        if (data > v.size()) break;
    }
    return facts;
}

// ---- tree operations -------------------------------------------------------------------------

Res<void> opens_at_its_key(const btree::Node& node, std::uint64_t block, FsKey key) {
    // An empty node has no first key to compare. Index nodes without entries were already refused
    // by `fs_node_at`, so only an empty leaf passes here. The comparison covers id and type, not
    // the rest of the key.
    if (node.key_count == 0) return {};
    const auto e = TRY(node.entry(0));
    if (TRY(fs_key(e.key)) != key) {
        return Err{fault(
            fmt::format("APFS fs tree block {} does not open at its index entry's key", block))};
    }
    return {};
}

// Lower bound by binary search, which relies on the order checked in `fs_node_at`. For keys (2,3),
// (2,9), (5,3) the target (2,9) gives 1, and (6,0) gives 3, which equals `key_count` and is not a
// valid index.
Res<std::uint32_t> first_at_or_after(const btree::Node& node, FsKey key) {
    std::uint32_t lo = 0, hi = node.key_count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const auto e = TRY(node.entry(mid));
        if (TRY(fs_key(e.key)) < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace brantel_daemon::index::apfs::walk

namespace brantel_daemon::index::apfs::volume {

using brantel_engine::Err;
using bytes::le_u16;
using bytes::le_u64;
using namespace walk;

// Finds the block holding the newest version of `oid` that is not newer than the volume's `xid`.
// With entries (7,3), (7,9), (8,1) and xid 5, object 7 resolves through (7,3), because (7,9) was
// written later than the state being read.
Res<std::uint64_t> ApfsVolume::resolve(NodeCache& cache, std::uint64_t oid) const {
    std::uint64_t block = omap_tree;
    for (int descents = 0;; ++descents) {
        btree::NodePtr node = cache.lookup(block);
        if (!node) node = TRY(cache.read(image(), block));
        if (!cache.verified(block)) {
            cache.mark_verified(block);
            // The binary search below needs ascending keys. Equal neighbours pass; only a step
            // down is refused.
            std::pair<std::uint64_t, std::uint64_t> prev{0, 0};
            for (std::uint32_t i = 0; i < node->key_count; ++i) {
                const auto k = TRY(omap_key(*node, i));
                if (i > 0 && k < prev) {
                    return Err{fault(
                        fmt::format("APFS omap block {} holds its keys out of order", block))};
                }
                prev = k;
            }
        }
        // Entries whose key is not above (oid, xid).
        std::uint32_t lo = 0, hi = node->key_count;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            const auto k = TRY(omap_key(*node, mid));
            if (omap_key_le(k.first, k.second, oid, xid)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        const auto none = [&] {
            return fault(fmt::format("APFS omap carries no entry for oid {} at xid {}", oid, xid));
        };
        if (lo == 0) return Err{none()};
        // `lo` counts the entries not above the target, so the one before it is the greatest of
        // them: the covering child in an index node, or the candidate version in a leaf.
        const auto e = TRY(node->entry(lo - 1));
        if (node->leaf) {
            // The nearest lower entry may belong to another object: asking for 7 among (4,2) and
            // (9,1) lands on (4,2), which must not be taken as an answer.
            if (TRY(le_u64(e.key, 0)) != oid) return Err{none()};
            if (e.value.size() < 16) return Err{fault("APFS omap value is short")};
            return TRY(le_u64(e.value, 8));
        }
        if (e.value.size() < 8) return Err{fault(bytes::kFieldPastBlock)};
        // Without a limit, a damaged node that points back up the tree would keep this loop
        // running forever.
        if (descents + 1 > btree::kMaxDescents) {
            return Err{fault("APFS omap descent longer than any real tree")};
        }
        // Object map index values are block addresses already, so the descent does not resolve
        // them again.
        block = TRY(le_u64(e.value, 0));
    }
}

Res<btree::NodePtr> ApfsVolume::fs_node_at(NodeCache& cache, std::uint64_t block) const {
    if (btree::NodePtr hit = cache.lookup(block)) return hit;
    btree::NodePtr node = TRY(cache.read(image(), block));
    // `seek` and `next_leaf` read an entry from each index node they descend through, so one
    // without entries is refused here. An empty leaf is allowed, and `step` moves past it.
    if (!node->leaf && node->key_count == 0) {
        return Err{fault(
            fmt::format("APFS fs tree block {} is an index node that names no child", block))};
    }
    FsKey prev{0, 0};
    for (std::uint32_t i = 0; i < node->key_count; ++i) {
        const auto e = TRY(node->entry(i));
        const FsKey k = TRY(fs_key(e.key));
        // Only id and type are compared. Records sharing both, such as the names in one directory,
        // may stand in any order, so scans must not assume that names are sorted.
        if (i > 0 && k < prev) {
            return Err{
                fault(fmt::format("APFS fs tree block {} holds its keys out of order", block))};
        }
        prev = k;
    }
    return node;
}

// Places a cursor at the first record whose key is not below (id, type), or returns none when no
// leaf follows that position. A cursor does not prove a match: the record may belong to another
// object, so callers compare the key of each record they step to.
Res<std::optional<Cursor>> ApfsVolume::seek(NodeCache& cache, std::uint64_t id,
                                            std::uint8_t type) const {
    const FsKey target{id, type};
    Cursor c;
    std::uint64_t block = TRY(resolve(cache, root_tree));
    btree::NodePtr node = TRY(fs_node_at(cache, block));
    while (true) {
        c.path.push_back({node, 0, block});
        if (node->leaf) break;
        if (c.path.size() >= kMaxSeekPath) {
            return Err{fault("APFS fs tree deeper than any real volume")};
        }
        const std::uint32_t at = TRY(first_at_or_after(*node, target));
        // Takes the last child that opens below the target, because matching records may begin at
        // that child's end. With index keys (2,3), (2,9), (5,3) and target (2,9), the search gives
        // 1 and child 0 is chosen. If child 0 holds no match, the `next_leaf` call below moves on
        // to child 1.
        const std::uint32_t chosen = at > 0 ? at - 1 : 0;
        c.path.back().index = chosen;
        const auto e = TRY(node->entry(chosen));
        const std::uint64_t child = TRY(child_oid(e));
        const FsKey key = TRY(fs_key(e.key));
        block = TRY(resolve(cache, child));
        node = TRY(fs_node_at(cache, block));
        TRY(opens_at_its_key(*node, block, key));
    }
    // The starting leaf is recorded too, so that `next_leaf` notices a scan led back to it.
    c.leaves.insert(block);
    c.leaf_pos = TRY(first_at_or_after(*node, target));
    if (c.leaf_pos >= node->key_count) {
        if (!TRY(next_leaf(cache, c))) return std::optional<Cursor>();
    }
    return std::optional<Cursor>(std::move(c));
}

// Drops the current leaf, climbs past levels whose last entry is used up, steps one entry right
// and descends along first entries. From root entry 0 of 2 and middle entry 4 of 5, both leaf and
// middle are popped and the descent restarts at root entry 1. False means the tree is finished and
// leaves the path empty.
Res<bool> ApfsVolume::next_leaf(NodeCache& cache, Cursor& c) const {
    if (!c.path.empty()) c.path.pop_back();
    while (!c.path.empty() && c.path.back().index + 1 >= c.path.back().node->key_count) {
        c.path.pop_back();
    }
    if (c.path.empty()) return false;
    // This reference must not be used after the `push_back` calls below, which may move the levels
    // in memory.
    Cursor::Level& up = c.path.back();
    ++up.index;
    auto e = TRY(up.node->entry(up.index));
    std::uint64_t child = TRY(child_oid(e));
    FsKey key = TRY(fs_key(e.key));
    std::uint64_t block = TRY(resolve(cache, child));
    btree::NodePtr node = TRY(fs_node_at(cache, block));
    TRY(opens_at_its_key(*node, block, key));
    for (int levels = 0; !node->leaf; ++levels) {
        if (levels >= kMaxLeafDescent) {
            return Err{fault("APFS fs tree deeper than any real volume")};
        }
        c.path.push_back({node, 0, block});
        e = TRY(node->entry(0));
        child = TRY(child_oid(e));
        key = TRY(fs_key(e.key));
        block = TRY(resolve(cache, child));
        btree::NodePtr next = TRY(fs_node_at(cache, block));
        TRY(opens_at_its_key(*next, block, key));
        node = std::move(next);
    }
    // `last_key` is set by `step`, so it is still unset when `seek` calls this. An equal key is
    // accepted, since records of one id and type may run across leaves.
    if (c.last_key && node->key_count > 0) {
        const auto first = TRY(node->entry(0));
        if (TRY(fs_key(first.key)) < *c.last_key) {
            return Err{
                fault(fmt::format("APFS fs tree block {} opens below the last key read", block))};
        }
    }
    // The key test alone would let a leaf full of equal keys lead back to itself; this one
    // guarantees that the scan ends.
    if (!c.leaves.insert(block).second) {
        return Err{fault(fmt::format(
            "APFS fs tree block {} is reached twice in one scan, and a tree never is", block))};
    }
    c.path.push_back({node, 0, block});
    c.leaf_pos = 0;
    return true;
}

// Returns the record at the cursor and moves past it. It loops because the next leaf may be empty.
// After the last record the path is empty, so further calls keep returning none.
Res<std::optional<Record>> ApfsVolume::step(NodeCache& cache, Cursor& c) const {
    while (!c.path.empty()) {
        const btree::Node& leaf = *c.path.back().node;
        if (c.leaf_pos < leaf.key_count) {
            const auto e = TRY(leaf.entry(c.leaf_pos));
            c.last_key = TRY(fs_key(e.key));
            ++c.leaf_pos;
            return std::optional<Record>(Record{e.key, e.value});
        }
        if (!TRY(next_leaf(cache, c))) break;
    }
    return std::optional<Record>();
}

Res<std::optional<std::uint64_t>> ApfsVolume::find_child(NodeCache& cache, std::uint64_t parent,
                                                         std::string_view name) const {
    auto cursor = TRY(seek(cache, parent, kDirRecord));
    if (!cursor) return std::optional<std::uint64_t>();
    while (auto rec = TRY(step(cache, *cursor))) {
        // Key order keeps the parent's directory records together, so the first different key ends
        // the list.
        if (TRY(fs_key(rec->key)) != FsKey{parent, kDirRecord}) break;
        const auto d = dir_record(rec->key, rec->value);
        // Names match byte for byte, with no case folding or Unicode normalisation.
        if (d && d->name == name) return std::optional<std::uint64_t>(d->file_id);
    }
    return std::optional<std::uint64_t>();
}

// A missing inode gives default facts, not an error: no size and mode 0, which is not a regular
// file. Should several records match, the first one with a size wins.
Res<InodeFacts> ApfsVolume::inode_of(NodeCache& cache, std::uint64_t id) const {
    InodeFacts facts;
    auto cursor = TRY(seek(cache, id, kInode));
    if (!cursor) return facts;
    while (auto rec = TRY(step(cache, *cursor))) {
        if (TRY(fs_key(rec->key)) != FsKey{id, kInode}) break;
        if (rec->value.size() < 96) continue;
        facts = TRY(inode_facts(rec->value));
        if (facts.has_size) return facts;
    }
    return facts;
}

Res<RootListing> ApfsVolume::list_root() const {
    NodeCache cache;
    const auto root = TRY(find_child(cache, kRootParent, kRootName));
    if (!root) return Err{fault(kNoRootDrec)};
    RootListing out;
    auto cursor = TRY(seek(cache, *root, kDirRecord));
    if (!cursor) return out;
    while (auto rec = TRY(step(cache, *cursor))) {
        if (TRY(fs_key(rec->key)) != FsKey{*root, kDirRecord}) break;
        const auto d = dir_record(rec->key, rec->value);
        if (!d) continue;
        out.names.push_back(d->name);
        // Stops at the first dated directory, so `names` then holds only the entries up to and
        // including it.
        if (d->is_directory() && snapshot::is_snapshot_stamp(d->name)) {
            out.dated_directory = d->name;
            break;
        }
    }
    return out;
}

Res<std::uint64_t> ApfsVolume::scope_directory(NodeCache& cache,
                                               const std::string& snapshot_name) const {
    const auto root = TRY(find_child(cache, kRootParent, kRootName));
    if (!root) return Err{fault(kNoRootDrec)};
    std::vector<DirRecord> scopes;
    if (auto cursor = TRY(seek(cache, *root, kDirRecord))) {
        while (auto rec = TRY(step(cache, *cursor))) {
            if (TRY(fs_key(rec->key)) != FsKey{*root, kDirRecord}) break;
            auto d = dir_record(rec->key, rec->value);
            if (!d || !d->is_directory() || d->name.size() < kPreviousSuffix.size()) continue;
            // This view points into `d->name`, so it must not be used once the record is moved
            // into `scopes`.
            const std::string_view name = d->name;
            // The size test above keeps this subtraction from wrapping. The suffix has 9
            // characters, so a 26-character name is cut at 17 and its first 17 characters must
            // form a stamp.
            const std::size_t cut = name.size() - kPreviousSuffix.size();
            if (name.substr(cut) != kPreviousSuffix ||
                !snapshot::is_snapshot_stamp(name.substr(0, cut))) {
                continue;
            }
            scopes.push_back(std::move(*d));
        }
    }
    // Exactly one scope is accepted. None or several is reported as unsupported, not as a fault,
    // because the tree itself was readable.
    if (scopes.size() == 1) return scopes[0].file_id;
    if (scopes.empty()) {
        return Err{unsupported(fmt::format(
            "the bundle's APFS snapshot {} lists no <stamp>.previous scope directory at its root, "
            "and a backup's files sit under that one directory, so nothing in this snapshot is "
            "indexed",
            snapshot_name))};
    }
    std::string names;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (i > 0) names += " and ";
        names += scopes[i].name;
    }
    const std::string count =
        scopes.size() == 2 ? std::string("two") : std::to_string(scopes.size());
    return Err{unsupported(fmt::format(
        "the bundle's APFS snapshot {} lists {} <stamp>.previous scope directories ({}), and a "
        "backup's files sit under one, so nothing in this snapshot is indexed",
        snapshot_name, count, names))};
}

// Follows `components` by name from directory `start` and reads at most `size_limit` bytes of the
// file. None means a component is missing, the target is not a regular file with a non-zero size,
// or its extents leave a gap before the limit. A usable file with a limit of 0 gives an empty body
// instead.
Res<std::optional<bytes::Bytes>> ApfsVolume::read_below(NodeCache& cache, std::uint64_t start,
                                                        const std::vector<std::string>& components,
                                                        std::uint64_t size_limit) const {
    using Body = std::optional<bytes::Bytes>;
    if (components.empty()) return Body();
    std::uint64_t id = start;
    for (const std::string& c : components) {
        const auto next = TRY(find_child(cache, id, c));
        if (!next) return Body();
        id = *next;
    }
    const InodeFacts facts = TRY(inode_of(cache, id));
    if (!facts.has_size || facts.size == 0 || !facts.is_regular()) return Body();
    if (size_limit == 0) return Body(bytes::Bytes{});

    struct Extent {
        std::uint64_t logical = 0, physical = 0, length = 0;
    };
    std::vector<Extent> extents;
    if (auto cursor = TRY(seek(cache, id, kFileExtent))) {
        while (auto rec = TRY(step(cache, *cursor))) {
            if (TRY(fs_key(rec->key)) != FsKey{id, kFileExtent}) break;
            if (rec->key.size() < 16 || rec->value.size() < 24) continue;
            extents.push_back({TRY(le_u64(rec->key, 8)), TRY(le_u64(rec->value, 8)),
                               TRY(le_u64(rec->value, 0)) & ((1ull << 54) - 1)});
        }
    }
    if (extents.empty()) return Body();
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.logical < b.logical; });

    const std::uint64_t total = std::min(size_limit, facts.size);
    bytes::Bytes body;
    std::uint64_t pos = 0;
    while (pos < total) {
        const auto it = std::find_if(extents.begin(), extents.end(), [&](const Extent& x) {
            // Testing the start first keeps the subtraction from wrapping, and comparing the
            // distance avoids a sum of start and length that could overflow.
            return x.logical <= pos && pos - x.logical < x.length;
        });
        if (it == extents.end()) return Body();  // a hole before the limit
        if (it->physical > blockio::kMaxBlock) return Err{fault("APFS extent address overflows")};
        const std::uint64_t within = pos - it->logical;
        const std::uint64_t left_in_extent = it->length - within;
        std::uint64_t want = std::min(left_in_extent, total - pos);
        if (it->physical == 0) {
            // Physical block 0 marks a sparse run: it reads as zeros, never as the container's
            // own superblock.
            body.insert(body.end(), want, 0);
            pos += want;
            continue;
        }
        const std::uint64_t base = it->physical * blockio::kBlockSize;
        // Both sums are tested by subtraction, before anything is added. The order matters: the
        // first test ensures that the second subtraction cannot wrap.
        if (base > UINT64_MAX - container_start || within > UINT64_MAX - container_start - base) {
            return Err{fault("APFS extent address overflows")};
        }
        const std::uint64_t address = container_start + base + within;
        if (band_size == 0) return Err{fault("APFS block read is short")};
        const std::uint64_t offset = address % band_size;
        // One read stays within one band, and the next turn fetches the rest. With 8388608-byte
        // bands, 4096 bytes wanted at address 8388000 are read as 608 from band 0 and then 3488
        // from band 1.
        want = std::min(want, band_size - offset);
        const bytes::Bytes got = TRY(source->read_band(address / band_size, offset, want));
        if (got.empty()) break;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), want));
        body.insert(body.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(take));
        pos += take;
    }
    return Body(std::move(body));
}

Res<std::optional<std::string>> ApfsVolume::link_target(NodeCache& cache, std::uint64_t id) const {
    constexpr std::string_view kSymlink = "com.apple.fs.symlink";
    constexpr std::uint16_t kEmbedded = 0x2;
    auto cursor = TRY(seek(cache, id, kXattr));
    if (!cursor) return std::optional<std::string>();
    while (auto rec = TRY(step(cache, *cursor))) {
        if (TRY(fs_key(rec->key)) != FsKey{id, kXattr}) break;
        // The attribute's name length follows the 8-byte key word and the name starts at 10. The
        // length counts a trailing NUL, so the 20-character symlink name is stored with length 21.
        const std::uint16_t name_len = TRY(le_u16(rec->key, 8));
        if (!bytes::fits(rec->key.size(), 10, name_len)) continue;
        std::string name(reinterpret_cast<const char*>(rec->key.data()) + 10, name_len);
        if (!name.empty() && name.back() == '\0') name.pop_back();
        if (name != kSymlink) continue;
        const std::uint16_t flags = TRY(le_u16(rec->value, 0));
        const std::uint16_t len = TRY(le_u16(rec->value, 2));
        // Only a target held inside the record itself is read. The attribute has been found by
        // now, so the scan ends here.
        if (!(flags & kEmbedded) || !bytes::fits(rec->value.size(), 4, len)) {
            return std::optional<std::string>();
        }
        std::string target(reinterpret_cast<const char*>(rec->value.data()) + 4, len);
        if (!target.empty() && target.back() == '\0') target.pop_back();
        return std::optional<std::string>(std::move(target));
    }
    return std::optional<std::string>();
}

}  // namespace brantel_daemon::index::apfs::volume

namespace brantel_daemon::index::apfs::walk {

Res<void> ApfsWalk::walk_directory(const ApfsVolume& volume, const Frame& frame) {
    if (ancestors_.size() >= kMaxDepth) {
        return Err{fault("APFS directory tree nests deeper than any real volume")};
    }
    // `walked_` keeps ids for the lifetime of the ApfsWalk, unlike `ancestors_`, so one object
    // cannot walk the same directory a second time.
    if (!walked_.insert(frame.id).second) {
        return Err{fault(fmt::format(
            "APFS directory {} is listed twice, and a directory has one parent", frame.id))};
    }
    ancestors_.push_back(frame.id);
    // TRY can return from many places below; the destructor removes this directory's id on each of
    // those exits.
    struct Popper {
        std::vector<std::uint64_t>& a;
        ~Popper() { a.pop_back(); }
    } pop{ancestors_};

    auto cursor = TRY(volume.seek(cache_, frame.id, kDirRecord));
    if (!cursor) return {};
    while (auto rec = TRY(volume.step(cache_, *cursor))) {
        if (TRY(fs_key(rec->key)) != FsKey{frame.id, kDirRecord}) break;
        const auto d = dir_record(rec->key, rec->value);
        if (!d) continue;
        // Stamps start a snapshot only where the layout puts them: at the top of the backup.
        // Deeper down a stamp-shaped name is an ordinary name of the snapshot being walked.
        const bool starts_snapshot = frame.top && snapshot::is_snapshot_stamp(d->name);
        if (d->is_directory()) {
            // `top` stays false in each child. A stamp directory starts with an empty path, so an
            // entry "Users" below it gets the path "Users" and its child "a" gets "Users/a".
            Frame child;
            child.id = d->file_id;
            if (starts_snapshot) {
                child.stamp = std::make_shared<const std::string>(d->name);
            } else {
                child.path = joined(frame.path, d->name);
                child.stamp = frame.stamp;
            }
            if (std::find(ancestors_.begin(), ancestors_.end(), child.id) != ancestors_.end()) {
                return Err{fault(fmt::format("APFS directory {} lists its own ancestor {}",
                                             frame.id, child.id))};
            }
            // The open cursor survives the recursion: it shares ownership of its nodes, so a cache
            // sweep during the nested walk cannot free them.
            TRY(walk_directory(volume, child));
            continue;
        }
        std::shared_ptr<const std::string> stamp =
            starts_snapshot ? std::make_shared<const std::string>(d->name) : frame.stamp;
        const InodeFacts facts = TRY(volume.inode_of(cache_, d->file_id));
        // Directory record and inode must both allow a regular file. A file without a stamp lies
        // outside any snapshot and is skipped, which also makes the dereference of `stamp` below
        // valid.
        if (!facts.has_size || !d->may_be_file() || !facts.is_regular() || !stamp) continue;
        CatalogEntry entry;
        entry.name = d->name;
        entry.path = starts_snapshot ? std::string() : joined(frame.path, d->name);
        entry.size = facts.size;
        // The cap comes before the signed conversion, so a huge stored time cannot turn negative.
        entry.mtime = static_cast<std::int64_t>(
            std::min<std::uint64_t>(facts.mtime, std::numeric_limits<std::int64_t>::max()));
        entry.cnid = clamp_u32(d->file_id);
        entry.parent_cnid = clamp_u32(frame.id);
        // An error from the sink ends the whole walk, through every level of recursion.
        TRY(sink_(entry, *stamp));
    }
    return {};
}

}  // namespace brantel_daemon::index::apfs::walk
