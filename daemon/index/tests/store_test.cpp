/*
 * Exercises the index store against real SQLite files in temporary folders: opening and upgrading
 * a database, the transaction steps, rewriting and pruning snapshots, searching, and the bundle
 * watermarks. Most tests run on StoreFixture, whose write() puts one snapshot in through a whole
 * transaction. Results are read back through the store's own queries and, where the tables
 * themselves matter, through a second plain connection that sees only committed rows.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "daemon/index/store.hpp"
#include "daemon/index/tests/index_test_support.hpp"

namespace {

using namespace brantel_daemon::index::store;
using brantel_daemon::index::walker::CatalogEntry;
using brantel_daemon::index::walker::IndexError;
using brantel_index_test::TempDir;

// The defaults, size 10 and time 100, turn up again in the expected SearchHit further down. Within
// one snapshot each entry needs its own cnid, because a repeated one makes write_entries fail.
CatalogEntry entry(std::string name, std::string path, std::uint32_t cnid, std::uint64_t size = 10,
                   std::int64_t mtime = 100) {
    return CatalogEntry{std::move(name), std::move(path), size, mtime, cnid, 2};
}

// Reads one integer with a connection of the test's own.
std::int64_t scalar(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // Stays -1 when the query fails or gives no row, so a failure cannot pass for a count of 0.
    std::int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return v;
}

// Builds or changes a database without going through the store. A failed assertion leaves only
// this helper, and the calling test goes on.
void raw_exec(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(raw);
}

// SQLite keeps this setting per connection, so it has to be asked on the store's own connection; a
// second one, as scalar() opens, would report its own value.
bool foreign_keys_on(const IndexStore& s) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s.connection(), "PRAGMA foreign_keys", -1, &st, nullptr);
    const bool on = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
    sqlite3_finalize(st);
    return on;
}

// The members' order matters: db is built from dir, and the store is destroyed first, closing the
// database before its folder goes. It is an optional so that a test can close it early with
// reset().
struct StoreFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path db = dir / "root/index.sqlite3";
    std::optional<IndexStore> store;

    void SetUp() override {
        auto s = IndexStore::open(db);
        ASSERT_TRUE(s.ok()) << s.error().text();
        store.emplace(std::move(s).value());
    }

    // The order is fixed: the snapshot row comes before its entries, which fail without one, and
    // the prune comes last, once the new files are in, to drop names that a rewrite left unused.
    // All of it becomes visible with the commit.
    void write(const std::string& snap, std::int64_t stamp, const std::vector<CatalogEntry>& es) {
        ASSERT_TRUE(store->begin().ok());
        auto w = store->write_snapshot_row(snap, stamp);
        ASSERT_TRUE(w.ok()) << w.error().text();
        auto e = store->write_entries(snap, es);
        ASSERT_TRUE(e.ok()) << e.error().text();
        ASSERT_TRUE(NamesFtsInvariant::prune(store->connection()).ok());
        ASSERT_TRUE(store->commit().ok());
    }
};

TEST_F(StoreFixture, OpenCreatesTheFileInWalModeAndReopenKeepsRows) {
    EXPECT_TRUE(std::filesystem::exists(db));
    EXPECT_EQ(store->tx_state(), TxState::None);
    EXPECT_FALSE(store->volumes_root().has_value());
    // Six names are asked for, so 6 means each exists once. The helper tables FTS5 makes for
    // names_fts have longer names and are not counted.
    EXPECT_EQ(scalar(db,
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('snapshots','files',"
                     "'names','names_fts','bundle_state','files_by_name_id')"),
              6);
    EXPECT_TRUE(foreign_keys_on(*store));

    write("2024-05-01-123456", 1714566896, {entry("a.txt", "docs/a.txt", 16)});
    store.reset();
    // WAL mode is recorded in the database file, so a new connection still finds it after the
    // store has closed.
    EXPECT_EQ(scalar(db, "SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);
    auto again = IndexStore::open(db);
    ASSERT_TRUE(again.ok());
    auto snaps = again->snapshots();
    ASSERT_TRUE(snaps.ok());
    EXPECT_EQ(*snaps, (std::vector<SnapshotSummary>{{"2024-05-01-123456", 1}}));

    // Unlike open(), the read-only way in takes the volumes folder and hands it back from
    // volumes_root().
    auto ro = IndexStore::open_read_only(db, dir / "volumes");
    ASSERT_TRUE(ro.ok());
    EXPECT_EQ(ro->volumes_root(), std::optional<std::filesystem::path>(dir / "volumes"));
    EXPECT_TRUE(foreign_keys_on(*ro));
    EXPECT_EQ(ro->snapshot_moment("2024-05-01-123456")->value(), 1714566896);
    // The read-only handle refuses writes at the database.
    ASSERT_TRUE(ro->begin().ok());
    // begin() goes through even on the read-only handle; the refusal comes with the first write
    // and is a Database error, not one of the store's own transaction refusals.
    auto w = ro->write_snapshot_row("2024-05-01-000000", 1);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, IndexError::Kind::Database);
    ro->rollback();
}

TEST(Store, OpenFailuresNameThePath) {
    TempDir dir;
    auto ro = IndexStore::open_read_only(dir / "missing.sqlite3", dir / "volumes");
    ASSERT_FALSE(ro.ok());
    EXPECT_EQ(ro.error().kind, IndexError::Kind::Message);
    // rfind with position 0 gives 0 only when the text starts with this prefix. The rest of the
    // message is the system's wording and is left open.
    EXPECT_EQ(ro.error().text().rfind("opening " + (dir / "missing.sqlite3").string() + ": ", 0),
              0u);
    // A failed read-only open must not leave an empty database behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite3"));

    // A plain file stands where a folder is needed, so creating "file/sub" fails before SQLite is
    // reached.
    brantel_index_test::write_file(dir / "file", {1});
    auto rw = IndexStore::open(dir / "file/sub/index.sqlite3");
    ASSERT_FALSE(rw.ok());
    EXPECT_EQ(rw.error().text().rfind("creating " + (dir / "file/sub").string() + ": ", 0), 0u);
}

TEST(Store, LegacyDatabaseGainsTheStampColumnOnceAndReadsOldStampsAsZero) {
    TempDir dir;
    const auto db = dir / "index.sqlite3";
    // An index from before stamps and watermarks.
    raw_exec(db,
             "CREATE TABLE snapshots (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
             "CREATE TABLE names (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
             "CREATE TABLE files (id INTEGER PRIMARY KEY, snapshot_id INTEGER NOT NULL"
             " REFERENCES snapshots(id) ON DELETE CASCADE, name_id INTEGER NOT NULL REFERENCES"
             " names(id), cnid INTEGER NOT NULL, parent_cnid INTEGER NOT NULL, path TEXT NOT NULL,"
             " size INTEGER NOT NULL, mtime INTEGER NOT NULL, is_dir INTEGER NOT NULL,"
             " UNIQUE(snapshot_id, cnid));"
             "CREATE VIRTUAL TABLE names_fts USING fts5(name);"
             "INSERT INTO snapshots(id, name) VALUES (1, '2020-01-01-000000');"
             "INSERT INTO names(id, name) VALUES (7, 'Report.pdf');"
             "INSERT INTO names_fts(rowid, name) VALUES (7, 'Report.pdf');"
             "INSERT INTO files VALUES (1, 1, 7, 20, 2, 'Report.pdf', -5, 50, 0);");

    // Read-only: no bundle_state, no stamp column, and every query still answers.
    {
        // The inner scope closes this handle before the writable opens below change the schema.
        auto ro = IndexStore::open_read_only(db, dir / "volumes");
        ASSERT_TRUE(ro.ok()) << ro.error().text();
        // "rep" finds "Report.pdf" through the full-text row with rowid 7, the id of the name it
        // stands for.
        auto hits = ro->search("rep", 10);
        ASSERT_TRUE(hits.ok()) << hits.error().text();
        ASSERT_EQ(hits->size(), 1u);
        EXPECT_EQ((*hits)[0].size, 0u);  // a negative stored size reads as 0
        EXPECT_TRUE(ro->file_versions_bounded("Report.pdf", 5).ok());
        EXPECT_TRUE(ro->snapshot_contains_file("2020-01-01-000000", "Report.pdf").value());
        // Still absent: the read-only open must cope with the old schema and not upgrade it.
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='bundle_state'"), 0);
    }

    // The first pass adds the missing column and the second finds it there. Adding it blindly
    // again would fail, as SQLite refuses a duplicate column. The old row reads as stamp 0 with
    // one file both times.
    for (int pass = 0; pass < 2; ++pass) {
        auto rw = IndexStore::open(db);
        ASSERT_TRUE(rw.ok()) << rw.error().text();
        EXPECT_EQ(rw->snapshot_moment("2020-01-01-000000")->value(), 0);
        auto hits = rw->list_snapshots(10);
        ASSERT_TRUE(hits.ok());
        EXPECT_EQ(*hits, (std::vector<SnapHit>{{"2020-01-01-000000", 0, 1}}));
    }
    EXPECT_EQ(scalar(db,
                     "SELECT count(*) FROM pragma_table_info('snapshots')"
                     " WHERE name='stamp_mtime'"),
              1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='bundle_state'"), 1);
}

// Walks the transaction states: None, Open, Committed, then Open again and RolledBack. A step out
// of order must return its refusal and leave both the state and the tables as they were.
TEST_F(StoreFixture, TransactionStepsAreRefusedOutOfOrder) {
    const std::vector<CatalogEntry> one{entry("a", "a", 16)};
    auto w = store->write_entries("2024-05-01-123456", one);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "index transaction refused: no transaction is open");
    EXPECT_EQ(store->write_snapshot_row("2024-05-01-123456", 0).error().text(),
              "index transaction refused: no transaction is open");
    EXPECT_EQ(store->commit().error().text(), "index transaction refused: no transaction is open");
    EXPECT_EQ(store->tx_state(), TxState::None);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM snapshots"), 0);

    ASSERT_TRUE(store->begin().ok());
    // The refused second begin() leaves the first transaction open and usable.
    EXPECT_EQ(store->begin().error().text(),
              "index transaction refused: a transaction is already open");
    EXPECT_EQ(store->tx_state(), TxState::Open);
    // A name of blanks counts as no name. The refusal does not end the transaction, as the commit
    // after it shows.
    EXPECT_EQ(store->write_snapshot_row("  \t", 0).error().text(),
              "a snapshot with no stamp name cannot be indexed: the name is the store's key");
    ASSERT_TRUE(store->commit().ok());
    EXPECT_EQ(store->tx_state(), TxState::Committed);
    // Both end states, Committed and RolledBack, allow a new begin().
    ASSERT_TRUE(store->begin().ok());
    store->rollback();
    EXPECT_EQ(store->tx_state(), TxState::RolledBack);
    ASSERT_TRUE(store->begin().ok());
    store->rollback();
}

TEST_F(StoreFixture, FailedRewriteRollsBackAndKeepsThePreviousRows) {
    const std::string snap = "2024-05-01-123456";
    write(snap, 5, {entry("a.txt", "a.txt", 16), entry("b.txt", "b.txt", 17)});

    ASSERT_TRUE(store->begin().ok());
    // The new stamp 9 is already written in the open transaction when the entries fail, so the
    // rollback has to bring back stamp 5 along with the two old files.
    ASSERT_TRUE(store->write_snapshot_row(snap, 9).ok());
    // Two rows for one catalog node: the second insert fails inside the transaction.
    auto w = store->write_entries(snap, std::vector<CatalogEntry>{entry("new.txt", "new.txt", 30),
                                                                  entry("dup.txt", "dup.txt", 30)});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, IndexError::Kind::Database);
    EXPECT_EQ(w.error().text().rfind("index database: ", 0), 0u);
    store->rollback();

    EXPECT_EQ(store->snapshot_moment(snap)->value(), 5);
    EXPECT_EQ(*store->snapshots(), (std::vector<SnapshotSummary>{{snap, 2}}));
    // "new.txt" was listed ahead of the failing row. Finding nothing shows that no full-text row
    // of it outlived the rollback.
    EXPECT_TRUE(store->search("new", 10)->empty());
    EXPECT_EQ(store->search("a", 10)->size(), 1u);

    // Entries for a snapshot whose row was never written are a database error.
    ASSERT_TRUE(store->begin().ok());
    auto none =
        store->write_entries("2030-01-01-000000", std::vector<CatalogEntry>{entry("x", "x", 1)});
    EXPECT_EQ(none.error().kind, IndexError::Kind::Database);
    store->rollback();
}

// Tells the two ways to write an existing snapshot apart: write_snapshot_row replaces its stamp
// and files under the same id, whereas extend_snapshot_row adds to what is there.
TEST_F(StoreFixture, RewriteKeepsTheIdReplacesTheStampAndDropsOldFiles) {
    const std::string snap = "2024-05-01-123456";
    write(snap, 5, {entry("old.txt", "old.txt", 16)});
    const auto id = scalar(db, "SELECT id FROM snapshots");
    write(snap, 8, {entry("new.txt", "new.txt", 17)});
    EXPECT_EQ(scalar(db, "SELECT id FROM snapshots"), id);
    EXPECT_EQ(store->snapshot_moment(snap)->value(), 8);
    EXPECT_FALSE(store->snapshot_contains_file(snap, "old.txt").value());
    EXPECT_TRUE(store->snapshot_contains_file(snap, "new.txt").value());
    // The retired name went with its full-text row.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM names"), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM names_fts"), 1);

    // Extending keeps the rows and the greater stamp.
    ASSERT_TRUE(store->begin().ok());
    // The offered stamp 6 is below the stored 8, so 8 stays. "new.txt" is kept and "more.txt"
    // joins it, which makes the 2 files expected below.
    ASSERT_TRUE(store->extend_snapshot_row(snap, 6).ok());
    ASSERT_TRUE(
        store->write_entries(snap, std::vector<CatalogEntry>{entry("more.txt", "more.txt", 18)})
            .ok());
    ASSERT_TRUE(store->commit().ok());
    EXPECT_EQ(store->snapshot_moment(snap)->value(), 8);
    EXPECT_EQ(*store->snapshots(), (std::vector<SnapshotSummary>{{snap, 2}}));
}

TEST_F(StoreFixture, NamesAreStoredOnceAndPrunedWithTheirLastSnapshot) {
    write("2024-05-01-000000", 1,
          {entry("same", "x/same", 16), entry("same", "y/same", 17), entry("only", "only", 18)});
    write("2024-05-02-000000", 2, {entry("same", "x/same", 16)});
    // Four file rows share two distinct names, "same" and "only", and each name has one full-text
    // row whose rowid is the name's id.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM names"), 2);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM names_fts"), 2);
    EXPECT_EQ(scalar(db,
                     "SELECT count(*) FROM names_fts WHERE rowid ="
                     " (SELECT id FROM names WHERE name = 'same')"),
              1);

    const std::vector<std::string> gone{"2024-05-01-000000"};
    // Called without begin(), and the state is Committed afterwards.
    ASSERT_TRUE(store->prune_snapshots(gone).ok());
    EXPECT_EQ(store->tx_state(), TxState::Committed);
    // Three of the four file rows go with the first snapshot. "only" loses its last user and is
    // removed, while "same" is still held by the second snapshot.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM files"), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM names"), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM names_fts"), 1);
    EXPECT_TRUE(store->search("only", 10)->empty());
    // Nothing to prune is a success, not an error.
    EXPECT_TRUE(store->prune_snapshots({}).ok());

    // A names row still used by a file cannot be deleted: foreign keys are enforced.
    EXPECT_NE(sqlite3_exec(store->connection(), "DELETE FROM names", nullptr, nullptr, nullptr),
              SQLITE_OK);
}

TEST_F(StoreFixture, SizesAreClampedAndNegativeSizesReadAsZero) {
    // SQLite integers are signed with 64 bits, so a plain cast would store this size as -1. It is
    // expected to be clamped to the largest signed value.
    write("2024-05-01-000000", 1, {entry("huge", "huge", 16, UINT64_MAX)});
    EXPECT_EQ(scalar(db, "SELECT size FROM files"), INT64_MAX);
    auto hits = store->file_versions_bounded("huge", 1);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].size, static_cast<std::uint64_t>(INT64_MAX));
}

TEST_F(StoreFixture, SearchMatchesEveryTermAsAPrefix) {
    // Four names in the older snapshot; the newer one holds one of them twice, in different
    // folders. That lets the queries below tell matched names from matched rows, and sorting by
    // snapshot from sorting by path.
    write("2024-05-01-000000", 1,
          {entry("annual report.pdf", "docs/annual report.pdf", 16),
           entry("annual budget.xlsx", "docs/annual budget.xlsx", 17),
           entry("Reporting notes.txt", "notes/Reporting notes.txt", 18),
           entry("photo.jpg", "pics/photo.jpg", 19)});
    write("2024-05-02-000000", 2,
          {entry("annual report.pdf", "docs/annual report.pdf", 16),
           entry("annual report.pdf", "archive/annual report.pdf", 20)});

    // Joins snapshot and path into one string, so a single comparison covers both which rows come
    // back and in what order.
    auto names = [&](std::string_view q, std::uint64_t limit = 50) {
        std::vector<std::string> out;
        auto hits = store->search(q, limit);
        EXPECT_TRUE(hits.ok()) << hits.error().text();
        for (const auto& h : *hits) out.push_back(h.snapshot + " " + h.path);
        return out;
    };
    using V = std::vector<std::string>;
    // Blanks or bare quotes leave no term, which gives an empty result and not an FTS5 syntax
    // error.
    EXPECT_EQ(names("   "), V{});
    EXPECT_EQ(names("\"\" \""), V{});
    EXPECT_EQ(names("photo"), V{"2024-05-01-000000 pics/photo.jpg"});
    EXPECT_EQ(names("PHO"), V{"2024-05-01-000000 pics/photo.jpg"});  // case folds
    // The terms may come in another order than in the name, but each must match: "bud" fits
    // "budget" and "ann" fits "annual". In the next line "a" and "b" find the same single file.
    EXPECT_EQ(names("bud ann"), V{"2024-05-01-000000 docs/annual budget.xlsx"});
    EXPECT_EQ(names("a b"), V{"2024-05-01-000000 docs/annual budget.xlsx"});
    // A quote inside a term is removed, not escaped; FTS5 operators are plain text.
    EXPECT_EQ(names("bud\"get"), V{"2024-05-01-000000 docs/annual budget.xlsx"});
    // "OR" is searched as a word like the others, and no name has a word starting with it.
    EXPECT_EQ(names("photo OR annual"), V{});
    EXPECT_EQ(names("NEAR(photo"), V{});
    // Newest snapshot first, then by path.
    EXPECT_EQ(names("report"), (V{"2024-05-02-000000 archive/annual report.pdf",
                                  "2024-05-02-000000 docs/annual report.pdf",
                                  "2024-05-01-000000 docs/annual report.pdf",
                                  "2024-05-01-000000 notes/Reporting notes.txt"}));
    // The limit bounds the matched names and the rows; over it, the newest rows are kept.
    EXPECT_EQ(names("report", 1), V{"2024-05-02-000000 archive/annual report.pdf"});
    // Two names match, with four rows between them. The limit of 2 keeps the two rows of the
    // newest snapshot.
    EXPECT_EQ(names("report", 2), (V{"2024-05-02-000000 archive/annual report.pdf",
                                     "2024-05-02-000000 docs/annual report.pdf"}));

    // This lookup takes the whole name and answers oldest first, the reverse of search(). One row
    // comes from the first snapshot and two from the second.
    auto versions = store->file_versions_bounded("annual report.pdf", 10);
    ASSERT_TRUE(versions.ok());
    ASSERT_EQ(versions->size(), 3u);
    EXPECT_EQ((*versions)[0].snapshot, "2024-05-01-000000");
    EXPECT_EQ((*versions)[2].snapshot, "2024-05-02-000000");
    EXPECT_EQ((*versions)[0], (SearchHit{"2024-05-01-000000", "annual report.pdf",
                                         "docs/annual report.pdf", 10, 100, false}));
    // The name without its extension finds nothing, though as search terms it would match.
    EXPECT_EQ(store->file_versions_bounded("annual report", 10)->size(), 0u);
}

TEST(Store, MatchExpressionQuotesEveryTerm) {
    EXPECT_EQ(fts_match_expression("abc"), "\"abc\"*");
    // Blanks and tabs part the terms. The quote inside b"c is dropped, giving bc, and the pair of
    // quotes leaves an empty term that is left out.
    EXPECT_EQ(fts_match_expression("  a\t b\"c  \"\" "), "\"a\"* \"bc\"*");
    EXPECT_EQ(fts_match_expression(" \" "), "");
}

TEST_F(StoreFixture, SnapshotReadsAndWatermarks) {
    // The later snapshot is written first, so the sorted results below cannot come from the order
    // of insertion.
    write("2024-05-02-000000", 20, {entry("a", "a", 16), entry("b", "b", 17)});
    write("2024-05-01-000000", 10, {entry("a", "a", 16)});
    ASSERT_TRUE(store->begin().ok());
    // A snapshot row without entries is valid and must still be listed, with 0 files.
    ASSERT_TRUE(store->write_snapshot_row("2024-05-03-000000", 30).ok());
    ASSERT_TRUE(store->commit().ok());

    EXPECT_EQ(
        *store->known_snapshots(),
        (std::map<std::string, std::int64_t>{
            {"2024-05-01-000000", 10}, {"2024-05-02-000000", 20}, {"2024-05-03-000000", 30}}));
    EXPECT_EQ(*store->snapshots(),
              (std::vector<SnapshotSummary>{
                  {"2024-05-01-000000", 1}, {"2024-05-02-000000", 2}, {"2024-05-03-000000", 0}}));
    // The limit keeps the two oldest snapshots. A limit beyond the signed 64-bit range must still
    // list all three.
    EXPECT_EQ(*store->list_snapshots(2),
              (std::vector<SnapHit>{{"2024-05-01-000000", 10, 1}, {"2024-05-02-000000", 20, 2}}));
    EXPECT_EQ(store->list_snapshots(UINT64_MAX)->size(), 3u);
    // An unknown snapshot is a successful answer that holds no value, not an error.
    EXPECT_FALSE(store->snapshot_moment("2099-01-01-000000")->has_value());
    EXPECT_FALSE(store->snapshot_contains_file("2024-05-01-000000", "b").value());
    // The path must match as stored, so a leading slash is not ignored.
    EXPECT_FALSE(store->snapshot_contains_file("2024-05-01-000000", "/a").value());

    EXPECT_FALSE(store->bundle_state("X.sparsebundle")->has_value());
    ASSERT_TRUE(store->record_bundle_state("X.sparsebundle", 100, 50, 3).ok());
    // The second record for the same bundle replaces the first, and all three numbers must be the
    // new ones.
    ASSERT_TRUE(store->record_bundle_state("X.sparsebundle", 200, 60, 4).ok());
    EXPECT_EQ(store->bundle_state("X.sparsebundle")->value(), (BundleWatermark{200, 60, 4}));
}

}  // namespace
