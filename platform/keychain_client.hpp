// The command lines that reach the keychain tool, built once for every caller (the daemon and
// the installer). A secret travels only inside an interactive line, written to the tool's
// standard input ("security -i"); the argument lists below never hold one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantel_platform::keychain_client {

// `text` as one word of an interactive line: in single quotes, a single quote inside written as
// the four characters '\''.
std::string quote(std::string_view text);

// "add-generic-password -U -a ACCOUNT -s SERVICE -w SECRET [KEYCHAIN]" and a line feed.
std::string add_generic_line(std::string_view account, std::string_view service,
                             std::string_view secret, const std::optional<std::string>& keychain);

// "add-internet-password -U -a ACCOUNT -s SERVER -r PROTOCOL -w SECRET [KEYCHAIN]" and a line
// feed.
std::string add_internet_line(std::string_view account, std::string_view server,
                              std::string_view protocol, std::string_view secret,
                              const std::optional<std::string>& keychain);

// Arguments of the plain (non-interactive) runs; the password comes back on standard output.
std::vector<std::string> find_generic_args(std::string_view account, std::string_view service,
                                           const std::optional<std::string>& keychain);
std::vector<std::string> find_internet_args(std::string_view account, std::string_view server,
                                            std::string_view protocol,
                                            const std::optional<std::string>& keychain);
std::vector<std::string> delete_generic_args(std::string_view account, std::string_view service,
                                             const std::optional<std::string>& keychain);
std::vector<std::string> delete_internet_args(std::string_view account, std::string_view server,
                                              const std::optional<std::string>& keychain);

}  // namespace brantel_platform::keychain_client
