// Single on-disk structures read from real volumes (the libyal test data), the small rules of
// the reader, and its refusals of malformed nodes.
#include <gtest/gtest.h>

#include "daemon/index/apfs/checkpoint.hpp"
#include "daemon/index/apfs/snapshot.hpp"
#include "daemon/index/apfs/walk.hpp"
#include "daemon/index/tests/apfs_test_support.hpp"
#include "base/wire.hpp"

namespace {

using namespace brantel_apfs_test;
using namespace brantel_daemon::index::apfs;
using brantel_index_test::testdata_path;

Bytes structure(const std::string& name) {
    return read_file(testdata_path("libyal/libfsapfs/" + name));
}

// A source whose blocks are given one by one; everything else reads as zeros.
std::shared_ptr<MemoryBands> blocks(const std::vector<std::pair<std::uint64_t, Bytes>>& at) {
    std::uint64_t end = 0;
    // The image ends with the highest block given, so blocks 3 to 6 make 7 * 4096 = 28672 bytes.
    // It all lies in band 0 of the 1 MiB bands set below.
    for (const auto& [n, b] : at) end = std::max(end, (n + 1) * 4096);
    Bytes image(end, 0);
    // Nothing clips the copy, so a given block must hold at most 4096 bytes, or the last one would
    // run past the image.
    for (const auto& [n, b] : at) std::copy(b.begin(), b.end(), image.begin() + n * 4096);
    return std::make_shared<MemoryBands>(std::move(image), 1 << 20);
}

TEST(ApfsStructures, EveryRealBlockCarriesItsFletcher64) {
    for (const char* name :
         {"btree_node.1", "checkpoint_map.1", "chunk_information_block.1", "container_object_map.1",
          "container_object_map_btree.1", "container_reaper.1", "container_space_manager.1",
          "container_superblock.1", "file_system_btree.1", "volume_object_map.1",
          "volume_superblock.1"}) {
        Bytes b = structure(name);
        ASSERT_EQ(b.size(), 4096u) << name;
        EXPECT_TRUE(bytes::checksum_ok(b)) << name;
        // A single flipped bit well past the checksum field at the front must be enough to make
        // the stored sum wrong.
        b[100] ^= 1;
        EXPECT_FALSE(bytes::checksum_ok(b)) << name;
    }
}

TEST(ApfsStructures, ContainerSuperblockFields) {
    const Bytes sb = structure("container_superblock.1");
    auto opens = checkpoint::what_it_opens(sb);
    ASSERT_TRUE(opens.ok());
    EXPECT_EQ(opens->omap_oid, 90u);
    EXPECT_EQ(opens->volume_oids, std::vector<std::uint64_t>{1026});
    auto area = checkpoint::descriptor_area(sb);
    ASSERT_TRUE(area.ok());
    // The pair is the area's first block and the block after its last: blocks 1 to 8, eight in
    // all.
    EXPECT_EQ(*area, (checkpoint::DescriptorArea{1, 9}));
    // Index 2 and length 2 put this copy at block 1 + 3.
    EXPECT_TRUE(checkpoint::in_its_place({sb, 4, 2}).ok());
    auto wrong = checkpoint::in_its_place({sb, 3, 2});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().text(),
              "APFS container does not start where its superblock was found: the superblock read "
              "at container block 3 belongs at container block 4");
    // A checkpoint that wraps around the end of its area: index 7 and length 2 of 8 blocks end
    // at the area's first block.
    Bytes wrapped = sb;
    // Offset 136 holds the index. The checkpoint now starts at block 1 + 7 = 8 and its second
    // block wraps to 1 + (7 + 2 - 1) % 8 = 1, where the superblock belongs. The stale checksum
    // does not matter, since the placement check looks only at position.
    brantel_engine::wire::store_u32(wrapped.data() + 136, 7);
    EXPECT_TRUE(checkpoint::in_its_place({wrapped, 1, 2}).ok());
    // Block 8 is where the wrapped checkpoint starts, not where it ends, so a superblock found
    // there is out of place.
    EXPECT_FALSE(checkpoint::in_its_place({wrapped, 8, 2}).ok());
    auto source = blocks({{0, sb}});
    auto copy = checkpoint::read_superblock({source, 1 << 20, 0}, 0);
    // Both tests are needed before the double dereference: the read can fail, and a read that
    // succeeds can still hold no superblock.
    ASSERT_TRUE(copy.ok() && *copy);
    EXPECT_EQ((*copy)->xid, 2u);
}

