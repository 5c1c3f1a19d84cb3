/*
 * Keeps the index in one SQLite database: snapshots, their files, and a table of distinct names
 * mirrored by a full-text table under the same ids. A snapshot is written by begin(), then
 * write_snapshot_row() or extend_snapshot_row(), then write_entries() for each batch, then a prune
 * of unused names and commit(). The transaction state is tracked beside SQLite's own, and these
 * row writers refuse to run outside an open transaction. Failures come back as IndexError values,
 * and whoever called begin() must roll back. Queries prepare their statement on each call and bind
 * the caller's values.
 */
#include "daemon/index/store.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

namespace brantel_daemon::index::store {

using brantel_engine::Err;

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Created on every read-write open; every statement is idempotent. The full-text table keeps its
// own copy of each name (no external content), so a snapshot rewrite retires names with plain
// deletes.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS snapshots ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " stamp_mtime INTEGER);"
    "CREATE TABLE IF NOT EXISTS files ("
    " id INTEGER PRIMARY KEY,"
    " snapshot_id INTEGER NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE,"
    " name_id INTEGER NOT NULL REFERENCES names(id),"
    " cnid INTEGER NOT NULL,"
    " parent_cnid INTEGER NOT NULL,"
    " path TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL,"
    " is_dir INTEGER NOT NULL,"
    " UNIQUE(snapshot_id, cnid));"
    "CREATE INDEX IF NOT EXISTS files_by_name_id ON files(name_id);"
    "CREATE TABLE IF NOT EXISTS names ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS names_fts USING fts5(name);"
    "CREATE TABLE IF NOT EXISTS bundle_state ("
    " bundle_rel TEXT PRIMARY KEY,"
    " last_indexed_unix INTEGER NOT NULL,"
    " plist_mtime INTEGER NOT NULL,"
    " snapshot_count INTEGER NOT NULL);";

// WAL lets readers go on with the last committed state while a pass writes. With it, NORMAL may
// lose the latest commits on power loss but does not corrupt the file. A negative cache_size
// counts KiB, so 262144 is 256 MiB, the same as mmap_size in bytes.
constexpr const char* kWriteSettings =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA cache_size=-262144;"
    "PRAGMA mmap_size=268435456;";

// No journal_mode here: WAL is recorded in the database file itself, and synchronous only affects
// writes.
constexpr const char* kReadSettings =
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA cache_size=-262144;"
    "PRAGMA mmap_size=268435456;";

constexpr int kBusyTimeoutMs = 5000;

// Opens a connection with the settings every connection of the store shares: extended result
// codes, the busy time-out, and foreign keys enforced (the cascade from snapshots to files and
// the guard on names still in use rely on it; this SQLite build leaves it off by default).
IndexResult<Connection> open_connection(const std::filesystem::path& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Owned before the check, because SQLite usually hands back a handle even when opening fails,
    // and that handle must be closed too.
    Connection db(raw);
    if (rc != SQLITE_OK) {
        const std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return Err{IndexError::message(fmt::format("opening {}: {}", path.string(), why))};
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    TRY(exec(db.get(), "PRAGMA foreign_keys=ON;"));
    return db;
}

// A plain cast of a value above 9223372036854775807 would turn negative, and SQLite reads a
// negative LIMIT as no limit at all. Capping keeps a huge limit a limit, and a huge size positive.
std::int64_t clamp_to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

IndexResult<std::uint64_t> count_of(std::int64_t v) {
    if (v < 0) return Err{IndexError::row_count()};
    return static_cast<std::uint64_t>(v);
}

// Reads columns by position: snapshot name, file name, path, size, mtime, is_dir. A query passed
// to collect_hits must select them in that order. A negative stored size reads as 0.
SearchHit hit_from(const Statement& st) {
    const std::int64_t size = st.int64(3);
    return SearchHit{st.text(0),  st.text(1),
                     st.text(2),  size < 0 ? 0 : static_cast<std::uint64_t>(size),
                     st.int64(4), st.int64(5) != 0};
}

IndexResult<std::vector<SearchHit>> collect_hits(Statement& st) {
    std::vector<SearchHit> out;
    while (TRY(st.step())) out.push_back(hit_from(st));
    return out;
}

}  // namespace

IndexResult<IndexStore> IndexStore::open(const std::filesystem::path& db_path) {
    const auto parent = db_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return Err{
                IndexError::message(fmt::format("creating {}: {}", parent.string(), ec.message()))};
        }
    }
    // NOMUTEX drops SQLite's own lock on the connection, so two threads must not use one store at
    // the same time.
    auto db = TRY(open_connection(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                               SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    TRY(exec(db.get(), kSchema));
    // The one migration: databases from before stamp_mtime gain the column; their rows keep
    // NULL stamps, which read as 0.
    {
        // CREATE TABLE IF NOT EXISTS leaves an existing table's columns as they are, so the column
        // is probed separately: preparing the SELECT fails when it is missing. The statement is
        // never stepped, and finalizing a null one does nothing.
        sqlite3_stmt* probe = nullptr;
        const int rc = sqlite3_prepare_v2(db.get(), "SELECT stamp_mtime FROM snapshots LIMIT 1", -1,
                                          &probe, nullptr);
        sqlite3_finalize(probe);
        if (rc != SQLITE_OK) {
            TRY(exec(db.get(), "ALTER TABLE snapshots ADD COLUMN stamp_mtime INTEGER"));
        }
    }
    TRY(exec(db.get(), kWriteSettings));
    return IndexStore(std::move(db));
}

IndexResult<IndexStore> IndexStore::open_read_only(const std::filesystem::path& db_path,
                                                   std::filesystem::path volumes_root) {
    // Never creates or migrates: the tool surface only reads what a refresh pass wrote.
    auto db = TRY(open_connection(db_path, SQLITE_OPEN_READONLY));
    TRY(exec(db.get(), kReadSettings));
    IndexStore store(std::move(db));
    store.volumes_root_ = std::move(volumes_root);
    return store;
}

// Any state but Open may begin, so one store serves many transactions in turn. BEGIN is deferred:
// SQLite takes the write lock at the first write, so a busy database shows up there and not here.
IndexResult<void> IndexStore::begin() {
    if (tx_state_ == TxState::Open) {
        return Err{IndexError::transaction_refused(walker::kTransactionAlreadyOpen)};
    }
    TRY(exec(db_.get(), "BEGIN"));
    tx_state_ = TxState::Open;
    return {};
}

IndexResult<void> IndexStore::commit() {
    TRY(require_open_transaction());
    // A failed COMMIT leaves the transaction open, so the caller can still roll it back.
    TRY(exec(db_.get(), "COMMIT"));
    tx_state_ = TxState::Committed;
    return {};
}

// May be called again after an earlier rollback, since the SQL runs only while Open. Its result is
// ignored because SQLite ends the transaction by itself on some errors, such as a full disk, and
// ROLLBACK then fails.
void IndexStore::rollback() {
    if (tx_state_ == TxState::Open) {
        (void)sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    tx_state_ = TxState::RolledBack;
}

// Without this check a write outside begin() would commit statement by statement, and a failure
// would leave a half-written snapshot behind.
IndexResult<void> IndexStore::require_open_transaction() const {
    if (tx_state_ != TxState::Open) {
        return Err{IndexError::transaction_refused(walker::kNoTransactionOpen)};
    }
    return {};
}

namespace {

constexpr const char* kNoStampName =
    "a snapshot with no stamp name cannot be indexed: the name is the store's key";

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A missing row is an error and not an empty answer: entries can be attached only once
// write_snapshot_row or extend_snapshot_row has made the row.
IndexResult<std::int64_t> snapshot_id(sqlite3* db, std::string_view name) {
    auto st = TRY(Statement::prepare(db, "SELECT id FROM snapshots WHERE name = ?1"));
    st.bind(1, name);
    if (!TRY(st.step())) {
        return Err{
            IndexError::database(SQLITE_NOTFOUND, fmt::format("no snapshot row named {}", name))};
    }
    return st.int64(0);
}

}  // namespace

// Upserts the row, then deletes its files. On a conflict the row keeps its old id and nothing is
// inserted, so the id is looked up by name and not taken from the last insert. Names that lose
// their last file stay until NamesFtsInvariant::prune runs.
IndexResult<void> IndexStore::write_snapshot_row(std::string_view name, std::int64_t stamp) {
    TRY(require_open_transaction());
    if (blank(name)) return Err{IndexError::message(kNoStampName)};
    auto up = TRY(
        Statement::prepare(db_.get(),
                           "INSERT INTO snapshots(name, stamp_mtime) VALUES (?1, ?2)"
                           " ON CONFLICT(name) DO UPDATE SET stamp_mtime = excluded.stamp_mtime"));
    up.bind(1, name).bind(2, stamp);
    TRY(up.run());
    const auto id = TRY(snapshot_id(db_.get(), name));
    auto del = TRY(Statement::prepare(db_.get(), "DELETE FROM files WHERE snapshot_id = ?1"));
    del.bind(1, id);
    TRY(del.run());
    return {};
}

// Leaves the files in place and never lowers the stamp: stored 100 with new 90 stays 100, with new
// 120 becomes 120. coalesce covers a NULL stamp, because SQLite's two-argument max() answers NULL
// when either one is NULL.
IndexResult<void> IndexStore::extend_snapshot_row(std::string_view name, std::int64_t stamp) {
    TRY(require_open_transaction());
    if (blank(name)) return Err{IndexError::message(kNoStampName)};
    auto up = TRY(Statement::prepare(
        db_.get(),
        "INSERT INTO snapshots(name, stamp_mtime) VALUES (?1, ?2)"
        " ON CONFLICT(name) DO UPDATE SET stamp_mtime ="
        " max(coalesce(snapshots.stamp_mtime, excluded.stamp_mtime), excluded.stamp_mtime)"));
    up.bind(1, name).bind(2, stamp);
    TRY(up.run());
    return {};
}

// Sets the value outright, lower or higher. A name without a row updates nothing and still
// succeeds.
IndexResult<void> IndexStore::set_snapshot_stamp(std::string_view name, std::int64_t stamp) {
    TRY(require_open_transaction());
    auto st =
        TRY(Statement::prepare(db_.get(), "UPDATE snapshots SET stamp_mtime = ?1 WHERE name = ?2"));
    st.bind(1, stamp).bind(2, name);
    TRY(st.run());
    return {};
}

// Adds one batch of files to an existing snapshot row, resolving each name to an id shared by
// names and names_fts. A failure midway leaves the earlier inserts in the transaction, so the
// caller must roll back.
IndexResult<void> IndexStore::write_entries(std::string_view snapshot,
                                            std::span<const CatalogEntry> entries) {
    TRY(require_open_transaction());
    sqlite3* db = db_.get();
    const auto sid = TRY(snapshot_id(db, snapshot));
    auto insert_name = TRY(
        Statement::prepare(db, "INSERT INTO names(name) VALUES (?1) ON CONFLICT(name) DO NOTHING"));
    auto select_name = TRY(Statement::prepare(db, "SELECT id FROM names WHERE name = ?1"));
    auto count_fts = TRY(Statement::prepare(db, "SELECT count(*) FROM names_fts WHERE rowid = ?1"));
    auto insert_fts =
        TRY(Statement::prepare(db, "INSERT INTO names_fts(rowid, name) VALUES (?1, ?2)"));
    auto insert_file = TRY(Statement::prepare(
        db,
        "INSERT INTO files(snapshot_id, name_id, cnid, parent_cnid, path, size, mtime, is_dir)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));

    // A name repeated across the batch costs one insert.
    std::unordered_map<std::string_view, std::int64_t> ids;
    // The keys are views into the entries' own strings, which must stay unchanged during the call.
    ids.reserve(entries.size());
    for (const auto& e : entries) {
        std::int64_t name_id;
        if (auto it = ids.find(e.name); it != ids.end()) {
            name_id = it->second;
        } else {
            // DO NOTHING yields no row id for a known name, so the id is selected in both cases.
            // For a name stored as id 7 the insert does nothing, the select gives 7, and the count
            // below finds its full-text row, so nothing is added twice.
            insert_name.reset().bind(1, e.name);
            TRY(insert_name.run());
            select_name.reset().bind(1, e.name);
            if (!TRY(select_name.step())) {
                return Err{IndexError::database(SQLITE_NOTFOUND,
                                                fmt::format("no names row for {}", e.name))};
            }
            name_id = select_name.int64(0);
            count_fts.reset().bind(1, name_id);
            TRY(count_fts.step());
            if (count_fts.int64(0) == 0) {
                insert_fts.reset().bind(1, name_id).bind(2, e.name);
                TRY(insert_fts.run());
            }
            ids.emplace(e.name, name_id);
        }
        insert_file.reset()
            .bind(1, sid)
            .bind(2, name_id)
            .bind(3, static_cast<std::int64_t>(e.cnid))
            .bind(4, static_cast<std::int64_t>(e.parent_cnid))
            .bind(5, e.path)
            .bind(6, clamp_to_i64(e.size))
            .bind(7, e.mtime)
            .bind(8, std::int64_t{0});
        // cnid is unique within a snapshot, so a second entry with the same one fails here, and
        // the snapshot writers then roll back.
        TRY(insert_file.run());
    }
    return {};
}

// The order matters: the second delete goes by the names that survive the first. SQLite may give a
// deleted id to a new name, and a full-text row left under it would make a search for the old name
// find the new one's files. name_id is NOT NULL, so no NULL can make NOT IN match nothing.
IndexResult<void> NamesFtsInvariant::prune(sqlite3* db) {
    TRY(exec(db, "DELETE FROM names WHERE id NOT IN (SELECT name_id FROM files)"));
    TRY(exec(db, "DELETE FROM names_fts WHERE rowid NOT IN (SELECT id FROM names)"));
    return {};
}

IndexResult<void> IndexStore::prune_snapshots(std::span<const std::string> names) {
    if (names.empty()) return {};
    // Outside the body on purpose: if begin() is refused because a transaction is already open,
    // the rollback below must not undo that one.
    TRY(begin());
    auto body = [&]() -> IndexResult<void> {
        auto del = TRY(Statement::prepare(db_.get(), "DELETE FROM snapshots WHERE name = ?1"));
        for (const auto& name : names) {
            // The files go with the row through the foreign key's cascade; an unknown name deletes
            // nothing.
            del.reset().bind(1, name);
            TRY(del.run());
        }
        TRY(NamesFtsInvariant::prune(db_.get()));
        TRY(commit());
        return {};
    }();
    if (!body.ok()) rollback();
    return body;
}

// Needs no begin(): outside a transaction SQLite commits the upsert by itself. A bundle has one
// row, overwritten each time.
IndexResult<void> IndexStore::record_bundle_state(std::string_view bundle_rel,
                                                  std::int64_t last_indexed_unix,
                                                  std::int64_t plist_mtime,
                                                  std::int64_t snapshot_count) {
    auto st = TRY(Statement::prepare(
        db_.get(),
        "INSERT INTO bundle_state(bundle_rel, last_indexed_unix, plist_mtime, snapshot_count)"
        " VALUES (?1, ?2, ?3, ?4)"
        " ON CONFLICT(bundle_rel) DO UPDATE SET last_indexed_unix = excluded.last_indexed_unix,"
        " plist_mtime = excluded.plist_mtime, snapshot_count = excluded.snapshot_count"));
    st.bind(1, bundle_rel).bind(2, last_indexed_unix).bind(3, plist_mtime).bind(4, snapshot_count);
    TRY(st.run());
    return {};
}

IndexResult<std::optional<BundleWatermark>> IndexStore::bundle_state(std::string_view bundle_rel) {
    auto st = TRY(Statement::prepare(db_.get(),
                                     "SELECT last_indexed_unix, plist_mtime, snapshot_count"
                                     " FROM bundle_state WHERE bundle_rel = ?1"));
    st.bind(1, bundle_rel);
    // No row means the bundle has no recorded state, which is an empty optional and not an error.
    if (!TRY(st.step())) return std::optional<BundleWatermark>{};
    return std::optional<BundleWatermark>{BundleWatermark{st.int64(0), st.int64(1), st.int64(2)}};
}

IndexResult<std::map<std::string, std::int64_t>> IndexStore::known_snapshots() {
    auto st = TRY(Statement::prepare(db_.get(), "SELECT name, stamp_mtime FROM snapshots"));
    std::map<std::string, std::int64_t> out;
    while (TRY(st.step())) out.emplace(st.text(0), st.is_null(1) ? 0 : st.int64(1));
    return out;
}

IndexResult<std::vector<SnapshotSummary>> IndexStore::snapshots() {
    // The LEFT JOIN keeps snapshots without files, and count(f.id) skips the NULL it yields for
    // them, giving 0 where count(*) would give 1.
    auto st = TRY(Statement::prepare(db_.get(),
                                     "SELECT s.name, count(f.id) FROM snapshots s"
                                     " LEFT JOIN files f ON f.snapshot_id = s.id"
                                     " GROUP BY s.id ORDER BY s.name"));
    std::vector<SnapshotSummary> out;
    while (TRY(st.step())) out.push_back({st.text(0), TRY(count_of(st.int64(1)))});
    return out;
}

IndexResult<std::vector<SnapHit>> IndexStore::list_snapshots(std::uint64_t limit) {
    // The limit applies after the sort, so it keeps the earliest names; year-month-day names sort
    // by time.
    auto st = TRY(Statement::prepare(db_.get(),
                                     "SELECT s.name, s.stamp_mtime, count(f.id) FROM snapshots s"
                                     " LEFT JOIN files f ON f.snapshot_id = s.id"
                                     " GROUP BY s.id ORDER BY s.name LIMIT ?1"));
    st.bind(1, clamp_to_i64(limit));
    std::vector<SnapHit> out;
    while (TRY(st.step())) {
        out.push_back({st.text(0), st.is_null(1) ? 0 : st.int64(1), TRY(count_of(st.int64(2)))});
    }
    return out;
}

// Empty when the snapshot is unknown, 0 when it exists without a stamp.
IndexResult<std::optional<std::int64_t>> IndexStore::snapshot_moment(std::string_view name) {
    auto st =
        TRY(Statement::prepare(db_.get(), "SELECT stamp_mtime FROM snapshots WHERE name = ?1"));
    st.bind(1, name);
    if (!TRY(st.step())) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{st.is_null(0) ? 0 : st.int64(0)};
}

IndexResult<bool> IndexStore::snapshot_contains_file(std::string_view snapshot,
                                                     std::string_view path) {
    // Paths are compared byte for byte, SQLite's default, so case matters. An aggregate gives a
    // row even without a match, so a single step is enough.
    auto st = TRY(Statement::prepare(db_.get(),
                                     "SELECT count(*) FROM files f"
                                     " JOIN snapshots s ON s.id = f.snapshot_id"
                                     " WHERE s.name = ?1 AND f.path = ?2 AND f.is_dir = 0"));
    st.bind(1, snapshot).bind(2, path);
    TRY(st.step());
    return st.int64(0) > 0;
}

// Matches the whole name exactly, unlike search(). Hits come in ascending snapshot name, and the
// limit cuts off the later ones.
IndexResult<std::vector<SearchHit>> IndexStore::file_versions_bounded(std::string_view name,
                                                                      std::uint64_t limit) {
    auto st = TRY(Statement::prepare(db_.get(),
                                     "SELECT s.name, n.name, f.path, f.size, f.mtime, f.is_dir"
                                     " FROM files f"
                                     " JOIN names n ON n.id = f.name_id"
                                     " JOIN snapshots s ON s.id = f.snapshot_id"
                                     " WHERE n.name = ?1 AND f.is_dir = 0"
                                     " ORDER BY s.name LIMIT ?2"));
    st.bind(1, name).bind(2, clamp_to_i64(limit));
    return collect_hits(st);
}

// The text report "q1 becomes "report"* "q1"*, and FTS5 reads the space between phrases as AND, so
// both must match. Text of blanks and quotes alone gives an empty string, which search() answers
// with no hits.
std::string fts_match_expression(std::string_view text) {
    // Each term is a quoted phrase with its own quotes removed, so nothing the user types can
    // reach FTS5's query syntax; the trailing star makes it a prefix.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::string term;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
            if (text[i] != '"') term.push_back(text[i]);
            ++i;
        }
        if (term.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out += '"' + term + "\"*";
    }
    return out;
}

IndexResult<std::vector<SearchHit>> IndexStore::search(std::string_view text, std::uint64_t limit) {
    const auto expr = fts_match_expression(text);
    if (expr.empty()) return std::vector<SearchHit>{};
    // At most `limit` distinct names match (ascending rowid, the table's natural order); their
    // file rows are cut to the newest `limit` and returned newest snapshot first, then by path.
    auto st = TRY(Statement::prepare(
        db_.get(),
        "WITH matches AS (SELECT rowid AS id FROM names_fts WHERE names_fts MATCH ?1 LIMIT ?2),"
        " expanded AS (SELECT f.id AS id FROM files f JOIN snapshots s ON s.id = f.snapshot_id"
        "  WHERE f.name_id IN (SELECT id FROM matches) ORDER BY s.name DESC, f.id DESC LIMIT ?2)"
        " SELECT s.name, n.name, f.path, f.size, f.mtime, f.is_dir FROM files f"
        " JOIN names n ON n.id = f.name_id JOIN snapshots s ON s.id = f.snapshot_id"
        " WHERE f.id IN (SELECT id FROM expanded) ORDER BY s.name DESC, f.path"));
    // ?2 stands in both inner queries, so this one bind caps the names and the rows. With a limit
    // of 10, ten matching names with 50 files each still give 10 hits, taken from the newest
    // snapshots.
    st.bind(1, expr).bind(2, clamp_to_i64(limit));
    return collect_hits(st);
}

}  // namespace brantel_daemon::index::store
