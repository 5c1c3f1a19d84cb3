// Containers from the fixture writer, accepted only when apfsck passes them and fsapfsinfo lists
// the tree the reader lists.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "daemon/index/apfs/backup.hpp"
#include "daemon/index/apfs/checkpoint.hpp"
#include "daemon/index/apfs/select.hpp"
#include "daemon/index/apfs/snapshot.hpp"
#include "daemon/index/band_sources.hpp"
#include "daemon/index/tests/apfs_fixture.hpp"
#include "daemon/index/tests/apfs_test_support.hpp"

namespace {

using namespace brantel_apfs_test;
namespace fx = brantel_apfs_fixture;
using namespace brantel_daemon::index::apfs;
using brantel_index_test::TempDir;

// Copies the characters without a terminating zero, so the string's length is the file's size: the
// size checks below count on "one" being 3 bytes and "two, longer" being 11.
fx::Bytes text(const std::string& s) {
    return fx::Bytes(s.begin(), s.end());
}

// Builds the container, has apfsck check it, and compares fsapfsinfo's listing of each volume
// with ours. Answers the opened container.
std::optional<volume::Container> accepted(const std::vector<fx::Volume>& volumes,
                                          const TempDir& dir, std::string* failure,
                                          std::size_t records_per_node = 48) {
    // A single volume gets the 128 MiB minimum; more than one needs the 1 GiB container to have
    // room.
    auto base = fx::empty_container(volumes.size() > 1 ? (1ull << 30) : (128ull << 20));
    // ACCEPTED and the deep-tree test compare this message word for word to skip instead of fail,
    // so a change here has to be made there too.
    if (!base) {
        *failure = "mkapfs is not installed";
        return {};
    }
    std::string why;
    auto img = fx::build(*base, volumes, &why, records_per_node);
    if (!img) {
        *failure = "fixture: " + why;
        return {};
    }
    img->write(dir / "c.img");
    const CommandRun check = run("/usr/sbin/apfsck -cuw '" + (dir / "c.img").string() + "'");
    // Written before the checker's status is looked at, so that an image apfsck refuses is kept as
    // well. Each call writes to the same path; run a single test to keep the image of that test.
    if (const char* keep = std::getenv("BRANTEL_FIXTURE_KEEP")) img->write(keep);
    if (check.status != 0) {
        *failure = "apfsck: " + check.output;
        return {};
    }
    // The reader takes the container from a sparse bundle made of the same image, as the index
    // meets it.
    img->write_bundle(dir / "c.sparsebundle", 1 << 20);
    // The container returned reads from band files under `dir`, which is why the caller owns the
    // directory and not this function. The band size given to open has to be the one the bundle
    // was cut with, 1 MiB in both places.
    auto source = std::make_shared<brantel_daemon::index::walker::LocalBands>(
        dir / "c.sparsebundle" / "bands");
    auto c = volume::Container::open(source, 1 << 20, 0);
    if (!c.ok()) {
        *failure = "open: " + c.error().text();
        return {};
    }
    const auto theirs_all = fsapfsinfo_trees(dir / "c.img");
    // The counts have to agree before the loop, which indexes fsapfsinfo's listings by our volume
    // slots.
    if (theirs_all.size() != c->volume_oids.size()) {
        *failure = "fsapfsinfo lists " + std::to_string(theirs_all.size()) + " volumes";
        return {};
    }
    // One slot number indexes the requested volumes, the container's volume oids and fsapfsinfo's
    // listings, so all three have to be in the same order.
    for (std::size_t slot = 0; slot < c->volume_oids.size(); ++slot) {
        auto v = c->volume(c->volume_oids[slot]);
        if (!v.ok()) {
            *failure = "volume: " + v.error().text();
            return {};
        }
        // fsapfsinfo reads an oid through its oldest version in the object map, whatever the
        // transaction: where the generations share their oids it lists the first snapshot's
        // tree as the live one, and apfsck alone checks the image.
        if (volumes[slot].tree_oids_kept) continue;
        // The comparison below is by position, so both listings have to hold the same entries in
        // the same order, not merely the same set.
        const auto ours = list_tree(*v);
        const auto& theirs = theirs_all[slot];
        if (ours != theirs) {
            *failure = "listings differ: fsapfsinfo lists " + std::to_string(theirs.size()) +
                       " entries, the reader " + std::to_string(ours.size());
            // Runs to the end of the longer listing and puts "-" where the shorter one has run
            // out: with three entries from fsapfsinfo and two from the reader, the last line reads
            // "name | -".
            for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
                *failure += "\n  " + (i < theirs.size() ? theirs[i] : "-") + " | " +
                            (i < ours.size() ? ours[i] : "-");
            }
            return {};
        }
    }
    return *c;
}