TEST(ApfsStructures, NodesAndRecordsOfRealTrees) {
    // Blocks 0 to 2 are left as zeros. The numbers used here are only places in this image,
    // unrelated to where the structures sat on their volumes.
    auto source = blocks({{3, structure("btree_node.1")},
                          {4, structure("file_system_btree.1")},
                          {5, structure("container_object_map_btree.1")},
                          {6, structure("volume_superblock.1")}});
    const blockio::Image image{source, 1 << 20, 0};

    auto index = btree::read_node(image, 3);
    ASSERT_TRUE(index.ok()) << index.error().text();
    EXPECT_EQ(index->key_count, 6u);
    EXPECT_EQ(index->level, 1u);
    EXPECT_FALSE(index->leaf);
    auto e = index->entry(0);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->value.size(), 8u);
    // An index entry's value is the 8-byte oid of its child node, here 0x407 = 1031.
    EXPECT_EQ(brantel_engine::wire::load_u64(e->value.data()), 0x407u);
    // Six keys make 0 to 5 the valid indexes, so 6 is the first one that must be refused.
    EXPECT_EQ(index->entry(6).error().text(), "b-tree entry index past its node");

    auto leaf = btree::read_node(image, 4);
    ASSERT_TRUE(leaf.ok());
    EXPECT_EQ(leaf->key_count, 18u);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < leaf->key_count; ++i) {
        const auto r = *leaf->entry(i);
        // The leaf mixes record types. dir_record answers nothing for a record it cannot read as a
        // directory entry, so the list keeps only names, in key order.
        if (const auto d = walk::dir_record(r.key, r.value)) names.push_back(d->name);
    }
    ASSERT_GE(names.size(), 3u);
    // Records sort by parent id before anything else. The two entries under id 1 therefore come
    // ahead of the contents of the root folder.
    EXPECT_EQ(names[0], "private-dir");
    EXPECT_EQ(names[1], "root");
    EXPECT_EQ(names[2], ".fseventsd");

    // An empty object map answers no entry for any oid.
    auto none = btree::omap_lookup(image, 5, 1026, 10);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "APFS omap carries no entry for oid 1026 at xid 10");
    // A volume superblock is no b-tree node.
    EXPECT_EQ(btree::read_node(image, 6).error().text(),
              "APFS oid resolved to a block that is not a b-tree node");
    // Block 3 is a sound b-tree node with a valid checksum, so only the comparison of object types
    // can turn it away.
    EXPECT_EQ(btree::physical_object(image, 3, object::kObjectMap).error().text(),
              "APFS physical object oid 3 is not a 0xb at its block");
}

TEST(ApfsStructures, FieldsAndBlockAddressesStayInBounds) {
    const Bytes four(4, 0);
    // Eight bytes do not fit in four, and four bytes from offset 1 end at 5. Two bytes from offset
    // 2 end exactly at 4, which is still allowed.
    EXPECT_EQ(bytes::le_u64(four, 0).error().text(), "APFS field runs past its block");
    EXPECT_EQ(bytes::le_u32(four, 1).error().text(), "APFS field runs past its block");
    EXPECT_EQ(*bytes::le_u16(four, 2), 0u);
    // SIZE_MAX + 2 wraps round to 1, so a bounds check that simply added offset and width would
    // let this read through.
    EXPECT_EQ(bytes::le_u16(four, SIZE_MAX).error().text(), "APFS field runs past its block");
    auto source = blocks({{0, Bytes(4096, 0)}});
    const blockio::Image image{source, 1 << 20, 0};
    // 2^52 * 4096 is 2^64, which wraps to 0. Without the check the caller would be handed block 0
    // in place of an error.
    EXPECT_EQ(blockio::read_block(image, 1ull << 52).error().text(),
              "APFS block address overflows");
    // Here the product fits and the sum does not: the start offset is 2^64 - 4096, and adding
    // block 1's 4096 bytes wraps to 0.
    const blockio::Image high{source, 1 << 20, UINT64_MAX - 4095};
    EXPECT_EQ(blockio::read_block(high, 1).error().text(), "APFS block address overflows");
    // Block 7 lies past the source's single block and reads as zeros. The zero fill for absent
    // data must not pass for a valid block, and the checksum is what stops it.
    EXPECT_EQ(blockio::read_block(image, 7).error().text(),
              "APFS block 7 failed its Fletcher-64 checksum");
}

