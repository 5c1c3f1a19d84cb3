#include "engine/share/listing_caches.hpp"

#include <algorithm>
#include <cstring>

#include "base/fault.hpp"

namespace brantel_engine::handles {

namespace {

bool before(std::string_view a, std::string_view b) {
    return vfs::listing_compare(a, b) < 0;
}

}  // namespace

// A stretch of one folder's names in listing order: every name the folder holds from `lo` (itself
// included) up to `hi` (left out), as the folder is now when it is watched, else as it was when
// the stretch was read.
struct ListingCaches::Run {
    std::string lo;                 // empty: from the folder's first name
    std::optional<std::string> hi;  // none: to its last
    // The names, each ended by a NUL (which no host name holds), in the order they came in; `at`
    // gives where each begins, in listing order. Names removed since leave `garbage` behind.
    std::string bytes;
    std::vector<std::uint32_t> at;
    std::size_t garbage = 0;
    std::uint64_t mark = 0;  // the store's mark when it was read
    Folder* folder = nullptr;
    std::uint64_t session = 0;
    std::uint64_t use = 0;  // 0 until kept
    std::size_t cost = 0;
    Clock::time_point used;

    std::string_view name(std::size_t i) const {
        const char* p = bytes.data() + at[i];
        return {p, std::strlen(p)};
    }
    // The bytes its names take, each with its NUL.
    std::size_t held() const { return bytes.size() - garbage; }
    bool covers(std::string_view name) const {
        return (lo.empty() || !before(name, lo)) && (!hi || before(name, *hi));
    }
    // The place of the first name at or after `key` (`after`: after it).
    std::size_t place(std::string_view key, bool after) const {
        const auto found = after ? std::upper_bound(at.begin(), at.end(), key,
                                                    [&](std::string_view k, std::uint32_t i) {
                                                        return before(k, name_at(i));
                                                    })
                                 : std::lower_bound(at.begin(), at.end(), key,
                                                    [&](std::uint32_t i, std::string_view k) {
                                                        return before(name_at(i), k);
                                                    });
        return static_cast<std::size_t>(found - at.begin());
    }
    std::string_view name_at(std::uint32_t offset) const { return bytes.data() + offset; }
    void append(std::string_view name) {
        at.push_back(static_cast<std::uint32_t>(bytes.size()));
        bytes.append(name).push_back('\0');
    }
    void insert(std::string_view name) {
        const std::size_t i = place(name, false);
        if (i < at.size() && this->name(i) == name) return;
        at.insert(at.begin() + static_cast<std::ptrdiff_t>(i), static_cast<std::uint32_t>(bytes.size()));
        bytes.append(name).push_back('\0');
    }
    void erase(std::string_view name) {
        const std::size_t i = place(name, false);
        if (i == at.size() || this->name(i) != name) return;
        at.erase(at.begin() + static_cast<std::ptrdiff_t>(i));
        garbage += name.size() + 1;
        if (garbage > bytes.size() / 2) {
            Run compact;
            compact.bytes.reserve(held());
            compact.at.reserve(at.size());
            for (std::size_t j = 0; j < at.size(); ++j) compact.append(this->name(j));
            bytes = std::move(compact.bytes);
            at = std::move(compact.at);
            garbage = 0;
        }
    }
};

// One folder with runs kept, or being read.
struct ListingCaches::Folder {
    Key key;
    int watch = -1;  // none: its runs hold what it held when they were read
    std::vector<std::unique_ptr<Run>> runs;
    // Reads of it under way, and the names changed meanwhile, for the runs they make; `epoch`
    // rises when changes were lost for them.
    std::size_t readers = 0;
    std::vector<std::string> journal;
    std::size_t journal_bytes = 0;
    std::uint64_t epoch = 0;
    // The names its runs hold that changed since they were last put right (`settle`).
    std::set<std::string, std::less<>> touched;
    std::size_t touched_bytes = 0;
    bool gone = false;  // it left the store
};

std::uint64_t ListingCaches::begin() {
    std::lock_guard lock(mutex_);
    return ++last_mark_;
}

void ListingCaches::touch(Run& run, Clock::time_point now) {
    auto& session = sessions_[run.session];
    if (run.use != 0) {
        uses_.erase(run.use);
        session.uses.erase(run.use);
    }
    run.use = ++last_use_;
    uses_.emplace(run.use, &run);
    session.uses.insert(run.use);
    run.used = now;
}

void ListingCaches::recost(Run& run) {
    const std::size_t cost = run.bytes.capacity() + run.at.capacity() * sizeof(std::uint32_t) +
                             run.lo.capacity() + (run.hi ? run.hi->capacity() : 0) + kEntryCost;
    if (run.use != 0) {
        bytes_ = bytes_ - run.cost + cost;
        auto& session = sessions_[run.session];
        session.bytes = session.bytes - run.cost + cost;
    }
    run.cost = cost;
}

void ListingCaches::forget(Folder& folder) {
    if (folder.watch >= 0) {
        watch_.remove(folder.watch);
        watched_.erase(folder.watch);
        folder.watch = -1;
    }
    folder.gone = true;
    // Last: the folder may go with it.
    if (auto it = folders_.find(folder.key); it != folders_.end() && it->second.get() == &folder)
        folders_.erase(it);
}

void ListingCaches::drop(Run& run) {
    Folder& folder = *run.folder;
    if (run.use != 0) {
        uses_.erase(run.use);
        auto session = sessions_.find(run.session);
        session->second.bytes -= run.cost;
        session->second.uses.erase(run.use);
        if (session->second.uses.empty()) sessions_.erase(session);
        bytes_ -= run.cost;
    }
    std::erase_if(folder.runs, [&](const std::unique_ptr<Run>& r) { return r.get() == &run; });
    if (folder.runs.empty() && folder.readers == 0) forget(folder);
}

void ListingCaches::drop_oldest() {
    drop(*uses_.begin()->second);
    ++dropped_;
}

void ListingCaches::forget_runs(Folder& folder) {
    folder.touched.clear();
    folder.touched_bytes = 0;
    while (!folder.runs.empty()) drop(*folder.runs.back());
}

void ListingCaches::trim(Clock::time_point now) {
    while (!uses_.empty() && now - uses_.begin()->second->used >= limits_.idle)
        drop(*uses_.begin()->second);
    while (bytes_ > limits_.total) drop_oldest();
}

// A report names the name that changed, not always how: a swap of two names (a rename that
// exchanges them) reports one moved out and the other in, then the other way round, though both
// stay. So a changed name is looked up in the folder itself before its runs serve again.
void ListingCaches::apply(Folder& folder, std::string_view name) {
    const std::size_t cost = name.size() + sizeof(std::string);
    if (folder.readers > 0) {
        folder.journal_bytes += cost;
        if (folder.journal_bytes > limits_.per_listing) {
            // Too much changed during a read: its run is not kept.
            ++folder.epoch;
            folder.journal.clear();
            folder.journal_bytes = 0;
        } else {
            folder.journal.emplace_back(name);
        }
    }
    if (std::none_of(folder.runs.begin(), folder.runs.end(),
                     [&](const std::unique_ptr<Run>& run) { return run->covers(name); }))
        return;
    if (folder.touched.emplace(name).second) folder.touched_bytes += cost;
    if (folder.touched_bytes > limits_.per_listing) {
        // So much changed that reading the folder again costs less.
        dropped_ += folder.runs.size();
        forget_runs(folder);
    }
}

void ListingCaches::settle(Folder& folder, const vfs::OpenFolder& open) {
    if (folder.touched.empty()) return;
    const auto touched = std::exchange(folder.touched, {});
    folder.touched_bytes = 0;
    for (const std::string& name : touched) {
        const std::optional<bool> there = open.holds(name);
        if (!there) {
            // It cannot be told: the runs go, and the folder is read again.
            dropped_ += folder.runs.size();
            forget_runs(folder);
            return;
        }
        std::vector<Run*> runs;
        for (const auto& run : folder.runs)
            if (run->covers(name)) runs.push_back(run.get());
        for (Run* run : runs) {
            if (*there)
                run->insert(name);
            else
                run->erase(name);
            recost(*run);
            // A run that grew past twice a read's names, or past its session's share, goes: the
            // folder is read again in smaller runs.
            if (run->held() > 2 * limits_.per_listing ||
                sessions_[run->session].bytes > limits_.per_session) {
                drop(*run);
                ++dropped_;
            }
        }
    }
    while (bytes_ > limits_.total) drop_oldest();
}

void ListingCaches::catch_up() {
    using Kind = platform_fs::FolderWatch::Change::Kind;
    for (const auto& change : watch_.take()) {
        if (change.kind == Kind::Lost) {
            std::vector<std::shared_ptr<Folder>> all;
            for (const auto& [key, folder] : folders_) all.push_back(folder);
            for (const auto& folder : all) {
                ++folder->epoch;
                folder->journal.clear();
                folder->journal_bytes = 0;
                forget_runs(*folder);
            }
            continue;
        }
        const auto watched = watched_.find(change.watch);
        if (watched == watched_.end()) continue;  // a folder forgotten since
        const std::shared_ptr<Folder> folder = folders_.at(watched->second);
        if (change.kind == Kind::Ended) {
            watched_.erase(watched);
            folder->watch = -1;
            ++folder->epoch;
            forget_runs(*folder);
            forget(*folder);
        } else if (change.name != vfs::kSidecarFolder) {
            apply(*folder, change.name);
        }
    }
}

ListingCaches::Run* ListingCaches::serving(Folder& folder, std::string_view floor,
                                           std::uint64_t begun) {
    for (const auto& run : folder.runs) {
        if (!run->lo.empty() && before(floor, run->lo)) continue;
        if (run->hi && !before(floor, *run->hi)) continue;
        // What a folder that is not watched held before the listing began may lack names that
        // stay through it.
        if (folder.watch < 0 && run->mark < begun) continue;
        return run.get();
    }
    return nullptr;
}

std::shared_ptr<ListingCaches::Folder> ListingCaches::folder_for(const vfs::OpenFolder& open) {
    const Key key{open.device(), open.inode()};
    if (auto it = folders_.find(key); it != folders_.end()) return it->second;
    while (folders_.size() >= kMostFolders && !uses_.empty()) drop_oldest();
    auto folder = std::make_shared<Folder>();
    folder->key = key;
    // Watched before it is first read, so that no change after the read goes unseen.
    folder->watch = watch_.add(open.fd());
    // A watch the host gives again is another folder's still (one gone whose end is not read yet):
    // its changes could not be told apart.
    if (folder->watch >= 0 && !watched_.emplace(folder->watch, key).second) folder->watch = -1;
    folders_.emplace(key, folder);
    return folder;
}

ListingCaches::Run* ListingCaches::keep(Folder& folder, std::unique_ptr<Run>& run,
                                        std::uint64_t session) {
    recost(*run);
    const std::size_t cost = run->cost;
    if (cost > limits_.per_session || cost > limits_.total) return nullptr;
    for (auto own = sessions_.find(session);
         own != sessions_.end() && own->second.bytes + cost > limits_.per_session;
         own = sessions_.find(session)) {
        drop(*uses_.at(*own->second.uses.begin()));
        ++dropped_;
    }
    while (bytes_ + cost > limits_.total) drop_oldest();
    Run* kept = run.get();
    kept->folder = &folder;
    kept->session = session;
    folder.runs.push_back(std::move(run));
    bytes_ += cost;
    sessions_[session].bytes += cost;
    touch(*kept, Clock::now());
    return kept;
}

Result<ListingCaches::Names, vfs::VfsError> ListingCaches::after(const vfs::OpenFolder& open,
                                                                  std::string_view after,
                                                                  std::uint64_t begun,
                                                                  std::uint64_t session,
                                                                  std::size_t most) {
    Names out;
    most = std::max<std::size_t>(most, 1);
    // Invariant: the folder holds no name after `after` and before `floor` that is not in `out`.
    std::string floor(after);
    std::unique_lock lock(mutex_);
    catch_up();
    const auto now = Clock::now();
    trim(now);
    for (;;) {
        const std::shared_ptr<Folder> folder = folder_for(open);
        settle(*folder, open);
        Run* run = serving(*folder, floor, begun);
        std::unique_ptr<Run> unkept;
        if (run) {
            touch(*run, now);
        } else {
            // The stretch from `floor` up to the next run kept, read without the lock.
            std::string below;
            for (const auto& other : folder->runs)
                if (before(floor, other->lo) && (below.empty() || before(other->lo, below)))
                    below = other->lo;
            const std::uint64_t mark = ++last_mark_;
            const std::uint64_t epoch = folder->epoch;
            const std::size_t seen = folder->journal.size();
            const std::size_t bytes = limits_.per_listing;
            const auto seam = read_seam_;
            ++folder->readers;
            lock.unlock();
            auto read = vfs::ShareRoot::names_from(open.fd(), floor, below, bytes);
            if (seam) seam();
            lock.lock();
            ++reads_;
            catch_up();
            settle(*folder, open);
            std::unique_ptr<Run> made;
            if (read.ok()) {
                made = std::make_unique<Run>();
                made->lo = floor;
                if (read->cut)
                    made->hi = std::move(read->cut);
                else if (!below.empty())
                    made->hi = below;
                std::size_t total = 0;
                for (const auto& name : read->names) total += name.size() + 1;
                made->bytes.reserve(total);
                made->at.reserve(read->names.size());
                for (const auto& name : read->names) made->append(name);
                made->mark = mark;
                made->folder = folder.get();
                // What changed while it was read, as the folder holds it now.
                bool known = !folder->gone && folder->epoch == epoch;
                for (std::size_t i = seen; known && i < folder->journal.size(); ++i) {
                    const std::string& name = folder->journal[i];
                    if (!made->covers(name)) continue;
                    const std::optional<bool> there = open.holds(name);
                    if (!there)
                        known = false;
                    else if (*there)
                        made->insert(name);
                    else
                        made->erase(name);
                }
                if (known) {
                    // Another page may have kept the same stretch meanwhile.
                    run = serving(*folder, floor, begun);
                    if (run)
                        touch(*run, now);
                    else
                        run = keep(*folder, made, session);
                }
            }
            if (--folder->readers == 0) {
                folder->journal.clear();
                folder->journal_bytes = 0;
            }
            if (folder->runs.empty() && folder->readers == 0) forget(*folder);
            if (!read.ok()) return Err{read.error()};
            if (!run) {
                // Not kept (too large for the budget, or the folder changed too much while it
                // was read): it serves this page only.
                unkept = std::move(made);
                run = unkept.get();
            }
        }
        std::size_t i = run->place(out.names.empty() ? after : std::string_view(out.names.back()),
                                   true);
        for (; i < run->at.size() && out.names.size() < most; ++i)
            out.names.emplace_back(run->name(i));
        if (i < run->at.size()) return out;
        if (!run->hi) {
            out.end = true;
            return out;
        }
        if (out.names.size() == most) return out;
        // Listing order is total: every run ends after where it was looked for.
        BRANTEL_INVARIANT(before(floor, *run->hi), "a folder's names do not follow in listing order");
        floor = *run->hi;
    }
}

std::size_t ListingCaches::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t ListingCaches::bytes_of(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? 0 : it->second.bytes;
}

std::uint64_t ListingCaches::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::uint64_t ListingCaches::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

ListingCaches::Limits ListingCaches::limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

void ListingCaches::watch_nothing_for_test() {
    std::lock_guard lock(mutex_);
    watch_.watch_nothing_for_test();
}

void ListingCaches::after_reads_for_test(std::function<void()> seam) {
    std::lock_guard lock(mutex_);
    read_seam_ = std::move(seam);
}

void ListingCaches::set_limits(Limits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    while (bytes_ > limits_.total) drop_oldest();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.bytes > limits_.per_session) {
            drop(*uses_.at(*it->second.uses.begin()));
            ++dropped_;
            it = sessions_.begin();  // dropping may have removed the session
        } else {
            ++it;
        }
    }
}

}  // namespace brantel_engine::handles