// A macro and not a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in, which has to be the test body. The pasted names keep the directory and the container
// alive as long as the reference `var`. A volume list with a comma at its top level needs its own
// parentheses, as in (std::vector<fx::Volume>{a, b}), or the preprocessor splits it into two
// arguments.
#define ACCEPTED(var, volumes)                                              \
    std::string var##_why;                                                  \
    TempDir var##_dir;                                                      \
    auto var##_opt = accepted(volumes, var##_dir, &var##_why);              \
    if (!var##_opt && var##_why == "mkapfs is not installed") GTEST_SKIP(); \
    ASSERT_TRUE(var##_opt) << var##_why;                                    \
    const volume::Container& var = *var##_opt

using Row = std::pair<std::string, CatalogEntry>;

// Collects what the walk hands on, in its order, as pairs of stamp and copied entry. The callback
// answers success for each row, so an error seen here comes from the walk itself.
std::vector<Row> walked(const select::BackupVolume& b) {
    std::vector<Row> rows;
    auto r = backup::walk_backup(b, [&](const CatalogEntry& e, const std::string& stamp) {
        rows.emplace_back(stamp, e);
        return Res<void>{};
    });
    // EXPECT and not ASSERT, since an ASSERT cannot return from a function with a result. After a
    // failed walk the caller still gets the rows gathered so far, so callers assert the count
    // before they index.
    EXPECT_TRUE(r.ok()) << r.error().text();
    return rows;
}

// Covers a volume without snapshots, where each dated folder at the top is one backup and paths
// are given relative to that folder.
TEST(ApfsFixture, DatedDirectoriesAreWalkedUnderTheirStamps) {
    fx::Volume v;
    v.live.dirs = {"2024-01-01-000000", "2024-01-01-000000/Users", "2024-02-01-000000",
                   "2024-02-01-000000/Users", "2024-02-01-000000/Users/2023-12-31-235959"};
    v.live.files = {{"2024-01-01-000000/Users/notes.txt", text("hello\n"), 1704067200},
                    {"2024-02-01-000000/Users/notes.txt", text("hello again\n"), 1706745600},
                    {"2024-02-01-000000/Users/2023-12-31-235959/inner.txt", text("x"), 1706745601},
                    {"2024-02-01-000000/2023-11-11-111111", text("stamp-named file"), 1706745602},
                    {"top.txt", text("top\n"), 1704067201}};
    v.live.links = {{"2024-01-01-000000/link", "Users/notes.txt"}};
    ACCEPTED(c, {v});
    auto chosen = select::select_backup_volume(c);
    ASSERT_TRUE(chosen.ok()) << chosen.error().text();
    // With two dated folders at the top, the choice names the earlier one, yet the rows below come
    // from both.
    EXPECT_EQ(chosen->dated_directory, "2024-01-01-000000");
    EXPECT_TRUE(chosen->records.empty());
    std::vector<std::string> got;
    for (const auto& [stamp, e] : walked(*chosen)) got.push_back(stamp + ":" + e.path);
    // Stamp-shaped names below the top of the backup are ordinary names of their snapshot.
    std::sort(got.begin(), got.end());
    // Five files and a link are written, but four rows come back: top.txt lies outside the dated
    // folders, and the link is not handed on as a row. The rows are sorted first, so the walk's
    // own order is not tested here.
    EXPECT_EQ(got, (std::vector<std::string>{"2024-01-01-000000:Users/notes.txt",
                                             "2024-02-01-000000:2023-11-11-111111",
                                             "2024-02-01-000000:Users/2023-12-31-235959/inner.txt",
                                             "2024-02-01-000000:Users/notes.txt"}));
}

// With fresh oids for every generation's tree, or with one oid for every generation's tree (as
// APFS keeps them), each snapshot reads its own generation.
TEST(ApfsFixture, TimeMachineSnapshotsAreWalkedInTheirScopeDirectories) {
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "tree oids kept" : "fresh tree oids");
        fx::Volume v;
        // When the oids are kept, accepted() leaves out the comparison with fsapfsinfo, so the
        // checks below are what holds the reader to the right generation.
        v.tree_oids_kept = kept;
        // The scope folder carries the stamp `prev`, not the snapshot's own, so the reader cannot
        // find it by putting ".previous" after the snapshot's stamp. The manifest lies beside that
        // folder and has to stay out of the walk.
        const auto snap = [](const std::string& stamp, const std::string& prev,
                             const std::string& content) {
            fx::Snapshot s;
            s.name = "com.apple.TimeMachine." + stamp + ".backup";
            s.tree.dirs = {prev + ".previous", prev + ".previous/Macintosh HD",
                           prev + ".previous/Macintosh HD/Users"};
            s.tree.files = {{prev + ".previous/Macintosh HD/Users/a.txt", text(content), 1704067200},
                            {"backup_manifest.plist", text("<plist/>"), 1704067200}};
            return s;
        };
        v.snapshots = {snap("2024-01-01-000000", "2023-12-31-000000", "one"),
                       snap("2024-01-02-000000", "2024-01-01-000000", "two, longer")};
        // The live tree repeats the newest snapshot; the walk must still give two rows, one for
        // each snapshot and none for the live tree.
        v.live = v.snapshots.back().tree;
        ACCEPTED(c, {v});
        auto chosen = select::select_backup_volume(c);
        ASSERT_TRUE(chosen.ok()) << chosen.error().text();
        ASSERT_EQ(chosen->records.size(), 2u);
        EXPECT_EQ(chosen->records[0].name, "com.apple.TimeMachine.2024-01-01-000000.backup");
        const auto rows = walked(*chosen);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].first, "2024-01-01-000000");
        // The path starts below the scope folder: "2023-12-31-000000.previous/Macintosh
        // HD/Users/a.txt" is handed on without its first part.
        EXPECT_EQ(rows[0].second.path, "Macintosh HD/Users/a.txt");
        // The two generations differ in length, 3 bytes against 11, so a row read from the wrong
        // generation shows up in its size.
        EXPECT_EQ(rows[0].second.size, 3u);
        EXPECT_EQ(rows[1].first, "2024-01-02-000000");
        EXPECT_EQ(rows[1].second.size, 11u);

        // Previews read each snapshot's own generation of the file.
        for (const auto& [stamp, want] :
             {std::pair<std::string, std::string>{"2024-01-01-000000", "one"},
              {"2024-01-02-000000", "two, longer"}}) {
            auto got =
                backup::read_snapshot_file(*chosen, stamp, {"Macintosh HD", "Users", "a.txt"}, 1000);
            // Two things are checked: that the read succeeded, and that it found a file. The inner
            // value is empty when there is nothing to read.
            ASSERT_TRUE(got.ok() && *got) << stamp;
            EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), want);
        }
        // No snapshot has this stamp. The answer is a successful result with nothing in it, not an
        // error.
        EXPECT_FALSE(*backup::read_snapshot_file(*chosen, "2024-01-03-000000", {"x"}, 10));

        // Each snapshot's file body is the one of its own generation.
        walk::NodeCache cache;
        // Takes the longer way by hand: snapshot record to superblock, to that generation's view,
        // to its scope folder, to the file. Both generations share one cache; with kept oids, a
        // cache that told nodes apart by oid alone would give the second snapshot the first one's
        // nodes.
        for (std::size_t i = 0; i < 2; ++i) {
            const auto view = chosen->volume.generation(chosen->records[i].superblock);
            ASSERT_TRUE(view.ok()) << view.error().text();
            const auto scope = view->scope_directory(cache, chosen->records[i].name);
            ASSERT_TRUE(scope.ok()) << scope.error().text();
            auto body = view->read_below(cache, *scope, {"Macintosh HD", "Users", "a.txt"}, 100);
            ASSERT_TRUE(body.ok() && *body);
            EXPECT_EQ(std::string((*body)->begin(), (*body)->end()), i == 0 ? "one" : "two, longer");
        }
    }
}