// A band source that answers fewer bytes than it was asked for.
class ShortBands final : public brantel_daemon::index::walker::BandSource {
  public:
    brantel_daemon::index::walker::IndexResult<Bytes> read_band(
        std::uint64_t, std::uint64_t, std::uint64_t length) const override {
        // The call succeeds with 2048 bytes when 4096 are wanted, so read_block has to compare the
        // length itself and cannot rely on an error from the source.
        return Bytes(length / 2, 0);
    }
};

TEST(ApfsStructures, AShortBandReadIsRefused) {
    const blockio::Image image{std::make_shared<ShortBands>(), 1 << 20, 0};
    EXPECT_EQ(blockio::read_block(image, 0).error().text(), "APFS block read is short");
}

// A block that straddles two bands is put together from both.
TEST(ApfsStructures, BlocksAcrossBandsAreJoined) {
    Bytes block(4096, 0);
    // Bytes 0 to 7 are skipped because seal stores the checksum there. The varying fill makes a
    // swapped or shifted half show up in the comparison.
    for (std::size_t i = 8; i < 4096; ++i) block[i] = static_cast<std::uint8_t>(i * 13);
    bytes::seal(block);
    Bytes image(8192 + 100, 0);
    std::copy(block.begin(), block.end(), image.begin() + 100);
    auto source = std::make_shared<MemoryBands>(image, 4096);
    // With the container starting at byte 100, block 0 covers bytes 100 to 4195: 3996 bytes from
    // band 0 and the first 100 of band 1.
    auto got = blockio::read_block({source, 4096, 100}, 0);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, block);
}

// Builds a variable-size leaf from records, for node-level faults.
Bytes leaf_of(const std::vector<std::pair<Bytes, Bytes>>& recs, std::uint16_t flags = 3) {
    Bytes b(4096, 0);
    brantel_engine::wire::store_u32(b.data() + 24, 0x40000002);
    brantel_engine::wire::store_u16(b.data() + 32, flags);
    brantel_engine::wire::store_u32(b.data() + 36, static_cast<std::uint32_t>(recs.size()));
    brantel_engine::wire::store_u16(b.data() + 42, static_cast<std::uint16_t>(8 * recs.size()));
    const std::size_t kstart = 56 + 8 * recs.size();
    // Flag 1 marks a root, whose last 40 bytes are a footer, so its values end at 4056. Other
    // nodes use the block to its end.
    const std::size_t vend = (flags & 1) ? 4096 - 40 : 4096;
    std::size_t koff = 0, voff = 0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        std::copy(recs[i].first.begin(), recs[i].first.end(), b.begin() + kstart + koff);
        // A value's offset is counted back from the end of the value area to the value's first
        // byte, so its size is added before the copy. Key offsets count forward and are advanced
        // only after the entry is written.
        voff += recs[i].second.size();
        std::copy(recs[i].second.begin(), recs[i].second.end(), b.begin() + vend - voff);
        brantel_engine::wire::store_u16(b.data() + 56 + 8 * i, static_cast<std::uint16_t>(koff));
        brantel_engine::wire::store_u16(b.data() + 58 + 8 * i,
                                        static_cast<std::uint16_t>(recs[i].first.size()));
        brantel_engine::wire::store_u16(b.data() + 60 + 8 * i, static_cast<std::uint16_t>(voff));
        brantel_engine::wire::store_u16(b.data() + 62 + 8 * i,
                                        static_cast<std::uint16_t>(recs[i].second.size()));
        koff += recs[i].first.size();
    }
    // The seal must come last, since it covers everything written above. A caller that edits the
    // node afterwards has to seal it again.
    bytes::seal(b);
    return b;
}

