/*
 * Builds APFS container images in memory for tests and writes them out as a flat file or a sparse
 * bundle. An image is a sparse map from block number to 4096-byte block; blocks absent from it
 * stand for zeros. `empty_container` takes a fresh container from mkapfs, and `build` replaces its
 * one volume with the requested ones. Work runs bottom up, from records through B-trees and object
 * maps to the superblocks, because each object stores the number of something placed before it.
 * All steps share one `Writer`, whose block and oid counters only rise. Each block is sealed after
 * its last edit.
 */
#include "daemon/index/tests/apfs_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "daemon/index/apfs/bytes.hpp"
#include "daemon/index/tests/apfs_test_support.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "base/wire.hpp"

namespace brantel_apfs_fixture {

namespace wire = brantel_engine::wire;

namespace {

constexpr std::uint64_t kBlock = 4096;
// The low 60 bits of a file-system key's first word hold the object id; the four bits above them
// hold the record type.
constexpr std::uint64_t kOidMask = 0x0FFFFFFFFFFFFFFFull;
// mkapfs keeps the objects of its one volume in blocks 20000 to 20007; the writer replaces them
// and allocates from there on, below the space manager's internal pool at 21000.
constexpr std::uint64_t kFirstFree = 20000;
// Exclusive bound: 20999 is the last block `alloc` can hand out, so all volumes, snapshots and
// file data together share 1000 blocks.
constexpr std::uint64_t kFreeEnd = 21000;
// The first volume takes over this oid; further volumes draw theirs from the writer's counter.
constexpr std::uint64_t kTemplateVolumeOid = 1026;

// Object types as stored in o_type (storage kind in the top bits).
constexpr std::uint32_t kPhysical = 0x40000000;
constexpr std::uint32_t kBtreeRoot = 2;
constexpr std::uint32_t kBtreeNode = 3;
constexpr std::uint32_t kOmap = 0xb;
constexpr std::uint32_t kFs = 0xd;
// Subtypes.
constexpr std::uint32_t kSubOmap = 0xb;
constexpr std::uint32_t kSubFsTree = 0xe;
constexpr std::uint32_t kSubExtentRef = 0xf;
constexpr std::uint32_t kSubSnapMeta = 0x10;
constexpr std::uint32_t kSubOmapSnapshot = 0x13;

constexpr std::int64_t kNs = 1000000000;

// These accessors pass on a bare pointer, so nothing checks the range: the buffer must already
// reach past `at` plus the width. That is why callers size a key or value before storing into it.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    wire::store_u16(b.data() + at, v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    wire::store_u32(b.data() + at, v);
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    wire::store_u64(b.data() + at, v);
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return wire::load_u32(b.data() + at);
}
std::uint64_t get64(const Bytes& b, std::size_t at) {
    return wire::load_u64(b.data() + at);
}

// Fills the object header from byte 8 on. The first 8 bytes are the checksum's place in APFS and
// are left to `seal`.
void header(Bytes& b, std::uint64_t oid, std::uint64_t xid, std::uint32_t type,
            std::uint32_t subtype) {
    put64(b, 8, oid);
    put64(b, 16, xid);
    put32(b, 24, type);
    put32(b, 28, subtype);
}

// Has to be the last change to a block. Any later edit, even of the transaction id alone, needs
// another call, as the checksum covers the block's contents.
void seal(Bytes& b) {
    brantel_daemon::index::apfs::bytes::seal(b);
}

// A key and value already in their on-disk form; the tree code copies them unchanged and looks
// only at their lengths.
struct Rec {
    Bytes key;
    Bytes value;
};

// ---- B-trees ---------------------------------------------------------------------------------

struct TreeShape {
    bool fixed = false;  // fixed 16-byte keys and values (object maps)
    // A physical node's oid is its own block number. A virtual node gets a counted oid, so its
    // tree can be followed only through an object map.
    bool physical = true;
    std::uint32_t subtype = 0;
    std::uint32_t info_flags = 0;
    std::uint32_t key_size = 0;
    std::uint32_t val_size = 0;
};

// Object maps preallocate a table for as many entries as a node could hold; other trees keep a
// table for the records they hold, in steps of 16 entries.
std::size_t toc_len(const TreeShape& s, std::size_t n, bool leaf = true) {
    // Depends on the level, not on `n`: a leaf gets 4040 / 36 = 112 entries, 448 bytes, and an
    // inner node, whose values are 8-byte oids, 4040 / 28 = 144 entries, 576 bytes.
    if (s.subtype == kSubOmap) return (kBlock - 56) / (16 + (leaf ? 16 : 8) + 4) * 4;
    const std::size_t per = s.fixed ? 4 : 8;
    // With 17 variable-size records the table has 32 entries of 8 bytes, 256 bytes. An empty tree
    // still gets 16 entries.
    return std::max<std::size_t>(1, (n + 15) / 16) * 16 * per;
}

// Whether `recs` fit in one node.
bool fits(const TreeShape& s, const std::vector<Rec>& recs, bool root, bool leaf = true) {
    // 56 bytes of headers come before the table, and only a root gives up 40 more bytes to the
    // footer. The same records can therefore fit an inner or leaf node and yet not fit a root.
    std::size_t used = 56 + toc_len(s, recs.size(), leaf) + (root ? 40 : 0);
    for (const Rec& r : recs) used += r.key.size() + r.value.size();
    return used <= kBlock;
}

// The longest key and value among all records of a tree, as its root's footer names them.
std::pair<std::uint32_t, std::uint32_t> longest(const std::vector<Rec>& recs) {
    std::uint32_t k = 0, v = 0;
    for (const Rec& r : recs) {
        k = std::max<std::uint32_t>(k, static_cast<std::uint32_t>(r.key.size()));
        v = std::max<std::uint32_t>(v, static_cast<std::uint32_t>(r.value.size()));
    }
    return {k, v};
}

// Lays out one node: header, table, keys growing upward after the table, and values growing
// downward from the end. It does not check for space, so the records must have passed `fits` with
// the same root flag and level. The caller seals the result.
Bytes node(const TreeShape& s, const std::vector<Rec>& recs, bool root, std::uint16_t level,
           std::uint64_t oid, std::uint64_t xid, std::uint64_t total_keys,
           std::uint64_t total_nodes, std::pair<std::uint32_t, std::uint32_t> tree_longest) {
    Bytes b(kBlock, 0);
    const std::uint32_t kind = s.physical ? kPhysical : 0;
    header(b, oid, xid, kind | (root ? kBtreeRoot : kBtreeNode), s.subtype);
    std::uint16_t flags = 0;
    if (root) flags |= 1;
    if (level == 0) flags |= 2;
    if (s.fixed) flags |= 4;
    put16(b, 32, flags);
    put16(b, 34, level);
    put32(b, 36, static_cast<std::uint32_t>(recs.size()));
    const std::size_t tlen = toc_len(s, recs.size(), level == 0);
    put16(b, 40, 0);
    put16(b, 42, static_cast<std::uint16_t>(tlen));
    const std::size_t kstart = 56 + tlen;
    // Value offsets are counted backwards from here: 4056 in a root, where the footer follows, and
    // 4096 in other nodes.
    const std::size_t vend = kBlock - (root ? 40 : 0);
    std::size_t koff = 0, voff = 0;
    std::uint32_t longest_key = 0, longest_val = 0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const Rec& r = recs[i];
        std::memcpy(b.data() + kstart + koff, r.key.data(), r.key.size());
        // The offset moves first because it names the start of the value, measured back from the
        // end. A first value of 16 bytes in a root gets offset 16 and lands at byte 4040.
        voff += r.value.size();
        std::memcpy(b.data() + vend - voff, r.value.data(), r.value.size());
        // Fixed-size entries hold the two offsets alone, since the footer states the lengths;
        // other entries hold a length beside each offset.
        if (s.fixed) {
            put16(b, 56 + 4 * i, static_cast<std::uint16_t>(koff));
            put16(b, 56 + 4 * i + 2, static_cast<std::uint16_t>(voff));
        } else {
            put16(b, 56 + 8 * i, static_cast<std::uint16_t>(koff));
            put16(b, 56 + 8 * i + 2, static_cast<std::uint16_t>(r.key.size()));
            put16(b, 56 + 8 * i + 4, static_cast<std::uint16_t>(voff));
            put16(b, 56 + 8 * i + 6, static_cast<std::uint16_t>(r.value.size()));
        }
        koff += r.key.size();
        longest_key =
            std::max<std::uint32_t>(longest_key, static_cast<std::uint32_t>(r.key.size()));
        longest_val =
            std::max<std::uint32_t>(longest_val, static_cast<std::uint32_t>(r.value.size()));
    }
    // The free space is the gap between the last key and the lowest value, its start counted from
    // the beginning of the key area.
    put16(b, 44, static_cast<std::uint16_t>(koff));
    put16(b, 46, static_cast<std::uint16_t>(vend - voff - kstart - koff));
    // 0xffff ends a free list, so both lists, for keys and for values, are empty: a freshly
    // written node has no holes.
    put16(b, 48, 0xffff);
    put16(b, 50, 0);
    put16(b, 52, 0xffff);
    put16(b, 54, 0);
    if (root) {
        const std::size_t at = kBlock - 40;
        put32(b, at, s.info_flags);
        put32(b, at + 4, kBlock);
        put32(b, at + 8, s.key_size);
        put32(b, at + 12, s.val_size);
        // A root above level 0 holds only separator keys and 8-byte child oids, so its own longest
        // value would understate the tree. The lengths measured over the leaf records are merged
        // in for that reason.
        put32(b, at + 16, s.fixed ? s.key_size : std::max(longest_key, tree_longest.first));
        put32(b, at + 20, s.fixed ? s.val_size : std::max(longest_val, tree_longest.second));
        put64(b, at + 24, total_keys);
        put64(b, at + 32, total_nodes);
    }
    return b;
}

}  // namespace