// A snapshot metadata tree kept as a virtual object, its nodes found through the object map.
TEST(ApfsFixture, VirtualSnapshotTreeIsFoundThroughTheObjectMap) {
    // Built by hand instead of through ACCEPTED, because apfsck expects a physical snapshot tree
    // and would not pass this image. The blocks are served from memory, so no directory is needed.
    auto base = fx::empty_container();
    if (!base) GTEST_SKIP() << "mkapfs is not installed";
    fx::Volume v;
    for (int i = 1; i <= 20; ++i) {
        const std::string stamp = fmt::format("2024-01-{:02}-000000", i);
        fx::Snapshot s;
        s.name = "com.apple.TimeMachine." + stamp + ".backup";
        s.tree.dirs = {stamp + ".previous"};
        // The body is the stamp itself, 17 characters, which is the size checked at the end.
        s.tree.files = {{stamp + ".previous/f", text(stamp), 1704067200 + i}};
        v.snapshots.push_back(s);
    }
    v.live = v.snapshots.back().tree;
    v.virtual_snapshot_tree = true;
    std::string why;
    // Even at one record for each snapshot, 20 records at 4 a node need five leaves, more than a
    // single parent of 4 can hold, so the lookup has to go down through several levels.
    auto img = fx::build(*base, {v}, &why, 4);  // several levels of snapshot records
    ASSERT_TRUE(img) << why;
    // The image is moved into the source, so `img` must not be used after this. The 8 MiB band
    // size is given again to open and has to match.
    auto source = std::make_shared<fx::ImageBands>(std::move(*img), 8 << 20);
    auto c = volume::Container::open(source, 8 << 20, 0);
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto chosen = select::select_backup_volume(*c);
    ASSERT_TRUE(chosen.ok()) << chosen.error().text();
    ASSERT_EQ(chosen->records.size(), 20u);
    // A virtual oid, not one of the blocks the writer places from 20000 on.
    EXPECT_LT(chosen->volume.snapshot_tree, 20000u);
    EXPECT_EQ(chosen->records[19].name, "com.apple.TimeMachine.2024-01-20-000000.backup");
    const auto rows = walked(*chosen);
    ASSERT_EQ(rows.size(), 20u);
    // Stamps count from day 1 and rows from 0, so row 4 belongs to the fifth snapshot.
    EXPECT_EQ(rows[4].first, "2024-01-05-000000");
    EXPECT_EQ(rows[4].second.size, 17u);
}

