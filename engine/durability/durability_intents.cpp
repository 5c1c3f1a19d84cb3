// Changes of names in the bucket written down while they run. A rename moves a file's object,
// or every object below a folder, with several requests after the share's own (atomic) rename;
// the daemon ended in between would leave objects under names the share no longer has, holding
// the only copy of bytes that the share's emptied files lack. Each change is written down first,
// durably, and struck out after its last request; what is left is finished by the next start,
// or by the background retries when the bucket did not answer then. A removal the share carried
// out is written down the same way, and its objects go when the bucket answers.
//
// Until the bucket has followed a change, the change keeps its names (its old and new names
// with everything below them) in the share's name queue, after a restart too: nothing uses or
// changes them meanwhile. So a name made again while the change waits cannot be taken for the
// share never having made it, and no newer object under the new name can be overwritten by the
// older one the change moves there. Commands that reach such a name wait for it within the
// share's wait bound. Changes whose names do not meet run, and wait, each on its own.
//
// One file per change in the intents folder, named "<number>.intent", lines of name=value:
// "kind" ("move" or "delete"), "from", "to" (share names, "/" between components), "folder" (1
// or 0), for a removal "counted" (the bytes the usage counter holds for the file, when it was
// open), for a move "taken" (the bytes taken off the counter for the file it replaces). Share
// names hold no line ends (no control characters are valid in them).
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/blocking.hpp"
#include "base/durable_file.hpp"
#include "engine/durability/durability.hpp"
#include "engine/log.hpp"

namespace brantel_engine::durability {

namespace {

constexpr std::string_view kTarget = "brantel_engine::durability";
constexpr std::string_view kSuffix = ".intent";
// Removals whose bucket part runs on a thread of its own at once; past it they wait for the
// background retries.
constexpr std::size_t kJobs = 64;
// How long a command that would fetch a file's bytes waits for a change of its name to finish.
constexpr std::chrono::milliseconds kChangeWait{1000};

std::string field(const std::string& text, std::string_view name) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == '=')
            return line.substr(name.size() + 1);
    return {};
}

bool present(const Path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void Bands::keep_intents_in(Path folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::vector<std::uint64_t> loaded;
    {
        std::lock_guard lock(intents_mutex_);
        intents_folder_ = folder;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string file = entry.path().filename().string();
            if (!file.ends_with(kSuffix)) continue;
            std::uint64_t id = 0;
            try {
                id = std::stoull(file.substr(0, file.size() - kSuffix.size()));
            } catch (const std::exception&) {
                continue;
            }
            auto text = brantel_platform::durable_file::read_no_follow(entry.path());
            if (!text) continue;
            Intent intent;
            intent.kind =
                field(*text, "kind") == "delete" ? Intent::Kind::Delete : Intent::Kind::Move;
            intent.from = field(*text, "from");
            intent.to = field(*text, "to");
            intent.folder = field(*text, "folder") == "1";
            if (const std::string counted = field(*text, "counted"); !counted.empty())
                intent.counted = parse_usage_number(counted);
            if (const std::string taken = field(*text, "taken"); !taken.empty())
                intent.taken = parse_usage_number(taken).value_or(0);
            if (intent.from.empty() || (intent.kind == Intent::Kind::Move && intent.to.empty())) {
                log::emit(log::Level::warn, kTarget, "unreadable record of a rename left behind",
                          {{"file", entry.path().string()}});
                continue;
            }
            intents_[id].intent = std::move(intent);
            next_intent_ = std::max(next_intent_, id + 1);
            loaded.push_back(id);
        }
        intents_count_.store(intents_.size());
    }
    // In the order they were made: a later change of the same names waits behind an earlier one.
    std::sort(loaded.begin(), loaded.end());
    for (std::uint64_t id : loaded) keep_names(id, std::nullopt);
}

std::size_t Bands::intents_left() const {
    std::lock_guard lock(intents_mutex_);
    return intents_.size();
}

