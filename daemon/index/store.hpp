// The index store: the only code that touches the index database, the SQLite file
// "index.sqlite3" in the daemon's data root. It owns the schema and its migration, opens the file
// read-write (the command line's index commands and a refresh pass) or read-only (the tool
// surface), writes snapshot, file and name rows inside explicit transactions, keeps one watermark
// row per indexed sparse bundle, and answers the read queries of the question verbs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/index/band_sources.hpp"
#include "daemon/index/sqlite_statement.hpp"
#include "daemon/index/walker.hpp"

namespace brantel_daemon::index::store {

using walker::CatalogEntry;

// The database's file name inside the data root.
inline constexpr std::string_view kDatabaseFile = "index.sqlite3";

// Where band reads fall back to the bucket: the bucket key prefix and the object-store client
// (held through its band-source view). Built once by the daemon when object storage is
// configured; shared and immutable.
struct RemoteBands {
    std::string prefix;
    std::shared_ptr<const walker::ObjectRanges> client;

    static std::shared_ptr<const RemoteBands> over(
        std::string prefix, std::shared_ptr<const brantel_engine::r2::Client> client) {
        return std::make_shared<const RemoteBands>(
            RemoteBands{std::move(prefix), walker::r2_ranges(std::move(client))});
    }
    // A band source for one bundle that falls back to this bucket.
    walker::LayeredBands layered(const std::filesystem::path& bundle_dir) const {
        return walker::LayeredBands(bundle_dir, prefix, client);
    }
};

struct SnapshotSummary {
    std::string name;
    std::uint64_t files = 0;
    bool operator==(const SnapshotSummary&) const = default;
};

struct SnapHit {
    std::string snapshot;
    std::int64_t moment = 0;  // the snapshot's stamp, 0 when none was recorded
    std::uint64_t files = 0;
    bool operator==(const SnapHit&) const = default;
};

struct SearchHit {
    std::string snapshot;
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool is_dir = false;
    bool operator==(const SearchHit&) const = default;
};

// What the last pass over one sparse bundle saw.
struct BundleWatermark {
    std::int64_t last_indexed_unix = 0;
    std::int64_t plist_mtime = 0;
    std::int64_t snapshot_count = 0;
    bool operator==(const BundleWatermark&) const = default;
};

// Transaction states of a handle.
enum class TxState : std::uint8_t { None = 0, Open = 1, Committed = 2, RolledBack = 3 };

// One open database handle; used by one thread at a time.
class IndexStore {
  public:
    static IndexResult<IndexStore> open(const std::filesystem::path& db_path);
    static IndexResult<IndexStore> open_read_only(const std::filesystem::path& db_path,
                                                  std::filesystem::path volumes_root);

    IndexStore(IndexStore&&) = default;
    IndexStore& operator=(IndexStore&&) = default;

    const std::optional<std::filesystem::path>& volumes_root() const { return volumes_root_; }
    const std::shared_ptr<const RemoteBands>& remote() const { return remote_; }
    void set_remote(std::shared_ptr<const RemoteBands> remote) { remote_ = std::move(remote); }
    TxState tx_state() const { return tx_state_; }
    sqlite3* connection() const { return db_.get(); }

    IndexResult<void> begin();
    IndexResult<void> commit();
    void rollback();

    // Inside a transaction: upserts the snapshot's row with its stamp and deletes its file rows,
    // so the entries written next replace whatever the snapshot held before.
    IndexResult<void> write_snapshot_row(std::string_view name, std::int64_t stamp);
    // Inside a transaction: the row of a snapshot already written in this pass, kept with its
    // file rows; its stamp becomes the greater of the two. Later entries add to it.
    IndexResult<void> extend_snapshot_row(std::string_view name, std::int64_t stamp);
    // Inside a transaction: the snapshot's stamp, replaced.
    IndexResult<void> set_snapshot_stamp(std::string_view name, std::int64_t stamp);
    // Inside a transaction: one file row per entry, with names and full-text rows as needed.
    IndexResult<void> write_entries(std::string_view snapshot,
                                    std::span<const CatalogEntry> entries);

    // Deletes the named snapshots with their files and the names no file uses any more, in a
    // transaction of its own.
    IndexResult<void> prune_snapshots(std::span<const std::string> names);

    IndexResult<void> record_bundle_state(std::string_view bundle_rel,
                                          std::int64_t last_indexed_unix, std::int64_t plist_mtime,
                                          std::int64_t snapshot_count);
    IndexResult<std::optional<BundleWatermark>> bundle_state(std::string_view bundle_rel);

    IndexResult<std::map<std::string, std::int64_t>> known_snapshots();
    IndexResult<std::vector<SnapshotSummary>> snapshots();
    IndexResult<std::vector<SnapHit>> list_snapshots(std::uint64_t limit);
    IndexResult<std::optional<std::int64_t>> snapshot_moment(std::string_view name);
    IndexResult<bool> snapshot_contains_file(std::string_view snapshot, std::string_view path);
    IndexResult<std::vector<SearchHit>> search(std::string_view text, std::uint64_t limit);
    IndexResult<std::vector<SearchHit>> file_versions_bounded(std::string_view name,
                                                              std::uint64_t limit);

  private:
    explicit IndexStore(Connection db) : db_(std::move(db)) {}
    IndexResult<void> require_open_transaction() const;

    std::optional<std::filesystem::path> volumes_root_;
    Connection db_;
    TxState tx_state_ = TxState::None;
    std::shared_ptr<const RemoteBands> remote_;
};

// The full-text search expression for a user's text: each whitespace-separated term with its
// double quotes removed, quoted as a phrase and marked as a prefix; terms joined by spaces (all
// must match). Empty when no term is left.
std::string fts_match_expression(std::string_view text);

// Every names row is used by a file row, and every names_fts row has its names row.
struct NamesFtsInvariant {
    // Runs inside the caller's transaction.
    static IndexResult<void> prune(sqlite3* db);
};

}  // namespace brantel_daemon::index::store