// Damages one table field at a time and expects the fault from entry, not from read_node: a node
// with a bad table entry still opens, and the entry is checked when it is asked for.
TEST(ApfsStructures, TableOfContentsFaults) {
    const Bytes base = leaf_of({{Bytes(8, 1), Bytes(4, 2)}});
    struct Case {
        const char* what;
        std::size_t at;
        std::uint16_t value;
        const char* message;
    };
    // Keys start at 64 and values end at 4056. Key offset 4090 gives 4154, past the 4096-byte
    // block. Value offset 4057 would start one byte before the block, and length 100 from 4052
    // would end at 4152.
    const Case cases[] = {
        {"key offset past the block", 56, 4090, "APFS key runs past its node"},
        {"key length past the block", 58, 5000, "APFS key runs past its node"},
        {"value offset above the value area end", 60, 4057, "APFS value runs past its node"},
        {"value length past the block", 62, 100, "APFS value runs past its node"},
    };
    for (const Case& c : cases) {
        Bytes b = base;
        brantel_engine::wire::store_u16(b.data() + c.at, c.value);
        // Without a fresh seal the checksum would refuse the block first, and the table checks
        // would not be reached.
        bytes::seal(b);
        auto node = btree::read_node({blocks({{0, b}}), 1 << 20, 0}, 0);
        ASSERT_TRUE(node.ok()) << c.what;
        auto e = node->entry(0);
        ASSERT_FALSE(e.ok()) << c.what;
        EXPECT_EQ(e.error().text(), c.message) << c.what;
    }
    // Fixed-size entries: 8-byte values in an index node whatever the footer says.
    Bytes fixed = base;
    brantel_engine::wire::store_u16(fixed.data() + 32, 1 | 4);  // root, fixed, index
    brantel_engine::wire::store_u16(fixed.data() + 34, 1);
    // The footer starts at 4056 and gives the key size at 4064 and the value size at 4068. The 40
    // written there must be ignored, because an index node's values are child oids of 8 bytes.
    brantel_engine::wire::store_u32(fixed.data() + 4096 - 32, 16);
    brantel_engine::wire::store_u32(fixed.data() + 4096 - 28, 40);
    // Fixed-size entries have only two offsets, 4 bytes in all: the key's at 56 and the value's at
    // 58. Value offset 8 means 4056 - 8 = 4048, leaving exactly room for the oid.
    brantel_engine::wire::store_u16(fixed.data() + 56, 0);
    brantel_engine::wire::store_u16(fixed.data() + 58, 8);
    bytes::seal(fixed);
    auto node = btree::read_node({blocks({{0, fixed}}), 1 << 20, 0}, 0);
    ASSERT_TRUE(node.ok());
    auto e = node->entry(0);
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(e->key.size(), 16u);
    EXPECT_EQ(e->value.size(), 8u);
    // An offset of 4096 back from 4056 falls before the start of the block.
    brantel_engine::wire::store_u16(fixed.data() + 58, 4096);
    bytes::seal(fixed);
    EXPECT_EQ(btree::read_node({blocks({{0, fixed}}), 1 << 20, 0}, 0)->entry(0).error().text(),
              "APFS fixed key or value runs past its node");
}