void Bands::share_names(std::shared_ptr<handles::NameLocks> names) {
    {
        std::lock_guard lock(names_mutex_);
        if (names == names_) return;
        names_ = std::move(names);
    }
    // Changes left to finish keep their names in the queue the share's commands use.
    std::vector<std::uint64_t> waiting;
    {
        std::lock_guard lock(intents_mutex_);
        for (const auto& [id, change] : intents_)
            if (!change.busy) waiting.push_back(id);
    }
    for (std::uint64_t id : waiting) keep_names(id, std::nullopt);
}

std::shared_ptr<handles::NameLocks> Bands::names() const {
    std::lock_guard lock(names_mutex_);
    return names_;
}

void Bands::keep_names(std::uint64_t id, std::optional<handles::NameLocks::Hold> names) {
    const auto queue = this->names();
    handles::NameLocks::Hold old;
    std::lock_guard lock(intents_mutex_);
    auto it = intents_.find(id);
    if (it == intents_.end()) return;
    Change& change = it->second;
    old = std::move(change.names);
    if (names) {
        change.names = std::move(*names);
    } else if (queue) {
        std::vector<std::string> held{change.intent.from};
        if (change.intent.kind == Intent::Kind::Move) held.push_back(change.intent.to);
        change.names = queue->stand(held, handles::NameLocks::Mode::Change);
    }
    change.busy = false;
}

std::uint64_t Bands::intend(const Intent& intent, bool busy) {
    std::lock_guard lock(intents_mutex_);
    const std::uint64_t id = next_intent_++;
    Change& change = intents_[id];
    change.intent = intent;
    change.busy = busy;
    intents_count_.store(intents_.size());
    write_down(id, intent);
    return id;
}

void Bands::write_down(std::uint64_t id, const Intent& intent) {
    if (!intents_folder_) return;
    std::string text = fmt::format("kind={}\nfrom={}\nto={}\nfolder={}\n",
                                   intent.kind == Intent::Kind::Delete ? "delete" : "move",
                                   intent.from, intent.to, intent.folder ? 1 : 0);
    if (intent.counted) text += fmt::format("counted={}\n", *intent.counted);
    if (intent.taken != 0) text += fmt::format("taken={}\n", intent.taken);
    auto written = brantel_platform::durable_file::write(
        *intents_folder_ / fmt::format("{}{}", id, kSuffix), text);
    if (!written.ok())
        log::emit(log::Level::warn, kTarget, "could not write down a change of names before it runs",
                  {{"from", intent.from}, {"to", intent.to}, {"error", written.error().text()}});
}

GateResult<void> Bands::remove_objects(std::uint64_t id, Intent& intent) {
    if (intent.folder) {
        // An empty folder holds nothing the counter counts: its files' own removals took theirs.
        TRY(store_.delete_dir(intent.from));
        return {};
    }
    if (!intent.counted) {
        // What the counter lets go of is learned once, and written down before the object goes:
        // a delete the bucket carried out without its answer arriving is tried again, finds no
        // object, and must still take the bytes off.
        auto head = store_.client().head_object(store_.key_for(intent.from));
        if (!head.ok()) return Err{storage_error(head.error())};
        intent.counted = head->value_or(0);
        std::lock_guard lock(intents_mutex_);
        if (auto it = intents_.find(id); it != intents_.end()) {
            it->second.intent.counted = intent.counted;
            write_down(id, it->second.intent);
        }
    }
    TRY(store_.delete_band(intent.from, intent.counted));
    return {};
}

void Bands::intended(std::uint64_t id) {
    handles::NameLocks::Hold names;  // given back once the record is gone
    std::lock_guard lock(intents_mutex_);
    auto it = intents_.find(id);
    if (it == intents_.end()) return;
    names = std::move(it->second.names);
    intents_.erase(it);
    intents_count_.store(intents_.size());
    if (intents_folder_) {
        std::error_code ec;
        std::filesystem::remove(*intents_folder_ / fmt::format("{}{}", id, kSuffix), ec);
    }
}

