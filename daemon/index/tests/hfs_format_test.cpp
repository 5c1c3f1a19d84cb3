// The HFS+ structures, decoded from single structures of real volumes (libyal's test data) and
// from small hand-made nodes whose every fault has its own sentence.
#include "daemon/index/hfs_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "daemon/index/tests/index_test_support.hpp"
#include "engine/tests/test_support.hpp"

namespace {

using namespace brantel_daemon::index::walker;

Bytes structure(const std::string& name) {
    auto text =
        brantel_test::read_text(brantel_index_test::testdata_path("libyal/libfshfs/" + name));
    return Bytes(text.begin(), text.end());
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

TEST(HfsFormat, BeReaderReadsBigEndianAndRefusesOverruns) {
    Bytes b{0x48, 0x2B, 0x00, 0x04, 0x80, 0x00, 0x01, 0x00, 0x31};
    BeReader r(b);
    EXPECT_EQ(*r.u16(), 0x482B);
    EXPECT_EQ(*r.u16(), 4);
    EXPECT_EQ(*r.u32(), 0x80000100u);
    EXPECT_EQ(r.u16().error().text(), "truncated structure read");
    EXPECT_EQ(*r.u8(), 0x31);  // a refused read does not move the position
    BeReader far(b, std::numeric_limits<std::size_t>::max() - 1);
    EXPECT_EQ(far.take(4).error().text(), "field offset overflow");
}

TEST(HfsFormat, RealVolumeHeader) {
    const auto h = *parse_volume_header(structure("volume_header.1"));
    EXPECT_EQ(h.signature, kSignatureHfsPlus);
    EXPECT_EQ(h.version, 4);
    EXPECT_EQ(h.block_size, 4096u);
    EXPECT_EQ(h.file_count, 0x2Fu);
    EXPECT_EQ(h.folder_count, 8u);
    EXPECT_EQ(h.total_blocks, 0x10009u);
    EXPECT_EQ(h.extents_file.logical_size, 0x200000u);
    ASSERT_EQ(h.extents_file.extents.size(), 1u);
    EXPECT_EQ(h.extents_file.extents[0], (Extent{4, 0x200}));
    EXPECT_EQ(h.catalog_file.logical_size, 0x200000u);
    EXPECT_EQ(h.catalog_file.extents[0], (Extent{0x1804, 0x200}));
}

TEST(HfsFormat, RealBTreeHeaderAndNodeDescriptor) {
    // The structure file holds the header record alone; the reader sees it after a descriptor.
    Bytes node0(14, 0);
    const auto rec = structure("btree_header.1");
    node0.insert(node0.end(), rec.begin(), rec.end());
    const auto h = *parse_btree_header(node0);
    EXPECT_EQ(h.depth, 2);
    EXPECT_EQ(h.root_node, 3u);
    EXPECT_EQ(h.leaf_records, 0x70u);
    EXPECT_EQ(h.first_leaf, 8u);
    EXPECT_EQ(h.last_leaf, 1u);
    EXPECT_EQ(h.node_size, 4096);
    EXPECT_EQ(h.max_key_length, 516);
    EXPECT_EQ(h.total_nodes, 512u);
    EXPECT_EQ(h.free_nodes, 503u);
    EXPECT_EQ(h.key_compare_type, 0xCF);
    EXPECT_EQ(h.attributes, 6u);

    const auto d = *parse_node_descriptor(structure("btree_node_descriptor.1"));
    EXPECT_EQ(d.flink, 0u);
    EXPECT_EQ(d.kind, 1);
    EXPECT_EQ(d.num_records, 3);
}

TEST(HfsFormat, RealCatalogKeyAndRecords) {
    // Put the key into a node so that the record offset array can name it.
    Bytes node(512, 0);
    const auto key = structure("catalog_btree_key.1");
    std::copy(key.begin(), key.end(), node.begin() + 14);
    put16(node, 10, 1);
    put16(node, 510, 14);
    const auto spans = *leaf_records(node, 512);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].key_length, 12);
    const auto k = **catalog_key(node, 512, spans[0]);
    EXPECT_EQ(k.parent_id, 1u);
    EXPECT_EQ(k.name, "osx");
    EXPECT_EQ(k.data_offset, 28u);

