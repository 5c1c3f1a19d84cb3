/*
 * Builds an HFS+ or HFSX volume as a byte vector and serves such bytes back in bands. The builder
 * turns folders and files into catalog records while an allocator places the file contents, then
 * sorts the records and packs them into a B-tree. The order of the steps matters: the catalog must
 * be placed before the extents tree is built, because a fragmented catalog adds overflow records
 * to that tree. Only when both trees have their blocks is the image size known, and then contents,
 * nodes and volume header are copied in. Integers go out big-endian, and whatever is not written
 * stays zero.
 */
#include "daemon/index/tests/hfs_fixture.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "daemon/index/hfs_format.hpp"

namespace brantel_hfs_test {

namespace {

namespace hfs = brantel_daemon::index::walker;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    put32(b, at, static_cast<std::uint32_t>(v >> 32));
    put32(b, at + 4, static_cast<std::uint32_t>(v));
}
// HFS+ dates are unsigned 32-bit seconds from 1904, so the offset between the two epochs is added;
// Unix time 0 is stored as the offset itself.
std::uint32_t hfs_date(std::int64_t unix_seconds) {
    return static_cast<std::uint32_t>(unix_seconds + hfs::kHfsEpochOffset);
}

// Lengths on disk count UTF-16 units, so a character outside the basic plane counts as two. A name
// that does not convert is a mistake in the test and throws.
std::u16string units_of(const std::string& utf8) {
    auto u = brantel_engine::wire::utf8_to_utf16(utf8);
    if (!u) throw std::runtime_error("fixture name is not UTF-8");
    return *u;
}

// The length field does not count its own two bytes. "Docs" has four units, so the field says 6 +
// 8 = 14 and the key takes 16 bytes; an empty name gives 6 and 8 bytes.
Bytes catalog_key_bytes(std::uint32_t parent, const std::string& name) {
    const auto units = units_of(name);
    Bytes k(8 + 2 * units.size());
    put16(k, 0, static_cast<std::uint16_t>(6 + 2 * units.size()));
    put32(k, 2, parent);
    put16(k, 6, static_cast<std::uint16_t>(units.size()));
    for (std::size_t i = 0; i < units.size(); ++i) put16(k, 8 + 2 * i, units[i]);
    return k;
}

// One leaf record of either tree, with its sort fields kept beside the encoded key. Catalog
// records sort by parent and name, overflow records by the ext_ fields. The builder fills it by
// position, so the order of the fields matters.
struct Record {
    std::uint32_t parent = 0;
    std::string name;  // catalog records: for ordering
    std::uint32_t ext_file = 0;
    std::uint8_t ext_fork = 0;
    std::uint32_t ext_start = 0;
    Bytes key;
    Bytes data;
};

// Stops after eight extents, the room in one extent record. Shorter lists rely on the caller's
// buffer being zero, since an empty slot is a zero one.
void write_extents(Bytes& b, std::size_t at, const std::vector<hfs::Extent>& extents) {
    for (std::size_t i = 0; i < extents.size() && i < 8; ++i) {
        put32(b, at + 8 * i, extents[i].start_block);
        put32(b, at + 8 * i + 4, extents[i].block_count);
    }
}

// Writes an 80-byte fork: sizes first, then eight extent slots from byte 16. The block total
// covers the whole list, including extents beyond the eighth that only overflow_records stores.
void write_fork(Bytes& b, std::size_t at, std::uint64_t size, const std::vector<hfs::Extent>& ex) {
    put64(b, at, size);
    std::uint64_t blocks = 0;
    for (auto& e : ex) blocks += e.block_count;
    put32(b, at + 12, static_cast<std::uint32_t>(blocks));
    write_extents(b, at + 16, ex);
}

// Nodes of one B-tree built from its records in key order: node 0 the header, then the leaves,
// then the index levels up to the root.
struct Tree {
    std::vector<Bytes> nodes;
    std::uint32_t root = 0;
    std::uint16_t depth = 0;
    std::uint32_t first_leaf = 0;
    std::uint32_t last_leaf = 0;
    std::uint32_t leaf_records = 0;
};

// Records grow forward from the 14-byte descriptor while their offsets grow backward from the
// node's end. With 512-byte nodes and a first record of 104 bytes, 14 goes to byte 510 and 118 to
// byte 508. The caller must pass records that fit, and the sibling links stay zero until
// build_tree sets them.
Bytes make_node(std::uint16_t node_size, std::int8_t kind, std::uint8_t height,
                const std::vector<Bytes>& records) {
    Bytes n(node_size, 0);
    n[8] = static_cast<std::uint8_t>(kind);
    n[9] = height;
    put16(n, 10, static_cast<std::uint16_t>(records.size()));
    std::size_t at = 14;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::memcpy(n.data() + at, records[i].data(), records[i].size());
        put16(n, node_size - 2 * (i + 1), static_cast<std::uint16_t>(at));
        at += records[i].size();
    }
    // One offset more than there are records marks where the free space starts.
    put16(n, node_size - 2 * (records.size() + 1), static_cast<std::uint16_t>(at));
    return n;
}

