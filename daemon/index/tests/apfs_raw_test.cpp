// The reader against a real container made by macOS (apfs.raw), checked against its published
// listing and against fsapfsinfo.
#include <gtest/gtest.h>

#include "daemon/index/apfs/checkpoint.hpp"
#include "daemon/index/apfs/select.hpp"
#include "daemon/index/band_sources.hpp"
#include "daemon/index/tests/apfs_test_support.hpp"

namespace {

using namespace brantel_apfs_test;
using namespace brantel_daemon::index::apfs;
using brantel_index_test::TempDir;
using brantel_index_test::testdata_path;

const std::vector<std::string> kTree = {
    "/passwords.txt",
    "/a_link",
    "/a_directory",
    "/a_directory/a_resourcefork",
    "/a_directory/another_file",
    "/a_directory/a_file",
    "/.fseventsd",
    "/.fseventsd/fseventsd-uuid",
    "/.fseventsd/000000001714941a",
    "/.fseventsd/000000001714941b",
};

std::string raw_path() {
    return testdata_path("images/apfs.raw");
}

volume::Container open_container(std::shared_ptr<const BandSource> source, std::uint64_t band) {
    const Bytes head = *source->read_band(0, 0, 1 << 20);
    auto start = checkpoint::container_start(source, band, head);
    EXPECT_TRUE(start.ok() && *start);
    auto c = volume::Container::open(source, band, **start);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return *c;
}

TEST(ApfsRawImage, ListsTheTreeTheOraclesList) {
    const Bytes image = read_file(raw_path());
    ASSERT_EQ(image.size(), 4153344u);
    auto source = std::make_shared<MemoryBands>(image, 1 << 20);
    const volume::Container c = open_container(source, 1 << 20);
    ASSERT_EQ(c.volume_oids.size(), 1u);
    auto v = c.volume(c.volume_oids[0]);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->snapshot_count, 0u);
    EXPECT_EQ(list_tree(*v), kTree);
    if (have_tool("/usr/bin/fsapfsinfo")) {
        EXPECT_EQ(fsapfsinfo_tree(raw_path()), kTree);
    }

    auto root = v->list_root();
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_EQ(root->names,
              (std::vector<std::string>{"passwords.txt", "a_link", "a_directory", ".fseventsd"}));
    EXPECT_FALSE(root->dated_directory);
}

TEST(ApfsRawImage, ReadsFileBodiesAndFollowsTheLink) {
    auto source = std::make_shared<MemoryBands>(read_file(raw_path()), 1 << 20);
    const volume::Container c = open_container(source, 1 << 20);
    const volume::ApfsVolume v = *c.volume(c.volume_oids[0]);
    walk::NodeCache cache;
    const std::uint64_t root = **v.find_child(cache, 1, "root");
    EXPECT_FALSE(*v.find_child(cache, 1, "Root"));

    const std::string a_file = "This is a text file.\n\nWe should be able to parse it.\n";
    auto body = v.read_below(cache, root, {"a_directory", "a_file"}, 4096);
    ASSERT_TRUE(body.ok() && *body);
    EXPECT_EQ(std::string((*body)->begin(), (*body)->end()), a_file);
    body = v.read_below(cache, root, {"a_directory", "a_file"}, 7);
    EXPECT_EQ(std::string((*body)->begin(), (*body)->end()), "This is");

    auto facts = v.inode_of(cache, 17);
    ASSERT_TRUE(facts.ok());
    EXPECT_TRUE(facts->has_size);
    EXPECT_EQ(facts->size, 53u);
    EXPECT_EQ(facts->mode, 0100644);
    EXPECT_EQ(facts->mtime, 1642144781u);  // 2022-01-14T07:19:41Z

    const std::uint64_t link = **v.find_child(cache, root, "a_link");
    EXPECT_EQ(link, 20u);
    auto target = v.link_target(cache, link);
    ASSERT_TRUE(target.ok() && *target);
    EXPECT_EQ(**target, "a_directory/another_file");
    body = v.read_below(cache, root, {"a_directory", "another_file"}, 4096);
    ASSERT_TRUE(body.ok() && *body);
    EXPECT_EQ(std::string((*body)->begin(), (*body)->end()), "This is another file.\n");
    // A symbolic link is no regular file: it has no body of its own.
    EXPECT_FALSE(*v.read_below(cache, root, {"a_link"}, 4096));
    EXPECT_FALSE(*v.read_below(cache, root, {"a_directory", "missing"}, 4096));
    EXPECT_FALSE(*v.read_below(cache, root, {}, 4096));
}

