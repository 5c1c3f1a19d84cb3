// The HFS+ reader over whole volumes: the real test volume (listing, bytes, lookups) and volumes
// made by the fixture maker for the cases real tools cannot be asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "daemon/index/hfs_catalog.hpp"
#include "daemon/index/hfs_volume.hpp"
#include "daemon/index/tests/hfs_fixture.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "engine/tests/test_support.hpp"

namespace {

using namespace brantel_daemon::index::walker;
using brantel_hfs_test::build_hfs_image;
using brantel_hfs_test::FixtureFile;
using brantel_hfs_test::FixtureFolder;
using brantel_hfs_test::FixtureLayout;
using brantel_hfs_test::FixtureOptions;
using brantel_hfs_test::memory_bands;

// Each call reads the file again and returns its own copy, so a test can hand the bytes on or
// change them without touching another test.
Bytes real_image() {
    auto text = brantel_test::read_text(brantel_index_test::testdata_path("images/hfsplus.raw"));
    return Bytes(text.begin(), text.end());
}

std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Linear search by full path. The pointer leads into the vector passed in, so it is good only
// while that vector lives unchanged; null means the path is not listed.
const ListedNode* find_listed(const std::vector<ListedNode>& nodes, const std::string& path) {
    for (const auto& n : nodes)
        if (n.path == path) return &n;
    return nullptr;
}

TEST(HfsRealVolume, ListsExactlyItsFoldersAndFiles) {
    // Small bands, so that nodes and files straddle band edges.
    auto volume = *probe_volume(memory_bands(real_image(), 4096), 4096);
    // The signature is plain HFS+, and binary_compare is off, so names compare without regard to
    // case. The lookup of "A_DIRECTORY" in the next test rests on that.
    EXPECT_EQ(volume.signature, kSignatureHfsPlus);
    EXPECT_EQ(volume.block_size, 4096u);
    EXPECT_EQ(volume.volume_offset, 0u);
    EXPECT_FALSE(volume.binary_compare);

    const auto nodes = *list_catalog(volume);
    std::set<std::string> paths;
    for (const auto& n : nodes) paths.insert(n.path);
    // What fshfsinfo -H lists for this volume, the private-data folders included.
    const std::set<std::string> expected = {
        ".fseventsd",
        ".fseventsd/00000000171494cb",
        ".fseventsd/00000000171494cc",
        ".fseventsd/fseventsd-uuid",
        ".HFS+ Private Directory Data\r",
        "a_directory",
        "a_directory/a_file",
        "a_directory/a_resourcefork",
        "a_directory/another_file",
        "a_link",
        "passwords.txt",
        "\u2400\u2400\u2400\u2400HFS+ Private Data",
    };
    EXPECT_EQ(paths, expected);
    // The set above would swallow a path listed twice. Comparing the node count as well rules that
    // out: twelve nodes for twelve names.
    EXPECT_EQ(nodes.size(), expected.size());

    // Identifiers, sizes and kinds as fshfsinfo -E reports them.
    struct Want {
        std::string path;
        // The parent numbers refer to ids in the same table: a_file (19) has parent 18, which is
        // a_directory, and that has parent 2, the root folder.
        std::uint32_t id, parent;
        bool folder;
        std::uint64_t size;
    };
    for (const auto& w :
         std::vector<Want>{{"\u2400\u2400\u2400\u2400HFS+ Private Data", 16, 2, true, 0},
                           {".HFS+ Private Directory Data\r", 17, 2, true, 0},
                           {"a_directory", 18, 2, true, 0},
                           {"a_directory/a_file", 19, 18, false, 53},
                           {"passwords.txt", 20, 2, false, 116},
                           {"a_directory/another_file", 21, 18, false, 22},
                           {"a_link", 22, 2, false, 24},
                           {".fseventsd", 23, 2, true, 0},
                           {".fseventsd/fseventsd-uuid", 24, 23, false, 36},
                           {"a_directory/a_resourcefork", 25, 18, false, 0},
                           {".fseventsd/00000000171494cb", 26, 23, false, 161},
                           {".fseventsd/00000000171494cc", 27, 23, false, 72}}) {
        const auto* n = find_listed(nodes, w.path);
        // ASSERT ends the test here for a missing path, before the pointer is followed below; the
        // path in the message tells which row failed.
        ASSERT_NE(n, nullptr) << w.path;
        EXPECT_EQ(n->id, w.id) << w.path;
        EXPECT_EQ(n->parent_id, w.parent) << w.path;
        EXPECT_EQ(n->is_folder, w.folder) << w.path;
        // Only the data fork is measured, so a_resourcefork shows 0. The 24 bytes of a_link are
        // the length of its target, "a_directory/another_file".
        EXPECT_EQ(n->data_fork.logical_size, w.size) << w.path;
    }
    // The root folder lists exactly the six names the volume's documentation gives.
    const auto catalog = *CatalogDescender::open(volume);
    const auto root = *catalog.children(kRootFolderId);
    std::set<std::string> names;
    for (const auto& [name, hit] : root) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{".fseventsd", ".HFS+ Private Directory Data\r",
                                            "a_directory", "a_link", "passwords.txt",
                                            "\u2400\u2400\u2400\u2400HFS+ Private Data"}));
    EXPECT_EQ(root.size(), 6u);
    // Folder 18 is a_directory, and its three children are a_file, a_resourcefork and
    // another_file. Only direct children count, not the whole subtree.
    EXPECT_EQ(catalog.children(18)->size(), 3u);
    EXPECT_TRUE(catalog.children(19)->empty());  // a file has no children
    // Modification time of a_file: Jan 14, 2022 07:19:42 UTC.
    EXPECT_EQ(find_listed(nodes, "a_directory/a_file")->mtime, 1642144782);
    // The mask keeps the file-type bits of the mode and drops the permission bits, so the check
    // does not depend on the link's permissions.
    EXPECT_EQ(find_listed(nodes, "a_link")->mode & kModeTypeMask, kModeSymlink);
}