// Packs records, already sorted by the caller, into leaves and then stacks index levels until one
// node is left. An empty list gives a lone header node with depth, root and leaf numbers 0.
Tree build_tree(std::uint16_t node_size, const std::vector<Record>& records, std::uint8_t compare,
                std::uint16_t max_key) {
    Tree t;
    t.nodes.push_back(Bytes(node_size, 0));  // header, filled in below
    struct Child {
        Bytes key;
        std::uint32_t node;
    };
    std::vector<Child> level;
    std::vector<Bytes> pending;
    // The descriptor plus the free-space offset, which every node needs; each record then costs
    // its size and two bytes for its own offset.
    std::size_t used = 14 + 2;
    Bytes first_key;
    // Closes the node being filled and notes its first key and number for the level above. A
    // node's number is its index in t.nodes, so leaves start at 1. With nothing pending it does
    // nothing, so no empty node appears.
    auto flush = [&](std::int8_t kind, std::uint8_t height) {
        if (pending.empty()) return;
        const auto no = static_cast<std::uint32_t>(t.nodes.size());
        t.nodes.push_back(make_node(node_size, kind, height, pending));
        level.push_back({first_key, no});
        pending.clear();
        used = 14 + 2;
    };
    for (const auto& r : records) {
        Bytes rec = r.key;
        rec.insert(rec.end(), r.data.begin(), r.data.end());
        // The check comes before the record is added. A file record named "f0" takes 12 + 248 + 2
        // = 262 bytes, so a 512-byte node goes from 16 to 278 and a second one, reaching 540,
        // opens a new leaf.
        if (used + rec.size() + 2 > node_size) flush(hfs::kLeafNode, 1);
        if (pending.empty()) first_key = r.key;
        used += rec.size() + 2;
        pending.push_back(std::move(rec));
    }
    flush(hfs::kLeafNode, 1);
    t.leaf_records = static_cast<std::uint32_t>(records.size());
    if (!level.empty()) {
        t.first_leaf = level.front().node;
        t.last_leaf = level.back().node;
    }
    // Sibling links along each level.
    auto link = [&](const std::vector<Child>& lv) {
        for (std::size_t i = 0; i < lv.size(); ++i) {
            // Forward link at byte 0, backward link at byte 4. Zero can mean "no sibling" because
            // node 0 is the header.
            put32(t.nodes[lv[i].node], 0, i + 1 < lv.size() ? lv[i + 1].node : 0);
            put32(t.nodes[lv[i].node], 4, i > 0 ? lv[i - 1].node : 0);
        }
    };
    link(level);
    t.depth = level.empty() ? 0 : 1;
    while (level.size() > 1) {
        // The finished level is moved aside because flush appends the new parents to `level`,
        // which must start empty.
        std::vector<Child> below = std::move(level);
        level.clear();
        ++t.depth;
        for (const auto& c : below) {
            // An index record is the child's first key in full, followed by its four-byte node
            // number.
            Bytes rec = c.key;
            Bytes ptr(4);
            put32(ptr, 0, c.node);
            rec.insert(rec.end(), ptr.begin(), ptr.end());
            if (used + rec.size() + 2 > node_size)
                flush(hfs::kIndexNode, static_cast<std::uint8_t>(t.depth));
            if (pending.empty()) first_key = c.key;
            used += rec.size() + 2;
            pending.push_back(std::move(rec));
        }
        flush(hfs::kIndexNode, static_cast<std::uint8_t>(t.depth));
        link(level);
    }
    t.root = level.empty() ? 0 : level.front().node;

    // Taken only now, since adding nodes could move the vector's storage and leave the reference
    // dangling.
    Bytes& h = t.nodes[0];
    h[8] = 1;  // header node
    put16(h, 10, 3);
    put16(h, 14, t.depth);
    put32(h, 16, t.root);
    put32(h, 20, t.leaf_records);
    put32(h, 24, t.first_leaf);
    put32(h, 28, t.last_leaf);
    put16(h, 32, node_size);
    put16(h, 34, max_key);
    put32(h, 36, static_cast<std::uint32_t>(t.nodes.size()));
    // No free nodes: the file holds exactly the nodes built above.
    put32(h, 40, 0);
    h[51] = compare;
    put32(h, 52, 6);  // big keys, variable index keys
    // Offsets of the header node's three records, 14, 120 and 248, then 256 as the start of free
    // space, laid out back to front as in make_node.
    put16(h, node_size - 2, 14);
    put16(h, node_size - 4, 120);
    put16(h, node_size - 6, 248);
    put16(h, node_size - 8, 256);
    return t;
}

