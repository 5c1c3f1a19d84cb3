// Adoption of a previous backup history. Every object of this Mac lies under "tm/" + its machine
// identity; when the identity changes (new Mac, new logic board, reinstall) the earlier history
// stays in the bucket under another prefix. At start-up the daemon looks for such histories and
// keeps a pending marker; once the user confirms, a binding makes the band store use the adopted
// prefix from the next start on.
//
// The adoption state is nothing but three small files in the data root's folder "adoption"
// ("pending.json", "binding.json", "restart-me"); it is never held in memory between requests.
// Each file is replaced whole and atomically, so a reader sees the old or the new content, and a
// file that still cannot be read counts as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/objectstore/r2.hpp"
#include "daemon/service/utc_text.hpp"
#include "base/result.hpp"

namespace brantel_daemon::adoption {

namespace fs = std::filesystem;
using brantel_engine::Result;

inline constexpr std::string_view kFolder = "adoption";
inline constexpr std::string_view kPendingFile = "pending.json";
inline constexpr std::string_view kBindingFile = "binding.json";
inline constexpr std::string_view kRestartFile = "restart-me";
inline constexpr std::string_view kRestartContent = "restart\n";
// Folder moves that a confirmation leaves for the next start (see adoption_confirm.hpp).
inline constexpr std::string_view kRelinkFile = "relink.json";

inline constexpr std::string_view kHistoryRoot = "tm/";
inline constexpr std::string_view kUsageSuffix = "/_usage";

// A pending marker stays pending for 14 days after detection.
inline constexpr std::uint64_t kPendingLifetime = 1209600;

// An I/O failure on the adoption files or the share folders: the operating system's text.
struct IoError {
    std::string message;
    std::string text() const { return message; }
};

// Why an adoption step did not happen. The texts are shown to the user as they are.
struct Refusal {
    enum class Kind {
        SerialUnreadable,
        NotHistoryPrefix,
        AlreadyBound,
        NothingPending,
        CheckStale,
        RecentlyWritten,
        ChangedWhileDeciding,
        OwnHistoryStarted,
        RemeasureFailed,
        StorageUnreadable,
        LocalStateFailed,
        Interrupted,
    };
    Kind kind = Kind::NothingPending;
    std::string detail;        // prefix (NotHistoryPrefix, AlreadyBound) or error text (8 to 10)
    std::uint64_t first = 0;   // last write, recorded counter or own used bytes
    std::uint64_t second = 0;  // current counter (ChangedWhileDeciding)
    // StorageUnreadable: the bucket gave no answer (it may give one later), as opposed to a
    // refusal or an answer that could not be read.
    bool unanswered = false;

    static Refusal of(Kind kind) { return Refusal{kind, {}, 0, 0}; }
    // StorageUnreadable for a failed bucket call.
    static Refusal unreadable(const brantel_engine::r2::StorageError& e);
    static Refusal with_text(Kind kind, std::string text) {
        return Refusal{kind, std::move(text), 0, 0};
    }
    static Refusal with_number(Kind kind, std::uint64_t n) { return Refusal{kind, {}, n, 0}; }
    static Refusal changed(std::uint64_t recorded, std::uint64_t current) {
        return Refusal{Kind::ChangedWhileDeciding, {}, recorded, current};
    }

    std::string text() const;
    bool operator==(const Refusal&) const = default;
};

using brantel_daemon::utc_text;

// One previous history found in the bucket.
struct CandidateReading {
    std::optional<std::uint64_t> last_write_at;
    std::optional<std::uint64_t> counter;
    std::string id;
    std::uint64_t used_bytes = 0;
    bool operator==(const CandidateReading&) const = default;
};

// The candidates waiting for the user's decision.
struct PendingMarker {
    std::string new_id;
    std::vector<CandidateReading> candidates;
    std::uint64_t detected_at = 0;
    std::uint64_t probed_at = 0;
    std::uint64_t expires_at = 0;