TEST(HfsRealVolume, LooksUpAndReadsFiles) {
    auto volume = *probe_volume(memory_bands(real_image(), 8192), 8192);
    const auto catalog = *CatalogDescender::open(volume);

    // A lookup answers in two layers. The star unwraps the result, which would hold an error if
    // reading failed; what remains is an optional, empty when the name does not exist.
    const auto dir = *catalog.lookup(kRootFolderId, "a_directory");
    ASSERT_TRUE(dir);
    // std::get throws when the hit holds the other kind, so this line also proves that a_directory
    // was found as a folder and not as a file.
    EXPECT_EQ(std::get<CatalogFolderHit>(*dir).folder_id, 18u);
    // The catalog compares names without regard to case.
    EXPECT_TRUE(*catalog.lookup(kRootFolderId, "A_DIRECTORY"));
    // Three ways to miss: a name that only begins like a real one, a name sorting after the
    // folder's last child, and a parent id beyond those in use. Each gives an empty answer, not an
    // error.
    EXPECT_FALSE(*catalog.lookup(kRootFolderId, "a_directory2"));
    EXPECT_FALSE(*catalog.lookup(18, "zzz"));
    EXPECT_FALSE(*catalog.lookup(9999, "a"));
    const auto priv = *catalog.lookup(kRootFolderId, ".HFS+ Private Directory Data\r");
    ASSERT_TRUE(priv);
    EXPECT_EQ(std::get<CatalogFolderHit>(*priv).folder_id, 17u);
    // The hard-link store's name holds four NULs, shown as U+2400.
    const auto store = *catalog.lookup(kRootFolderId, "\u2400\u2400\u2400\u2400HFS+ Private Data");
    ASSERT_TRUE(store);
    EXPECT_EQ(std::get<CatalogFolderHit>(*store).folder_id, 16u);

    // The names are followed one by one from the given folder id. Each name but the last has to
    // lead to a folder, and the last has to be a file.
    const auto a_file = *find_file(catalog, kRootFolderId, {"a_directory", "a_file"});
    ASSERT_TRUE(a_file);
    EXPECT_EQ(a_file->file_id, 19u);
    EXPECT_EQ(text_of(*read_file_data(volume, *a_file, 1 << 20)),
              "This is a text file.\n\nWe should be able to parse it.\n");
    // The last argument caps the bytes returned: 7 of the 53 give "This is", while the cap of 1 <<
    // 20 above gives the 53 bytes and no padding.
    EXPECT_EQ(text_of(*read_file_data(volume, *a_file, 7)), "This is");
    const auto another = *find_file(catalog, kRootFolderId, {"a_directory", "another_file"});
    EXPECT_EQ(text_of(*read_file_data(volume, *another, 100)), "This is another file.\n");
    // The symbolic link is not followed. find_file returns the link itself, and its data is the
    // path it points to.
    const auto link = *find_file(catalog, kRootFolderId, {"a_link"});
    EXPECT_EQ(text_of(*read_file_data(volume, *link, 100)), "a_directory/another_file");
    // A folder where a file is asked for, and a file where a folder is needed.
    EXPECT_FALSE(*find_file(catalog, kRootFolderId, {"a_directory"}));
    EXPECT_FALSE(*find_file(catalog, kRootFolderId, {"passwords.txt", "x"}));
}