// ---- the image -------------------------------------------------------------------------------

Bytes Image::flat() const {
    Bytes out(block_count * kBlock, 0);
    // Every block number has to be below `block_count`, as the copy goes straight to its offset in
    // the full-size buffer.
    for (const auto& [n, b] : blocks) std::memcpy(out.data() + n * kBlock, b.data(), kBlock);
    return out;
}

void Image::write(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream f(path, std::ios::binary | std::ios::trunc); }
    // Growing the empty file gives it its full length with zeros throughout, so only the blocks in
    // the map need writing.
    std::filesystem::resize_file(path, block_count * kBlock);
    // Opening with both `in` and `out` keeps the contents; `out` alone would truncate the file and
    // lose the length just set.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [n, b] : blocks) {
        f.seekp(static_cast<std::streamoff>(n * kBlock));
        f.write(reinterpret_cast<const char*>(b.data()), kBlock);
    }
}

// Splits the image into band files. The band size must be a non-zero multiple of 4096, because
// each block is copied whole into the one band where it starts.
void Image::write_bundle(const std::filesystem::path& bundle, std::uint64_t band_size) const {
    std::filesystem::create_directories(bundle / "bands");
    std::ofstream(bundle / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>band-size</key>\n\t<integer>" << band_size << "</integer>\n"
        << "\t<key>size</key>\n\t<integer>" << block_count * kBlock << "</integer>\n"
        << "</dict>\n</plist>\n";
    std::map<std::uint64_t, Bytes> bands;
    for (const auto& [n, b] : blocks) {
        const std::uint64_t at = n * kBlock;
        // With bands of 8388608 bytes, block 20000 starts at byte 81920000, which is band 9 at
        // offset 6422528.
        Bytes& band = bands[at / band_size];
        const std::uint64_t in = at % band_size;
        // A band grows only to the end of its last mapped block, so its file may be shorter than
        // the band size. A band without mapped blocks gets no file.
        if (band.size() < in + kBlock) band.resize(in + kBlock, 0);
        std::memcpy(band.data() + in, b.data(), kBlock);
    }
    for (const auto& [n, band] : bands) {
        // Band files are named by their index in lower-case hex without padding: band 10 is "a".
        std::ofstream f(bundle / "bands" / fmt::format("{:x}", n), std::ios::binary);
        f.write(reinterpret_cast<const char*>(band.data()),
                static_cast<std::streamsize>(band.size()));
    }
}

// Creates a zeroed block on first use, so even a look through this function adds to the map.
// Callers keep several of the returned references while asking for further blocks, so the
// container must not move its elements on insertion.
Bytes& Image::block(std::uint64_t n) {
    auto it = blocks.find(n);
    if (it == blocks.end()) it = blocks.emplace(n, Bytes(kBlock, 0)).first;
    return it->second;
}

// Gives nothing when mkapfs is absent, as on systems other than macOS, or when it fails or its
// image cannot be opened; callers must be ready for that.
std::optional<Image> empty_container(std::uint64_t bytes) {
    if (!std::filesystem::exists("/usr/sbin/mkapfs")) return {};
    brantel_index_test::TempDir dir;
    const auto path = dir / "empty.img";
    { std::ofstream f(path, std::ios::binary); }
    std::filesystem::resize_file(path, bytes);
    const auto r = brantel_apfs_test::run(fmt::format("/usr/sbin/mkapfs -s '{}'", path.string()));
    if (r.status != 0) return {};
    Image img;
    img.block_count = bytes / kBlock;
    // Only the written parts of the sparse file are read.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    Bytes b(kBlock);
    // Hops from one data region to the next. `lseek` returns -1 when no data is left, which ends
    // the loop, and the end of the file counts as a hole.
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && static_cast<std::uint64_t>(at) < bytes;) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        // A region need not start on a block boundary, so the start is rounded down to read whole
        // blocks.
        for (off_t pos = at / kBlock * kBlock; pos < hole; pos += kBlock) {
            if (::pread(fd, b.data(), kBlock, pos) != static_cast<ssize_t>(kBlock)) break;
            // Zero blocks are dropped, since an absent block already means zeros.
            if (std::any_of(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; })) {
                img.blocks[static_cast<std::uint64_t>(pos) / kBlock] = b;
            }
        }
        at = ::lseek(fd, hole, SEEK_DATA);
    }
    ::close(fd);
    return img;
}