TEST(ApfsFixture, ManyFilesMakeADeepTreeThatReadsInOrder) {
    fx::Volume v;
    v.live.dirs = {"2024-03-01-101010", "2024-03-01-101010/big"};
    for (int i = 0; i < 400; ++i) {
        v.live.files.push_back({"2024-03-01-101010/big/file-" + std::to_string(i) + ".txt",
                                text("content " + std::to_string(i)), 1709287810 + i});
    }
    // Six records a node: the file-system tree and the object map grow several levels.
    std::string why;
    TempDir dir;
    // Called directly because ACCEPTED has no way to pass the cap on records; the skip for a
    // missing mkapfs is therefore repeated by hand.
    auto c = accepted({v}, dir, &why, 6);
    if (!c && why == "mkapfs is not installed") GTEST_SKIP();
    ASSERT_TRUE(c) << why;
    auto vol = c->volume(c->volume_oids[0]);
    ASSERT_TRUE(vol.ok());
    walk::NodeCache cache;
    // The file-system root is a virtual oid and has to be resolved through the object map to a
    // block first, while the object map's own root is read straight from its block number.
    const auto fs_root = btree::read_node(vol->image(), *vol->resolve(cache, vol->root_tree));
    ASSERT_TRUE(fs_root.ok());
    // Leaves are level 0. At one record a file, 400 records at six a node already fill 67 leaves,
    // then 12 nodes, then 2, then a root, so level 2 is a modest lower bound.
    EXPECT_GE(fs_root->level, 2u);
    // The map needs an entry for each node of the file-system tree; 67 or more entries at six a
    // node cannot fit in one leaf.
    EXPECT_GE(btree::read_node(vol->image(), vol->omap_tree)->level, 1u);
    auto chosen = select::select_backup_volume(*c);
    ASSERT_TRUE(chosen.ok()) << chosen.error().text();
    const auto rows = walked(*chosen);
    ASSERT_EQ(rows.size(), 400u);
    std::set<std::string> names;
    for (const auto& [stamp, e] : rows) names.insert(e.name);
    // Together with the row count this shows that no file was handed on twice: a repeat would
    // leave fewer than 400 distinct names.
    EXPECT_EQ(names.size(), 400u);
}

}  // namespace