// None of this volume's folders has a date-shaped name. That is a normal outcome, so the result is
// a success holding an empty map.
TEST(HfsRealVolume, NoStampFoldersMeansNoEntries) {
    auto volume = *probe_volume(memory_bands(real_image()), 65536);
    EXPECT_TRUE(collect_stamps(volume, {})->empty());
}

// A volume shaped like a Time Machine disk: dated folders in the root beside other folders.
struct Backup {
    // Rows are filled by position: a folder is id, parent id, name and modification time; a file
    // is id, parent id, name, time, mode and content, with optional extras after that.
    std::vector<FixtureFolder> folders;
    std::vector<FixtureFile> files;
};

// Two decoys must stay out of the stamps: entry 104, a symbolic link by its mode 0120755, and file
// 105, whose folder 50 has a name that is no date.
Backup two_stamps_interleaved() {
    Backup b;
    // Stamp A holds folders 20 and 40, stamp B folders 21 and 30: in catalog order (by parent
    // id) the files come as A, B, B, A.
    b.folders = {{20, 2, "2024-05-01-123456", 1714566896},
                 {21, 2, "2024-06-01-000000", 1717200000},
                 {40, 20, "Users", 1714500000},
                 {30, 21, "Users", 1717100000},
                 {50, 2, "Backups.backupdb", 1700000000}};
    b.files = {{100, 20, "top.txt", 1714000001, 0100644, "top of A"},
               {101, 21, "top.txt", 1717000001, 0100644, "top of B"},
               {102, 30, "b.txt", 1717000002, 0100644, "in B"},
               {103, 40, "a.txt", 1714000002, 0100644, "in A"},
               {104, 40, "link", 1714000003, 0120755, "a.txt"},
               {105, 50, "other.txt", 1700000001, 0100644, "not a stamp"}};
    return b;
}

// A set makes the comparison independent of the order in which the catalog walk delivers the
// entries.
std::set<std::string> paths_of(const StampFiles& s) {
    std::set<std::string> out;
    for (const auto& e : s.entries) out.insert(e.path);
    return out;
}

TEST(HfsStamps, FilesAreGroupedPerStampOverTheWholeCatalog) {
    const auto b = two_stamps_interleaved();
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, b.folders, b.files)), 65536);
    // The second argument maps stamps already known to their folder times. With an empty map
    // nothing counts as unchanged, so the files of both stamps are collected.
    const auto stamps = *collect_stamps(volume, {});
    ASSERT_EQ(stamps.size(), 2u);
    const auto& a = stamps.at("2024-05-01-123456");
    EXPECT_EQ(a.folder_time, 1714566896);
    EXPECT_FALSE(a.unchanged);
    // A file directly in the dated folder has its name as its path; the symbolic link is left out.
    EXPECT_EQ(paths_of(a), (std::set<std::string>{"top.txt", "Users/a.txt"}));
    const auto& bb = stamps.at("2024-06-01-000000");
    EXPECT_EQ(bb.folder_time, 1717200000);
    EXPECT_EQ(paths_of(bb), (std::set<std::string>{"top.txt", "Users/b.txt"}));
    // One entry is compared in full: name, path below the stamp folder, size, time, file id and
    // parent id. The size 4 is the length of "in A", and the path has no stamp name in front.
    for (const auto& e : a.entries) {
        if (e.path == "Users/a.txt") {
            EXPECT_EQ(e, (CatalogEntry{"a.txt", "Users/a.txt", 4, 1714000002, 103, 40}));
        }
    }
}

