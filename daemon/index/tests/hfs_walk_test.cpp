// The HFS+ catalog walk into the index store: dated folders become snapshots stamped with their
// folders' dates, each written once, from fixture volumes and from real HFS+ volumes that
// xorriso builds out of dated folder trees (read back through band files on disk).
#include "daemon/index/hfs_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "daemon/index/band_sources.hpp"
#include "daemon/index/hfs_catalog.hpp"
#include "daemon/index/tests/hfs_fixture.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "engine/tests/test_support.hpp"

namespace {

using namespace brantel_daemon::index::walker;
using brantel_daemon::index::store::IndexStore;
using brantel_daemon::index::store::SnapHit;
using brantel_hfs_test::build_hfs_image;
using brantel_hfs_test::FixtureFile;
using brantel_hfs_test::FixtureFolder;
using brantel_hfs_test::memory_bands;
using brantel_index_test::TempDir;

struct WalkFixture : ::testing::Test {
    // Declared before the store because members are destroyed in reverse order: the database is
    // closed first and its folder removed after.
    TempDir dir;
    // Optional because the store can be opened only once the folder exists, which SetUp does
    // before each test.
    std::optional<IndexStore> store;
    // The walk adds to these counters, and they run on over several walks in one test unless the
    // test resets them.
    PassCounters counters;

    void SetUp() override { store.emplace(IndexStore::open(dir / "index.sqlite3").value()); }

    // Does one complete pass: asks the store what it already holds, then lets the walker write
    // what is new or changed. TRY returns a store error to the caller before the volume is
    // touched.
    IndexResult<std::vector<std::string>> walk(const BandVolume& volume) {
        // Read afresh on each call, so a second walk in the same test knows the snapshots written
        // by the first.
        auto known = TRY(store->known_snapshots());
        HfsWalkState state{*store, counters, known};
        return walk_catalog_and_write(volume, state);
    }
    std::map<std::string, SnapHit> snapshots() {
        std::map<std::string, SnapHit> out;
        // The limit of 1000 is far above the handful of snapshots a test writes, so nothing is cut
        // off.
        const auto all = store->list_snapshots(1000).value();
        for (const auto& s : all) out.emplace(s.snapshot, s);
        return out;
    }
};

// Two stamps whose folder ids interleave: in catalog order the files come as A, B, B, A.
std::pair<std::vector<FixtureFolder>, std::vector<FixtureFile>> interleaved() {
    return {{{20, 2, "2024-05-01-123456", 1714566896},
             {21, 2, "2024-06-01-000000", 1717200000},
             {40, 20, "Users", 1714500000},
             {30, 21, "Users", 1717100000}},
            {{100, 20, "top.txt", 1714000001, 0100644, "top of A"},
             {101, 21, "top.txt", 1717000001, 0100644, "top of B"},
             {102, 30, "b.txt", 1717000002, 0100644, "in B"},
             // Newer than its stamp folder: the stamp stays the folder's date.
             {103, 40, "a.txt", 1800000000, 0100644, "in A"}}};
}

// The catalog order is A, B, B, A. A writer that closed a snapshot whenever the stamp changed
// would write A twice, or keep only its last file.
TEST_F(WalkFixture, InterleavedStampsAreEachWrittenOnceWhole) {
    const auto [folders, files] = interleaved();
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, folders, files)), 65536);
    const auto found = *walk(volume);
    EXPECT_EQ(found, (std::vector<std::string>{"2024-05-01-123456", "2024-06-01-000000"}));
    // Two snapshots and four entries show that each stamp was written in one go and no file twice.
    EXPECT_EQ(counters.snapshots_written, 2u);
    EXPECT_EQ(counters.entries_written, 4u);
    const auto snaps = snapshots();
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps.at("2024-05-01-123456").files, 2u);
    EXPECT_EQ(snaps.at("2024-05-01-123456").moment, 1714566896);
    EXPECT_EQ(snaps.at("2024-06-01-000000").files, 2u);
    EXPECT_EQ(snaps.at("2024-06-01-000000").moment, 1717200000);
    EXPECT_TRUE(*store->snapshot_contains_file("2024-05-01-123456", "top.txt"));
    EXPECT_TRUE(*store->snapshot_contains_file("2024-05-01-123456", "Users/a.txt"));
    EXPECT_TRUE(*store->snapshot_contains_file("2024-06-01-000000", "Users/b.txt"));
    // Both stamps have a folder named Users, so a mix-up between them would show here.
    EXPECT_FALSE(*store->snapshot_contains_file("2024-06-01-000000", "Users/a.txt"));
}