TEST(ApfsRawImage, WalkHandsOnEveryRegularFileUnderAStamp) {
    auto source = std::make_shared<MemoryBands>(read_file(raw_path()), 1 << 20);
    const volume::Container c = open_container(source, 1 << 20);
    const volume::ApfsVolume v = *c.volume(c.volume_oids[0]);
    std::vector<std::pair<CatalogEntry, std::string>> got;
    walk::ApfsWalk w([&](const CatalogEntry& e, const std::string& stamp) -> Res<void> {
        got.emplace_back(e, stamp);
        return {};
    });
    const std::uint64_t root = **v.find_child(w.cache(), 1, "root");
    walk::Frame frame;
    frame.id = root;
    frame.stamp = std::make_shared<const std::string>("2022-01-14-071941");
    ASSERT_TRUE(w.walk_directory(v, frame).ok());
    std::vector<std::string> paths;
    for (const auto& [e, stamp] : got) {
        EXPECT_EQ(stamp, "2022-01-14-071941");
        paths.push_back(e.path);
    }
    // a_resourcefork holds only a resource fork and no data stream, so it is not handed on.
    EXPECT_EQ(paths, (std::vector<std::string>{"passwords.txt", "a_directory/another_file",
                                               "a_directory/a_file", ".fseventsd/fseventsd-uuid",
                                               ".fseventsd/000000001714941a",
                                               ".fseventsd/000000001714941b"}));
    EXPECT_EQ(got[2].first, (CatalogEntry{"a_file", "a_directory/a_file", 53, 1642144781, 17, 16}));
    EXPECT_TRUE(w.ancestors().empty());
}

TEST(ApfsRawImage, HoldsNoBackupAndSaysWhatItsRootLists) {
    auto source = std::make_shared<MemoryBands>(read_file(raw_path()), 1 << 20);
    const volume::Container c = open_container(source, 1 << 20);
    auto chosen = select::select_backup_volume(c);
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error().text(),
              "unsupported volume format: no APFS volume of the bundle's container lists a dated "
              "backup directory, a snapshot named like a Time Machine backup, or "
              "backup_manifest.plist: slot 0's root lists passwords.txt, a_link, a_directory and "
              ".fseventsd; nothing in this bundle is indexed");
}

// A container on a block boundary further into the image is found by the aligned pass alone,
// without reading a block.
TEST(ApfsRawImage, AlignedStartIsFoundWithoutReads) {
    Bytes image(3 * 4096, 0);
    const Bytes raw = read_file(raw_path());
    image.insert(image.end(), raw.begin(), raw.end());
    auto source = std::make_shared<MemoryBands>(image, 1 << 20);
    const Bytes head(image.begin(), image.begin() + (1 << 20));
    auto start = checkpoint::container_start(source, 1 << 20, head);
    ASSERT_TRUE(start.ok() && *start);
    EXPECT_EQ(**start, 3u * 4096);
    EXPECT_EQ(source->reads(), 0u);
    EXPECT_FALSE(*checkpoint::container_start(source, 1 << 20, Bytes(1 << 16, 0)));
}

// The same container read from a sparse bundle on disk, placed 512 bytes into the image so that
// the unaligned search finds it and blocks straddle band boundaries.
TEST(ApfsRawImage, ReadsThroughBandFilesAtAnUnalignedStart) {
    Bytes image(512, 0);
    const Bytes raw = read_file(raw_path());
    image.insert(image.end(), raw.begin(), raw.end());
    TempDir dir;
    write_bundle(dir / "x.sparsebundle", image, 1 << 20);
    auto source = std::make_shared<brantel_daemon::index::walker::LocalBands>(
        dir / "x.sparsebundle" / "bands");
    const Bytes head = *source->read_band(0, 0, 1 << 20);
    auto start = checkpoint::container_start(source, 1 << 20, head);
    ASSERT_TRUE(start.ok() && *start);
    EXPECT_EQ(**start, 512u);
    auto c = volume::Container::open(source, 1 << 20, 512);
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto v = c->volume(c->volume_oids[0]);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(list_tree(*v), kTree);
    walk::NodeCache cache;
    auto body =
        v->read_below(cache, **v->find_child(cache, 1, "root"), {"a_directory", "a_file"}, 4096);
    ASSERT_TRUE(body.ok() && *body);
    EXPECT_EQ((*body)->size(), 53u);
}

}  // namespace