TEST(HfsStamps, UnchangedStampIsFoundButNotCollected) {
    const auto b = two_stamps_interleaved();
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, b.folders, b.files)), 65536);
    const auto stamps =
        *collect_stamps(volume, {{"2024-05-01-123456", 1714566896}, {"2024-06-01-000000", 1}});
    // A stamp is unchanged when the known time equals the folder's own: 1714566896 matches for the
    // first. The second is known with time 1 while its folder says 1717200000, so its files are
    // collected again.
    EXPECT_TRUE(stamps.at("2024-05-01-123456").unchanged);
    EXPECT_TRUE(stamps.at("2024-05-01-123456").entries.empty());
    EXPECT_FALSE(stamps.at("2024-06-01-000000").unchanged);
    EXPECT_EQ(stamps.at("2024-06-01-000000").entries.size(), 2u);
}

// Catalog records are ordered by parent id, so the walk meets early.txt under parent 25 before it
// has seen where folder 25 hangs. Files must therefore wait until their folder chain is known.
TEST(HfsStamps, FolderAfterItsFilesAndStampShapedSubfolders) {
    std::vector<FixtureFolder> folders = {
        {60, 2, "2023-01-02-030405", 1672628645},
        // Folder 25 lives in folder 60: its record (parent 60) comes after its files (parent 25).
        {25, 60, "Early", 1672600000},
        // A folder named like a stamp below a stamp folder inherits its parent's stamp.
        {61, 60, "2020-01-01-000000", 1577836800},
        // A stamp-shaped name that is not a stamp: wrong length.
        {62, 2, "2023-01-02-03040", 1672628645},
    };
    // The last two files belong to no stamp. File 202 lies under a name of 16 characters where a
    // stamp has 17, and file 203 lies directly in the root.
    std::vector<FixtureFile> files = {{200, 25, "early.txt", 1672600001, 0100644, "e"},
                                      {201, 61, "deep.txt", 1672600002, 0100644, "d"},
                                      {202, 62, "no.txt", 1672600003, 0100644, "n"},
                                      {203, 2, "root.txt", 1672600004, 0100644, "r"}};
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, folders, files)), 65536);
    const auto stamps = *collect_stamps(volume, {});
    // Folder 61 starts no stamp of its own. Its name becomes an ordinary part of the path, so
    // deep.txt is counted once, under the outer stamp.
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(paths_of(stamps.at("2023-01-02-030405")),
              (std::set<std::string>{"Early/early.txt", "2020-01-01-000000/deep.txt"}));
}

// The position of a dated folder decides its role. Folder 34 takes the place of a computer's
// folder and is no stamp although its name is a date; folder 35, one level below, is one.
TEST(HfsStamps, TimeMachineBackupFolderLayout) {
    // Backups.backupdb, then a folder per computer, then the dated folders.
    std::vector<FixtureFolder> folders = {{30, 2, "Backups.backupdb", 1700000000},
                                          {31, 30, "MyMac", 1700000000},
                                          {32, 31, "2024-05-01-123456", 1714566896},
                                          {33, 32, "Macintosh HD", 1714500000},
                                          // Directly in Backups.backupdb: a computer's folder.
                                          {34, 30, "2024-01-01-000000", 1704067200},
                                          {35, 34, "2024-02-02-000000", 1706832000}};
    std::vector<FixtureFile> files = {{200, 33, "a.txt", 1714000000, 0100644, "a"},
                                      {201, 31, "Latest", 1714000000, 0120755, "2024-05-01-123456"},
                                      {202, 35, "b.txt", 1706000000, 0100644, "b"}};
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, folders, files)), 65536);
    const auto stamps = *collect_stamps(volume, {});
    // The two stamps are folders 32 and 35. Counting folder 34 as well would give three, or would
    // put b.txt under the wrong stamp.
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps.at("2024-05-01-123456").folder_time, 1714566896);
    EXPECT_EQ(paths_of(stamps.at("2024-05-01-123456")),
              (std::set<std::string>{"Macintosh HD/a.txt"}));
    EXPECT_EQ(paths_of(stamps.at("2024-02-02-000000")), (std::set<std::string>{"b.txt"}));

    const auto catalog = *CatalogDescender::open(volume);
    EXPECT_EQ(*find_stamp_folder(catalog, "2024-05-01-123456"), 32u);
    EXPECT_EQ(*find_stamp_folder(catalog, "2024-02-02-000000"), 35u);
    // The whole name has to match: this one shares the day with folder 32 but not the time of day.
    EXPECT_FALSE(*find_stamp_folder(catalog, "2024-05-01-000000"));
    // With the stamp's folder id as the start, the names passed are the parts of the entry path
    // that collect_stamps gives, "Macintosh HD/a.txt".
    EXPECT_EQ((*find_file(catalog, 32, {"Macintosh HD", "a.txt"}))->file_id, 200u);
}