namespace {

// A small snapshot whose only file has its own name as content, so the name alone tells which
// generation a row came from. Unlike the snapshots above, its scope folder carries the snapshot's
// own stamp.
fx::Snapshot tm_snapshot(const std::string& stamp, const std::string& file) {
    fx::Snapshot s;
    s.name = "com.apple.TimeMachine." + stamp + ".backup";
    s.tree.dirs = {stamp + ".previous"};
    s.tree.files = {{stamp + ".previous/" + file, text(file), 1704067200}};
    return s;
}

// The object map answers a lookup with the newest version of the oid written at or before the
// transaction asked for: each generation finds its own tree root under the one oid they share.
TEST(ApfsFixture, TheObjectMapAnswersEachTransactionWithItsOwnVersion) {
    fx::Volume kept;
    kept.tree_oids_kept = true;
    kept.snapshots = {tm_snapshot("2024-05-01-000000", "a.txt"),
                      tm_snapshot("2024-05-02-000000", "b.txt")};
    // The live tree holds a file that neither snapshot has, so it is a third version of its own
    // and not a repeat of the last snapshot.
    kept.live = tm_snapshot("2024-05-04-000000", "d.txt").tree;
    // Its snapshot takes a transaction between the first volume's last snapshot and its live
    // tree, one that the first volume's object map never names.
    fx::Volume other;
    other.name = "Other";
    other.snapshots = {tm_snapshot("2024-05-03-000000", "c.txt")};
    other.live = other.snapshots[0].tree;
    ACCEPTED(c, (std::vector<fx::Volume>{kept, other}));
    auto live = c.volume(c.volume_oids[0]);
    ASSERT_TRUE(live.ok()) << live.error().text();
    auto records = snapshot::snapshot_records(*live);
    ASSERT_TRUE(records.ok()) << records.error().text();
    ASSERT_EQ(records->size(), 2u);
    std::vector<std::uint64_t> xids;
    for (const auto& r : *records) {
        auto generation = live->generation(r.superblock);
        ASSERT_TRUE(generation.ok()) << generation.error().text();
        // The table below needs this: it looks up one oid at different transactions, which tests
        // nothing unless the versions really share that oid.
        ASSERT_EQ(generation->root_tree, live->root_tree) << "the generations share one oid";
        xids.push_back(generation->xid);
    }
    const std::uint64_t first = xids[0], second = xids[1], now = live->xid;
    // Makes sure that second + 1 lies strictly before the live tree's transaction, so the third
    // row asks for a transaction at which this oid has no version.
    ASSERT_LT(second + 1, now);
    // Hides the file's other Row, the pair of stamp and entry, within this test.
    struct Row {
        const char* what;
        std::uint64_t xid;
        std::uint64_t version;  // the transaction that wrote the node found; 0 for none
    };
    // Were the versions written at 5, 6 and 8, asking at 7 would find 6, asking at 13 would find
    // 8, and asking at 4 would find nothing.
    const Row rows[] = {
        {"the first snapshot's transaction", first, first},
        {"the second snapshot's transaction", second, second},
        {"a transaction between the second snapshot and the live tree", second + 1, second},
        {"the live tree's transaction", now, now},
        {"a transaction after every version", now + 5, now},
        {"a transaction before every version", first - 1, 0},
    };
    const auto image = live->image();
    for (const auto& row : rows) {
        auto block = btree::omap_lookup(image, live->omap_tree, live->root_tree, row.xid);
        if (row.version == 0) {
            ASSERT_FALSE(block.ok()) << row.what;
            // The message has to name both the oid and the transaction asked for, since either one
            // alone does not say which lookup failed.
            EXPECT_NE(block.error().text().find(
                          fmt::format("APFS omap carries no entry for oid {} at xid {}",
                                      live->root_tree, row.xid)),
                      std::string::npos)
                << row.what << ": " << block.error().text();
            continue;
        }
        ASSERT_TRUE(block.ok()) << row.what << ": " << block.error().text();
        // The lookup answers with a block number only. The transaction stored in the node's own
        // header shows which version that block holds.
        auto node = blockio::read_block(image, *block);
        ASSERT_TRUE(node.ok()) << row.what;
        EXPECT_EQ(*bytes::le_u64(*node, object::kXid), row.version) << row.what;
    }
}

// The volume with snapshots comes first, so a choice that took the first volume with any backup on
// it would fail here.
TEST(ApfsFixture, TwoVolumesChooseTheDatedDirectoryOverSnapshots) {
    fx::Volume snaps;
    snaps.name = "Snaps";
    snaps.snapshots = {tm_snapshot("2024-05-01-000000", "s.txt")};
    snaps.live = snaps.snapshots[0].tree;
    fx::Volume dated;
    dated.name = "Dated";
    dated.live.dirs = {"2024-06-01-000000"};
    dated.live.files = {{"2024-06-01-000000/d.txt", text("d"), 1717200000}};
    ACCEPTED(c, (std::vector<fx::Volume>{snaps, dated}));
    ASSERT_EQ(c.volume_oids.size(), 2u);
    auto chosen = select::select_backup_volume(c);
    ASSERT_TRUE(chosen.ok()) << chosen.error().text();
    EXPECT_EQ(chosen->dated_directory, "2024-06-01-000000");
    const auto rows = walked(*chosen);
    // Just the dated volume's file; s.txt from the other volume must not be mixed in.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first + ":" + rows[0].second.path, "2024-06-01-000000:d.txt");
}

// Two volumes that both hold backup snapshots leave no ground to prefer one, so the choice has to
// end in an error and not in a guess.
TEST(ApfsFixture, TwoVolumesWithSnapshotsAreRefused) {
    fx::Volume a;
    a.snapshots = {tm_snapshot("2024-05-01-000000", "a.txt"),
                   tm_snapshot("2024-05-02-000000", "b.txt")};
    a.live = a.snapshots[1].tree;
    fx::Volume b;
    b.name = "Other";
    b.snapshots = {tm_snapshot("2024-05-03-000000", "c.txt")};
    b.live = b.snapshots[0].tree;
    ACCEPTED(c, (std::vector<fx::Volume>{a, b}));
    auto chosen = select::select_backup_volume(c);
    ASSERT_FALSE(chosen.ok());
    // The whole text is compared, so a change of wording has to be made here too. Volumes are told
    // apart by slot, in container order, each with its stamps listed.
    EXPECT_EQ(chosen.error().text(),
              "unsupported volume format: the bundle's APFS container holds snapshots named like "
              "Time Machine backups on more than one volume, and no one of them is the backup "
              "volume: slot 0 lists 2024-05-01-000000 and 2024-05-02-000000, slot 1 lists "
              "2024-05-03-000000; nothing in this bundle is indexed");
}

}  // namespace