// A CRC-32C that starts from all ones and has no final inversion, run over each character widened
// to four bytes. A byte counts as one character, so names are taken as ASCII, and case is not
// folded.
std::uint32_t name_hash(const std::string& name) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : name) {
        const std::uint8_t u32[4] = {c, 0, 0, 0};
        for (std::uint8_t byte : u32) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
        }
    }
    // Keeps 22 bits, because the directory key shares a 32-bit word between the hash and a 10-bit
    // name length.
    return crc & 0x3FFFFF;
}

namespace {

// ---- the writer ------------------------------------------------------------------------------

struct Writer {
    Image img;
    // The reason for the last failure. Helpers set it and return an empty optional, and `build`
    // passes it to its caller.
    std::string why;
    std::uint64_t next_block = kFirstFree;
    // The next unused virtual oid. `build` starts it from the container superblock and stores the
    // final value back there.
    std::uint64_t next_oid = 0;
    // The transaction of the live state, greater than that of any snapshot in any volume.
    std::uint64_t live_xid = 0;
    std::set<std::uint64_t> used;  // blocks this writer placed
    // A cap on records per node besides the space limit; a low value yields deep trees from few
    // records. It must be at least 2: with 1, every level would have as many nodes as the one
    // below and never shrink to a root.
    std::size_t max_per_node = 48;

    std::optional<std::uint64_t> alloc() {
        if (next_block >= kFreeEnd) {
            why = "the fixture needs more blocks than the writer's area holds";
            return {};
        }
        // The set later becomes the container's allocation bitmap, so a block taken by any other
        // route would be marked free.
        used.insert(next_block);
        return next_block++;
    }

