/*
 * Keeps the destination, its budget, the last backup and the restart request as small text files
 * in the data root, and the two storage keys in the keychain. Writers build a map of fields that
 * write_fields renders under a version line; readers go through read_fields and parse_state_file
 * and report a missing, unreadable or incomplete file as nothing, not as an error. No function
 * here takes a lock, so a caller that changes several of these together has to serialise that
 * itself.
 */
#include "daemon/control/stored_destination.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/service/cli.hpp"
#include "daemon/service/keychain.hpp"
#include "engine/objectstore/r2.hpp"
#include "base/wire.hpp"
#include "base/durable_file.hpp"

namespace brantel_daemon::control {
namespace {

using brantel_engine::Err;
namespace durable_file = brantel_platform::durable_file;

// Counted in bytes, not characters, because valid_setting compares it with size().
constexpr std::size_t kMaxSetting = 1024;

// Mode 0600 limits reading and writing to the file's owner. A failure to create the folder is not
// returned by itself; the outcome of the write decides.
brantel_engine::Result<void, StateFileError> write_fields(
    const std::filesystem::path& path, const std::map<std::string, std::string>& fields) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto written =
        durable_file::write(path, render_state_file(fields), {.mode = 0600, .owner = std::nullopt});
    if (!written) return Err{StateFileError{path.string() + ": " + written.error().text()}};
    return {};
}

// A file that cannot be read and one with a different version line give the same empty result, so
// callers cannot tell them apart.
std::optional<std::map<std::string, std::string>> read_fields(const std::filesystem::path& path) {
    auto text = durable_file::read_no_follow(path);
    if (!text) return std::nullopt;
    return parse_state_file(*text);
}

// Flushes the directory itself, because after a crash a removed name can reappear if its folder
// was not synced. This is best effort: a folder that cannot be opened is passed over.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Repeats only when a signal interrupted the call; any other failure ends the loop and is not
    // reported.
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace

// The map iterates in name order, so equal fields give equal text. Nothing is escaped: a value
// must hold no line end and a name no '=', or parse_state_file would split them differently.
std::string render_state_file(const std::map<std::string, std::string>& fields) {
    std::string out(kStateFileVersion);
    out += '\n';
    for (const auto& [name, value] : fields) out += name + "=" + value + "\n";
    return out;
}

std::optional<std::map<std::string, std::string>> parse_state_file(std::string_view text) {
    auto first_end = text.find('\n');
    // Without a newline first_end is npos and substr takes the whole text, so a file with just the
    // version line is valid and has no fields.
    auto first = text.substr(0, first_end);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first != kStateFileVersion) return std::nullopt;
    std::map<std::string, std::string> fields;
    if (first_end == std::string_view::npos) return fields;
    text.remove_prefix(first_end + 1);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Drops the '\r' of a CRLF line end, so it does not become part of the value.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto eq = line.find('=');
        // A line without '=' or with an empty name is skipped and does not spoil the rest of the
        // file.
        if (eq == std::string_view::npos || eq == 0) continue;
        // Splits at the first '=', so "k=a=b" gives the name k and the value "a=b". When a name is
        // repeated, emplace keeps the first value.
        fields.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return fields;
}

bool valid_setting(std::string_view value) {
    if (value.empty() || value.size() > kMaxSetting) return false;
    // Text that utf8_lossy would alter is not valid UTF-8 and is refused, so the byte checks below
    // can assume whole sequences.
    if (brantel_engine::wire::utf8_lossy(value) != value) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // Refuses the ASCII controls, among them the line feed that would end the value early in a
        // state file. Bytes from 0x80 up pass this test and are looked at below.
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F, the C1 controls (U+2028 and U+2029 are line ends in some readers too).
        if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F)
            return false;
        // The two separators are the bytes E2 80 A8 and E2 80 A9; neighbours such as the dash E2
        // 80 93 are let through.
        if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(value[i + 2]) == 0xA9))
            return false;
    }
    return true;
}

// Both variables are needed; with just one of them the destination still comes from the data root.
bool environment_fixes_destination() {
    return env_text(kEndpointVariable).has_value() && env_text(kBucketVariable).has_value();
}

std::optional<StoredDestination> read_stored_destination(const std::filesystem::path& data_root) {
    auto fields = read_fields(data_root / kDestinationFile);
    if (!fields) return std::nullopt;
    StoredDestination d;
    // Ties each field name to the member it fills, so writing through `out` sets that member of d.
    for (auto [name, out] : {std::pair{"id", &d.id}, std::pair{"provider", &d.provider},
                             std::pair{"endpoint", &d.endpoint}, std::pair{"bucket", &d.bucket}}) {
        auto it = fields->find(name);
        // Values are checked again on reading, as the file may have been edited by hand. One
        // missing or refused field discards the whole destination, so callers never get a partly
        // filled one.
        if (it == fields->end() || !valid_setting(it->second)) return std::nullopt;
        *out = it->second;
    }
    return d;
}

// Expects values that pass valid_setting: the reader applies the same check, and a single failing
// field makes the whole destination read as absent.
brantel_engine::Result<void, StateFileError> write_stored_destination(
    const std::filesystem::path& data_root, const StoredDestination& d) {
    return write_fields(
        data_root / kDestinationFile,
        {{"id", d.id}, {"provider", d.provider}, {"endpoint", d.endpoint}, {"bucket", d.bucket}});
}

