/*
 * Stores, removes and looks up passwords by running the keychain tool as a child process. Commands
 * that carry a password go through run_interactive, which feeds them to the tool as a line on
 * standard input; deletions and lookups carry none and use plain arguments. Writes and deletions
 * turn a failure into a KeychainError with readable text, while lookups fold it into nothing or
 * false.
 */
#include "daemon/service/keychain.hpp"

#include "base/wire.hpp"
#include "daemon/service/cli.hpp"
#include "platform/keychain_client.hpp"
#include "platform/keychain_tool.hpp"
#include "platform/process.hpp"

namespace brantel_daemon::keychain {
namespace {

using brantel_engine::Err;
namespace proc = brantel_platform::process;
namespace client = brantel_platform::keychain_client;

// Used on the tool's error output only, so that a message does not end in a line feed. Passwords
// do not pass through here, since a trailing space may belong to them.
std::string trim_trailing_space(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\t' || s.back() == '\v' || s.back() == '\f'))
        s.pop_back();
    return s;
}

// `line` already holds the whole command, so `verb` serves the error text alone. A tool that could
// not be run and a tool that ran but reported failure give different messages; the latter quotes
// its standard error.
brantel_engine::Result<void, KeychainError> run_interactive(const std::string& program,
                                                            const std::string& line,
                                                            std::string_view verb) {
    proc::Options opts;
    opts.input = line;
    auto r = proc::run(program, {"-i"}, opts);
    if (!r.ok()) {
        if (r.error().kind == proc::RunError::Kind::IoFailed)
            return Err{KeychainError{"failed to write whole buffer: " + r.error().text()}};
        return Err{KeychainError{r.error().text()}};
    }
    if (!r->success())
        return Err{KeychainError{"security " + std::string(verb) + " failed: " +
                                 trim_trailing_space(brantel_engine::wire::utf8_lossy(r->err))}};
    return {};
}

// A tool that cannot run and a row that is missing both give false, and `out` is then left as it
// was. Callers that only ask about existence pass null.
bool found(const std::string& program, const std::vector<std::string>& args, std::string* out) {
    auto r = proc::run(program, args);
    if (!r.ok() || !r->success()) return false;
    if (out) *out = std::move(r->out);
    return true;
}

}  // namespace

std::string tool_path() {
    // env_text gives no empty string, so front() has a character to read. A relative value such as
    // "bin/security" is ignored.
    if (auto v = env_text(kToolVariable); v && v->front() == '/') return *v;
    return std::string(brantel_platform::keychain_tool::kDefaultToolPath);
}

std::string security_cli_string(std::string_view text) {
    return client::quote(text);
}

brantel_engine::Result<void, KeychainError> add_or_update_generic_password(
    const std::string& program, std::string_view account, std::string_view service,
    std::string_view password, const std::optional<std::string>& keychain) {
    return run_interactive(program, client::add_generic_line(account, service, password, keychain),
                           "add-generic-password");
}

brantel_engine::Result<void, KeychainError> delete_generic_password(
    const std::string& program, std::string_view account, std::string_view service,
    const std::optional<std::string>& keychain) {
    auto r = proc::run(program, client::delete_generic_args(account, service, keychain));
    if (!r.ok()) return Err{KeychainError{r.error().text()}};
    // The item-not-found exit counts as success, so a repeated deletion does not fail.
    if (r->success() || r->exit_status == brantel_platform::keychain_tool::kExitItemNotFound)
        return {};
    return Err{KeychainError{"security delete-generic-password failed: " +
                             trim_trailing_space(brantel_engine::wire::utf8_lossy(r->err))}};
}

brantel_engine::Result<void, KeychainError> add_or_update_internet_password(
    const std::string& program, std::string_view account, std::string_view server,
    std::string_view protocol, std::string_view password,
    const std::optional<std::string>& keychain) {
    return run_interactive(program,
                           client::add_internet_line(account, server, protocol, password, keychain),
                           "add-internet-password");
}

std::optional<std::string> find_generic_password(const std::string& program,
                                                 const std::string& account,
                                                 const std::optional<std::string>& keychain) {
    std::string out;
    if (!found(program, client::find_generic_args(account, kService, keychain), &out))
        return std::nullopt;
    // Only line ends go, not blanks: a password that ends in a space keeps it.
    auto text = brantel_engine::wire::utf8_lossy(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // An empty value must count as none here, or lookup would stop at it and not try the System
    // keychain.
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> lookup(const std::string& program, const std::string& account) {
    if (auto v = find_generic_password(program, account, std::nullopt)) return v;
    return find_generic_password(program, account, std::string(kSystemKeychain));
}

// Unlike find_generic_password, this also counts a row whose password is empty.
bool has_row(const std::string& program, const std::string& account,
             const std::optional<std::string>& keychain) {
    return found(program, client::find_generic_args(account, kService, keychain), nullptr);
}

bool has_internet_row(const std::string& program, const std::string& account,
                      const std::optional<std::string>& keychain) {
    return found(program,
                 client::find_internet_args(account, kInternetServer, kInternetProtocol, keychain),
                 nullptr);
}

// The name is quoted for the tool's interactive mode, so one with a space or a quote stays a
// single argument when entered.
std::string missing_password_advice(std::string_view user) {
    return "no SMB password: store it in the keychain through the keychain tool's standard input "
           "(run " +
           tool_path() + " -i and enter: add-generic-password -U -a " + security_cli_string(user) +
           " -s com.brantel.daemon -w <password>) or export BRANTEL_PASSWORD for development";
}

}  // namespace brantel_daemon::keychain