#include "daemon/index/snapshot_writers.hpp"
#include "daemon/index/store.hpp"

namespace {

// A stamp-shaped folder deep inside a backup is an ordinary folder of that backup: the walk
// hands its files on under the backup's own stamp, so the writers see each snapshot once and
// the backup keeps every row it committed.
TEST(ApfsFixture, StampNamesBelowTheTopLeaveTheBackupWhole) {
    // Files lie above, inside and beside the stamp-named folder. Were that folder taken for a
    // backup of its own, the store would show a second snapshot and fewer than three files in the
    // first.
    fx::Volume v;
    v.live.dirs = {"2024-02-01-000000", "2024-02-01-000000/a",
                   "2024-02-01-000000/a/2020-01-01-000000", "2024-02-01-000000/z"};
    v.live.files = {{"2024-02-01-000000/a/first.txt", text("1"), 1706745600},
                    {"2024-02-01-000000/a/2020-01-01-000000/deep.txt", text("2"), 1706745601},
                    {"2024-02-01-000000/z/last.txt", text("3"), 1706745602}};
    ACCEPTED(c, {v});
    auto chosen = select::select_backup_volume(c);
    ASSERT_TRUE(chosen.ok()) << chosen.error().text();

    TempDir dir;
    auto store = brantel_daemon::index::store::IndexStore::open(dir / "index.sqlite3");
    ASSERT_TRUE(store.ok()) << store.error().text();
    brantel_daemon::index::walker::PassCounters counters;
    brantel_daemon::index::walker::SnapshotWindows windows(*store, counters);
    // The writer's result is handed back to the walk, so a row that fails to be stored is not
    // silently dropped.
    auto walk = backup::walk_backup(
        *chosen, [&](const CatalogEntry& e, const std::string& s) { return windows.row(e, s); });
    ASSERT_TRUE(walk.ok()) << walk.error().text();
    // The windows are closed before the store is read, so that the checks below see the finished
    // snapshot.
    ASSERT_TRUE(windows.close().ok());
    auto snaps = store->snapshots();
    ASSERT_TRUE(snaps.ok());
    ASSERT_EQ(snaps->size(), 1u);
    EXPECT_EQ((*snaps)[0].name, "2024-02-01-000000");
    EXPECT_EQ((*snaps)[0].files, 3u);
    EXPECT_TRUE(
        *store->snapshot_contains_file("2024-02-01-000000", "a/2020-01-01-000000/deep.txt"));
    EXPECT_EQ(counters.snapshots_written, 1u);
}

// Needs no container: the guard is given rows directly, in an order that returns to an earlier
// stamp.
TEST(ApfsBackupWalk, ASnapshotLeftBehindIsNotTakenUpAgain) {
    std::vector<std::string> seen;
    backup::OncePerSnapshot once([&](const CatalogEntry& e, const std::string& s) -> Res<void> {
        seen.push_back(s + ":" + e.name);
        return {};
    });
    CatalogEntry e;
    e.name = "f";
    ASSERT_TRUE(once.row(e, "2024-01-01-000000").ok());
    // Further rows of the current snapshot are fine; it is the move to another stamp that closes
    // the earlier one for good.
    ASSERT_TRUE(once.row(e, "2024-01-01-000000").ok());
    ASSERT_TRUE(once.row(e, "2024-01-02-000000").ok());
    auto again = once.row(e, "2024-01-01-000000");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(),
              "APFS backup hands on files of snapshot 2024-01-01-000000 again after another "
              "snapshot, and one pass writes each snapshot once");
    // Four rows went in and three came out, so the refused row never reached the callback.
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