std::uint64_t Bands::begin_move(std::string_view from, std::string_view to, bool folder,
                                const Path& replaced) {
    const std::uint64_t id =
        intend(Intent{Intent::Kind::Move, map_key(from), map_key(to), folder, {}, 0}, true);
    if (!replaced.empty()) {
        std::lock_guard lock(intents_mutex_);
        intents_[id].replaced_state = staging_state(replaced);
    }
    return id;
}

void Bands::moved(std::uint64_t change, std::uint64_t replaced_length) {
    std::optional<std::string> state;
    std::string to;
    {
        std::lock_guard lock(intents_mutex_);
        auto it = intents_.find(change);
        if (it == intents_.end()) return;
        state = it->second.replaced_state;
        to = it->second.intent.to;
    }
    if (!state) return;
    // The replaced file left the share with the move: what the counter holds for it goes now.
    // An open file holds its written end, a committed or written one its length; for one whose
    // mark says neither (brought back whole, or never sent), its object tells. No handle held it
    // as it was replaced, so none changed it since.
    std::uint64_t taken = replaced_length;
    if (SlotPtr slot = find(to)) {
        auto lock = blocking::locked(slot->mutex);
        if (!slot->released) taken = slot->handle->written;
    } else if (*state != kStateOpen && *state != kStateBucket) {
        auto head = store_.client().head_object(store_.key_for(to));
        if (head.ok()) taken = head->value_or(0);
    }
    {
        std::lock_guard lock(intents_mutex_);
        auto it = intents_.find(change);
        if (it == intents_.end()) return;
        it->second.intent.taken = taken;
        write_down(change, it->second.intent);
    }
    store_.shrink(taken);
}

void Bands::end_change(std::uint64_t change) {
    intended(change);
}

void Bands::undo_change(std::uint64_t change) {
    std::uint64_t taken = 0;
    {
        std::lock_guard lock(intents_mutex_);
        if (auto it = intents_.find(change); it != intents_.end()) taken = it->second.intent.taken;
    }
    store_.count(taken);
    intended(change);
}

void Bands::leave_change(std::uint64_t change, handles::NameLocks::Hold names) {
    {
        std::lock_guard lock(intents_mutex_);
        auto it = intents_.find(change);
        if (it == intents_.end()) return;
        log::emit(log::Level::warn, kTarget, "a change of names waits for the bucket",
                  {{"from", it->second.intent.from}, {"to", it->second.intent.to}});
    }
    keep_names(change, std::move(names));
}

GateResult<bool> Bands::finish_intent(std::uint64_t id, Intent intent, const Path& share_folder) {
    // The share did not make the change, or took it back. (Nothing else can have made the name
    // again since: the change keeps it until it is struck out.)
    if (!share_folder.empty() && present(share_folder / intent.from)) return false;
    if (intent.kind == Intent::Kind::Delete) {
        TRY(remove_objects(id, intent));
        return true;
    }
    const auto& client = store_.client();
    const std::string from_key = store_.key_for(intent.from);
    const std::string to_key = store_.key_for(intent.to);
    if (!intent.folder) {
        // What the new name held is older than what the old name holds: nothing has used the new
        // name since the move.
        auto moved = store_.move_object(from_key, to_key);
        if (!moved.ok()) return Err{std::move(moved).error()};
        return true;
    }
    auto listed = client.list_objects(from_key + "/");
    if (!listed.ok()) return Err{storage_error(listed.error())};
    for (const auto& o : *listed) {
        const std::string dest = to_key + "/" + o.key.substr(from_key.size() + 1);
        TRY(store_.copy_object(o.key, dest, o.size));
        auto gone = client.delete_object(o.key);
        if (!gone.ok()) return Err{storage_error(gone.error())};
    }
    return true;
}