    const auto folder = *parse_folder_record(structure("directory_record.1"), 0);
    EXPECT_EQ(folder.folder_id, 2u);
    EXPECT_EQ(folder.mtime, std::int64_t{0xC9D3E8EF} - kHfsEpochOffset);
    const auto file = *parse_file_record(structure("file_record.1"), 0);
    EXPECT_EQ(file.file_id, 0x5Eu);
    EXPECT_EQ(file.mode, 0100600);
    EXPECT_EQ(file.mtime, std::int64_t{0xC9D3E61F} - kHfsEpochOffset);
    EXPECT_EQ(file.data_fork.logical_size, 0xEBu);
    ASSERT_EQ(file.data_fork.extents.size(), 1u);
    EXPECT_EQ(file.data_fork.extents[0], (Extent{0x38DF, 1}));
    EXPECT_EQ(*record_type(structure("thread_record.1"), 0), 4);
}

TEST(HfsFormat, ForkDataDropsEmptyExtentsWherever) {
    Bytes b(80, 0);
    b[7] = 0x10;  // logicalSize 16
    auto put_extent = [&](int i, std::uint32_t start, std::uint32_t count) {
        for (int k = 0; k < 4; ++k) {
            b[16 + 8 * i + k] = static_cast<std::uint8_t>(start >> (24 - 8 * k));
            b[20 + 8 * i + k] = static_cast<std::uint8_t>(count >> (24 - 8 * k));
        }
    };
    put_extent(1, 7, 2);
    put_extent(5, 3, 1);
    BeReader r(b);
    const auto fork = *parse_fork_data(r);
    EXPECT_EQ(fork.logical_size, 16u);
    EXPECT_EQ(fork.extents, (Extents{{7, 2}, {3, 1}}));
    EXPECT_EQ(r.position(), 80u);
}

// A node of `count` records, each a 6-byte key with the parent 16 and an empty name.
Bytes node_with(std::size_t node_size, std::size_t count) {
    Bytes n(node_size, 0);
    put16(n, 10, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count && 2 * (i + 1) <= node_size / 2; ++i)
        put16(n, node_size - 2 * (i + 1), 14);
    put16(n, 14, 6);
    return n;
}

TEST(HfsFormat, RecordOffsetFaults) {
    struct Case {
        const char* what;
        std::size_t node_size;
        std::size_t count;
        std::function<void(Bytes&)> damage;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"512 records are read", 32768, 512, nullptr, ""},
        {"600 records are refused", 32768, 600, nullptr, "implausible record count 600"},
        {"offsets into the first half", 512, 200, nullptr, "record offset array underflows"},
        {"offset inside the descriptor", 512, 1, [](Bytes& n) { put16(n, 510, 13); },
         "record offset outside its node"},
        {"offset past the node", 512, 1, [](Bytes& n) { put16(n, 510, 512); },
         "record offset outside its node"},
        {"key past the node", 512, 1, [](Bytes& n) { put16(n, 14, 496); },
         "record key runs past its node"},
        {"key up to the offsets", 512, 1, [](Bytes& n) { put16(n, 14, 494); }, ""},
    };
    for (const auto& c : cases) {
        auto n = node_with(c.node_size, c.count);
        if (c.damage) c.damage(n);
        auto got = leaf_records(n, c.node_size);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
            EXPECT_EQ(got->size(), c.count) << c.what;
        } else {
            ASSERT_FALSE(got.ok()) << c.what;
            EXPECT_EQ(got.error().text(), c.error) << c.what;
        }
    }
}

