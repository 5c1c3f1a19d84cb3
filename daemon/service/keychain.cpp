#include "daemon/service/keychain.hpp"

#include "daemon/service/cli.hpp"
#include "base/wire.hpp"
#include "platform/keychain_tool.hpp"
#include "platform/process.hpp"

namespace brantel_daemon::keychain {
namespace {

using brantel_engine::Err;
namespace proc = brantel_platform::process;

std::string trim_trailing_space(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\t' || s.back() == '\v' || s.back() == '\f'))
        s.pop_back();
    return s;
}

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

bool found(const std::string& program, std::vector<std::string> args,
           const std::optional<std::string>& keychain, std::string* out) {
    if (keychain) args.push_back(*keychain);
    auto r = proc::run(program, args);
    if (!r.ok() || !r->success()) return false;
    if (out) *out = std::move(r->out);
    return true;
}

}  // namespace

std::string tool_path() {
    if (auto v = env_text(kToolVariable); v && v->front() == '/') return *v;
    return std::string(brantel_platform::keychain_tool::kDefaultToolPath);
}

std::string security_cli_string(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

brantel_engine::Result<void, KeychainError> add_or_update_generic_password(
    const std::string& program, std::string_view account, std::string_view service,
    std::string_view password, const std::optional<std::string>& keychain) {
    std::string line = "add-generic-password -U -a " + security_cli_string(account) + " -s " +
                       security_cli_string(service) + " -w " + security_cli_string(password);
    if (keychain) line += " " + security_cli_string(*keychain);
    line += "\n";
    return run_interactive(program, line, "add-generic-password");
}

brantel_engine::Result<void, KeychainError> delete_generic_password(
    const std::string& program, std::string_view account, std::string_view service,
    const std::optional<std::string>& keychain) {
    std::vector<std::string> args{"delete-generic-password", "-a", std::string(account), "-s",
                                  std::string(service)};
    if (keychain) args.push_back(*keychain);
    auto r = proc::run(program, args);
    if (!r.ok()) return Err{KeychainError{r.error().text()}};
    if (r->success() || r->exit_status == brantel_platform::keychain_tool::kExitItemNotFound) return {};
    return Err{KeychainError{"security delete-generic-password failed: " +
                             trim_trailing_space(brantel_engine::wire::utf8_lossy(r->err))}};
}

brantel_engine::Result<void, KeychainError> add_or_update_internet_password(
    const std::string& program, std::string_view account, std::string_view server,
    std::string_view protocol, std::string_view password,
    const std::optional<std::string>& keychain) {
    std::string line = "add-internet-password -U -a " + security_cli_string(account) + " -s " +
                       security_cli_string(server) + " -r " + security_cli_string(protocol) +
                       " -w " + security_cli_string(password);
    if (keychain) line += " " + security_cli_string(*keychain);
    line += "\n";
    return run_interactive(program, line, "add-internet-password");
}

std::optional<std::string> find_generic_password(const std::string& program,
                                                 const std::string& account,
                                                 const std::optional<std::string>& keychain) {
    std::string out;
    if (!found(program, {"find-generic-password", "-a", account, "-s", std::string(kService), "-w"},
               keychain, &out))
        return std::nullopt;
    auto text = brantel_engine::wire::utf8_lossy(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> lookup(const std::string& program, const std::string& account) {
    if (auto v = find_generic_password(program, account, std::nullopt)) return v;
    return find_generic_password(program, account, std::string(kSystemKeychain));
}

bool has_row(const std::string& program, const std::string& account,
             const std::optional<std::string>& keychain) {
    return found(program,
                 {"find-generic-password", "-a", account, "-s", std::string(kService), "-w"},
                 keychain, nullptr);
}

bool has_internet_row(const std::string& program, const std::string& account,
                      const std::optional<std::string>& keychain) {
    return found(program,
                 {"find-internet-password", "-a", account, "-s", std::string(kInternetServer), "-r",
                  std::string(kInternetProtocol)},
                 keychain, nullptr);
}

std::string missing_password_advice(std::string_view user) {
    return "no SMB password: store it in the keychain through the keychain tool's standard input "
           "(run " +
           tool_path() + " -i and enter: add-generic-password -U -a " + security_cli_string(user) +
           " -s com.brantel.daemon -w <password>) or export BRANTEL_PASSWORD for development";
}

}  // namespace brantel_daemon::keychain