// Hands out blocks in rising order and never takes one back, so the order of the calls decides the
// layout of the volume.
class Allocator {
  public:
    // Keeps the first 1536 bytes clear for the volume header, which lies at 1024 and is 512 long.
    // Rounded up, the first free block is 3 for 512-byte blocks, 2 for 1024 and 1 for 4096.
    explicit Allocator(std::uint32_t block_size) : next_((1536 + block_size - 1) / block_size) {}
    // `blocks` blocks, contiguous or one extent per block with a gap after each.
    std::vector<hfs::Extent> take(std::uint32_t blocks, bool fragmented) {
        std::vector<hfs::Extent> out;
        if (blocks == 0) return out;
        if (!fragmented) {
            out.push_back({next_, blocks});
            next_ += blocks;
            return out;
        }
        for (std::uint32_t i = 0; i < blocks; ++i) {
            out.push_back({next_, 1});
            // Skipping a block keeps neighbouring extents from touching: three blocks taken from 2
            // land on 2, 4 and 6, and the next free one is 8.
            next_ += 2;
        }
        return out;
    }
    std::uint32_t used() const { return next_; }

  private:
    std::uint32_t next_;
};

// The overflow records of a fork whose extents do not fit its eight slots.
void overflow_records(std::uint32_t file_id, const std::vector<hfs::Extent>& extents,
                      std::vector<Record>& out) {
    // Counts the fork's blocks before extent i, which is the number an overflow record is keyed
    // by. Twenty one-block extents give two records, starting at fork blocks 8 and 16 and holding
    // eight and four extents.
    std::uint32_t fork_block = 0;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (i >= 8 && (i - 8) % 8 == 0) {
            Record r;
            r.ext_file = file_id;
            r.ext_start = fork_block;
            r.key = Bytes(12);
            put16(r.key, 0, 10);
            // Fork type 0 is the data fork, the same value the sort field ext_fork keeps by
            // default.
            r.key[2] = 0;
            put32(r.key, 4, file_id);
            put32(r.key, 8, fork_block);
            r.data = Bytes(64);
            std::vector<hfs::Extent> chunk(
                extents.begin() + static_cast<std::ptrdiff_t>(i),
                extents.begin() + static_cast<std::ptrdiff_t>(std::min(i + 8, extents.size())));
            write_extents(r.data, 0, chunk);
            out.push_back(std::move(r));
        }
        fork_block += extents[i].block_count;
    }
}

}  // namespace