// The loop below chains 4200 folders: 10000 hangs in stamp folder 20, 9999 in 10000, 9998 in 9999,
// and so on down to 5801.
TEST(HfsStamps, FolderChainsDeeperThanAnyRealPathAreRefused) {
    std::vector<FixtureFolder> folders = {{20, 2, "2024-05-01-123456", 1714566896}};
    // Each folder's id is below its parent's, so no folder settles before the walk's end and the
    // file's chain is walked whole.
    for (std::uint32_t i = 0; i < 4200; ++i)
        folders.push_back({10000 - i, i == 0 ? 20 : 10001 - i, "d", 0});
    // The file sits in the deepest folder, 10000 - 4199 = 5801, so its path can be built only by
    // climbing through 5802, 5803 and on up to 10000 and then 20.
    std::vector<FixtureFile> files = {{50, 10000 - 4199, "deep.txt", 0, 0100644, "x"}};
    FixtureOptions o;
    o.node_size = 4096;
    auto volume = probe_volume(memory_bands(build_hfs_image(o, folders, files)), 1 << 20);
    // The volume itself is valid. Checking this first makes sure that the error below comes from
    // walking the folders and not from opening the volume.
    ASSERT_TRUE(volume.ok()) << volume.error().text();
    EXPECT_EQ(collect_stamps(*volume, {}).error().text(),
              "catalog folders nest deeper than any real tree");
}

// Folder 30 names 31 as its parent and 31 names 30, so the climb from file 200 never reaches the
// root. It must end in an error of its own instead of running on.
TEST(HfsStamps, FolderLoopIsRefused) {
    std::vector<FixtureFolder> folders = {{30, 31, "a", 0}, {31, 30, "b", 0}};
    std::vector<FixtureFile> files = {{200, 30, "x", 0, 0100644, "x"}};
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, folders, files)), 65536);
    EXPECT_EQ(collect_stamps(volume, {}).error().text(), "catalog folders form a loop");
}

// Many files, so that the catalog has several leaves and index levels.
Backup many_files(std::size_t n) {
    Backup b;
    // Folder 20 is the stamp and Docs (21) lies in it, so the files of both folders belong to one
    // stamp.
    b.folders = {{20, 2, "2024-01-01-000000", 1704067200}, {21, 20, "Docs", 1704000000}};
    for (std::size_t i = 0; i < n; ++i) {
        // Even numbers go into folder 20 and odd ones into Docs: i = 137 gives id 1137, parent 21
        // and "File 137.txt". Tests work out ids and parents by the same rule, so a change here
        // has to be repeated there.
        b.files.push_back({static_cast<std::uint32_t>(1000 + i), i % 2 ? 21u : 20u,
                           "File " + std::to_string(i) + ".txt",
                           1704000000 + static_cast<std::int64_t>(i), 0100644,
                           "content " + std::to_string(i)});
    }
    return b;
}

TEST(HfsFixture, CaseInsensitiveAndBinaryLookups) {
    struct Case {
        // The HFSX signature alone does not make names case-sensitive; the catalog's compare type
        // does. Hence three cases: plain HFS+, HFSX that folds case, and HFSX with binary
        // comparison.
        bool hfsx, binary, finds_other_case;
    };
    for (const auto& c :
         std::vector<Case>{{false, false, true}, {true, false, true}, {true, true, false}}) {
        FixtureOptions o;
        o.hfsx = c.hfsx;
        o.binary_compare = c.binary;
        const auto b = many_files(300);
        auto volume = *probe_volume(memory_bands(build_hfs_image(o, b.folders, b.files)), 65536);
        EXPECT_EQ(volume.signature, c.hfsx ? kSignatureHfsx : kSignatureHfsPlus);
        EXPECT_EQ(volume.binary_compare, c.binary);
        const auto catalog = *CatalogDescender::open(volume);
        // The numbers cover both ends of the id range and its middle, and both parents: 0 and 298
        // lie in folder 20; 1, 137 and 299 lie in 21.
        for (std::size_t i : {0u, 1u, 137u, 298u, 299u}) {
            const std::uint32_t parent = i % 2 ? 21 : 20;
            const std::string name = "File " + std::to_string(i) + ".txt";
            auto hit = *catalog.lookup(parent, name);
            ASSERT_TRUE(hit) << name;
            EXPECT_EQ(std::get<CatalogFileHit>(*hit).file_id, 1000 + i);
            std::string upper = name;
            // "File 0.txt" becomes "FILE 0.TXT". The letters around the digits make the changed
            // name differ from the stored one for each number tried.
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            EXPECT_EQ((*catalog.lookup(parent, upper)).has_value(), c.finds_other_case) << upper;
        }
        // The parent id is part of the key, so a name that exists in the sibling folder must not
        // be found here.
        EXPECT_FALSE(*catalog.lookup(20, "File 1.txt"));  // lives in 21
    }
}