    // Writes a B-tree of `recs` (sorted) and answers the root's oid (physical: its block;
    // virtual: a fresh oid, or with `first_oid` one counted from there). Node oids of a virtual
    // tree go to `omap` at `xid`.
    std::optional<std::uint64_t> tree(
        const TreeShape& shape, const std::vector<Rec>& recs, std::uint64_t xid,
        std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>>* omap,
        std::uint64_t* blocks_used, std::optional<std::uint64_t> first_oid = {}) {
        // `first_oid` is a by-value copy, so counting in it leaves the caller's number alone.
        // Several trees can thus start at the same oid and are told apart by `xid` in the object
        // map.
        std::uint64_t& next_virtual = first_oid ? *first_oid : next_oid;
        const std::size_t kMaxPerNode = max_per_node;
        // Cuts one level's records into nodes; never fewer than two, since a level is cut only
        // when its records do not fit in a root.
        const auto cut = [&](const std::vector<Rec>& all, bool leaf) {
            std::vector<std::vector<Rec>> out(1);
            for (const Rec& r : all) {
                out.back().push_back(r);
                // The record is added first and taken back when it overflows the node, then opens
                // the next one. A single record must therefore fit a node by itself.
                if (!fits(shape, out.back(), false, leaf) || out.back().size() > kMaxPerNode) {
                    out.back().pop_back();
                    out.push_back({r});
                }
            }
            // Records that miss fitting a root by less than its 40-byte footer all fit one
            // ordinary node. They are halved, so that the root above gets two children instead of
            // one.
            if (out.size() == 1) {
                std::vector<Rec> half(
                    out[0].begin() + static_cast<std::ptrdiff_t>(out[0].size() / 2), out[0].end());
                out[0].resize(out[0].size() / 2);
                out.push_back(std::move(half));
            }
            return out;
        };
        const auto place = [&](const std::vector<Rec>& group, bool root, std::uint16_t level,
                               std::uint64_t nodes) -> std::optional<std::uint64_t> {
            auto block = alloc();
            if (!block) return {};
            const std::uint64_t oid = shape.physical ? *block : next_virtual++;
            // With oids counted from `first_oid`, the shared counter is lifted past them so that
            // no later object reuses one.
            next_oid = std::max(next_oid, next_virtual);
            // The key count is that of the tree's own records even when the root holds only
            // separators, and `nodes` includes the root. Other nodes have no footer, so they pass
            // zeros.
            img.block(*block) = node(shape, group, root, level, oid, xid, root ? recs.size() : 0,
                                     root ? nodes : 0, longest(recs));
            seal(img.block(*block));
            // Ties this version of the node to its block; without the entry, a parent's virtual
            // oid could not be resolved.
            if (omap) omap->push_back({{oid, xid}, *block});
            if (blocks_used) ++*blocks_used;
            return oid;
        };
        std::vector<Rec> level_recs = recs;
        std::uint64_t nodes = 0;
        // Builds level by level from the leaves until one fits a root. With a cap of 48, 100 short
        // records make leaves of 48, 48 and 4, then a root at level 1 with three children, four
        // nodes in all.
        for (std::uint16_t level = 0;; ++level) {
            if (fits(shape, level_recs, true, level == 0) && level_recs.size() <= kMaxPerNode) {
                return place(level_recs, true, level, nodes + 1);
            }
            std::vector<Rec> parents;
            for (const auto& group : cut(level_recs, level == 0)) {
                const auto oid = place(group, false, level, 0);
                if (!oid) return {};
                ++nodes;
                Rec parent;
                // A parent record has the child's first key as its separator and the child's oid
                // as its value, so the order of the level carries over.
                parent.key = group.front().key;
                if (shape.fixed) parent.key.resize(16, 0);
                parent.value.assign(8, 0);
                put64(parent.value, 0, *oid);
                parents.push_back(std::move(parent));
            }
            level_recs = std::move(parents);
        }
    }
};

// Puts the type above the id: id 16 with type 3 gives 0x3000000000000010. Extent reference and
// snapshot metadata keys are made the same way, from a block number or a transaction id.
Bytes fs_key(std::uint64_t id, std::uint8_t type) {
    Bytes k(8, 0);
    put64(k, 0, (id & kOidMask) | (static_cast<std::uint64_t>(type) << 60));
    return k;
}

// One object of a file-system tree, before it becomes records.
struct Node {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::string name;
    enum Kind { Dir, Reg, Link } kind = Dir;
    std::int64_t mtime = 1700000000;
    std::vector<std::uint64_t> children;
    // Points into the caller's tree and is set for regular files only; the tree has to outlive the
    // node.
    const File* file = nullptr;
    std::string target;
};

struct FsBuild {
    // Both lists are unsorted until `fs_records` ends, as records are made path by path. The
    // counts go into the superblock and leave out the root and the private directory.
    std::vector<Rec> records;
    std::vector<Rec> extent_refs;
    std::uint64_t files = 0, dirs = 0, links = 0, data_blocks = 0;
};

// A 92-byte fixed part followed by the extended fields. The second argument is the child count for
// folders and 1 for files and links; only regular files pass the size pair.
Bytes inode_value(const Node& n, std::uint64_t nchildren_or_links, std::uint16_t mode,
                  std::optional<std::pair<std::uint64_t, std::uint64_t>> dstream) {
    const std::string name = n.name;
    std::vector<std::pair<std::uint8_t, Bytes>> fields;
    Bytes nm(name.begin(), name.end());
    // The terminating zero counts in the field's length, so "root" has length 5.
    nm.push_back(0);
    fields.push_back({4, nm});
    if (dstream) {
        Bytes ds(40, 0);
        put64(ds, 0, dstream->first);   // size
        put64(ds, 8, dstream->second);  // alloced size
        put64(ds, 24, dstream->first);  // total bytes written
        fields.push_back({8, ds});
    }
    Bytes v(92, 0);
    // All four timestamps get the same time, in nanoseconds.
    const std::uint64_t t = static_cast<std::uint64_t>(n.mtime) * kNs;
    put64(v, 0, n.parent);
    put64(v, 8, n.id);
    put64(v, 16, t);
    put64(v, 24, t);
    put64(v, 32, t);
    put64(v, 40, t);
    put64(v, 48, n.kind == Node::Dir ? 0 : 0x8000);  // INODE_HAS_UNCOMPRESSED_SIZE? kept as seen
    put32(v, 56, static_cast<std::uint32_t>(nchildren_or_links));
    put32(v, 72, 99);
    put32(v, 76, 99);
    put16(v, 80, mode);
    // xf_blob: the descriptors, then each field's data padded to 8 bytes.
    Bytes blob(4, 0);
    std::size_t used = 0;
    // The total counts padded lengths: "root" takes 8 of them for its 5 bytes, and a size field
    // adds 40, giving 48.
    for (auto& f : fields) used += (f.second.size() + 7) / 8 * 8;
    put16(blob, 0, static_cast<std::uint16_t>(fields.size()));
    put16(blob, 2, static_cast<std::uint16_t>(used));
    for (auto& f : fields) {
        blob.push_back(f.first);
        blob.push_back(f.first == 8 ? 0x20 : 0x02);
        // The descriptor states the unpadded length in two bytes, low byte first. A reader rounds
        // it up to 8 to find the next field, so data must follow in descriptor order with the same
        // padding.
        blob.push_back(static_cast<std::uint8_t>(f.second.size()));
        blob.push_back(static_cast<std::uint8_t>(f.second.size() >> 8));
    }
    for (auto& f : fields) {
        Bytes d = f.second;
        d.resize((d.size() + 7) / 8 * 8, 0);
        blob.insert(blob.end(), d.begin(), d.end());
    }
    v.insert(v.end(), blob.begin(), blob.end());
    return v;
}

// The order of keys in a file-system tree; a search relies on it, so records out of this order
// would not be found.
bool rec_less(const Rec& a, const Rec& b) {
    const std::uint64_t wa = get64(a.key, 0), wb = get64(b.key, 0);
    // The id is compared before the type. Comparing the raw words would put the type first, since
    // it sits in the top bits, and scatter one object's records over the tree.
    const std::uint64_t ia = wa & kOidMask, ib = wb & kOidMask;
    if (ia != ib) return ia < ib;
    const std::uint64_t ta = wa >> 60, tb = wb >> 60;
    if (ta != tb) return ta < tb;
    if (ta == 9) {  // directory records: by hash, then name
        // The shift drops the name length, leaving the hash alone to decide.
        const std::uint32_t ha = get32(a.key, 8) >> 10, hb = get32(b.key, 8) >> 10;
        if (ha != hb) return ha < hb;
        return std::string(a.key.begin() + 12, a.key.end()) <
               std::string(b.key.begin() + 12, b.key.end());
    }
    // Extents are ordered by file offset as a number; their bytes are stored low end first and
    // would not sort by value.
    if (ta == 8) return get64(a.key, 8) < get64(b.key, 8);
    return std::lexicographical_compare(a.key.begin() + 8, a.key.end(), b.key.begin() + 8,
                                        b.key.end());
}

// The records of one tree; file data goes into freshly allocated blocks.
std::optional<FsBuild> fs_records(Writer& w, const Tree& tree,
                                  std::map<std::string, std::uint64_t>& ids,
                                  std::uint64_t& next_id) {
    // Nodes are collected first because a folder's inode needs its child count, which is known
    // only once every path has been added.
    std::map<std::string, Node> nodes;  // by path; "" is the root
    Node root;
    root.id = 2;
    root.parent = 1;
    root.name = "root";
    nodes[""] = root;
    // `ids` and `next_id` live as long as the volume, so a path keeps its inode id in every
    // snapshot and in the live tree. An id is not given to another path even after its own path is
    // gone.
    const auto id_of = [&](const std::string& path) {
        auto it = ids.find(path);
        if (it != ids.end()) return it->second;
        return ids[path] = next_id++;
    };
    const auto add = [&](const std::string& path, Node n) -> bool {
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        n.name = slash == std::string::npos ? path : path.substr(slash + 1);
        auto p = nodes.find(parent);
        // The parent must already be there as a folder, so `tree.dirs` has to list parents before
        // their children. Paths must be distinct, since a repeated one would count twice as a
        // child.
        if (p == nodes.end() || p->second.kind != Node::Dir) {
            w.why = "no folder " + parent + " for " + path;
            return false;
        }
        n.id = id_of(path);
        n.parent = p->second.id;
        p->second.children.push_back(n.id);
        nodes[path] = n;
        return true;
    };
    for (const std::string& d : tree.dirs) {
        Node n;
        n.kind = Node::Dir;
        if (!add(d, n)) return {};
    }
    for (const File& f : tree.files) {
        Node n;
        n.kind = Node::Reg;
        n.file = &f;
        n.mtime = f.mtime;
        if (!add(f.path, n)) return {};
    }
    for (const auto& [path, target] : tree.links) {
        Node n;
        n.kind = Node::Link;
        n.target = target;
        if (!add(path, n)) return {};
    }

    FsBuild out;
    // The private directory mkapfs makes beside the root.
    {
        // Made outside the node map, so it is not counted among the folders.
        Node priv;
        priv.id = 3;
        priv.parent = 1;
        priv.name = "private-dir";
        out.records.push_back({fs_key(3, 3), inode_value(priv, 0, 040755, {})});
    }
    const auto drec = [&](std::uint64_t parent, const std::string& name, std::uint64_t id,
                          std::uint16_t type, std::int64_t added) {
        Rec r;
        r.key = fs_key(parent, 9);
        r.key.resize(12, 0);
        // The low 10 bits hold the name length with its terminating zero, the upper 22 the hash;
        // "root" stores 5 in the low part.
        put32(r.key, 8, (name_hash(name) << 10) | static_cast<std::uint32_t>(name.size() + 1));
        r.key.insert(r.key.end(), name.begin(), name.end());
        r.key.push_back(0);
        r.value.assign(18, 0);
        put64(r.value, 0, id);
        put64(r.value, 8, static_cast<std::uint64_t>(added) * kNs);
        put16(r.value, 16, type);
        out.records.push_back(std::move(r));
    };
    // The root and the private directory are entered under parent 1. The loop below skips the
    // root's own entry for this reason.
    drec(1, "root", 2, 4, 1700000000);
    drec(1, "private-dir", 3, 4, 1700000000);
    for (const auto& [path, n] : nodes) {
        if (n.kind == Node::Dir) {
            out.records.push_back({fs_key(n.id, 3), inode_value(n, n.children.size(), 040755, {})});
            if (!path.empty()) ++out.dirs;
        } else if (n.kind == Node::Reg) {
            const Bytes& data = n.file->content;
            // Rounds up: 5000 bytes need 2 blocks, so the inode records a size of 5000 and an
            // allocated size of 8192.
            const std::uint64_t nblocks = (data.size() + kBlock - 1) / kBlock;
            std::uint64_t first = 0;
            for (std::uint64_t i = 0; i < nblocks; ++i) {
                auto b = w.alloc();
                if (!b) return {};
                // The first number is enough to describe the file as one extent: nothing else
                // allocates during this loop and `alloc` counts upward, so the blocks are
                // contiguous.
                if (i == 0) first = *b;
                Bytes& blk = w.img.block(*b);
                const std::size_t at = i * kBlock;
                // The final block is copied only as far as the content goes; the rest keeps its
                // zeros.
                std::memcpy(blk.data(), data.data() + at,
                            std::min<std::size_t>(kBlock, data.size() - at));
            }
            out.data_blocks += nblocks;
            out.records.push_back(
                {fs_key(n.id, 3), inode_value(n, 1, 0100644, {{data.size(), nblocks * kBlock}})});
            Rec ext;
            ext.key = fs_key(n.id, 8);
            // The 8 bytes added to the key are the extent's offset in the file, zero because one
            // extent covers the whole file.
            ext.key.resize(16, 0);
            ext.value.assign(24, 0);
            put64(ext.value, 0, nblocks * kBlock);
            put64(ext.value, 8, first);
            out.records.push_back(std::move(ext));
            Rec dsid;
            dsid.key = fs_key(n.id, 6);
            dsid.value.assign(4, 0);
            // The data stream has one reference, as no two inodes share content here.
            put32(dsid.value, 0, 1);
            out.records.push_back(std::move(dsid));
            Rec ref;
            // Keyed by the extent's first block, the reverse of the extent record: it leads from a
            // block range to the inode owning it. Every tree writes its own copy of the data, even
            // when unchanged since the last snapshot, so the count is 1.
            ref.key = fs_key(first, 2);
            ref.value.assign(20, 0);
            put64(ref.value, 0, nblocks | (1ull << 60));
            put64(ref.value, 8, n.id);
            put32(ref.value, 16, 1);
            out.extent_refs.push_back(std::move(ref));
            ++out.files;
        } else {
            // A link has no data blocks; its target is stored in an extended attribute, the length
            // including the terminating zero.
            out.records.push_back({fs_key(n.id, 3), inode_value(n, 1, 0120755, {})});
            Rec x;
            const std::string xname = "com.apple.fs.symlink";
            x.key = fs_key(n.id, 4);
            x.key.resize(10, 0);
            put16(x.key, 8, static_cast<std::uint16_t>(xname.size() + 1));
            x.key.insert(x.key.end(), xname.begin(), xname.end());
            x.key.push_back(0);
            x.value.assign(4, 0);
            put16(x.value, 0, 0x2 | 0x4);  // embedded, owned by the file system
            put16(x.value, 2, static_cast<std::uint16_t>(n.target.size() + 1));
            x.value.insert(x.value.end(), n.target.begin(), n.target.end());
            x.value.push_back(0);
            out.records.push_back(std::move(x));
            ++out.links;
        }
        if (!path.empty()) {
            // The usual directory entry types: 4 for a folder, 8 for a regular file, 10 for a
            // symbolic link.
            const std::uint16_t type = n.kind == Node::Dir ? 4 : n.kind == Node::Reg ? 8 : 10;
            drec(n.parent, n.name, n.id, type, n.mtime);
        }
    }
    // The tree writer takes records as they come and expects them sorted. The loop above went by
    // path, which is not key order.
    std::sort(out.records.begin(), out.records.end(), rec_less);
    // All these keys have the same type bits, so comparing the whole word orders them by block
    // number.
    std::sort(out.extent_refs.begin(), out.extent_refs.end(),
              [](const Rec& a, const Rec& b) { return get64(a.key, 0) < get64(b.key, 0); });
    return out;
}

// The only shape here that is virtual from the start: its nodes must be entered in the volume's
// object map. Zero key and value sizes mean variable lengths.
const TreeShape kFsTree{false, false, kSubFsTree, 0x40, 0, 0};
const TreeShape kExtentRefTree{false, true, kSubExtentRef, 0x50, 0, 0};
const TreeShape kSnapMetaTree{false, true, kSubSnapMeta, 0x50, 0, 0};
const TreeShape kOmapTree{true, true, kSubOmap, 0x10, 16, 16};
const TreeShape kOmapSnapTree{true, true, kSubOmapSnapshot, 0x10, 8, 16};

using OmapEntries = std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>>;

// Sorts by oid, then transaction, so the versions of one object lie next to each other, oldest
// first. A lookup as of some transaction takes the last version that is not newer.
std::vector<Rec> omap_records(OmapEntries entries) {
    std::sort(entries.begin(), entries.end());
    std::vector<Rec> out;
    for (const auto& [k, block] : entries) {
        Rec r;
        r.key.assign(16, 0);
        put64(r.key, 0, k.first);
        put64(r.key, 8, k.second);
        r.value.assign(16, 0);
        put32(r.value, 4, kBlock);
        put64(r.value, 8, block);
        out.push_back(std::move(r));
    }
    return out;
}

// An object map object naming its tree (and its snapshot tree, when there is one).
std::optional<std::uint64_t> omap_object(Writer& w, std::uint64_t tree, std::uint64_t xid,
                                         std::uint32_t snap_count, std::uint64_t snap_tree,
                                         std::uint64_t most_recent_snap, bool is_volume) {
    auto b = w.alloc();
    if (!b) return {};
    Bytes& o = w.img.block(*b);
    o.assign(kBlock, 0);
    // The map is a physical object, so its oid is its own block number, which is also what the
    // function returns.
    header(o, *b, xid, kPhysical | kOmap, 0);
    put32(o, 32, is_volume ? 0 : 1);  // om_flags: the container map is a manually managed one
    put32(o, 36, snap_count);
    put32(o, 40, kPhysical | kBtreeRoot);
    put32(o, 44, kPhysical | kBtreeRoot);
    put64(o, 48, tree);
    put64(o, 56, snap_tree);
    put64(o, 64, most_recent_snap);
    seal(o);
    return *b;
}

}  // namespace

