// The destination the application configures, kept in the data root so it survives restarts,
// and the daemon's own object-storage keychain rows that go with it.
//
// Files (each a small state file: the first line "version=1", then lines of name "=" value,
// rewritten whole through a temporary file, forced to stable storage, renamed, folder forced):
// - "destination.txt": id, provider, endpoint and bucket of the application's destination;
// - "budget.txt": the storage budget set through the control interface (quota_bytes), for either
//   kind of destination; start-up prefers it to BRANTEL_QUOTA_BYTES;
// - "last-backup.txt": the last backup file the mounted bucket committed (finished_at in Unix
//   seconds and its bytes) with the bucket and key prefix it belongs to, so that the status
//   keeps it across restarts;
// - "restart-request.txt": written before the daemon stops itself to mount or unmount a bucket.
// The keys live in the keychain rows "brantel-r2-access" and "brantel-r2-secret" of the service
// "com.brantel.daemon", which start-up reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_daemon::control {

inline constexpr std::string_view kDestinationFile = "destination.txt";
inline constexpr std::string_view kBudgetFile = "budget.txt";
inline constexpr std::string_view kLastBackupFile = "last-backup.txt";
inline constexpr std::string_view kRestartRequestFile = "restart-request.txt";
inline constexpr std::string_view kStateFileVersion = "version=1";
inline constexpr std::string_view kAccessKeyAccount = "brantel-r2-access";
inline constexpr std::string_view kSecretKeyAccount = "brantel-r2-secret";
inline constexpr const char* kEndpointVariable = "BRANTEL_R2_ENDPOINT";
inline constexpr const char* kBucketVariable = "BRANTEL_R2_BUCKET";
inline constexpr const char* kAccessKeyVariable = "BRANTEL_R2_ACCESS_KEY";
inline constexpr const char* kSecretKeyVariable = "BRANTEL_R2_SECRET_KEY";

struct StoredDestination {
    std::string id;
    std::string provider;
    std::string endpoint;
    std::string bucket;
    bool operator==(const StoredDestination&) const = default;
};

struct StateFileError {
    std::string text;
};

// A state file's text from its fields (in name order), and back. Parsing needs the version line
// first; afterwards the first line that begins with a name and "=" gives that name's value.
std::string render_state_file(const std::map<std::string, std::string>& fields);
std::optional<std::map<std::string, std::string>> parse_state_file(std::string_view text);

// A value a state file can hold and the destination routes accept: not empty, at most 1024
// bytes, valid UTF-8, no control characters (so one value is always one line).
bool valid_setting(std::string_view value);

// Whether the environment fixes the destination (BRANTEL_R2_ENDPOINT and BRANTEL_R2_BUCKET both
// set, valid UTF-8 and not empty).
bool environment_fixes_destination();

std::optional<StoredDestination> read_stored_destination(const std::filesystem::path& data_root);
brantel_engine::Result<void, StateFileError> write_stored_destination(
    const std::filesystem::path& data_root, const StoredDestination& destination);

std::optional<std::uint64_t> read_stored_budget(const std::filesystem::path& data_root);
brantel_engine::Result<void, StateFileError> write_stored_budget(
    const std::filesystem::path& data_root, std::uint64_t quota_bytes);

// The last committed backup file of one bucket and key prefix: (finished at, bytes).
struct KeptLastBackup {
    std::string bucket;
    std::string prefix;
    std::uint64_t at = 0;
    std::uint64_t bytes = 0;
    bool operator==(const KeptLastBackup&) const = default;
};
std::optional<KeptLastBackup> read_last_backup(const std::filesystem::path& data_root);
brantel_engine::Result<void, StateFileError> write_last_backup(
    const std::filesystem::path& data_root, const KeptLastBackup& last);

// Removes a state file (and forces its folder); a missing file is no error.
brantel_engine::Result<void, StateFileError> remove_state_file(const std::filesystem::path& path);

// Start-up: the stored destination as object-storage settings (used when the environment does
// not fix the destination). The keys come from the keychain rows, as for any mount.
struct StoredStorageSettings {
    StoredDestination destination;
    std::string endpoint;
    std::string bucket;
    std::optional<std::uint64_t> quota;  // budget.txt
};
std::optional<StoredStorageSettings> stored_storage_settings(
    const std::filesystem::path& data_root);

// The restart the destination routes ask for: the request file, whether it exists, and its
// removal at the next start.
brantel_engine::Result<void, StateFileError> write_restart_request(
    const std::filesystem::path& data_root, std::string_view reason);
bool restart_requested(const std::filesystem::path& data_root);
void clear_restart_request(const std::filesystem::path& data_root);

// The keychain rows of the object-storage keys. Blocking (the keychain tool runs as a child).
brantel_engine::Result<void, StateFileError> store_keys(std::string_view access_key,
                                                        std::string_view secret_key);
void remove_keys();
// Whether a mount would find keys: the environment pair, or both keychain rows.
bool keys_present();

}  // namespace brantel_daemon::control
