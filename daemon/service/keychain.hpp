// The daemon's keychain rows, through the keychain tool (platform/keychain_tool.hpp), which is
// always run by its absolute path. Secrets reach the tool only on its standard input (its
// interactive mode) and come back only on its standard output; never on a command line, where
// every local user could read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_daemon::keychain {

inline constexpr std::string_view kService = "com.brantel.daemon";
inline constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";
// The row the system's backup client logs on with: same account, this server and protocol.
inline constexpr std::string_view kInternetServer = "127.0.0.1";
inline constexpr std::string_view kInternetProtocol = "smb ";
// An absolute path that replaces the installed tool (development and tests).
inline constexpr const char* kToolVariable = "BRANTEL_SECURITY_TOOL";

// The keychain tool: BRANTEL_SECURITY_TOOL when it is an absolute path, else the installed one.
std::string tool_path();

// `text` as one argument of the tool's interactive command line: in single quotes, every single
// quote written as '\''.
std::string security_cli_string(std::string_view text);

struct KeychainError {
    std::string text;
};

// Writes or replaces (-U) the generic-password row of `account` and `service`.
brantel_engine::Result<void, KeychainError> add_or_update_generic_password(
    const std::string& program, std::string_view account, std::string_view service,
    std::string_view password, const std::optional<std::string>& keychain);

// Removes the generic-password row of `account` and `service`; a missing row is no error.
brantel_engine::Result<void, KeychainError> delete_generic_password(
    const std::string& program, std::string_view account, std::string_view service,
    const std::optional<std::string>& keychain);

// Writes or replaces the internet-password row of `account` at `server` with `protocol`.
brantel_engine::Result<void, KeychainError> add_or_update_internet_password(
    const std::string& program, std::string_view account, std::string_view server,
    std::string_view protocol, std::string_view password,
    const std::optional<std::string>& keychain);

// The password of the generic row of `account` (service com.brantel.daemon) in one place: the
// default search list, or `keychain`. Trailing line ends are removed; an empty value is none.
std::optional<std::string> find_generic_password(const std::string& program,
                                                 const std::string& account,
                                                 const std::optional<std::string>& keychain);

// The keychain lookup: the default list, then the System keychain.
std::optional<std::string> lookup(const std::string& program, const std::string& account);

// Whether the generic row of `account` exists in the default list or `keychain`.
bool has_row(const std::string& program, const std::string& account,
             const std::optional<std::string>& keychain);
// Whether the internet row of `account` (127.0.0.1, smb) exists there.
bool has_internet_row(const std::string& program, const std::string& account,
                      const std::optional<std::string>& keychain);

// How an operator stores the SMB password without putting it on a command line.
std::string missing_password_advice(std::string_view user);

}  // namespace brantel_daemon::keychain