TEST(ApfsStructures, StampsAndTimeMachineNames) {
    using snapshot::is_snapshot_stamp;
    using snapshot::SnapshotRecord;
    // A stamp has exactly 17 characters: digits with dashes after the year, month and day. The
    // refusals below cover one digit too few, wrong separators and a letter among the digits.
    EXPECT_TRUE(is_snapshot_stamp("2024-05-01-123456"));
    EXPECT_FALSE(is_snapshot_stamp("2024-05-01-12345"));
    EXPECT_FALSE(is_snapshot_stamp("2024/05/01-123456"));
    EXPECT_FALSE(is_snapshot_stamp("2024-05-01-12345a"));
    EXPECT_EQ(SnapshotRecord::time_machine_stamp("com.apple.TimeMachine.2024-05-01-123456.backup"),
              "2024-05-01-123456");
    EXPECT_FALSE(
        SnapshotRecord::time_machine_stamp("com.apple.TimeMachine.2024-05-01-123456.backupx"));
    // The total length is right here, but a seventh digit stands where the dot of the suffix
    // belongs, so a check of length and ending word alone would accept it.
    EXPECT_FALSE(
        SnapshotRecord::time_machine_stamp("com.apple.TimeMachine.2024-05-01-1234567backup"));
    EXPECT_FALSE(
        SnapshotRecord::time_machine_stamp("com.apple.TimeMachine.2024-05-01-12345.backup"));
    EXPECT_EQ(snapshot::count_text(0), "0 snapshots");
    EXPECT_EQ(snapshot::count_text(1), "1 snapshot");
    EXPECT_EQ(snapshot::count_text(3), "3 snapshots");
}

TEST(ApfsStructures, RootEntriesAsNamed) {
    using walk::RootListing;
    EXPECT_EQ(RootListing::entries_as_named({}), "nothing");
    EXPECT_EQ(RootListing::entries_as_named({"a"}), "a");
    EXPECT_EQ(RootListing::entries_as_named({"a", "b"}), "a and b");
    // Eight names are written out and the rest are only counted, so nine entries end in "1 more"
    // and ten in "2 more".
    EXPECT_EQ(RootListing::entries_as_named({"a", "b", "c", "d", "e", "f", "g", "h", "i"}),
              "a, b, c, d, e, f, g, h and 1 more");
    EXPECT_EQ(RootListing::entries_as_named({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}),
              "a, b, c, d, e, f, g, h and 2 more");
    // An empty parent adds no slash, which keeps paths relative to the volume root.
    EXPECT_EQ(walk::joined("", "x"), "x");
    EXPECT_EQ(walk::joined("a/b", "x"), "a/b/x");
}

TEST(ApfsStructures, DirectoryRecordsThatAreNotUsable) {
    // Builds a directory record key: the name length at offset 8 and the name from offset 12. The
    // length is passed apart from the name so that the two can disagree.
    const auto key = [](const std::string& name, std::uint32_t len) {
        Bytes k(12 + name.size(), 0);
        brantel_engine::wire::store_u32(k.data() + 8, len);
        for (std::size_t i = 0; i < name.size(); ++i)
            k[12 + i] = static_cast<std::uint8_t>(name[i]);
        return k;
    };
    const Bytes value(18, 0);
    // The stored length counts the closing NUL, which is dropped from the name. The explicit 4 is
    // needed because a string built from the bare literal would stop before that NUL.
    EXPECT_EQ(walk::dir_record(key(std::string("abc\0", 4), 4), value)->name, "abc");
    EXPECT_EQ(walk::dir_record(key("abc", 3), value)->name, "abc");
    // One byte short of the 18 a value needs. The next lines refuse an empty name, a length of 4
    // where only 3 bytes follow, a name that is not UTF-8, and a key shorter than its 12-byte
    // header.
    EXPECT_FALSE(walk::dir_record(key("abc", 3), Bytes(17, 0)));
    EXPECT_FALSE(walk::dir_record(key("abc", 0), value));
    EXPECT_FALSE(walk::dir_record(key("abc", 4), value));
    EXPECT_FALSE(walk::dir_record(key("\xff\xfe", 2), value));
    EXPECT_FALSE(walk::dir_record(Bytes(11, 0), value));
}