// A missing file, a missing field and a number that parse_u64 refuses all read as no budget.
std::optional<std::uint64_t> read_stored_budget(const std::filesystem::path& data_root) {
    auto fields = read_fields(data_root / kBudgetFile);
    if (!fields) return std::nullopt;
    auto it = fields->find("quota_bytes");
    if (it == fields->end()) return std::nullopt;
    return brantel_engine::r2::parse_u64(it->second);
}

std::optional<KeptLastBackup> read_last_backup(const std::filesystem::path& data_root) {
    auto fields = read_fields(data_root / kLastBackupFile);
    if (!fields) return std::nullopt;
    // Only asks whether the field is there. Unlike the destination's values it is not put through
    // valid_setting, so an empty prefix is accepted.
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto it = fields->find(name);
        if (it == fields->end()) return std::nullopt;
        return it->second;
    };
    auto bucket = text("bucket"), prefix = text("prefix"), at = text("finished_at"),
         bytes = text("bytes");
    if (!bucket || !prefix || !at || !bytes) return std::nullopt;
    auto at_n = brantel_engine::r2::parse_u64(*at);
    auto bytes_n = brantel_engine::r2::parse_u64(*bytes);
    if (!at_n || !bytes_n) return std::nullopt;
    return KeptLastBackup{*bucket, *prefix, *at_n, *bytes_n};
}

brantel_engine::Result<void, StateFileError> write_last_backup(
    const std::filesystem::path& data_root, const KeptLastBackup& last) {
    return write_fields(data_root / kLastBackupFile, {{"bucket", last.bucket},
                                                      {"prefix", last.prefix},
                                                      {"finished_at", std::to_string(last.at)},
                                                      {"bytes", std::to_string(last.bytes)}});
}

// The budget has a file of its own, so changing it leaves the destination file untouched.
brantel_engine::Result<void, StateFileError> write_stored_budget(
    const std::filesystem::path& data_root, std::uint64_t quota_bytes) {
    return write_fields(data_root / kBudgetFile, {{"quota_bytes", std::to_string(quota_bytes)}});
}

brantel_engine::Result<void, StateFileError> remove_state_file(const std::filesystem::path& path) {
    // A file that is already gone counts as removed, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Err{StateFileError{path.string() + ": cannot remove: " + std::strerror(errno)}};
    auto folder = path.parent_path();
    // A bare file name has an empty parent path, which cannot be opened; "." names the current
    // folder instead.
    sync_folder(folder.empty() ? "." : folder);
    return {};
}

std::optional<StoredStorageSettings> stored_storage_settings(
    const std::filesystem::path& data_root) {
    auto d = read_stored_destination(data_root);
    if (!d) return std::nullopt;
    // The budget is optional here: a destination without one is still returned, while a budget
    // without a destination is not.
    return StoredStorageSettings{*d, d->endpoint, d->bucket, read_stored_budget(data_root)};
}

brantel_engine::Result<void, StateFileError> write_restart_request(
    const std::filesystem::path& data_root, std::string_view reason) {
    return write_fields(data_root / kRestartRequestFile, {{"reason", std::string(reason)}});
}

// A readable file with the right version line is enough; the reason in it is not looked at.
bool restart_requested(const std::filesystem::path& data_root) {
    return read_fields(data_root / kRestartRequestFile).has_value();
}

void clear_restart_request(const std::filesystem::path& data_root) {
    (void)remove_state_file(data_root / kRestartRequestFile);
}

// Writes the access key first. If that fails, the function returns before it touches the secret
// key's row.
brantel_engine::Result<void, StateFileError> store_keys(std::string_view access_key,
                                                        std::string_view secret_key) {
    const auto tool = keychain::tool_path();
    // The tool's own failure text never carries the secret (it is passed on standard input and
    // never echoed), but the answer names only the row, to be safe.
    if (!keychain::add_or_update_generic_password(tool, kAccessKeyAccount, keychain::kService,
                                                  access_key, std::nullopt))
        return Err{StateFileError{"the keychain row " + std::string(kAccessKeyAccount) +
                                  " could not be written"}};
    if (!keychain::add_or_update_generic_password(tool, kSecretKeyAccount, keychain::kService,
                                                  secret_key, std::nullopt)) {
        // Deletes both rows, so that a new access key is not left paired with an older secret.
        // Keys stored before this call are given up as well.
        remove_keys();
        return Err{StateFileError{"the keychain row " + std::string(kSecretKeyAccount) +
                                  " could not be written"}};
    }
    return {};
}

// The results are ignored, so a failure on the first row does not keep the second from being
// tried.
void remove_keys() {
    const auto tool = keychain::tool_path();
    for (auto account : {kAccessKeyAccount, kSecretKeyAccount})
        (void)keychain::delete_generic_password(tool, account, keychain::kService, std::nullopt);
}

// The environment counts only as a complete pair. With just one variable set, the answer depends
// on both keychain rows.
bool keys_present() {
    if (env_text(kAccessKeyVariable) && env_text(kSecretKeyVariable)) return true;
    const auto tool = keychain::tool_path();
    return keychain::lookup(tool, std::string(kAccessKeyAccount)).has_value() &&
           keychain::lookup(tool, std::string(kSecretKeyAccount)).has_value();
}

}  // namespace brantel_daemon::control
