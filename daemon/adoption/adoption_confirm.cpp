/*
 * Links this Mac to an earlier history in two stages that hand over through small files in the
 * data root. The confirmation checks the request and the bucket, writes the binding, records the
 * folder move, measures the adopted prefix, stores that figure in the bucket and locally, and asks
 * for a restart. The next start performs the recorded move, provided the binding still names the
 * same history. If a later step of either stage reports a failure, the binding and the recorded
 * move are both withdrawn, so that the daemon falls back to its own prefix.
 */
#include "daemon/adoption/adoption_confirm.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/service/machine.hpp"
#include "engine/log.hpp"

namespace brantel_daemon::adoption {

namespace {

constexpr std::string_view kLogTarget = "brantel_daemon::adoption";

using brantel_engine::Err;

// Every stat failure counts as absent, not just a missing path. Links are followed, so a dangling
// link is absent too.
bool present(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<void, IoError> rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Err{IoError{ec.message()}};
    return {};
}

Result<void, IoError> make_folders(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err{IoError{ec.message()}};
    return {};
}

// The same text goes to the bucket and to the local usage file, and local_usage reads it back
// through field(): 4096 becomes "used_bytes=4096" and a newline.
std::string usage_body(std::uint64_t n) {
    return fmt::format("used_bytes={}\n", n);
}

// The share folder of the adopted history becomes this identity's; this identity's own folder,
// when there is one, is set aside under a dated name rather than overwritten.
Result<void, IoError> move_share_folder(const fs::path& root, std::string_view own_id,
                                        std::string_view old_id, std::string_view user,
                                        std::uint64_t stamp) {
    const fs::path old_folder = share_folder(root, old_id, user);
    const fs::path own_folder = share_folder(root, own_id, user);
    // This test comes before anything is moved: with no adopted folder to put in its place, this
    // identity's own folder must stay where it is.
    if (!present(old_folder)) return {};
    if (present(own_folder)) {
        // The own folder has to leave first, because renaming a directory onto a non-empty one
        // fails. The new name lies in the same parent directory.
        TRY(rename_path(own_folder, own_folder.parent_path() / set_aside_name(user, stamp)));
    }
    // The parent is named after this identity and may not exist yet if it never had a share
    // folder.
    TRY(make_folders(own_folder.parent_path()));
    return rename_path(old_folder, own_folder);
}

// The adopted history's staged bands join this identity's staging folder.
Result<void, IoError> move_staging(const fs::path& root, std::string_view own_id,
                                   std::string_view old_id) {
    const fs::path old_folder = staging_folder(root, old_id);
    const fs::path own_folder = staging_folder(root, own_id);
    if (!present(old_folder)) return {};
    // Without a staging folder of its own, this identity takes over the old one in a single
    // rename. Otherwise the entries are merged one by one below.
    if (!present(own_folder)) {
        if (own_folder.parent_path().empty()) return Err{IoError{"staging has no parent"}};
        TRY(make_folders(own_folder.parent_path()));
        return rename_path(old_folder, own_folder);
    }
    std::error_code ec;
    std::vector<fs::path> entries;
    // The paths are collected before the first rename, so the directory does not change while it
    // is being read. A failure to open it or to step forward ends the loop and is reported from ec
    // afterwards.
    for (fs::directory_iterator it(old_folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return Err{IoError{ec.message()}};
    for (const auto& entry : entries) TRY(rename_path(entry, own_folder / entry.filename()));
    // This removes only an empty directory, so an entry that appeared after the listing makes it
    // fail instead of being deleted.
    fs::remove(old_folder, ec);
    if (ec) return Err{IoError{ec.message()}};
    return {};
}

// Gives 0 when the figure is missing, unreadable or malformed, so callers cannot tell an unknown
// usage from an empty one. Files above 4096 bytes are rejected before a buffer is allocated for
// them.
std::uint64_t local_usage(const fs::path& root) {
    std::error_code ec;
    const auto size = fs::file_size(usage_file(root), ec);
    if (ec || size > 4096) return 0;
    std::string text(size, '\0');
    FILE* f = std::fopen(usage_file(root).c_str(), "rb");
    if (!f) return 0;
    const std::size_t got = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    // The file may have shrunk since its size was taken; cutting to the bytes read keeps padding
    // zeros out of the parser.
    text.resize(got);
    auto v = field(text, "used_bytes");
    if (!v) return 0;
    return parse_number(*v).value_or(0);
}

Result<void, IoError> write_relink(const fs::path& root, const RelinkRecord& record) {
    return write_durable(file(root, kRelinkFile), record.render());
}

void remove_relink(const fs::path& root) {
    (void)remove_durable(file(root, kRelinkFile));
}

// Undoes the link after a failure past the binding: the binding goes (a binding that existed
// before the call too) and so does the recorded folder move.
Refusal rolled_back(const fs::path& root, Refusal refusal) {
    (void)BindingRecord::remove(root);
    remove_relink(root);
    return refusal;
}

std::mutex& confirm_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

// For user "backup" and stamp 1700000000 the name is "backup-pre-adoption-1700000000".
std::string set_aside_name(std::string_view smb_user, std::uint64_t stamp) {
    return fmt::format("{}-pre-adoption-{}", smb_user, stamp);
}

fs::path share_folder(const fs::path& data_root, std::string_view identity,
                      std::string_view smb_user) {
    return data_root / "volumes" / identity / smb_user;
}

// The identity is the bare id without "tm/", since "tm" is already a path component here.
fs::path staging_folder(const fs::path& data_root, std::string_view identity) {
    return data_root / "r2" / "tm" / identity / "bands";
}

fs::path usage_file(const fs::path& data_root) {
    return data_root / "r2" / "usage.txt";
}

std::optional<std::string> adopt_prefix_of(std::string_view body) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, so bad input
    // from a request body ends in nullopt rather than a throw.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto it = doc.find("adopt_prefix");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Asks the bucket afresh instead of relying on the marker's figures. The first failed check
// decides: no objects, then a changed counter, then a recent write. A bucket error is returned as
// a refusal as well, so nothing is linked on incomplete knowledge.
std::optional<Refusal> reprobe(const brantel_engine::r2::Client& client, std::string_view prefix,
                               std::optional<std::uint64_t> recorded_counter, std::uint64_t now) {
    auto reading = read_prefix(client, prefix);
    if (!reading) return reading.error();
    if (!reading->any_object) return Refusal::of(Refusal::Kind::NothingPending);
    if (recorded_counter) {
        auto counter = read_usage_counter(client, prefix);
        if (!counter) return counter.error();
        // A recorded 500 against a current 620 refuses with both numbers. A counter that is absent
        // now does not refuse.
        if (*counter && **counter != *recorded_counter) {
            return Refusal::changed(*recorded_counter, **counter);
        }
    }
    if (reading->last_write) {
        // The comparison avoids unsigned wrap-around: a write dated after now gets age 0 and is
        // refused as recent. With a last write at 100000, a confirmation at 121599 is refused and
        // one at 121600 passes.
        const std::uint64_t age = now > *reading->last_write ? now - *reading->last_write : 0;
        if (age < kQuietPeriod) {
            return Refusal::with_number(Refusal::Kind::RecentlyWritten, *reading->last_write);
        }
    }
    return std::nullopt;
}

Result<std::uint64_t, Refusal> confirm(const ConfirmRequest& request,
                                       const brantel_engine::r2::Client& client) {
    // Two confirmations at once would interleave their checks and writes; one at a time keeps
    // the adoption files consistent.
    std::lock_guard lock(confirm_mutex());
    const fs::path& root = request.data_root;
    const std::string& prefix = request.prefix;
    const std::uint64_t now = request.now;

    // The serial is checked before any file is touched, because the binding is tied to the machine
    // identity and would stop matching if that identity were not stable.
    const bool serial = request.serial_readable ? request.serial_readable()
                                                : machine::platform_serial().has_value();
    if (!serial) {
        return Err{Refusal::of(Refusal::Kind::SerialUnreadable)};
    }
    if (!is_history_prefix(prefix)) {
        return Err{Refusal::with_text(Refusal::Kind::NotHistoryPrefix, prefix)};
    }
    const Facts facts = gather(root, std::string_view(request.machine_id), now);
    const Outcome outcome = step(facts, ConfirmEvent{prefix});
    if (const auto* refusal = std::get_if<Refusal>(&outcome)) return Err{*refusal};
    const Action action = std::get<Action>(outcome);
    // A repeated confirmation answers with the locally stored figure and neither contacts the
    // bucket nor writes anything.
    if (action == Action::Repeat) return local_usage(root);

    // These checks guard only the first link. When a binding already exists, control goes straight
    // on to the steps below and carries them out again.
    if (facts.binding == BindingFact::None) {
        auto marker = PendingMarker::load(root);
        // The marker is loaded again after gather, and a dismissal does not take this mutex, so it
        // may have vanished in between. It must also have been made for this very identity.
        if (!marker || now >= marker->expires_at || marker->new_id != request.machine_id) {
            return Err{Refusal::of(Refusal::Kind::NothingPending)};
        }
        const CandidateReading* candidate = marker->candidate(prefix_id(prefix));
        if (!candidate) return Err{Refusal::of(Refusal::Kind::NothingPending)};
        // A probed_at ahead of the clock counts as age 0, hence fresh. An age of 300 seconds still
        // passes and 301 is stale.
        const std::uint64_t age = now > marker->probed_at ? now - marker->probed_at : 0;
        if (age > kCheckFreshness) return Err{Refusal::of(Refusal::Kind::CheckStale)};
        if (auto refusal = reprobe(client, prefix, candidate->counter, now)) return Err{*refusal};
        auto own = TRY(read_prefix(client, history_prefix(request.machine_id)));
        // On size alone, 67108863 bytes still give way to the adopted history and 67108864 refuse.
        if (own.used_bytes >= kOwnHistoryLimit ||
            (own.last_write && *own.last_write < marker->detected_at)) {
            return Err{Refusal::with_number(Refusal::Kind::OwnHistoryStarted, own.used_bytes)};
        }
        // Up to here the call has only read, so a failure to write the binding returns directly.
        // From the next step on, errors go through rolled_back.
        auto written = BindingRecord{request.machine_id, prefix, now}.write(root);
        if (!written) {
            return Err{Refusal::with_text(Refusal::Kind::LocalStateFailed, written.error().text())};
        }
    }

    // The stamp must be read before dismiss deletes the marker further down. It later dates the
    // set-aside folder.
    const auto stamp_marker = PendingMarker::load(root);
    const RelinkRecord relink{prefix, stamp_marker ? stamp_marker->detected_at : 0};
    if (auto r = write_relink(root, relink); !r) {
        return Err{rolled_back(
            root, Refusal::with_text(Refusal::Kind::RemeasureFailed, r.error().text()))};
    }
    // Measured here for both paths, since a call that found an existing binding has no reading
    // yet.
    auto measured = read_prefix(client, prefix);
    if (!measured) return Err{rolled_back(root, measured.error())};
    const std::uint64_t n = measured->used_bytes;
    const std::string body = usage_body(n);
    auto put = client.put_object(std::string(prefix) + std::string(kUsageSuffix),
                                 brantel_engine::wire::Bytes(body.begin(), body.end()));
    if (!put) {
        return Err{rolled_back(
            root, Refusal::with_text(Refusal::Kind::RemeasureFailed, put.error().text()))};
    }
    if (auto r = write_durable(usage_file(root), body); !r) {
        return Err{rolled_back(
            root, Refusal::with_text(Refusal::Kind::RemeasureFailed, r.error().text()))};
    }
    (void)dismiss(root);
    // Written last, so a restart is requested only after the binding, the recorded move and both
    // usage figures are in place.
    if (auto r = write_durable(file(root, kRestartFile), kRestartContent); !r) {
        return Err{rolled_back(
            root, Refusal::with_text(Refusal::Kind::LocalStateFailed, r.error().text()))};
    }
    return n;
}

// --- the move at the next start ---

std::string RelinkRecord::render() const {
    return fmt::format("version=1\nbound_prefix={}\nstamp={}\n", bound_prefix, stamp);
}

std::optional<RelinkRecord> RelinkRecord::load(const fs::path& data_root) {
    std::error_code ec;
    const fs::path path = file(data_root, kRelinkFile);
    const auto size = fs::file_size(path, ec);
    if (ec || size > 4096) return std::nullopt;
    std::string text(size, '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    // A missing version compares unequal as well, so it is rejected like an unknown one.
    if (field(text, "version") != "1") return std::nullopt;
    auto prefix = field(text, "bound_prefix");
    auto stamp = field(text, "stamp");
    // The prefix is validated here because apply_pending_relink passes it to prefix_id, which
    // expects a checked prefix, and builds folder paths from the result.
    if (!prefix || !stamp || !is_history_prefix(*prefix)) return std::nullopt;
    auto n = parse_number(*stamp);
    if (!n) return std::nullopt;
    return RelinkRecord{std::move(*prefix), *n};
}

// Can be repeated after an interruption: relink.json goes only once both moves are done, and a
// move whose source folder is already gone counts as success.
Result<bool, IoError> apply_pending_relink(const fs::path& data_root, std::string_view machine_id,
                                           std::string_view smb_user) {
    if (!present(file(data_root, kRelinkFile))) return false;
    const auto record = RelinkRecord::load(data_root);
    const auto binding = BindingRecord::load(data_root);
    // The move belongs to the binding that asked for it; without that binding (unbound since,
    // or made by another identity) nothing of the old history becomes this Mac's.
    if (!record || !binding || binding->machine_id != machine_id ||
        binding->bound_prefix != record->bound_prefix) {
        // An unreadable record is dropped here too, so it is not examined again at every start.
        remove_relink(data_root);
        return false;
    }
    const std::string old_id = prefix_id(record->bound_prefix);
    auto moved = move_share_folder(data_root, machine_id, old_id, smb_user, record->stamp);
    // Staging moves only if the share folder did, and the first error is the one reported.
    if (moved) moved = move_staging(data_root, machine_id, old_id);
    if (!moved) {
        (void)BindingRecord::remove(data_root);
        remove_relink(data_root);
        brantel_engine::log::emit(
            brantel_engine::log::Level::error, kLogTarget,
            "brantel: adoption relink failed; the link was removed: " + moved.error().text(),
            {{"bound_prefix", record->bound_prefix}});
        return Err{moved.error()};
    }
    remove_relink(data_root);
    brantel_engine::log::emit(brantel_engine::log::Level::info, kLogTarget,
                              "brantel: adoption moved the adopted history's local folders",
                              {{"bound_prefix", record->bound_prefix}});
    return true;
}

}  // namespace brantel_daemon::adoption
