// The snapshot writers: they turn the stream of CatalogEntry records from the image readers into
// snapshot and file rows of the IndexStore, one transaction per snapshot. The APFS walk hands
// its entries to SnapshotWindows; the HFS+ catalog walk drives WalkPhase::step and
// WalkAccum::drive. Also here: the rule that names a snapshot and the counters of one pass.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/index/store.hpp"
#include "daemon/index/walker.hpp"

namespace brantel_daemon::index::walker {

// Entries per write: APFS windows and HFS+ batches alike.
inline constexpr std::size_t kWindowEntries = 1024;

// A snapshot's stamp, year-month-day-hhmmss: 17 bytes, digits except "-" at 4, 7 and 10.
bool is_snapshot_name(std::string_view name);

// The counters of one indexing pass, kept by the caller and raised by the writers; each
// saturates at 4294967295.
struct PassCounters {
    std::uint32_t snapshots_written = 0;
    std::uint32_t entries_written = 0;
    std::uint32_t largest_buffer = 0;  // most entries the APFS writer held at once
    // Snapshots committed in this pass. A reader may come back to one of them (an HFS+ catalog
    // orders files by folder id, so one backup's files need not be contiguous): its later
    // entries are added to the rows already written, never replacing them.
    std::set<std::string, std::less<>> written;

    void add_snapshot();
    void add_entries(std::size_t n);
    void note_buffer(std::size_t n);
};

// The APFS writer: entries arrive snapshot by snapshot and are written in windows of 1024
// inside one transaction per snapshot, so memory stays bounded however large a snapshot is.
// A snapshot's stamp is the greatest mtime of its files.
class SnapshotWindows {
  public:
    SnapshotWindows(store::IndexStore& store, PassCounters& counters)
        : store_(store), counters_(counters) {}

    // The sink of the APFS walk: one entry of the named snapshot.
    IndexResult<void> row(CatalogEntry entry, std::string_view snapshot);
    // Writes up to one window of buffered entries, opening the snapshot's transaction first.
    IndexResult<void> write_window();
    // Ends the current snapshot: writes what is buffered and commits.
    IndexResult<void> close();

    const std::map<std::string, std::int64_t, std::less<>>& greatest_mtimes() const {
        return greatest_;
    }
    std::size_t buffered() const { return buffer_.size(); }

  private:
    enum class State { WindowOpen, TransactionOpen };
    struct Current {
        std::string name;
        State state = State::WindowOpen;
        std::int64_t stamp_written = 0;
    };
    IndexResult<void> finish_transaction();

    std::map<std::string, std::int64_t, std::less<>> greatest_;
    store::IndexStore& store_;
    PassCounters& counters_;
    std::vector<CatalogEntry> buffer_;
    std::optional<Current> current_;
};

// The answer of WalkPhase::step for the next entry of the HFS+ walk.
struct WalkPhase {
    enum class Kind { Same, Switch };
    Kind kind = Kind::Same;
    std::string finished;    // Switch: the snapshot whose entries are complete
    std::int64_t stamp = 0;  // Switch: its stamp

    // `previous` is the walk's current snapshot, `snapshot` the next entry's. A change of name
    // finishes the previous snapshot, stamped with its dated folder's date from `folder_dates`
    // when known, else the greatest mtime of the collected entries (0 for none).
    static WalkPhase step(const std::optional<std::string>& previous, std::string_view snapshot,
                          const std::map<std::string, std::int64_t, std::less<>>& folder_dates,
                          std::span<const CatalogEntry> collected);
};

// The HFS+ writer: one snapshot's entries in memory, written in batches of 1024 in one
// transaction when the walk moves on. A snapshot without files is never written.
struct WalkAccum {
    std::vector<CatalogEntry> entries;
    std::optional<std::string> current;

    // Acts on the step's answer for the next entry, which belongs to `snapshot`: a Switch writes
    // the finished snapshot; then `snapshot` is current. The caller appends the entry after.
    IndexResult<void> drive(store::IndexStore& store, PassCounters& counters,
                            const WalkPhase& phase, std::string_view snapshot);
    // The walk's last step: writes the current snapshot with its stamp as `step` gives it.
    IndexResult<void> finish(store::IndexStore& store, PassCounters& counters,
                             const std::map<std::string, std::int64_t, std::less<>>& folder_dates);
};

}  // namespace brantel_daemon::index::walker