TEST_F(WalkFixture, UnchangedStampsAreFoundAndKept) {
    const auto [folders, files] = interleaved();
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, folders, files)), 65536);
    ASSERT_TRUE(walk(volume).ok());
    PassCounters again;
    // Cleared after the first walk, so that the counts below describe the second walk alone.
    counters = again;
    const auto found = *walk(volume);
    // The returned list names the stamps present on the volume, whether or not they were written.
    // An unchanged backup therefore does not look like a deleted one.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(counters.snapshots_written, 0u);
    // The rows of the first walk are still there: skipping a stamp must not empty it.
    EXPECT_EQ(snapshots().at("2024-05-01-123456").files, 2u);
}

TEST_F(WalkFixture, StampWithoutFilesWritesNoRow) {
    std::vector<FixtureFolder> folders = {{20, 2, "2024-05-01-123456", 1714566896},
                                          {21, 2, "2024-06-01-000000", 1717200000}};
    std::vector<FixtureFile> files = {{100, 21, "x", 1, 0100644, "x"},
                                      {101, 20, "l", 1, 0120755, "x"}};  // only a link in A
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, folders, files)), 65536);
    // Both stamps are reported as found, although only one gets a row: a symbolic link is not
    // collected, so the first stamp has nothing to store.
    EXPECT_EQ(walk(volume)->size(), 2u);
    const auto snaps = snapshots();
    EXPECT_EQ(snaps.size(), 1u);
    EXPECT_TRUE(snaps.count("2024-06-01-000000"));
}

TEST_F(WalkFixture, HardLinksShowTheirFilesSizeDateAndBytes) {
    // Time Machine keeps a file that did not change as a hard link in each later backup; the
    // link records hold no data, the store's "iNode" file does.
    const std::string store("\0\0\0\0HFS+ Private Data", 21);
    // The store's name is four NUL bytes and 17 characters. Its length of 21 is given because a
    // string made from a plain literal would end at the first NUL.
    std::vector<FixtureFolder> folders = {{16, 2, store, 1600000000},
                                          {20, 2, "2024-05-01-123456", 1714566896},
                                          {21, 2, "2024-06-01-000000", 1717200000}};
    // The number at the end of a row is the link reference: 500 leads to the file named iNode500
    // in the store folder, and 999 leads to no file.
    std::vector<FixtureFile> files = {
        {500, 16, "iNode500", 1700000000, 0100644, "shared bytes"},
        {600, 20, "same.txt", 1714000000, 0100644, "", false, 500},
        {601, 21, "same.txt", 1717000000, 0100644, "", false, 500},
        {602, 21, "dangling.txt", 1717000000, 0100644, "", false, 999}};
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, folders, files)), 65536);
    const auto stamps = *collect_stamps(volume, {});
    for (const auto& stamp : {"2024-05-01-123456", "2024-06-01-000000"}) {
        const auto& entries = stamps.at(stamp).entries;
        // The links' own sizes are 0 and their own dates differ. The size 12, the length of
        // "shared bytes", and the date 1700000000 can come only from iNode500.
        const auto same = std::find_if(entries.begin(), entries.end(),
                                       [](const CatalogEntry& e) { return e.name == "same.txt"; });
        ASSERT_NE(same, entries.end()) << stamp;
        EXPECT_EQ(same->size, 12u) << stamp;
        EXPECT_EQ(same->mtime, 1700000000) << stamp;
    }
    // A link whose file is missing keeps its own record's facts.
    EXPECT_EQ(stamps.at("2024-06-01-000000").entries.size(), 2u);

    const auto catalog = *CatalogDescender::open(volume);
    const auto hit = *find_file(catalog, 21, {"same.txt"});
    ASSERT_TRUE(hit);
    // The hit carries the id of the shared file and not the link's 601, so reading by this hit
    // gets the shared bytes.
    EXPECT_EQ(hit->file_id, 500u);
    const auto bytes = *read_file_data(volume, *hit, 100);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "shared bytes");
    const auto dangling = *find_file(catalog, 21, {"dangling.txt"});
    ASSERT_TRUE(dangling);
    // An unresolved link is still returned as a file, with the reference it could not follow and
    // its own size of 0.
    EXPECT_EQ(dangling->link_ref, 999u);
    EXPECT_EQ(dangling->size, 0u);
}