TEST(HfsFixture, OverflowExtentsOfCatalogAndFiles) {
    // A fork record has room for eight extents; further ones go to the extents-overflow file.
    // Small blocks and a fragmented catalog force the reader to use that file for the catalog
    // itself.
    FixtureOptions o;
    o.block_size = 512;
    o.fragment_catalog = true;
    auto b = many_files(200);
    std::string big;
    // This makes 2560 pieces, of 7 bytes for numbers 0 to 9 and 8 bytes otherwise: 20480 - 260 =
    // 20220 bytes. That is more than 39 blocks of 512 and less than 40, so the last block is
    // partly filled.
    for (int i = 0; i < 40 * 512 / 8; ++i)
        big += "block" + std::to_string(i % 100).substr(0, 2) + "|";
    // The trailing true asks for a fragmented file, laid out as one extent per block.
    b.files.push_back({5000, 21, "big.bin", 1704000000, 0100644, big, true});
    FixtureLayout layout;
    auto volume =
        *probe_volume(memory_bands(build_hfs_image(o, b.folders, b.files, &layout)), 65536);
    // This guards the test's own premise: with eight extents or fewer the overflow file would not
    // be needed and the checks below would prove nothing about it.
    ASSERT_GT(layout.catalog_extent_count, 8u);
    EXPECT_EQ(volume.catalog_extents.size(), layout.catalog_extent_count);
    // The whole catalog is reachable: every file is listed and grouped.
    const auto stamps = *collect_stamps(volume, {});
    // The 200 small files and big.bin, which lies in Docs and so in the same stamp.
    EXPECT_EQ(stamps.at("2024-01-01-000000").entries.size(), 201u);
    // A file of 40 one-block extents reads back whole across its overflow records.
    const auto catalog = *CatalogDescender::open(volume);
    const auto hit = *find_file(catalog, 21, {"big.bin"});
    ASSERT_TRUE(hit);
    // The hit carries only the eight extents of the catalog record. read_file_data has to fetch
    // the other 32 itself, or the text would end after 4096 bytes.
    EXPECT_EQ(hit->extents.size(), 8u);
    EXPECT_EQ(text_of(*read_file_data(volume, *hit, 1 << 20)), big);
    // A read that crosses extent boundaries follows the fork, not the image.
    const auto extents =
        *volume.complete_fork_extents(hit->file_id, ForkData{hit->size, hit->extents});
    EXPECT_EQ(extents.size(), 40u);
    // Bytes 500 to 529 take 12 from the first block and 18 from the second, which is a separate
    // extent.
    EXPECT_EQ(text_of(*volume.read_fork(extents, 500, 30)), big.substr(500, 30));
    // With one block per extent, block 1 of the fork is the first block of extents[1]. The cast
    // makes the multiplication 64 bits wide.
    EXPECT_EQ(*block_byte_offset(extents, 1, 512), std::uint64_t{extents[1].start_block} * 512);
    // The extents cover blocks 0 to 39, so byte 20480 lies in block 40. read_fork knows only the
    // extents, not the file's size, and refuses instead of returning fewer bytes.
    EXPECT_EQ(volume.read_fork(extents, 40 * 512, 1).error().text(),
              "block beyond the fork's extents");
}

