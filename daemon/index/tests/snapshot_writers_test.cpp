/*
 * Checks how catalog entries become stored snapshots, through two writers that share one
 * IndexStore and one set of counters. SnapshotWindows takes rows one at a time and writes them in
 * windows inside an open transaction, committing when the snapshot changes or on close. WalkAccum
 * instead holds a snapshot's entries in memory until WalkPhase::step reports a switch or finish is
 * called. Both extend a snapshot met again in the same pass, and both roll back when a write
 * fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/index/snapshot_writers.hpp"
#include "daemon/index/tests/index_test_support.hpp"

namespace {

using namespace brantel_daemon::index::walker;
using brantel_daemon::index::store::IndexStore;
using brantel_daemon::index::store::SnapshotSummary;
using brantel_daemon::index::store::TxState;
using brantel_index_test::TempDir;
using Dates = std::map<std::string, std::int64_t, std::less<>>;

constexpr const char* kA = "2024-05-01-000000";
constexpr const char* kB = "2024-05-02-000000";

// Name and path derive from cnid unless a name is given, so two calls with the same cnid yield the
// same file; the failure tests rely on that.
CatalogEntry file(std::uint32_t cnid, std::int64_t mtime = 100, std::string name = {}) {
    if (name.empty()) name = "f" + std::to_string(cnid);
    return CatalogEntry{name, "dir/" + name, 1, mtime, cnid, 2};
}

TEST(SnapshotNames, StampShape) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"2024-05-01-123456", true},   {"2024-05-01-12345", false},
                 {"2024/05/01-123456", false},  {"2024-05-01-12345a", false},
                 {"2024-05-01-1234567", false}, {"", false}};
    // The shape is digits grouped 4-2-2-6 with dashes; one digit too few or too many, a slash or a
    // letter is refused.
    for (const auto& c : cases) EXPECT_EQ(is_snapshot_name(c.text), c.ok) << c.text;
}

TEST(PassCounters, Saturate) {
    PassCounters c;
    c.entries_written = 4294967290u;
    // Plain 32-bit addition would wrap to 94 here, and cutting 2^40 to 32 bits would give 0; both
    // counters must stop at the maximum instead.
    c.add_entries(100);
    c.note_buffer(std::size_t{1} << 40);
    EXPECT_EQ(c.entries_written, 4294967295u);
    EXPECT_EQ(c.largest_buffer, 4294967295u);
}

struct WritersFixture : ::testing::Test {
    // Declared before the store so that it is destroyed after it: the database closes before its
    // folder is removed.
    TempDir dir;
    std::optional<IndexStore> store;
    PassCounters counters;

    void SetUp() override { store.emplace(IndexStore::open(dir / "index.sqlite3").value()); }
    std::uint64_t files_of(const char* snap) {
        const auto all = store->snapshots();
        for (const auto& s : *all) {
            if (s.name == snap) return s.files;
        }
        // Zero also stands for a snapshot that has no row at all.
        return 0;
    }
};

TEST_F(WritersFixture, ApfsSnapshotIsWrittenInWindowsOfOneTransaction) {
    SnapshotWindows windows(*store, counters);
    for (std::uint32_t i = 0; i < 2499; ++i)
        ASSERT_TRUE(windows.row(file(16 + i, 1000 + i), kA).ok());
    // Two full windows are written, the rest waits; nothing is committed yet.
    EXPECT_EQ(counters.entries_written, 2048u);
    // 2499 rows less two windows of 1024 leave 451.
    EXPECT_EQ(windows.buffered(), 451u);
    EXPECT_EQ(store->tx_state(), TxState::Open);
    {
        // A second connection sees only committed data, so an empty list shows that the 2048
        // written rows are still private to the transaction.
        auto reader = IndexStore::open_read_only(dir / "index.sqlite3", dir.path());
        EXPECT_TRUE(reader->snapshots()->empty());
    }
    // The newest file comes last, after its snapshot's row was written.
    ASSERT_TRUE(windows.row(file(9000, 999999), kA).ok());
    // Close writes the remaining 452 rows, commits, and sets the moment to the newest mtime, which
    // is known only after the last row.
    ASSERT_TRUE(windows.close().ok());
    EXPECT_EQ(store->tx_state(), TxState::Committed);
    EXPECT_EQ(counters.entries_written, 2500u);
    EXPECT_EQ(counters.snapshots_written, 1u);
    EXPECT_EQ(counters.largest_buffer, 1024u);
    EXPECT_EQ(files_of(kA), 2500u);
    EXPECT_EQ(store->snapshot_moment(kA)->value(), 999999);
    ASSERT_TRUE(windows.close().ok());  // nothing current: nothing to do
}

TEST_F(WritersFixture, ApfsSnapshotSeenAgainInOnePassIsExtendedNotReplaced) {
    SnapshotWindows windows(*store, counters);
    ASSERT_TRUE(windows.row(file(16, 50), kA).ok());
    ASSERT_TRUE(windows.row(file(17, 60), kB).ok());
    // The row for kB already closed and committed kA, so this one reopens it: the file count grows
    // to 2, the moment rises from 50 to 70, and kA is still counted once.
    ASSERT_TRUE(windows.row(file(18, 70), kA).ok());
    ASSERT_TRUE(windows.close().ok());
    EXPECT_EQ(files_of(kA), 2u);
    EXPECT_EQ(files_of(kB), 1u);
    EXPECT_EQ(store->snapshot_moment(kA)->value(), 70);
    EXPECT_EQ(counters.snapshots_written, 2u);

    // The next pass rewrites the snapshot as a whole.
    PassCounters next;
    SnapshotWindows again(*store, next);
    ASSERT_TRUE(again.row(file(20, 40), kA).ok());
    ASSERT_TRUE(again.close().ok());
    EXPECT_EQ(files_of(kA), 1u);
    // The moment drops from 70 to 40 because the old rows are replaced, not merged.
    EXPECT_EQ(store->snapshot_moment(kA)->value(), 40);
}

TEST_F(WritersFixture, ApfsFailureRollsBackOnlyTheFailingSnapshot) {
    {
        SnapshotWindows first(*store, counters);
        ASSERT_TRUE(first.row(file(16), kA).ok());
        ASSERT_TRUE(first.row(file(16), kB).ok());
        ASSERT_TRUE(first.close().ok());
    }
    PassCounters next;
    SnapshotWindows windows(*store, next);
    ASSERT_TRUE(windows.row(file(30), kA).ok());
    ASSERT_TRUE(windows.row(file(31), kB).ok());  // closes kA: committed
    // The row call succeeds because the entry is only buffered; the duplicate surfaces when close
    // writes the window.
    ASSERT_TRUE(windows.row(file(31), kB).ok());  // the same node twice in one snapshot
    auto closed = windows.close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind, IndexError::Kind::Database);
    EXPECT_EQ(store->tx_state(), TxState::RolledBack);
    EXPECT_TRUE(store->snapshot_contains_file(kA, "dir/f30").value());
    // kB keeps what the earlier pass stored.
    EXPECT_TRUE(store->snapshot_contains_file(kB, "dir/f16").value());
    EXPECT_EQ(files_of(kB), 1u);
    EXPECT_EQ(next.snapshots_written, 1u);
}

TEST(WalkPhase, StepsAndStamps) {
    const std::vector<CatalogEntry> collected{file(1, 10), file(2, 30), file(3, 20)};
    const Dates dates{{kA, 5}};
    EXPECT_EQ(WalkPhase::step(std::nullopt, kA, dates, collected).kind, WalkPhase::Kind::Same);
    EXPECT_EQ(WalkPhase::step(std::string(kA), kA, dates, collected).kind, WalkPhase::Kind::Same);
    auto dated = WalkPhase::step(std::string(kA), kB, dates, collected);
    EXPECT_EQ(dated.kind, WalkPhase::Kind::Switch);
    EXPECT_EQ(dated.finished, kA);
    EXPECT_EQ(dated.stamp, 5);  // the folder's date, though a file is newer
    // kB has no folder date, so the stamp falls back to the newest mtime, 30, which is not the
    // last entry's; with no entries it is 0.
    EXPECT_EQ(WalkPhase::step(std::string(kB), kA, dates, collected).stamp, 30);
    EXPECT_EQ(WalkPhase::step(std::string(kB), kA, dates, {}).stamp, 0);
}

// Drives the accumulator the way the HFS+ catalog walk does.
void feed(IndexStore& store, PassCounters& counters, WalkAccum& accum, const Dates& dates,
          const char* snap, CatalogEntry e) {
    // The phase must be taken and driven before the new entry is pushed, or that entry would be
    // stored under the snapshot being finished.
    const auto phase = WalkPhase::step(accum.current, snap, dates, accum.entries);
    ASSERT_TRUE(accum.drive(store, counters, phase, snap).ok());
    accum.entries.push_back(std::move(e));
}

TEST_F(WritersFixture, HfsSnapshotsAreWrittenWhenTheWalkMovesOn) {
    const Dates dates{{kA, 7}};
    WalkAccum accum;
    for (std::uint32_t i = 0; i < 3000; ++i)
        feed(*store, counters, accum, dates, kA, file(16 + i, 900));
    // Unlike the windowed writer, nothing reaches the store while the walk stays in one snapshot,
    // even past 1024 entries.
    EXPECT_TRUE(store->snapshots()->empty());
    feed(*store, counters, accum, dates, kB, file(5000, 300));
    EXPECT_EQ(files_of(kA), 3000u);
    EXPECT_EQ(store->snapshot_moment(kA)->value(), 7);
    EXPECT_EQ(counters.entries_written, 3000u);
    // The walk comes back to kA (catalog order is by folder id): kA gains the file.
    feed(*store, counters, accum, dates, kA, file(6000, 900));
    // Switching away from kA writes its one extra file; finish then writes kB's second. In all
    // 3000 + 1 + 1 + 1 = 3003 entries, over two distinct snapshots.
    feed(*store, counters, accum, dates, kB, file(5001, 400));
    ASSERT_TRUE(accum.finish(*store, counters, dates).ok());
    EXPECT_EQ(files_of(kA), 3001u);
    EXPECT_EQ(files_of(kB), 2u);
    EXPECT_EQ(store->snapshot_moment(kB)->value(), 400);
    EXPECT_EQ(counters.snapshots_written, 2u);
    EXPECT_EQ(counters.entries_written, 3003u);
    EXPECT_FALSE(accum.current.has_value());
}

TEST_F(WritersFixture, HfsSnapshotWithoutFilesWritesNoRowAndFailuresRollBack) {
    WalkAccum accum;
    // Drive runs here without an entry being pushed, as for a snapshot folder that holds no files.
    ASSERT_TRUE(accum.drive(*store, counters, WalkPhase{}, kA).ok());
    ASSERT_TRUE(accum.finish(*store, counters, {}).ok());
    EXPECT_TRUE(store->snapshots()->empty());

    feed(*store, counters, accum, {}, kB, file(16));
    // The same file twice is accepted while collecting and fails only in finish, which leaves
    // neither a snapshot row nor a count.
    feed(*store, counters, accum, {}, kB, file(16));
    auto failed = accum.finish(*store, counters, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(store->tx_state(), TxState::RolledBack);
    EXPECT_TRUE(store->snapshots()->empty());
    EXPECT_EQ(counters.snapshots_written, 0u);
}

}  // namespace