Bytes build_hfs_image(const FixtureOptions& o, const std::vector<FixtureFolder>& folders,
                      const std::vector<FixtureFile>& files, FixtureLayout* layout) {
    const std::uint32_t bs = o.block_size;
    Allocator alloc(bs);
    std::vector<Record> catalog;
    std::vector<Record> overflow;
    std::vector<std::pair<std::vector<hfs::Extent>, const std::string*>> contents;

    // Adds two records for each folder: the folder itself under its parent, and a thread that
    // leads from its id back to parent and name. Files get only their file record.
    auto folder_record = [&](std::uint32_t id, std::uint32_t parent, const std::string& name,
                             std::int64_t mtime) {
        Record r{parent, name, 0, 0, 0, catalog_key_bytes(parent, name), Bytes(88, 0)};
        put16(r.data, 0, hfs::kFolderRecord);
        put32(r.data, 8, id);
        put32(r.data, 12, hfs_date(mtime));
        put32(r.data, 16, hfs_date(mtime));
        put16(r.data, 42, 040755);
        catalog.push_back(std::move(r));
        // The folder's thread record, keyed by its own id and an empty name.
        const auto units = units_of(name);
        Record t{id, "", 0, 0, 0, catalog_key_bytes(id, ""), Bytes(10 + 2 * units.size(), 0)};
        put16(t.data, 0, 3);
        put32(t.data, 4, parent);
        put16(t.data, 8, static_cast<std::uint16_t>(units.size()));
        for (std::size_t i = 0; i < units.size(); ++i) put16(t.data, 10 + 2 * i, units[i]);
        catalog.push_back(std::move(t));
    };
    // The root folder carries the volume's name and is not part of the caller's list.
    folder_record(hfs::kRootFolderId, hfs::kRootParentId, o.volume_name, 0);
    for (const auto& f : folders) folder_record(f.id, f.parent, f.name, f.mtime);

    for (const auto& f : files) {
        // Rounded up, so 4097 bytes need two 4096-byte blocks; an empty file gets no blocks and no
        // extents.
        const auto blocks = static_cast<std::uint32_t>((f.data.size() + bs - 1) / bs);
        auto extents = alloc.take(blocks, f.fragmented);
        Record r{f.parent, f.name, 0, 0, 0, catalog_key_bytes(f.parent, f.name), Bytes(248, 0)};
        put16(r.data, 0, hfs::kFileRecord);
        put32(r.data, 8, f.id);
        put32(r.data, 12, hfs_date(f.mtime));
        put32(r.data, 16, hfs_date(f.mtime));
        put16(r.data, 42, f.mode);
        if (f.link_ref != 0) {
            put32(r.data, 44, f.link_ref);
            put32(r.data, 48, f.folder_link ? hfs::kDirLinkType : hfs::kHardLinkType);
            put32(r.data, 52, f.folder_link ? hfs::kDirLinkCreator : hfs::kHardLinkCreator);
        }
        write_fork(r.data, 88, f.data.size(), extents);
        catalog.push_back(std::move(r));
        overflow_records(f.id, extents, overflow);
        // Moves the extents, so it must follow their last use above. The pointer stays valid
        // because `files` outlives the call.
        contents.emplace_back(std::move(extents), &f.data);
    }

    // Without hfsx the binary option is ignored. This one flag drives both the sort and the
    // compare byte in the tree header, so the two agree.
    const bool binary = o.hfsx && o.binary_compare;
    // Uses the reader's own key order, as lookups depend on it. Names that compare equal, such as
    // "Readme" and "README" without binary comparison, keep the order they were added in.
    std::stable_sort(catalog.begin(), catalog.end(), [&](const Record& a, const Record& b) {
        return hfs::catalog_key_order(binary, a.parent, a.name, b.parent, b.name) < 0;
    });
    // The longest key is 6 + 2 * 255 = 516 bytes, for a name of 255 units.
    const Tree cat = build_tree(o.node_size, catalog, binary ? 0xBC : 0xCF, 516);
    const std::uint32_t nodes_per_block = std::max<std::uint32_t>(1, bs / o.node_size);
    const auto cat_blocks =
        static_cast<std::uint32_t>((cat.nodes.size() * o.node_size + bs - 1) / bs);
    (void)nodes_per_block;
    const auto cat_extents = alloc.take(cat_blocks, o.fragment_catalog);
    overflow_records(hfs::kCatalogFileId, cat_extents, overflow);
    // The catalog's records were added last, but the tree needs them by file id, fork and starting
    // block.
    std::stable_sort(overflow.begin(), overflow.end(), [](const Record& a, const Record& b) {
        return std::tie(a.ext_file, a.ext_fork, a.ext_start) <
               std::tie(b.ext_file, b.ext_fork, b.ext_start);
    });
    const Tree ext = build_tree(o.node_size, overflow, 0, 10);
    const auto ext_blocks =
        static_cast<std::uint32_t>((ext.nodes.size() * o.node_size + bs - 1) / bs);
    // Always contiguous: its own overflow records could no longer go into the tree that has just
    // been built.
    const auto ext_extents = alloc.take(ext_blocks, false);

    // One block more than the allocator reached; it stays zero.
    const std::uint64_t total_blocks = alloc.used() + 1;
    Bytes image(o.prefix + total_blocks * bs, 0);
    const std::uint64_t vol = o.prefix;

    // Walks the extents to turn a fork offset into an image offset. With 512-byte blocks and
    // extents {3, 1} and {5, 1}, offset 600 is fork block 1, which lies in the second extent, so
    // the result is vol + 5 * 512 + 88 = vol + 2648.
    auto fork_offset_to_image = [&](const std::vector<hfs::Extent>& ex, std::uint64_t off) {
        std::uint64_t block = off / bs;
        for (const auto& e : ex) {
            if (block < e.block_count) return vol + (e.start_block + block) * bs + off % bs;
            block -= e.block_count;
        }
        throw std::runtime_error("fixture fork offset beyond its extents");
    };
    auto write_fork_bytes = [&](const std::vector<hfs::Extent>& ex, std::uint64_t off,
                                const std::uint8_t* p, std::size_t n,
                                std::vector<std::uint64_t>* where) {
        if (where) where->push_back(fork_offset_to_image(ex, off));
        // Maps each byte on its own, because a node or file may cross from one extent to another.
        // An empty file maps nothing and so cannot throw for want of extents.
        for (std::size_t i = 0; i < n; ++i) image[fork_offset_to_image(ex, off + i)] = p[i];
    };
    std::vector<std::uint64_t> cat_offsets, ext_offsets;
    for (std::size_t i = 0; i < cat.nodes.size(); ++i)
        write_fork_bytes(cat_extents, i * o.node_size, cat.nodes[i].data(), o.node_size,
                         &cat_offsets);
    for (std::size_t i = 0; i < ext.nodes.size(); ++i)
        write_fork_bytes(ext_extents, i * o.node_size, ext.nodes[i].data(), o.node_size,
                         &ext_offsets);
    for (const auto& [ex, data] : contents)
        write_fork_bytes(ex, 0, reinterpret_cast<const std::uint8_t*>(data->data()), data->size(),
                         nullptr);

    Bytes h(512, 0);
    put16(h, 0, o.hfsx ? hfs::kSignatureHfsx : hfs::kSignatureHfsPlus);
    put16(h, 2, o.hfsx ? 5 : 4);
    put32(h, 4, 0x100);
    put32(h, 32, static_cast<std::uint32_t>(files.size()));
    // The root folder is not counted.
    put32(h, 36, static_cast<std::uint32_t>(folders.size()));
    put32(h, 40, bs);
    put32(h, 44, static_cast<std::uint32_t>(total_blocks));
    // The size is that of the nodes, which may end before the last allocated block does.
    write_fork(h, 192, ext.nodes.size() * o.node_size, ext_extents);
    write_fork(h, 272, cat.nodes.size() * o.node_size, cat_extents);
    std::memcpy(image.data() + vol + 1024, h.data(), h.size());

    if (layout) {
        layout->volume_offset = vol;
        // Indexed by node number, so catalog_first_leaf and catalog_root can be used directly to
        // find those nodes in the image.
        layout->catalog_node_offsets = std::move(cat_offsets);
        layout->extents_node_offsets = std::move(ext_offsets);
        layout->catalog_first_leaf = cat.first_leaf;
        layout->catalog_root = cat.root;
        layout->catalog_extent_count = cat_extents.size();
    }
    return image;
}

// Band 2 with offset 100 and 65536-byte bands starts at byte 131172. The result has the full
// requested length even where the image ends early, so a truncated image shows up as zeros rather
// than as a short read. Each call adds one to `reads`.
brantel_daemon::index::walker::IndexResult<Bytes> MemoryBands::read_band(
    std::uint64_t band, std::uint64_t offset, std::uint64_t length) const {
    ++reads;
    Bytes out(length, 0);
    const std::uint64_t start = band * band_size_ + offset;
    if (start < image_.size()) {
        const auto n = std::min<std::uint64_t>(length, image_.size() - start);
        std::memcpy(out.data(), image_.data() + start, n);
    }
    return out;
}

}  // namespace brantel_hfs_test