TEST(HfsFixture, CatalogShortOfItsExtentsIsRefused) {
    FixtureOptions o;
    o.block_size = 512;
    o.fragment_catalog = true;
    const auto b = many_files(200);
    FixtureLayout layout;
    auto image = build_hfs_image(o, b.folders, b.files, &layout);
    // Empty the extents-overflow file's leaf: the catalog's later extents are lost.
    for (auto off : layout.extents_node_offsets) {
        // The first node is the b-tree's header and stays intact, so the tree still opens and only
        // its records are gone.
        if (off == layout.extents_node_offsets.front()) continue;
        image[off + 11] = 0;  // numRecords low byte
        image[off + 10] = 0;
    }
    // The loss is found while the volume is opened. A catalog cut short without an error would
    // look like a backup with fewer files.
    EXPECT_EQ(probe_volume(memory_bands(image), 65536).error().text(),
              "catalog extents incomplete even after the overflow b-tree");
}

TEST(HfsFixture, HeaderPlacementAndBlockSizes) {
    const auto b = many_files(3);
    {
        FixtureOptions o;
        o.prefix = 2048;  // a partition starting at 2048: the header is at 3072
        auto volume = *probe_volume(memory_bands(build_hfs_image(o, b.folders, b.files)), 65536);
        // volume_offset is where the partition begins, 2048, not where its header lies.
        EXPECT_EQ(volume.volume_offset, 2048u);
        EXPECT_EQ(collect_stamps(volume, {})->size(), 1u);
    }
    // 1536 is not a power of two, 131072 is one but too large, and 0 would leave nothing to divide
    // by.
    for (std::uint32_t bad : {1536u, 131072u, 0u}) {
        auto image = build_hfs_image({}, b.folders, b.files);
        // The volume header starts at byte 1024 and its block size field 40 bytes in, stored high
        // byte first: 1536 is written as 00 00 06 00.
        for (int i = 0; i < 4; ++i)
            image[1024 + 40 + i] = static_cast<std::uint8_t>(bad >> (24 - 8 * i));
        EXPECT_EQ(probe_volume(memory_bands(image), 65536).error().text(),
                  "implausible allocation block size " + std::to_string(bad));
    }
    Bytes zeros(1 << 20, 0);
    EXPECT_EQ(probe_volume(memory_bands(zeros), 65536).error().text(),
              "no HFS+ volume header in the first megabyte of the bundle");
    Bytes apfs(1 << 20, 0);
    // "NXSB" at byte 32 marks an APFS container. The callback passed below sees the first bytes
    // and recognises it, which turns a plain "no header" error into the kind UnsupportedVolume.
    std::copy_n("NXSB", 4, apfs.begin() + 32);
    const auto refused = probe_volume(memory_bands(apfs), 65536, [](ByteView head) {
        // The length is tested first, so a short head is never indexed out of range.
        return head.size() > 36 && head[32] == 'N' && head[33] == 'X';
    });
    EXPECT_EQ(refused.error().kind, IndexError::Kind::UnsupportedVolume);
}