TEST_F(WalkFixture, FolderLinksBringTheirFilesIntoEachSnapshot) {
    // Time Machine keeps a folder that did not change as a folder link in later backups; its
    // files live once in the folder-link store, under "dir_" and the link's reference.
    std::vector<FixtureFolder> folders = {{17, 2, ".HFS+ Private Directory Data\r", 1600000000},
                                          {20, 2, "2024-05-01-123456", 1714566896},
                                          {21, 2, "2024-06-01-000000", 1717200000},
                                          {40, 20, "Users", 1714500000},
                                          {300, 17, "dir_300", 1700000000},
                                          {301, 300, "sub", 1700000000},
                                          {400, 17, "dir_400", 1700000000},
                                          {500, 17, "dir_500", 1700000000}};
    // The trailing true marks a folder link, and the number before it picks the target: 300 leads
    // to the folder dir_300.
    std::vector<FixtureFile> files = {
        {310, 300, "kept.txt", 1700000001, 0100644, "kept"},
        {311, 301, "deep.txt", 1700000002, 0100644, "deep!"},
        {312, 300, "nested", 1700000000, 0100644, "", false, 400, true},
        {410, 400, "inner.txt", 1700000003, 0100644, "inner"},
        // A loop of links: dir_400 links back to dir_300.
        {411, 400, "back", 1700000000, 0100644, "", false, 300, true},
        {510, 500, "unlinked.txt", 1700000004, 0100644, "u"},
        {600, 40, "Docs", 1714000000, 0100644, "", false, 300, true},
        {601, 21, "Docs", 1717000000, 0100644, "", false, 300, true},
        // A second link to the same folder in one snapshot: its files enter once.
        {602, 21, "Again", 1717000000, 0100644, "", false, 300, true},
        {603, 21, "own.txt", 1717000000, 0100644, "own"}};
    auto volume = *probe_volume(memory_bands(build_hfs_image({}, folders, files)), 65536);
    const auto stamps = *collect_stamps(volume, {});
    auto paths = [&](const char* stamp) {
        std::set<std::string> out;
        for (const auto& e : stamps.at(stamp).entries) out.insert(e.path);
        return out;
    };
    // In the first stamp, Users/Docs leads to dir_300, which gives kept.txt and sub/deep.txt;
    // nested leads on to dir_400 with inner.txt. There "back" points to dir_300 again, which is
    // already in use, so the expansion stops.
    EXPECT_EQ(paths("2024-05-01-123456"),
              (std::set<std::string>{"Users/Docs/kept.txt", "Users/Docs/sub/deep.txt",
                                     "Users/Docs/nested/inner.txt"}));
    const auto b = paths("2024-06-01-000000");
    // own.txt and the three files behind the links. Docs and Again both lead to dir_300, yet its
    // files count once. Nothing links to dir_500, so unlinked.txt is in neither snapshot.
    EXPECT_EQ(b.size(), 4u);
    EXPECT_TRUE(b.count("own.txt"));
    // Which of the two links lends its name to the path is left open, so either one passes.
    EXPECT_TRUE(b.count("Docs/kept.txt") || b.count("Again/kept.txt"));

    // Written to the store: one row per file per snapshot.
    ASSERT_TRUE(walk(volume).ok());
    EXPECT_EQ(snapshots().at("2024-06-01-000000").files, 4u);
    EXPECT_TRUE(*store->snapshot_contains_file("2024-05-01-123456", "Users/Docs/sub/deep.txt"));

    // Lookups pass through folder links.
    const auto catalog = *CatalogDescender::open(volume);
    // Docs is a link record in Users. The search has to go on inside dir_300 to reach sub, just as
    // the collected path does.
    const auto deep = *find_file(catalog, 20, {"Users", "Docs", "sub", "deep.txt"});
    ASSERT_TRUE(deep);
    const auto bytes = *read_file_data(volume, *deep, 100);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "deep!");
    // Two links in one path: Docs leads to dir_300, and nested leads from there to dir_400.
    EXPECT_TRUE(*find_file(catalog, 20, {"Users", "Docs", "nested", "inner.txt"}));
    EXPECT_FALSE(*find_file(catalog, 20, {"Users", "Docs"}));  // a folder, not a file
}