std::size_t Bands::replay_intents() {
    std::vector<std::uint64_t> ids;
    Path share_folder;
    {
        std::lock_guard lock(intents_mutex_);
        for (const auto& [id, change] : intents_) ids.push_back(id);
        share_folder = share_folder_;
    }
    const auto queue = names();
    std::size_t left = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint64_t id = ids[i];
        Intent intent;
        {
            std::lock_guard lock(intents_mutex_);
            auto it = intents_.find(id);
            if (it == intents_.end()) continue;
            Change& change = it->second;
            // Carried out by its command or a job now, or behind an earlier holder of its names
            // (an earlier change of them, or a command that had them first).
            if (change.busy || (queue && !queue->granted(change.names))) {
                ++left;
                continue;
            }
            change.busy = true;
            intent = change.intent;
        }
        abort_uploads(id);
        auto done = finish_intent(id, intent, share_folder);
        if (!done.ok()) {
            const GateError& e = done.error();
            unsigned refusals = 0;
            {
                std::lock_guard lock(intents_mutex_);
                if (auto it = intents_.find(id); it != intents_.end()) {
                    it->second.busy = false;
                    if (e.kind == GateError::Kind::Storage && e.answered)
                        refusals = ++it->second.refusals;
                }
            }
            ++left;
            const bool away = e.kind == GateError::Kind::Storage && !e.answered;
            if (!away) store_.note_bucket(true);
            if (away) {
                log::emit(log::Level::warn, kTarget, "a change of names waits for the bucket",
                          {{"from", intent.from}, {"to", intent.to}, {"error", e.text()}});
                // The bucket does not answer: the rest wait for the next pass rather than each
                // waiting out its own request.
                store_.note_bucket(false);
                left += ids.size() - i - 1;
                break;
            }
            // Refused: the others go on; this one is tried again with every pass.
            log::emit(log::Level::warn, kTarget,
                      fmt::format("brantel: the bucket refuses a change of names ({} time(s))",
                                  refusals),
                      {{"kind", intent.kind == Intent::Kind::Delete ? "delete" : "move"},
                       {"from", intent.from},
                       {"to", intent.to},
                       {"error", e.text()}});
            continue;
        }
        if (*done) {
            store_.note_bucket(true);
            if (intent.kind == Intent::Kind::Delete)
                log::emit(log::Level::info, kTarget,
                          fmt::format("brantel: deleted the objects of {} from the bucket", intent.from));
            else
                log::emit(log::Level::info, kTarget,
                          fmt::format("brantel: finished moving the objects of {} to {} in the bucket",
                                      intent.from, intent.to));
            intended(id);
        } else {
            log::emit(log::Level::info, kTarget,
                      "a change of names the share did not make is struck out",
                      {{"from", intent.from}, {"to", intent.to}});
            undo_change(id);
        }
    }
    return left;
}

bool Bands::clear_of_changes(std::string_view name) {
    if (intents_count_.load() == 0) return true;
    bool reached = false;
    {
        std::lock_guard lock(intents_mutex_);
        for (const auto& [id, change] : intents_) {
            const Intent& i = change.intent;
            if (handles::NameLocks::reaches(i.from, name) ||
                (i.kind == Intent::Kind::Move && handles::NameLocks::reaches(i.to, name))) {
                reached = true;
                break;
            }
        }
    }
    if (!reached) return true;
    const auto queue = names();
    if (!queue) return false;
    // Granted once the change is struck out (its names go back then).
    return queue
        ->acquire({std::string(name)}, handles::NameLocks::Mode::Use,
                  handles::NameLocks::Clock::now() + kChangeWait)
        .has_value();
}

GateError Bands::waits_for_change(std::string_view name) {
    return GateError{GateError::Kind::Storage,
                     fmt::format("{}: a change of its name waits for the bucket", name), {}};
}

// Removals ------------------------------------------------------------------------------------