TEST(HfsFormat, CatalogKeyNames) {
    auto key_node = [](std::uint16_t key_length, std::uint16_t units,
                       std::vector<std::uint16_t> name) {
        Bytes n(512, 0);
        put16(n, 10, 1);
        put16(n, 510, 14);
        put16(n, 14, key_length);
        n[19] = 0x10;  // parent 16
        put16(n, 20, units);
        for (std::size_t i = 0; i < name.size(); ++i) put16(n, 22 + 2 * i, name[i]);
        return n;
    };
    auto name_of = [](const Bytes& n) -> IndexResult<std::optional<CatalogKey>> {
        auto spans = TRY(leaf_records(n, 512));
        return catalog_key(n, 512, spans[0]);
    };
    // A length that claims more units than the key holds is cut to the key.
    auto cut = *name_of(key_node(10, 9, {'a', 'b', 'c', 'd'}));
    EXPECT_EQ(cut->name, "ab");
    // An odd key length leaves a last odd byte, which is ignored.
    EXPECT_EQ((*name_of(key_node(11, 9, {'a', 'b', 'c'})))->name, "ab");
    // The name of the hard-link store, four U+2400 and text.
    EXPECT_EQ((*name_of(key_node(12, 3, {0x2400, 0x2400, 'H'})))->name, "\u2400\u2400H");
    // A surrogate pair and an unpaired surrogate.
    EXPECT_EQ((*name_of(key_node(10, 2, {0xD83D, 0xDE00})))->name, "\xF0\x9F\x98\x80");
    EXPECT_EQ(name_of(key_node(10, 2, {0xD83D, 'a'})).error().text(), "catalog name is not UTF-16");
    // Too short for a key, and an empty name (a thread record's key): no key.
    EXPECT_FALSE(*name_of(key_node(4, 0, {})));
    EXPECT_FALSE(*name_of(key_node(6, 0, {})));
}

TEST(HfsFormat, KeyOrder) {
    using std::strong_ordering;
    EXPECT_EQ(catalog_key_order(false, 15, "z", 16, "a"), strong_ordering::less);
    EXPECT_EQ(catalog_key_order(false, 16, "Readme", 16, "README"), strong_ordering::equal);
    EXPECT_EQ(catalog_key_order(true, 16, "Readme", 16, "README"), strong_ordering::greater);
    EXPECT_EQ(catalog_key_order(false, 16, "ab", 16, "abc"), strong_ordering::less);
    EXPECT_EQ(catalog_key_order(false, 16, "\xC3\x89t\xC3\xA9", 16, "\xC3\xA9T\xC3\x89"),
              strong_ordering::equal);  // Été, éTÉ
    EXPECT_EQ(catalog_key_order(false, 16, "\xD0\x96", 16, "\xD0\xB6"),
              strong_ordering::equal);                      // Ж ж
    EXPECT_EQ(lower_case("ABC-\xCE\xA3"), "abc-\xCF\x83");  // Σ
    // Case-insensitive catalogs sort NUL after every other unit; binary ones before.
    const std::string nul_name("\0H", 2);
    EXPECT_EQ(catalog_key_order(false, 2, nul_name, 2, "zz"), strong_ordering::greater);
    EXPECT_EQ(catalog_key_order(true, 2, nul_name, 2, "zz"), strong_ordering::less);
    // Units, not UTF-8 bytes: U+1F600 (a surrogate pair) sorts before U+FF01.
    EXPECT_EQ(catalog_key_order(true, 2, "\xF0\x9F\x98\x80", 2, "\xEF\xBC\x81"),
              strong_ordering::less);
    // A zero-width joiner is passed over without binary comparison.
    EXPECT_EQ(catalog_key_order(false, 2,
                                "a\xE2\x80\x8D"
                                "b",
                                2, "AB"),
              strong_ordering::equal);
    EXPECT_EQ(posix_name("a/b"), "a:b");
    EXPECT_EQ(catalog_name("a:b"), "a/b");
    EXPECT_EQ(posix_name(std::string("\0H", 2)), "\u2400H");
    EXPECT_EQ(catalog_name("\u2400H"), std::string("\0H", 2));
}

}  // namespace
