// Rotation of the SMB account's password: a fresh random password replaces the one in the
// generic-password row that the daemon reads at start, and the same password goes into the
// internet-password row that the system's backup client logs on with, so both sides agree after
// the next start. When the second write fails the first is undone, so the two rows never differ.
// The new password takes effect in the SMB server at the daemon's next start.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_daemon::control {

inline constexpr std::string_view kRotatedBody = R"({"state":"rotated"})";
inline constexpr std::string_view kDefaultAccount = "brantel";
inline constexpr std::string_view kUrandom = "/dev/urandom";

struct RotationError {
    enum class Kind { NoRow, Entropy, WriteFailed };
    Kind kind;
    std::string detail;  // the tool's failure for WriteFailed

    // As the control interface answers it.
    int http_status() const;
    std::string_view code() const;
    std::string route_detail() const;
    // As the command line reports it.
    std::string cli_text() const;
};

struct RotationSettings {
    std::string tool;     // the keychain tool, an absolute path
    std::string account;  // the SMB user
    std::string urandom = std::string(kUrandom);
};

brantel_engine::Result<void, RotationError> rotate_smb_password(const RotationSettings& settings);

// The account of the control route: BRANTEL_USER when set and valid UTF-8 (empty included),
// else "brantel".
std::string route_account();
// The account of the command line: BRANTEL_USER when it counts (not empty), else "brantel".
std::string cli_account();

inline constexpr std::string_view kRotatedMessage =
    "SMB password rotated; restart the daemon to apply";

// The "rotate-password" command: rotates the row of cli_account() and reports on `out` (success)
// or `err` (the failure's text, since the command line installs no log); returns the exit code.
int run_rotate_password(std::ostream& out, std::ostream& err);

// The control route's job (run on the blocking pool): the body {"state":"rotated"} or the error.
brantel_engine::Result<std::string, RotationError> rotate_smb_password_blocking();

}  // namespace brantel_daemon::control
