/*
 * Turns the stamps collected from the HFS+ catalog into snapshots in the index store: all names
 * and folder dates are gathered first, then the changed, non-empty stamps pass one by one through
 * an accumulator.
 */
#include "daemon/index/hfs_walk.hpp"

#include "daemon/index/hfs_catalog.hpp"

namespace brantel_daemon::index::walker {

IndexResult<std::vector<std::string>> walk_catalog_and_write(const BandVolume& volume,
                                                             HfsWalkState& state) {
    auto stamps = TRY(collect_stamps(volume, state.known));
    std::vector<std::string> found;
    std::map<std::string, std::int64_t, std::less<>> folder_dates;
    for (const auto& [name, files] : stamps) {
        found.push_back(name);
        folder_dates.emplace(name, files.folder_time);
    }
    // Stamps in name order, each one whole: the writer sees every stamp once.
    WalkAccum accum;
    for (auto& [name, files] : stamps) {
        if (files.unchanged || files.entries.empty()) continue;
        const auto phase = WalkPhase::step(accum.current, name, folder_dates, accum.entries);
        TRY(accum.drive(state.store, state.counters, phase, name));
        // The step above reads accum.entries while it still holds the previous stamp's files, so
        // the new files move in only afterwards.
        accum.entries = std::move(files.entries);
    }
    TRY(accum.finish(state.store, state.counters, folder_dates));
    return found;
}

}  // namespace brantel_daemon::index::walker