TEST(ApfsStructures, NodeCacheKeepsIndexNodesLongerThanLeaves) {
    // Two nodes read from disk, then enough other insertions to force sweeps.
    std::vector<std::pair<std::uint64_t, Bytes>> at;
    // Neither node has the root flag, so there is no footer and the values end at 4096. The second
    // becomes an index node through its level of 1 and the missing leaf flag.
    Bytes leaf = leaf_of({{Bytes(8, 1), Bytes(4, 2)}}, 2);
    Bytes index = leaf_of({{Bytes(8, 1), Bytes(8, 2)}}, 0);
    brantel_engine::wire::store_u16(index.data() + 34, 1);
    bytes::seal(index);
    at.push_back({0, leaf});
    at.push_back({1, index});
    auto source = blocks(at);
    const blockio::Image image{source, 1 << 20, 0};
    walk::NodeCache cache;
    ASSERT_TRUE(cache.read(image, 0).ok());
    ASSERT_TRUE(cache.read(image, 1).ok());
    cache.mark_verified(0);
    cache.mark_verified(1);
    // 1022 more insertions of the leaf's block under other numbers would need 1022 blocks; the
    // same two blocks re-read serve, since each read counts as an insertion.
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(cache.read(image, 0).ok());
    EXPECT_NE(cache.lookup(1), nullptr);  // index node: 8192 ticks
    // Lookups move the clock on but do not sweep; reads do both. Together the loops pass 8000 +
    // 2048 = 10048 ticks, beyond the 8192 an idle index node may stay, and the reads are numerous
    // enough to bring a sweep after that point.
    for (int i = 0; i < 8000; ++i) cache.lookup(0);
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(cache.read(image, 0).ok());
    EXPECT_EQ(cache.lookup(1), nullptr);  // idle past its lifetime, swept
    // The verified mark goes away with the node, so a block read again later has to be verified
    // again. Block 0 was in use throughout and keeps its mark across all its re-reads.
    EXPECT_FALSE(cache.verified(1));
    EXPECT_TRUE(cache.verified(0));
}

}  // namespace

namespace {

TEST(ApfsStructures, InodeExtendedFields) {
    // Builds an inode value: modification time in nanoseconds at 24, mode at 80, field count at
    // 92, then a 4-byte descriptor per field from 96 with the type first and the size at +2. Field
    // data follows the last descriptor and stays zero until a test fills it.
    const auto inode = [](std::vector<std::pair<std::uint8_t, std::uint16_t>> fields,
                          std::size_t data_bytes) {
        Bytes v(96 + 4 * fields.size() + data_bytes, 0);
        brantel_engine::wire::store_u64(v.data() + 24, 1700000000123456789ull);
        brantel_engine::wire::store_u16(v.data() + 80, 0100644);
        brantel_engine::wire::store_u16(v.data() + 92, static_cast<std::uint16_t>(fields.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            v[96 + 4 * i] = fields[i].first;
            brantel_engine::wire::store_u16(v.data() + 96 + 4 * i + 2, fields[i].second);
        }
        return v;
    };
    // Fields of 12 and 8 bytes: the second one's data starts 16 bytes after the first's.
    Bytes v = inode({{4, 12}, {8, 8}}, 24);
    // Two descriptors end at 96 + 8 = 104. The 12-byte field is padded to 16, so the data stream,
    // type 8, starts at 120 with its size in the first 8 bytes. Skipping the padding would read
    // from 116.
    brantel_engine::wire::store_u64(v.data() + 96 + 8 + 16, 4242);
    auto f = walk::inode_facts(v);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->has_size);
    EXPECT_EQ(f->size, 4242u);
    // Nanoseconds are cut down to whole seconds, dropping the 123456789 at the end.
    EXPECT_EQ(f->mtime, 1700000000u);
    EXPECT_TRUE(f->is_regular());
    // A data stream whose data would run past the value gives no size; a descriptor past it is
    // a fault.
    EXPECT_FALSE(walk::inode_facts(inode({{8, 40}}, 8))->has_size);
    Bytes cut = inode({}, 0);
    // The count promises one descriptor, but the value ends at byte 96, right where that
    // descriptor would begin.
    brantel_engine::wire::store_u16(cut.data() + 92, 1);
    EXPECT_EQ(walk::inode_facts(cut).error().text(), "APFS field runs past its block");
    // A data stream of size 0.
    Bytes zero = inode({{8, 8}}, 8);
    auto z = walk::inode_facts(zero);
    ASSERT_TRUE(z.ok());
    // has_size is what tells an empty file from an inode without a data stream, since size alone
    // is 0 for this one.
    EXPECT_TRUE(z->has_size);
    EXPECT_EQ(z->size, 0u);
}

}  // namespace