// Splits an image into a sparse bundle's band files (all-zero bands left out).
std::filesystem::path write_bands(const std::filesystem::path& bundle, const Bytes& image,
                                  std::uint64_t band_size) {
    // A band file is named after its number, the byte offset divided by the band size, so the
    // reader has to be given the same band size.
    const auto bands = bundle / "bands";
    std::filesystem::create_directories(bands);
    for (std::uint64_t at = 0; at < image.size(); at += band_size) {
        // The last band may be shorter when the image is not a multiple of the band size.
        const auto end = std::min<std::uint64_t>(at + band_size, image.size());
        Bytes band(image.begin() + static_cast<std::ptrdiff_t>(at),
                   image.begin() + static_cast<std::ptrdiff_t>(end));
        // Leaving zero bands out makes the reader prove that it takes a missing band file as
        // zeros.
        if (std::all_of(band.begin(), band.end(), [](std::uint8_t b) { return b == 0; })) continue;
        brantel_index_test::write_file(bands / band_file_name(at / band_size), band);
    }
    return bands;
}

// HFS+ keeps names decomposed (NFD): xorriso stores the é of the tree as e and U+0301, and the
// volume hands the name back so.
std::string hfs_form(std::string path) {
    // The two bytes C3 A9 become the three bytes 65 CC 81. Only this letter is handled, so another
    // accented letter in a test tree needs its own pair here.
    const std::string composed = "\xC3\xA9", decomposed = "e\xCC\x81";
    // The search starts over after each replacement and still ends, because the replaced form does
    // not contain the composed one.
    for (auto at = path.find(composed); at != std::string::npos; at = path.find(composed))
        path.replace(at, composed.size(), decomposed);
    return path;
}