TEST(HfsFixture, LeafChainFaults) {
    // One good image serves as the base, and each block below damages its own copy, so that a
    // fault cannot leak into the next case.
    const auto b = many_files(300);
    FixtureLayout layout;
    const auto image = build_hfs_image({}, b.folders, b.files, &layout);
    // Writes a 32-bit number high byte first, the order in which HFS+ stores its fields.
    auto set32 = [](Bytes& img, std::uint64_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) img[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    {
        // The second leaf links back to the first.
        auto img = image;
        const auto first = layout.catalog_first_leaf;
        const std::uint32_t second = first + 1;
        // A node begins with the number of the next node in its chain, so writing at the node's
        // start redirects that link. The chain then runs first, second, first again, and has to be
        // noticed.
        set32(img, layout.catalog_node_offsets[second], first);
        auto volume = *probe_volume(memory_bands(img), 65536);
        EXPECT_EQ(collect_stamps(volume, {}).error().text(), "b-tree leaf chain loops");
    }
    {
        // A leaf links to the root, an index node.
        auto img = image;
        // Kind 0 is an index node, whose records hold child pointers and not files, so the walk
        // must look at the kind before reading records.
        set32(img, layout.catalog_node_offsets[layout.catalog_first_leaf], layout.catalog_root);
        auto volume = *probe_volume(memory_bands(img), 65536);
        EXPECT_EQ(collect_stamps(volume, {}).error().text(),
                  "b-tree leaf chain reached a kind-0 node");
    }
    {
        // An index node that points at itself.
        auto img = image;
        const auto root = layout.catalog_node_offsets[layout.catalog_root];
        // The first record's child pointer follows its key.
        const std::size_t rec = (img[root + 512 - 2] << 8) | img[root + 512 - 1];
        const std::size_t key_len = (img[root + rec] << 8) | img[root + rec + 1];
        // Record offsets stand at the end of the 512-byte node and grow backwards, two bytes each:
        // record 0 at 510, record 1 at 508. Every record found is redirected, so whichever one the
        // search key picks leads back to the root.
        for (std::size_t r = 0; r < 40; ++r) {
            const std::size_t at =
                (img[root + 512 - 2 * (r + 1)] << 8) | img[root + 512 - 2 * (r + 1) + 1];
            // The first 14 bytes of a node are its descriptor, so an offset below 14 or past the
            // node cannot be a record and ends the list.
            if (at < 14 || at >= 512) break;
            const std::size_t kl = (img[root + at] << 8) | img[root + at + 1];
            // A record is a two-byte key length, the key, and then the child pointer. With a key
            // of 20 bytes at offset 14, the pointer is at 14 + 2 + 20 = 36.
            set32(img, root + at + 2 + kl, layout.catalog_root);
        }
        (void)key_len;
        auto volume = *probe_volume(memory_bands(img), 65536);
        const auto catalog = *CatalogDescender::open(volume);
        // Each step down looks valid by itself, so only a limit on the number of steps can end
        // this descent.
        EXPECT_EQ(catalog.lookup(21, "File 1.txt").error().text(),
                  "catalog b-tree descent longer than any real tree");
    }
    {
        auto img = image;
        const auto h = layout.catalog_node_offsets[0];
        // The header record follows the 14-byte descriptor and has nodeSize 18 bytes in, at 32.
        // The value 0x0300 is 768, not a power of two.
        img[h + 32] = 0x03;  // nodeSize 0x0300
        img[h + 33] = 0x00;
        auto volume = probe_volume(memory_bands(img), 65536);
        // Opening the volume does not look at the catalog's header, so both ways into the catalog
        // have to refuse the size themselves.
        ASSERT_TRUE(volume.ok());
        EXPECT_EQ(collect_stamps(*volume, {}).error().text(), "implausible b-tree node size 768");
        EXPECT_EQ(CatalogDescender::open(*volume).error().text(),
                  "implausible b-tree node size 768");
    }
    {
        auto img = image;
        const auto h = layout.catalog_node_offsets[0];
        // The root's node number is left in place; a depth of 0 alone is enough for the tree to
        // count as having no root.
        img[h + 14] = img[h + 15] = 0;  // treeDepth 0
        auto volume = *probe_volume(memory_bands(img), 65536);
        EXPECT_EQ(CatalogDescender::open(volume).error().text(), "b-tree header names no root");
    }
}

TEST(HfsFixture, BandReads) {
    const auto b = many_files(3);
    auto bands = memory_bands(build_hfs_image({}, b.folders, b.files), 4096);
    auto volume = *probe_volume(bands, 4096);
    EXPECT_TRUE(volume.read(123, 0)->empty());
    // The volume shares this band source, and opening it has already read from it, so the counter
    // is cleared before the read to be measured.
    bands->reads = 0;
    // Bytes 4000 to 13999 touch bands 0 to 3, and each band is asked once.
    EXPECT_EQ(volume.read(4000, 10000)->size(), 10000u);
    EXPECT_EQ(bands->reads, 4u);  // 96 + 4096 + 4096 + 1712 bytes
    // Far past the image: zeros, and no wrap of the offset.
    EXPECT_EQ(volume.read(std::numeric_limits<std::uint64_t>::max() - 2, 8)->size(), 8u);
    Extents huge{{0xFFFFFFFF, 2}};
    // Block 0xFFFFFFFF times the block size still fits in 64 bits. Adding a volume offset close to
    // the maximum is what overflows, and an unchecked sum would wrap round to a low, wrong place.
    volume.volume_offset = std::numeric_limits<std::uint64_t>::max() - 100;
    EXPECT_EQ(volume.read_fork(huge, 0, 1).error().text(), "extent offset overflow");
}

}  // namespace
