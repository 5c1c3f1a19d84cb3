// The names of the folders that listings page through, kept within one budget for the whole
// daemon and shared by every listing of the same folder.
//
// A listing always knows where it stands without them: the last name it passed (see
// ListingCursor). The store keeps stretches of a folder's names in listing order (runs), each read
// once from the folder and from then on kept as the folder is: the host reports every name made,
// removed or moved in it, whoever does it (FolderWatch), and each name reported is looked up in
// the folder before the runs it falls in serve again. So a page takes the names after its listing's place from a run in time that depends
// on what it sends, not on the folder's size, however many listings of however many sessions
// page through the folder, start again or go on after a pause. A folder whose changes cannot be
// watched gets runs that only hold what it held when they were read: only listings that began
// before such a read take names from it.
//
// Whatever listings keep stays within the budget: past a limit the runs used longest ago go (the
// session's own first while it holds its share or more: a run counts against the session whose
// page read it), and so does a run left unused for a while; a listing whose run went reads that
// stretch of its folder again. What one read keeps is bounded too, and so is the memory a page
// takes out of the store while it describes its entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "engine/share/folder_watch.hpp"
#include "engine/share/vfs.hpp"

namespace brantel_engine::handles {

struct ListingLimits {
    std::size_t total = 64u << 20;        // the names kept for every listing of the daemon
    std::size_t per_session = 16u << 20;  // those one session's pages read
    std::size_t per_listing = 1u << 20;   // those one read of a folder keeps (a run)
    // How long a run nobody uses is kept.
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

class ListingCaches {
  public:
    using Limits = ListingLimits;
    using Clock = std::chrono::steady_clock;
    // What each run costs beside its names (its place in the store's maps).
    static constexpr std::size_t kEntryCost = 128;
    // The most folders kept at once (each holds a watch of the host's).
    static constexpr std::size_t kMostFolders = 4096;

    explicit ListingCaches(Limits limits = {}) : limits_(limits) {}
    ListingCaches(const ListingCaches&) = delete;
    ListingCaches& operator=(const ListingCaches&) = delete;

    // The mark of a listing that begins (or begins again) now: it tells which runs of a folder
    // that is not watched were read late enough to serve it.
    std::uint64_t begin();

    struct Names {
        std::vector<std::string> names;  // as on disk, in listing order
        bool end = false;                // no name follows the last of them
    };
    // The names of `folder` after `after` in listing order (from the first when it is empty), as
    // the folder holds them now: at most `most` (at least one, when one follows). `begun` is the
    // listing's mark (`begin`); `session`, the session (a HandleTable's id) whose page reads the
    // folder when no run serves it.
    Result<Names, vfs::VfsError> after(const vfs::OpenFolder& folder, std::string_view after,
                                       std::uint64_t begun, std::uint64_t session,
                                       std::size_t most);

    // The bytes kept (names and runs), in all and those a session read; how many runs were dropped
    // for the budget and how many times a folder was read, since the store was made.
    std::size_t bytes() const;
    std::size_t bytes_of(std::uint64_t session) const;
    std::uint64_t dropped() const;
    std::uint64_t reads() const;

    Limits limits() const;
    void set_limits(Limits limits);
    // Folders read from now on are not watched, as where the host has no way to.
    void watch_nothing_for_test();
    // `seam` runs once a read of a folder has ended, before its names go into the store.
    void after_reads_for_test(std::function<void()> seam);

  private:
    struct Folder;
    struct Run;
    using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
    struct Session {
        std::size_t bytes = 0;
        std::set<std::uint64_t> uses;  // its runs' places in the order of use, oldest first
    };

    // Under the mutex.
    void catch_up();
    void apply(Folder& folder, std::string_view name);
    void settle(Folder& folder, const vfs::OpenFolder& open);
    void forget_runs(Folder& folder);
    void forget(Folder& folder);
    void drop(Run& run);
    void drop_oldest();
    void trim(Clock::time_point now);
    void touch(Run& run, Clock::time_point now);
    void recost(Run& run);
    Run* serving(Folder& folder, std::string_view floor, std::uint64_t begun);
    std::shared_ptr<Folder> folder_for(const vfs::OpenFolder& folder);
    Run* keep(Folder& folder, std::unique_ptr<Run>& run, std::uint64_t session);

    mutable std::mutex mutex_;
    Limits limits_;
    platform_fs::FolderWatch watch_;
    std::map<Key, std::shared_ptr<Folder>> folders_;
    std::unordered_map<int, Key> watched_;  // folders by their watch
    // Runs by their place in the order of use: the first is the one used longest ago.
    std::map<std::uint64_t, Run*> uses_;
    std::unordered_map<std::uint64_t, Session> sessions_;
    std::size_t bytes_ = 0;
    std::uint64_t last_use_ = 0;
    std::uint64_t last_mark_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t reads_ = 0;
    std::function<void()> read_seam_;
};

}  // namespace brantel_engine::handles