void set_mtime(const std::filesystem::path& p, std::int64_t unix_seconds) {
    // utimes takes the access time first and the modification time second; both are set to the
    // same whole second.
    struct timeval tv[2] = {{static_cast<time_t>(unix_seconds), 0},
                            {static_cast<time_t>(unix_seconds), 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

// A dated backup tree on disk, made into a real HFS+ volume by xorriso.
struct XorrisoFixture : WalkFixture {
    // The test has to set this before it calls add_file or build, since both put their paths below
    // it.
    std::filesystem::path src;
    // Keyed by the same stamp names as stamp_dirs. build looks each of them up with at(), which
    // throws if a stamp has no folder there.
    std::map<std::string, std::int64_t> stamp_times;
    std::map<std::string, std::string> stamp_dirs;  // stamp -> its folder below the tree

    void add_file(const std::string& rel, const std::string& text) {
        const auto p = src / rel;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // build reads the tree.
        std::ofstream(p) << text;
    }

    Bytes build() {
        // Folder dates last, once their contents are written.
        for (const auto& [stamp, t] : stamp_times) set_mtime(src / stamp_dirs.at(stamp), t);
        const auto iso = dir / "volume.iso";
        // The command makes an ISO image with an HFS+ volume inside, which is why the volume does
        // not begin at offset 0. Single quotes keep paths with spaces together.
        const std::string cmd = "xorriso -as mkisofs -hfsplus -quiet -o '" + iso.string() + "' '" +
                                src.string() + "' >/dev/null 2>&1";
        // A failed run gives empty bytes, which the test turns into a clear failure message.
        if (std::system(cmd.c_str()) != 0) return {};
        auto text = brantel_test::read_text(iso.string());
        return Bytes(text.begin(), text.end());
    }
};

TEST_F(XorrisoFixture, DatedFoldersBecomeSnapshotsWithTheirTimes) {
    if (!std::filesystem::exists("/usr/bin/xorriso")) GTEST_SKIP() << "xorriso is not installed";
    src = dir / "src";
    stamp_times = {{"2024-05-01-123456", 1714566896},
                   {"2024-06-02-080910", 1717315750},
                   {"2024-07-01-101010", 1719828610}};
    // Two dated folders lie at the top of the tree and the third two levels down under
    // Backups.backupdb, so one volume covers both places where stamps are looked for.
    stamp_dirs = {{"2024-05-01-123456", "2024-05-01-123456"},
                  {"2024-06-02-080910", "2024-06-02-080910"},
                  {"2024-07-01-101010", "Backups.backupdb/MyMac/2024-07-01-101010"}};
    add_file("2024-05-01-123456/Macintosh HD/Users/ann/notes.txt", "first notes\n");
    // At 9000 bytes this file is longer than one band of 8192, so its data cannot fit in a single
    // band file.
    add_file("2024-05-01-123456/Macintosh HD/Users/ann/Photos/trip.jpg", std::string(9000, 'j'));
    add_file("2024-05-01-123456/Macintosh HD/readme", "r");
    add_file("2024-06-02-080910/Macintosh HD/Users/ann/notes.txt", "second notes, longer\n");
    add_file("2024-06-02-080910/Macintosh HD/Users/bob/Caf\xC3\xA9 menu.txt", "menu");
    // The date-shaped folder lies deep inside a stamp, so it must stay part of the path and not
    // become a fourth snapshot.
    add_file("2024-06-02-080910/Macintosh HD/Users/ann/Photos/2020-01-01-000000/old.txt", "o");
    add_file("Backups.backupdb/not-a-stamp.txt", "x");
    add_file("Backups.backupdb/MyMac/2024-07-01-101010/Macintosh HD/Library/prefs.plist", "p");
    add_file("Backups.backupdb/MyMac/2024-07-01-101010/Macintosh HD/todo.txt", "t");
    std::filesystem::create_symlink("2024-07-01-101010", src / "Backups.backupdb/MyMac/Latest");
    add_file("latest/also-not.txt", "y");
    std::filesystem::create_symlink("notes.txt",
                                    src / "2024-05-01-123456/Macintosh HD/Users/ann/link");

    // Ground truth: every regular file below each dated folder, found on disk.
    std::map<std::string, std::set<std::string>> truth;
    for (const auto& [stamp, t] : stamp_times) {
        const auto top = src / stamp_dirs.at(stamp);
        for (auto& e : std::filesystem::recursive_directory_iterator(top)) {
            // is_regular_file follows symbolic links and would accept "link", which points to a
            // real file. The second test keeps it out, as the walk does.
            if (e.is_regular_file() && !e.is_symlink())
                truth[stamp].insert(hfs_form(e.path().lexically_relative(top).string()));
        }
    }
    const auto image = build();
    ASSERT_FALSE(image.empty()) << "xorriso failed";

    // Through band files on disk, as a sparse bundle holds them.
    const auto bands = write_bands(dir / "Mac.sparsebundle", image, 8192);
    // The band size matches the one given to write_bands. With another value, offsets would lead
    // to the wrong band files.
    auto opened = probe_volume(std::make_shared<LocalBands>(bands), 8192);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto volume = *opened;
    EXPECT_GT(volume.volume_offset, 0u);  // inside an Apple partition map

    // The whole listing matches the tree on disk.
    std::set<std::string> listed, on_disk;
    const auto nodes = *list_catalog(volume);
    for (const auto& n : nodes) listed.insert(n.path);
    for (auto& e : std::filesystem::recursive_directory_iterator(src))
        on_disk.insert(hfs_form(e.path().lexically_relative(src).string()));
    // Equality works in both directions. Folders and symbolic links are part of both sets, unlike
    // the snapshots, which hold regular files only.
    EXPECT_EQ(listed, on_disk);

    const auto found = *walk(volume);
    EXPECT_EQ(found, (std::vector<std::string>{"2024-05-01-123456", "2024-06-02-080910",
                                               "2024-07-01-101010"}));
    const auto snaps = snapshots();
    ASSERT_EQ(snaps.size(), 3u);
    for (const auto& [stamp, t] : stamp_times) {
        EXPECT_EQ(snaps.at(stamp).moment, t) << stamp;
        // Equal counts, together with each expected path being present below, mean that the
        // snapshot holds exactly the files found on disk.
        EXPECT_EQ(snaps.at(stamp).files, truth[stamp].size()) << stamp;
        for (const auto& rel : truth[stamp])
            EXPECT_TRUE(*store->snapshot_contains_file(stamp, rel)) << stamp << "/" << rel;
    }
    EXPECT_FALSE(
        *store->snapshot_contains_file("2024-05-01-123456", "Macintosh HD/Users/ann/link"));

    // A file's bytes read back through the catalog.
    const auto catalog = *CatalogDescender::open(volume);
    // The stamp is searched by name alone; the caller need not know that it lies under a
    // computer's folder.
    const auto backed_up = *find_stamp_folder(catalog, "2024-07-01-101010");
    ASSERT_TRUE(backed_up);
    const auto todo = *find_file(catalog, *backed_up, {"Macintosh HD", "todo.txt"});
    ASSERT_TRUE(todo);
    EXPECT_EQ(todo->size, 1u);
    const auto stamp = *catalog.lookup(kRootFolderId, "2024-06-02-080910");
    ASSERT_TRUE(stamp);
    // Checked before std::get is used below. The message is evaluated only on failure, when the
    // hit holds a file, so reading the file's id there does not throw.
    ASSERT_TRUE(std::holds_alternative<CatalogFolderHit>(*stamp))
        << std::get<CatalogFileHit>(*stamp).file_id;
    const auto notes = *find_file(catalog, std::get<CatalogFolderHit>(*stamp).folder_id,
                                  {"Macintosh HD", "Users", "ann", "notes.txt"});
    ASSERT_TRUE(notes);
    const auto bytes = *read_file_data(volume, *notes, 1000);
    // The first backup has a notes.txt at the same path with other text, so these bytes also prove
    // that the right stamp was searched.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "second notes, longer\n");
    // A lookup passes through the dated folder inside Photos like through any other folder.
    const auto photo =
        *find_file(catalog, std::get<CatalogFolderHit>(*stamp).folder_id,
                   {"Macintosh HD", "Users", "ann", "Photos", "2020-01-01-000000", "old.txt"});
    ASSERT_TRUE(photo);
}

}  // namespace
