// Changes of names in the bucket written down while they run. A rename moves a file's object,
// or every object below a folder, with several requests after the share's own (atomic) rename;
// the daemon ended in between would leave objects under names the share no longer has, holding
// the only copy of bytes that the share's emptied files lack. Each change is written down first,
// durably, and struck out after its last request; what is left is finished by the next start,
// or by the background retries when the bucket did not answer then.
//
// A removal the share carried out while the bucket did not answer is written down the same way,
// and finished when the bucket answers again, by the background retries or the next start.
//
// One file per change in the intents folder, named "<number>.intent", lines of name=value:
// "kind" ("move" or "delete"), "from", "to" (share names, "/" between components), "folder" (1
// or 0) and, for a removal, "counted" (the bytes the usage counter holds for the file, when it
// was open). Share names hold no line ends (no control characters are valid in them).
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/durable_file.hpp"
#include "engine/durability/durability.hpp"
#include "engine/log.hpp"

namespace brantel_engine::durability {

namespace {

constexpr std::string_view kTarget = "brantel_engine::durability";
constexpr std::string_view kSuffix = ".intent";
// How long a background replay waits for the names of a change before leaving it to the next.
constexpr std::chrono::milliseconds kReplayWait{1000};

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

GateError storage(const r2::StorageError& e) {
    return GateError{GateError::Kind::Storage, e.text(), {}};
}

}  // namespace

void Bands::keep_intents_in(Path folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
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
        intent.kind = field(*text, "kind") == "delete" ? Intent::Kind::Delete : Intent::Kind::Move;
        intent.from = field(*text, "from");
        intent.to = field(*text, "to");
        intent.folder = field(*text, "folder") == "1";
        if (const std::string counted = field(*text, "counted"); !counted.empty())
            intent.counted = parse_usage_number(counted);
        if (intent.from.empty() || (intent.kind == Intent::Kind::Move && intent.to.empty())) {
            log::emit(log::Level::warn, kTarget, "unreadable record of a rename left behind",
                      {{"file", entry.path().string()}});
            continue;
        }
        intents_[id] = std::move(intent);
        next_intent_ = std::max(next_intent_, id + 1);
    }
    intents_count_.store(intents_.size());
}

std::size_t Bands::intents_left() const {
    std::lock_guard lock(intents_mutex_);
    return intents_.size();
}

std::uint64_t Bands::intend(const Intent& intent) {
    std::lock_guard lock(intents_mutex_);
    const std::uint64_t id = next_intent_++;
    intents_[id] = intent;
    intents_count_.store(intents_.size());
    if (intents_folder_) {
        std::string text = fmt::format("kind={}\nfrom={}\nto={}\nfolder={}\n",
                                       intent.kind == Intent::Kind::Delete ? "delete" : "move",
                                       intent.from, intent.to, intent.folder ? 1 : 0);
        if (intent.counted) text += fmt::format("counted={}\n", *intent.counted);
        auto written = brantel_platform::durable_file::write(
            *intents_folder_ / fmt::format("{}{}", id, kSuffix), text);
        if (!written.ok())
            log::emit(log::Level::warn, kTarget, "could not write down a change of names before it runs",
                      {{"from", intent.from}, {"to", intent.to}, {"error", written.error().text()}});
    }
    return id;
}

void Bands::intended(std::uint64_t id) {
    std::lock_guard lock(intents_mutex_);
    intents_.erase(id);
    intents_count_.store(intents_.size());
    if (intents_folder_) {
        std::error_code ec;
        std::filesystem::remove(*intents_folder_ / fmt::format("{}{}", id, kSuffix), ec);
    }
}

GateResult<void> Bands::finish_intent(const Intent& intent, const Path& share_folder) {
    // The share did not make the change (or undid it, or has a new file or folder of that name
    // since): the bucket has nothing to follow.
    if (!share_folder.empty() && present(share_folder / intent.from)) return {};
    if (intent.kind == Intent::Kind::Delete) {
        if (intent.folder) {
            TRY(store_.delete_dir(intent.from));
        } else {
            TRY(store_.delete_band(intent.from, intent.counted));
        }
        return {};
    }
    const auto& client = store_.client();
    const std::string from_key = store_.key_for(intent.from);
    const std::string to_key = store_.key_for(intent.to);
    if (!intent.folder) {
        // Whatever the new name held is older than what the old name holds.
        auto moved = store_.move_object(from_key, to_key);
        if (!moved.ok()) return Err{std::move(moved).error()};
        return {};
    }
    auto listed = client.list_objects(from_key + "/");
    if (!listed.ok()) return Err{storage(listed.error())};
    for (const auto& o : *listed) {
        const std::string dest = to_key + "/" + o.key.substr(from_key.size() + 1);
        TRY(store_.copy_object(o.key, dest, o.size));
        auto gone = client.delete_object(o.key);
        if (!gone.ok()) return Err{storage(gone.error())};
    }
    return {};
}

std::size_t Bands::replay_intents(bool holding_names) {
    std::vector<std::pair<std::uint64_t, Intent>> pending;
    Path share_folder;
    {
        std::lock_guard lock(intents_mutex_);
        pending.assign(intents_.begin(), intents_.end());
        share_folder = share_folder_;
    }
    std::size_t left = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const auto& [id, intent] = pending[i];
        std::optional<handles::NameLocks::Hold> hold;
        if (holding_names) {
            if (auto names = this->names()) {
                std::vector<std::string> held{intent.from};
                if (intent.kind == Intent::Kind::Move) held.push_back(intent.to);
                hold = names->acquire(held, handles::NameLocks::Mode::Change,
                                      handles::NameLocks::Clock::now() + kReplayWait);
                if (!hold) {
                    ++left;
                    continue;
                }
            }
        }
        auto done = finish_intent(intent, share_folder);
        if (!done.ok()) {
            log::emit(log::Level::warn, kTarget, "a change of names waits for the bucket",
                      {{"from", intent.from}, {"to", intent.to}, {"error", done.error().text()}});
            if (done.error().kind != GateError::Kind::Storage) {
                ++left;
                continue;
            }
            // The bucket does not answer: the rest wait for the next pass too.
            store_.note_bucket(false);
            left += pending.size() - i;
            break;
        }
        intended(id);
        if (intent.kind == Intent::Kind::Delete)
            log::emit(log::Level::info, kTarget,
                      fmt::format("brantel: deleted the objects of {} from the bucket", intent.from));
        else
            log::emit(log::Level::info, kTarget,
                      fmt::format("brantel: finished moving the objects of {} to {} in the bucket",
                                  intent.from, intent.to));
    }
    return left;
}

}  // namespace brantel_engine::durability
