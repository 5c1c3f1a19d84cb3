/*
 * Groups a walk's entries by snapshot and writes each group as one row plus its files in a single
 * transaction. The APFS path writes in windows while the snapshot is still arriving; the HFS+ path
 * collects the whole snapshot and writes it when the name changes. Both consult the names already
 * committed in this pass to choose between replacing and extending stored rows, and add to them
 * after a commit. No later entry pushes out the last snapshot, so the caller must end with close()
 * or finish().
 */
#include "daemon/index/snapshot_writers.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace brantel_daemon::index::walker {

using brantel_engine::Err;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The sum is taken in 64 bits and then capped: 4294967290 plus 10 gives 4294967300, stored as
// 4294967295 instead of wrapping to 4.
void saturating_add(std::uint32_t& counter, std::uint64_t n) {
    counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(kU32Max, counter + n));
}

// Opens the snapshot's transaction and writes its row: a fresh write replaces whatever an
// earlier pass stored; a snapshot already committed in this pass keeps its rows.
IndexResult<void> open_snapshot(store::IndexStore& store, const PassCounters& counters,
                                std::string_view name, std::int64_t stamp) {
    // A refused begin returns before the rollback below, so a transaction that is already open is
    // left alone.
    TRY(store.begin());
    auto row = counters.written.contains(name) ? store.extend_snapshot_row(name, stamp)
                                               : store.write_snapshot_row(name, stamp);
    if (!row.ok()) {
        store.rollback();
        return row;
    }
    return {};
}

// Counts a committed snapshot once per pass, however many transactions wrote it.
void note_committed(PassCounters& counters, std::string_view name) {
    if (counters.written.emplace(name).second) counters.add_snapshot();
}

}  // namespace