// Consumes `base`, an empty container, and gives back the finished image. On failure it returns
// nothing and, if `why` is given, stores the reason there.
std::optional<Image> build(Image base, const std::vector<Volume>& volumes, std::string* why,
                           std::size_t records_per_node) {
    Writer w;
    w.max_per_node = std::max<std::size_t>(2, records_per_node);
    w.img = std::move(base);
    // An empty message means that a helper has already left its reason in the writer.
    const auto fail = [&](const std::string& m) -> std::optional<Image> {
        if (why) *why = m.empty() ? w.why : m;
        return {};
    };
    if (volumes.empty() || volumes.size() > 8) return fail("between 1 and 8 volumes");
    if (!w.img.blocks.count(kFirstFree + 2)) return fail("the empty container lacks its volume");
    // Copied before the old blocks go. Every new volume superblock, live or snapshot, starts from
    // it and so inherits the fields not set below.
    const Bytes vsb_template = w.img.blocks.at(kFirstFree + 2);
    for (std::uint64_t b = kFirstFree; b < kFirstFree + 8; ++b) w.img.blocks.erase(b);

    // A working copy: block 0 stays as it was until the oids, transaction and volumes are final.
    Bytes sb = w.img.block(0);
    const std::uint64_t first_xid = get64(sb, 96);  // nx_next_xid of the empty container
    std::uint64_t total_snaps = 0;
    for (const Volume& v : volumes) total_snaps += v.snapshots.size();
    // If the container's next transaction is 3 and its volumes have two snapshots and one, the
    // snapshots get 3, 4 and 5, the live state gets 6 and the superblock names 7 as next.
    w.live_xid = first_xid + total_snaps;
    w.next_oid = get64(sb, 88);

    OmapEntries container_omap;
    std::vector<std::uint64_t> volume_oids;
    // Runs on across volumes, so no two snapshots in the container share a transaction.
    std::uint64_t snap_xid = first_xid;
    for (std::size_t slot = 0; slot < volumes.size(); ++slot) {
        const Volume& vol = volumes[slot];
        const std::uint64_t vsb_oid = slot == 0 ? kTemplateVolumeOid : w.next_oid++;
        volume_oids.push_back(vsb_oid);
        std::map<std::string, std::uint64_t> ids;
        // Files and folders are numbered from 16; lower inode numbers are reserved in APFS.
        std::uint64_t next_id = 16;
        std::uint64_t alloc = 0;  // blocks the volume owns
        OmapEntries omap;

        // Taken now but filled at the end of the loop body, once everything the superblock names
        // has been placed. It does not count towards the volume's own blocks.
        const auto vsb_block = w.alloc();
        if (!vsb_block) return fail("");
        std::optional<std::uint64_t> tree_oids;
        // With this set, the volume's snapshot trees and live tree all number their nodes from the
        // same oid, so the object map holds several versions of one oid. Otherwise each tree gets
        // oids of its own.
        if (vol.tree_oids_kept) tree_oids = w.next_oid;

        // Snapshots first, oldest first, each at its own transaction.
        struct Snap {
            std::string name;
            std::uint64_t xid, sblock, extref;
        };
        std::vector<Snap> snaps;
        std::vector<Rec> omap_snaps;
        std::uint64_t prev_next_id = next_id;
        for (const Snapshot& s : vol.snapshots) {
            const std::uint64_t xid = snap_xid++;
            auto fs = fs_records(w, s.tree, ids, next_id);
            if (!fs) return fail("");
            alloc += fs->data_blocks;
            auto root = w.tree(kFsTree, fs->records, xid, &omap, &alloc, tree_oids);
            auto extref = w.tree(kExtentRefTree, fs->extent_refs, xid, nullptr, &alloc);
            auto sblock = w.alloc();
            // The snapshot's superblock copy is not among the volume's allocated blocks.
            if (!root || !extref || !sblock) return fail("");
            Bytes v = vsb_template;
            header(v, *sblock, xid, kPhysical | kFs, 0);
            put32(v, 36, static_cast<std::uint32_t>(slot));
            put64(v, 136, *root);
            put64(v, 144, 0);  // a snapshot's extent references live in its metadata record
            put64(v, 152, 0);
            put64(v, 176, next_id);
            put64(v, 184, fs->files);
            put64(v, 192, fs->dirs);
            put64(v, 200, fs->links);
            // The number of snapshots taken before this one, 0 for the first.
            put64(v, 216, snaps.size());
            // Derived from the slot alone, so a volume's snapshots and its live superblock carry
            // the same identifier and repeated builds agree.
            put64(v, 240, 0x1111111111111111ull * (slot + 1));
            put64(v, 248, 0x2222222222222222ull * (slot + 1));
            // Stored unsealed: the volume's block count is not known yet, and a later loop fills
            // it in and seals the block.
            w.img.block(*sblock) = v;
            snaps.push_back({s.name, xid, *sblock, *extref});
            // One record per snapshot, keyed by transaction. They arrive in rising order, so the
            // list needs no sort.
            Rec r;
            r.key.assign(8, 0);
            put64(r.key, 0, xid);
            r.value.assign(16, 0);
            omap_snaps.push_back(std::move(r));
            prev_next_id = next_id;
        }
        (void)prev_next_id;

        auto fs = fs_records(w, vol.live, ids, next_id);
        if (!fs) return fail("");
        alloc += fs->data_blocks;
        auto root = w.tree(kFsTree, fs->records, w.live_xid, &omap, &alloc, tree_oids);
        auto extref = w.tree(kExtentRefTree, fs->extent_refs, w.live_xid, nullptr, &alloc);
        if (!root || !extref) return fail("");

        std::vector<Rec> meta;
        for (const Snap& s : snaps) {
            Rec r;
            r.key = fs_key(s.xid, 1);
            r.value.assign(50, 0);
            put64(r.value, 0, s.extref);
            put64(r.value, 8, s.sblock);
            put64(r.value, 16, static_cast<std::uint64_t>(1700000000) * kNs);
            put64(r.value, 24, static_cast<std::uint64_t>(1700000000) * kNs);
            put32(r.value, 40, kPhysical | kBtreeRoot);
            put16(r.value, 48, static_cast<std::uint16_t>(s.name.size() + 1));
            r.value.insert(r.value.end(), s.name.begin(), s.name.end());
            r.value.push_back(0);
            meta.push_back(std::move(r));
        }
        std::vector<Rec> names;
        for (const Snap& s : snaps) {
            Rec r;
            // The id part is all ones, which places the name records after every metadata record.
            r.key = fs_key(kOidMask, 11);
            r.key.resize(10, 0);
            put16(r.key, 8, static_cast<std::uint16_t>(s.name.size() + 1));
            r.key.insert(r.key.end(), s.name.begin(), s.name.end());
            r.key.push_back(0);
            r.value.assign(8, 0);
            put64(r.value, 0, s.xid);
            names.push_back(std::move(r));
        }
        // Compares from byte 10, past the id and the length, so names sort by their characters and
        // not by how long they are.
        std::sort(names.begin(), names.end(), [](const Rec& a, const Rec& b) {
            return std::string(a.key.begin() + 10, a.key.end()) <
                   std::string(b.key.begin() + 10, b.key.end());
        });
        // Appending keeps the whole list sorted, because the metadata records are in transaction
        // order and the name records have the greatest id.
        meta.insert(meta.end(), names.begin(), names.end());
        TreeShape meta_shape = kSnapMetaTree;
        // As a virtual tree, its nodes go into the volume's object map like those of the
        // file-system trees, so it has to be written before that map.
        meta_shape.physical = !vol.virtual_snapshot_tree;
        auto snap_meta = w.tree(meta_shape, meta, w.live_xid,
                                vol.virtual_snapshot_tree ? &omap : nullptr, &alloc);
        if (!snap_meta) return fail("");

        std::uint64_t omap_snap_tree = 0;
        if (!omap_snaps.empty()) {
            auto t = w.tree(kOmapSnapTree, omap_snaps, w.live_xid, nullptr, &alloc);
            if (!t) return fail("");
            omap_snap_tree = *t;
        }
        // Comes after the last virtual node of the volume: an entry added to `omap` later would
        // not reach the disk.
        auto omap_tree = w.tree(kOmapTree, omap_records(omap), w.live_xid, nullptr, &alloc);
        if (!omap_tree) return fail("");
        auto omap_obj =
            omap_object(w, *omap_tree, w.live_xid, static_cast<std::uint32_t>(snaps.size()),
                        omap_snap_tree, snaps.empty() ? 0 : snaps.back().xid, true);
        if (!omap_obj) return fail("");
        // Counts the object map object itself, which `omap_object` does not add; its tree's nodes
        // were counted as they were placed.
        ++alloc;

        // The count is final here, so the snapshot superblocks can be completed and sealed. They
        // all carry the volume's total.
        for (const Snap& s : snaps) {
            Bytes& v = w.img.block(s.sblock);
            put64(v, 128, 0);  // a snapshot's objects are found through the live object map
            put64(v, 88, alloc);
            seal(v);
        }

        Bytes v = vsb_template;
        // The live superblock is virtual, hence no physical bit: the container finds it by oid
        // through its own object map, where the entry below records the block.
        header(v, vsb_oid, w.live_xid, kFs, 0);
        put32(v, 36, static_cast<std::uint32_t>(slot));
        put64(v, 88, alloc);
        put64(v, 128, *omap_obj);
        put64(v, 136, *root);
        put64(v, 144, *extref);
        put64(v, 152, *snap_meta);
        put64(v, 176, next_id);
        put64(v, 184, fs->files);
        put64(v, 192, fs->dirs);
        put64(v, 200, fs->links);
        put64(v, 216, snaps.size());
        // Blocks ever allocated equals blocks in use, because nothing is freed during a build.
        put64(v, 224, alloc);
        put64(v, 240, 0x1111111111111111ull * (slot + 1));
        put64(v, 248, 0x2222222222222222ull * (slot + 1));
        // Clearing the field first removes the rest of a longer template name, and the limit of
        // 255 bytes leaves a terminating zero.
        std::memset(v.data() + 704, 0, 256);
        std::memcpy(v.data() + 704, vol.name.data(), std::min<std::size_t>(vol.name.size(), 255));
        w.img.block(*vsb_block) = v;
        seal(w.img.block(*vsb_block));
        container_omap.push_back({{vsb_oid, w.live_xid}, *vsb_block});
    }

    // Built after the loop, when every volume superblock has its block. These nodes belong to the
    // container, so they are charged to no volume.
    auto c_tree = w.tree(kOmapTree, omap_records(container_omap), w.live_xid, nullptr, nullptr);
    if (!c_tree) return fail("");
    auto c_omap = omap_object(w, *c_tree, w.live_xid, 0, 0, 0, false);
    if (!c_omap) return fail("");

    // The container superblock: its object map, volumes, oids and transaction.
    header(sb, 1, w.live_xid, 0x80000001, 0);
    put64(sb, 88, w.next_oid);
    put64(sb, 96, w.live_xid + 1);
    put64(sb, 160, *c_omap);
    // Every slot is written, so slots past the last volume read 0.
    for (std::size_t i = 0; i < 100; ++i)
        put64(sb, 184 + 8 * i, i < volume_oids.size() ? volume_oids[i] : 0);
    seal(sb);
    const std::uint64_t desc_base = get64(sb, 112);
    const std::uint32_t desc_index = get32(sb, 136);
    const std::uint32_t desc_len = get32(sb, 140);
    // The checkpoint's range starts with its map and ends with its superblock. With base 1, index
    // 4 and length 2 the map is block 5 and the superblock copy block 6.
    const std::uint64_t map_block = desc_base + desc_index;
    const std::uint64_t sb_copy = desc_base + desc_index + desc_len - 1;
    w.img.block(0) = sb;
    // Block 0 and the checkpoint's copy must be identical, since a reader starts at block 0 and
    // then takes the superblock from the checkpoint.
    w.img.block(sb_copy) = sb;

    // The checkpoint's ephemeral objects move to the new transaction with it.
    Bytes& map = w.img.block(map_block);
    put64(map, 16, w.live_xid);
    const std::uint32_t count = get32(map, 36);
    std::uint64_t spaceman = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries of 40 bytes follow the 40-byte head of the map; the last 8 bytes of each give
        // the object's block.
        const std::size_t at = 40 + 40 * i;
        const std::uint64_t paddr = get64(map, at + 32);
        // Type 5 is the space manager, remembered for the bitmap update below, which seals it
        // again after its own edits.
        if ((get32(map, at) & 0xffff) == 5) spaceman = paddr;
        Bytes& o = w.img.block(paddr);
        put64(o, 16, w.live_xid);
        seal(o);
    }
    seal(map);

    // The space manager: the main device's bitmap, the chunk's free count and the device's.
    Bytes& sm = w.img.block(spaceman);
    const std::uint32_t addr_offset = get32(sm, 0x50);
    const std::uint64_t cib_block = get64(sm, addr_offset);
    Bytes& cib = w.img.block(cib_block);
    const std::uint64_t bitmap_block = get64(cib, 0x40);
    Bytes& bitmap = w.img.block(bitmap_block);
    const auto bits_set = [&] {
        std::uint64_t n = 0;
        for (std::uint8_t byte : bitmap) n += static_cast<std::uint64_t>(__builtin_popcount(byte));
        return n;
    };
    // Counted before the bits change, as only the difference between the two counts is needed.
    const std::uint64_t before = bits_set();
    // Rewrites the bits of the whole area, so those of dropped template blocks that were not
    // reused are cleared too.
    for (std::uint64_t b = kFirstFree; b < kFreeEnd; ++b) {
        const bool on = w.used.count(b) != 0;
        if (on) {
            // Block 20005 is bit 5 of byte 2500. The block number serves directly as the bit
            // number because the first chunk starts at block 0.
            bitmap[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
        } else {
            bitmap[b / 8] &= static_cast<std::uint8_t>(~(1u << (b % 8)));
        }
    }
    const std::uint64_t after = bits_set();
    // The writer's blocks all lie in the first chunk: its free count and the device's move by
    // the same number.
    put32(cib, 0x3c, static_cast<std::uint32_t>(get32(cib, 0x3c) + before - after));
    // Both the chunk's entry and the block holding it take the new transaction. The bitmap is a
    // bare block without an object header, so it gets neither a transaction nor a seal.
    put64(cib, 0x28, w.live_xid);
    put64(cib, 16, w.live_xid);
    seal(cib);
    // Adding before subtracting keeps the unsigned sum right: with 8 bits set before and 58 after,
    // the free count drops by 50.
    put64(sm, 0x48, get64(sm, 0x48) + before - after);
    put64(sm, 16, w.live_xid);
    seal(sm);
    // The image is a member of a local, which a plain return would copy, so it is moved
    // explicitly.
    return std::move(w.img);
}

}  // namespace brantel_apfs_fixture

namespace brantel_apfs_fixture {

// Serves a band read straight from the block map, without band files. The result has exactly
// `length` bytes and no path returns an error: blocks not in the map come back as zeros.
brantel_daemon::index::walker::IndexResult<Bytes> ImageBands::read_band(
    std::uint64_t band, std::uint64_t offset, std::uint64_t length) const {
    Bytes out(length, 0);
    if (offset >= band_size_) return out;
    // A read stops at the end of its band and the rest stays zero. With bands of 1048576 bytes,
    // offset 1048000 and length 4096, only 576 bytes are copied.
    const std::uint64_t take = std::min(length, band_size_ - offset);
    const std::uint64_t at = band * band_size_ + offset;
    for (std::uint64_t done = 0; done < take;) {
        const std::uint64_t pos = at + done;
        const std::uint64_t n = pos / kBlock, in = pos % kBlock;
        // Each step stays within one block, so a read may start and end in the middle of blocks.
        const std::uint64_t chunk = std::min(kBlock - in, take - done);
        auto it = image_.blocks.find(n);
        if (it != image_.blocks.end())
            std::memcpy(out.data() + done, it->second.data() + in, chunk);
        done += chunk;
    }
    return out;
}

}  // namespace brantel_apfs_fixture
