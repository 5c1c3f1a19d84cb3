// Confirming an adoption: the last checks that linking this Mac to a previous history is safe,
// the binding, the re-measured storage budget and the request to be restarted.
//
// The local folders that the old identity left in this data root (its share folder and its band
// staging) become this identity's at the next start, before the share is served: moving them
// while the SMB server runs would let open handles keep writing into folders that change owner
// under them. The confirmation only records the move ("relink.json"); start-up performs it with
// `apply_pending_relink`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/adoption/adoption.hpp"

namespace brantel_daemon::adoption {

// The measurement of the candidates may be at most this old when the user confirms.
inline constexpr std::uint64_t kCheckFreshness = 300;
// The adopted history must have been at rest this long (6 hours).
inline constexpr std::uint64_t kQuietPeriod = 21600;
// This Mac's own prefix must hold less than this (64 MiB) to give way to an adopted history.
inline constexpr std::uint64_t kOwnHistoryLimit = 67108864;

// The set-aside name of this Mac's own share folder when an adopted one takes its place.
std::string set_aside_name(std::string_view smb_user, std::uint64_t stamp);

// Places under the data root.
fs::path share_folder(const fs::path& data_root, std::string_view identity,
                      std::string_view smb_user);
fs::path staging_folder(const fs::path& data_root, std::string_view identity);
fs::path usage_file(const fs::path& data_root);

// The value of "adopt_prefix" when the body is a JSON object whose "adopt_prefix" is a string.
std::optional<std::string> adopt_prefix_of(std::string_view body);

// Nothing when the history may be linked, else why not.
std::optional<Refusal> reprobe(const brantel_engine::r2::Client& client, std::string_view prefix,
                               std::optional<std::uint64_t> recorded_counter, std::uint64_t now);

struct ConfirmRequest {
    fs::path data_root;
    std::string machine_id;
    std::string smb_user;
    std::string prefix;
    std::uint64_t now = 0;
    // True when the platform serial number can be read, so the identity is stable; empty asks
    // the platform (machine::platform_serial).
    std::function<bool()> serial_readable;
};

// Links this Mac to the history at `prefix`; gives the measured bytes of the adopted prefix.
// Confirmations are serialised within the process.
Result<std::uint64_t, Refusal> confirm(const ConfirmRequest& request,
                                       const brantel_engine::r2::Client& client);

// The folder move a confirmation left for the next start.
struct RelinkRecord {
    std::string bound_prefix;
    std::uint64_t stamp = 0;  // detected_at of the pending marker, 0 when none remained

    static std::optional<RelinkRecord> load(const fs::path& data_root);
    std::string render() const;
    bool operator==(const RelinkRecord&) const = default;
};

// Start-up, before the share is served: moves the adopted history's share folder and band
// staging into this identity's places when a confirmation asked for it and the binding still
// names that history. Gives true when a move was applied. A failure removes the binding (the
// daemon then serves its own prefix, as after a refused confirmation) and is logged.
// Start-up calls it after `clear_restart_marker` and before it builds the share and asks
// `bound_prefix_or`, so the prefix always matches the folders that are served.
Result<bool, IoError> apply_pending_relink(const fs::path& data_root, std::string_view machine_id,
                                           std::string_view smb_user);

}  // namespace brantel_daemon::adoption