    static std::optional<PendingMarker> load(const fs::path& data_root);
    static std::optional<PendingMarker> parse(std::string_view text);
    std::string render() const;
    Result<void, IoError> write(const fs::path& data_root) const;
    const CandidateReading* candidate(std::string_view id) const;
    bool operator==(const PendingMarker&) const = default;
};

// This Mac adopted a history.
struct BindingRecord {
    std::string machine_id;
    std::string bound_prefix;
    std::uint64_t adopted_at = 0;

    static std::optional<BindingRecord> load(const fs::path& data_root);
    static std::optional<BindingRecord> parse(std::string_view text);
    std::string render() const;
    Result<void, IoError> write(const fs::path& data_root) const;
    // A missing file is success.
    static Result<void, IoError> remove(const fs::path& data_root);
    bool operator==(const BindingRecord&) const = default;
};

// The measurement of one prefix in the bucket.
struct PrefixReading {
    std::optional<std::uint64_t> last_write;
    std::uint64_t used_bytes = 0;
    bool any_object = false;
};

fs::path folder(const fs::path& data_root);
fs::path file(const fs::path& data_root, std::string_view name);

// Replaces the file's content whole: a temporary file beside it is written and forced to stable
// storage, renamed over the target, and the folder is forced too. A crash leaves the old content
// or the new one, never a short file. The folder and its ancestors are created when missing.
Result<void, IoError> write_durable(const fs::path& path, std::string_view bytes);
// Unlinks the file and forces its folder; a missing file is success.
Result<void, IoError> remove_durable(const fs::path& path);

// The rest of the first line that begins with name + "=", trimmed; lines are split at "\n" and
// lose a trailing "\r".
std::optional<std::string> field(std::string_view text, std::string_view name);
// The rest of the first whitespace-separated piece of the line that begins with name + "=".
std::optional<std::string> token(std::string_view line, std::string_view name);
// An unsigned 64-bit decimal with an optional leading "+".
std::optional<std::uint64_t> parse_number(std::string_view text);

// "tm/" followed by exactly 16 hexadecimal digits of either case.
bool is_history_prefix(std::string_view prefix);
// The history id of a prefix that passed is_history_prefix.
std::string prefix_id(std::string_view prefix);
// "tm/" + id.
std::string history_prefix(std::string_view id);

Result<PrefixReading, Refusal> read_prefix(const brantel_engine::r2::Client& client,
                                           std::string_view prefix);
Result<std::optional<std::uint64_t>, Refusal> read_usage_counter(
    const brantel_engine::r2::Client& client, std::string_view prefix);

// Start-up detection of earlier histories. Failures are logged at warning level and returned
// for the caller's information only; they never stop the start.
std::optional<Refusal> detect(const fs::path& data_root, std::string_view machine_id,
                              const brantel_engine::r2::Client& client, std::uint64_t now);

// Re-measures the candidates of an unexpired marker and moves probed_at forward.
Result<void, Refusal> refresh(const fs::path& data_root, const brantel_engine::r2::Client& client,
                              std::uint64_t now);

// --- the decision function shared by the confirmation and re-measurement ---

enum class BindingFact { None, ThisMac, OtherMac };
struct Facts {
    BindingFact binding = BindingFact::None;
    std::string bound_prefix;
    bool pending = false;  // a marker exists and now < its expires_at
    bool restart = false;  // the restart marker exists
};
struct ConfirmEvent {
    std::string prefix;
};
struct RefreshEvent {};
using Event = std::variant<ConfirmEvent, RefreshEvent>;
enum class Action { Repeat, Link, Remeasure };
using Outcome = std::variant<Action, Refusal>;

Outcome step(const Facts& facts, const Event& event);
// The facts from the files and the clock; without a machine identity a binding counts as
// another Mac's (re-measurement never looks at it).
Facts gather(const fs::path& data_root, std::optional<std::string_view> machine_id,
             std::uint64_t now);

// The bucket key prefix of this Mac: the adopted prefix when this identity made the binding,
// else "tm/" + the identity.
std::string bound_prefix_or(const fs::path& data_root, std::string_view machine_id);

bool restart_requested(const fs::path& data_root);
// Every error, a missing file included, is ignored.
void clear_restart_marker(const fs::path& data_root);
// Removes "pending.json"; a missing file is success.
Result<void, IoError> dismiss(const fs::path& data_root);

}  // namespace brantel_daemon::adoption
