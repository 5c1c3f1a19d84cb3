/*
 * Turns accounts, services and secrets into commands for the keychain tool, in two forms. The add
 * functions return one line of text in which each value goes through quote, because the tool
 * splits that line into words itself. The find and delete functions return a ready argument
 * vector, whose words must stay unquoted: quotes there would become part of the value.
 */
#include "platform/keychain_client.hpp"

namespace brantel_platform::keychain_client {
namespace {

// The keychain is the last word because the tool takes it by position, after the options. The line
// feed ends the command for a reader that works line by line.
std::string with_keychain(std::string line, const std::optional<std::string>& keychain) {
    if (keychain) line += " " + quote(*keychain);
    return line + "\n";
}

// Copies each word into a string of its own, so the result does not depend on the caller's
// buffers.
std::vector<std::string> args(std::initializer_list<std::string_view> words,
                              const std::optional<std::string>& keychain) {
    std::vector<std::string> out(words.begin(), words.end());
    if (keychain) out.push_back(*keychain);
    return out;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s', which reads back as one word.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string add_generic_line(std::string_view account, std::string_view service,
                             std::string_view secret, const std::optional<std::string>& keychain) {
    // -U makes a repeated add replace the stored password instead of failing as a duplicate.
    return with_keychain("add-generic-password -U -a " + quote(account) + " -s " + quote(service) +
                             " -w " + quote(secret),
                         keychain);
}

std::string add_internet_line(std::string_view account, std::string_view server,
                              std::string_view protocol, std::string_view secret,
                              const std::optional<std::string>& keychain) {
    return with_keychain("add-internet-password -U -a " + quote(account) + " -s " + quote(server) +
                             " -r " + quote(protocol) + " -w " + quote(secret),
                         keychain);
}

std::vector<std::string> find_generic_args(std::string_view account, std::string_view service,
                                           const std::optional<std::string>& keychain) {
    return args({"find-generic-password", "-a", account, "-s", service, "-w"}, keychain);
}

std::vector<std::string> find_internet_args(std::string_view account, std::string_view server,
                                            std::string_view protocol,
                                            const std::optional<std::string>& keychain) {
    return args({"find-internet-password", "-a", account, "-s", server, "-r", protocol}, keychain);
}

std::vector<std::string> delete_generic_args(std::string_view account, std::string_view service,
                                             const std::optional<std::string>& keychain) {
    return args({"delete-generic-password", "-a", account, "-s", service}, keychain);
}

std::vector<std::string> delete_internet_args(std::string_view account, std::string_view server,
                                              const std::optional<std::string>& keychain) {
    return args({"delete-internet-password", "-a", account, "-s", server}, keychain);
}

}  // namespace brantel_platform::keychain_client