bool is_snapshot_name(std::string_view name) {
    if (name.size() != 17) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 4 || i == 7 || i == 10;
        // isdigit is undefined for a negative char, which a non-ASCII byte can be, hence the cast.
        // Only the shape counts, as in 2024-01-31-235959; calendar ranges are not checked.
        if (dash ? name[i] != '-' : !std::isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

void PassCounters::add_snapshot() {
    saturating_add(snapshots_written, 1);
}
void PassCounters::add_entries(std::size_t n) {
    saturating_add(entries_written, n);
}
void PassCounters::note_buffer(std::size_t n) {
    largest_buffer = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(largest_buffer, std::min<std::uint64_t>(n, kU32Max)));
}

IndexResult<void> SnapshotWindows::row(CatalogEntry entry, std::string_view snapshot) {
    // Kept per name for the writer's whole life, so a snapshot that comes back later still gets
    // the maximum over all its entries.
    auto [it, fresh] = greatest_.try_emplace(std::string(snapshot), entry.mtime);
    if (!fresh) it->second = std::max(it->second, entry.mtime);
    // The buffer holds one snapshot's entries at a time, so the previous one is written and
    // committed before this entry is buffered.
    if (!current_ || current_->name != snapshot) {
        TRY(close());
        current_ = Current{std::string(snapshot)};
    }
    buffer_.push_back(std::move(entry));
    counters_.note_buffer(buffer_.size());
    // With 2500 entries, windows of 1024 go out at the 1024th and 2048th, and close() writes the
    // other 452.
    if (buffer_.size() >= kWindowEntries) TRY(write_window());
    return {};
}

IndexResult<void> SnapshotWindows::write_window() {
    if (!current_ || buffer_.empty()) return {};
    // The transaction opens only with the first window. Its stamp is provisional, since later
    // entries may raise the maximum.
    if (current_->state == State::WindowOpen) {
        const std::int64_t stamp = greatest_[current_->name];
        TRY(open_snapshot(store_, counters_, current_->name, stamp));
        current_->stamp_written = stamp;
        current_->state = State::TransactionOpen;
    }
    const std::size_t n = std::min(buffer_.size(), kWindowEntries);
    auto wrote = store_.write_entries(current_->name, std::span(buffer_.data(), n));
    if (!wrote.ok()) {
        store_.rollback();
        current_->state = State::WindowOpen;
        return wrote;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    counters_.add_entries(n);
    return {};
}

IndexResult<void> SnapshotWindows::finish_transaction() {
    const std::int64_t greatest = greatest_[current_->name];
    // If the entries seen by the first window peaked at mtime 100 and a later one brought 250,
    // stamp_written is 100 and the row is raised to 250 here.
    if (greatest != current_->stamp_written) {
        TRY(store_.set_snapshot_stamp(current_->name, greatest));
    }
    TRY(store::NamesFtsInvariant::prune(store_.connection()));
    TRY(store_.commit());
    return {};
}

IndexResult<void> SnapshotWindows::close() {
    if (!current_) return {};
    while (!buffer_.empty()) {
        auto wrote = write_window();
        if (!wrote.ok()) {
            store_.rollback();
            buffer_.clear();
            current_.reset();
            return wrote;
        }
    }
    if (current_->state == State::TransactionOpen) {
        auto done = finish_transaction();
        if (!done.ok()) {
            store_.rollback();
            current_.reset();
            return done;
        }
        // Only after a successful commit: a name recorded too early would make the next write
        // extend an earlier pass's rows instead of replacing them.
        note_committed(counters_, current_->name);
    }
    current_.reset();
    return {};
}

namespace {

// A finished HFS+ snapshot's stamp: its dated folder's date when the walk saw it, else the
// greatest mtime among its entries, 0 for none.
std::int64_t hfs_stamp(std::string_view name,
                       const std::map<std::string, std::int64_t, std::less<>>& folder_dates,
                       std::span<const CatalogEntry> collected) {
    if (auto it = folder_dates.find(name); it != folder_dates.end()) return it->second;
    if (collected.empty()) return 0;
    return std::max_element(collected.begin(), collected.end(),
                            [](const auto& a, const auto& b) { return a.mtime < b.mtime; })
        ->mtime;
}

}  // namespace

WalkPhase WalkPhase::step(const std::optional<std::string>& previous, std::string_view snapshot,
                          const std::map<std::string, std::int64_t, std::less<>>& folder_dates,
                          std::span<const CatalogEntry> collected) {
    // The first entry has no previous snapshot and counts as Same; drive() then makes its name
    // current.
    if (!previous || *previous == snapshot) return WalkPhase{};
    return WalkPhase{Kind::Switch, *previous, hfs_stamp(*previous, folder_dates, collected)};
}

namespace {

IndexResult<void> write_snapshot(store::IndexStore& store, PassCounters& counters,
                                 std::string_view name, std::int64_t stamp,
                                 std::span<const CatalogEntry> entries) {
    // Stays outside the body because open_snapshot rolls back its own failures; those inside the
    // lambda all reach the one rollback below.
    TRY(open_snapshot(store, counters, name, stamp));
    auto body = [&]() -> IndexResult<void> {
        for (std::size_t at = 0; at < entries.size(); at += kWindowEntries) {
            const auto batch = entries.subspan(at, std::min(kWindowEntries, entries.size() - at));
            TRY(store.write_entries(name, batch));
            counters.add_entries(batch.size());
        }
        TRY(store::NamesFtsInvariant::prune(store.connection()));
        TRY(store.commit());
        return {};
    }();
    if (!body.ok()) {
        store.rollback();
        return body;
    }
    note_committed(counters, name);
    return {};
}

}  // namespace

IndexResult<void> WalkAccum::drive(store::IndexStore& store, PassCounters& counters,
                                   const WalkPhase& phase, std::string_view snapshot) {
    if (phase.kind == WalkPhase::Kind::Switch) {
        if (!entries.empty()) {
            auto wrote = write_snapshot(store, counters, phase.finished, phase.stamp, entries);
            // Cleared before the error is passed on, so a failed snapshot's entries cannot end up
            // under the next name.
            entries.clear();
            TRY(std::move(wrote));
        }
    }
    current = std::string(snapshot);
    return {};
}

IndexResult<void> WalkAccum::finish(
    store::IndexStore& store, PassCounters& counters,
    const std::map<std::string, std::int64_t, std::less<>>& folder_dates) {
    if (!current) return {};
    if (!entries.empty()) {
        auto wrote = write_snapshot(store, counters, *current,
                                    hfs_stamp(*current, folder_dates, entries), entries);
        entries.clear();
        TRY(std::move(wrote));
    }
    current.reset();
    return {};
}

}  // namespace brantel_daemon::index::walker