std::uint64_t Bands::begin_removal(std::string_view name, bool folder) {
    const std::string key = map_key(name);
    // The file's upload, and those of files below a folder, end with it; their aborts go with
    // the removal's bucket part.
    std::vector<SlotPtr> taken;
    {
        std::lock_guard lock(map_mutex_);
        if (folder) {
            const std::string below = key + "/";
            for (auto it = map_.begin(); it != map_.end();) {
                if (it->first.starts_with(below)) {
                    taken.push_back(it->second);
                    it = map_.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (auto it = map_.find(key); it != map_.end()) {
            taken.push_back(it->second);
            map_.erase(it);
        }
    }
    Intent intent{Intent::Kind::Delete, key, {}, folder, {}, 0};
    std::vector<std::pair<std::string, std::string>> uploads;
    for (auto& slot : taken) {
        auto lock = blocking::locked(slot->mutex);
        if (slot->released) continue;
        if (!folder) intent.counted = slot->handle->written;
        uploads.emplace_back(slot->handle->key, slot->handle->upload_id);
        slot->handle->settle(BandHandle::State::Discarded);
        slot->released = true;
        owe_commit(*slot, false);
    }
    const std::uint64_t id = intend(intent, true);
    std::lock_guard lock(intents_mutex_);
    intents_[id].uploads = std::move(uploads);
    return id;
}

void Bands::abort_uploads(std::uint64_t id) {
    std::vector<std::pair<std::string, std::string>> uploads;
    {
        std::lock_guard lock(intents_mutex_);
        if (auto it = intents_.find(id); it != intents_.end()) uploads.swap(it->second.uploads);
    }
    // One the bucket does not abort now is left to the next start's pruning.
    for (const auto& [key, upload] : uploads) (void)store_.discard_upload(key, upload);
}

bool Bands::remove_in_bucket(std::uint64_t id) {
    Intent intent;
    {
        std::lock_guard lock(intents_mutex_);
        auto it = intents_.find(id);
        if (it == intents_.end()) return true;
        intent = it->second.intent;
    }
    abort_uploads(id);
    auto done = remove_objects(id, intent);
    if (done.ok()) {
        intended(id);
        return true;
    }
    if (!done.error().answered) store_.note_bucket(false);
    log::emit(log::Level::warn, kTarget, "a removed file's objects wait for the bucket",
              {{"name", intent.from}, {"error", done.error().text()}});
    return false;
}

void Bands::finish_removal(std::uint64_t change, handles::NameLocks::Hold names,
                           handles::NameLocks::Clock::time_point deadline) {
    // The change keeps its names from now on, whoever ends it: its job, or the retries.
    {
        std::lock_guard lock(intents_mutex_);
        auto it = intents_.find(change);
        if (it == intents_.end()) return;
        it->second.names = std::move(names);
    }
    auto job = [this, change] {
        if (!remove_in_bucket(change)) set_idle(change);
    };
    if (within(deadline, std::move(job)) == Job::NotStarted) set_idle(change);
}

void Bands::set_idle(std::uint64_t change) {
    std::lock_guard lock(intents_mutex_);
    if (auto it = intents_.find(change); it != intents_.end()) it->second.busy = false;
}

Bands::Job Bands::within(handles::NameLocks::Clock::time_point deadline,
                         std::function<void()> job) {
    auto self = weak_from_this().lock();
    if (!self) {
        job();
        return Job::Done;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    {
        std::lock_guard lock(jobs_mutex_);
        if (jobs_ >= kJobs) return Job::NotStarted;
        ++jobs_;
    }
    auto body = [self, done, job = std::move(job)] {
        job();
        {
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->changed.notify_all();
        {
            std::lock_guard lock(self->jobs_mutex_);
            --self->jobs_;
        }
        self->jobs_changed_.notify_all();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(jobs_mutex_);
        --jobs_;
        return Job::NotStarted;
    }
    std::unique_lock lock(done->mutex);
    if (done->done) return Job::Done;
    blocking::BlockingRegion waiting;
    return done->changed.wait_until(lock, deadline, [&] { return done->done; }) ? Job::Done
                                                                                : Job::Running;
}

}  // namespace brantel_engine::durability
