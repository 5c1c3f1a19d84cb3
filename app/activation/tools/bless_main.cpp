// brantel-bless [--owner ACCOUNT] BUNDLE: puts the setup helper that an application bundle carries
// into the system, run as root through pkexec after the user's approval (or by an administrator
// through sudo). It verifies the bundled helper and its companion tools (brantel-tmutil,
// brantel-codesign) against the team that signed this tool (the application's), copies the
// verified bytes root-owned, mode 0755, into the helper's folder, writes the helper's socket and
// service units with the polkit action beside them, records the installation's owner, reloads the
// service manager and (re)starts the socket. The owner is the account given with --owner, else
// the one pkexec ran it for (PKEXEC_UID), else the one sudo ran it for (SUDO_UID); with none of
// them, or only root, nothing is installed: a helper nobody owns would serve no account but root.
// Its arguments come from the desktop user, so the bundle is checked as a plain absolute path
// and names only where to read, and the account is the name or the user id of an existing
// account; every destination comes from the defaults or the root-only helper settings. Exit 0 on
// success, 1 with a line on standard error otherwise (never 126 or 127, which are pkexec's own).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/activation/code_signing.hpp"
#include "app/activation/command_runner.hpp"
#include "app/activation/helper_owner.hpp"
#include "app/activation/helper_settings.hpp"
#include "app/activation/messages.hpp"
#include "base/durable_file.hpp"
#include "base/wire.hpp"
#include "platform/code_signature.hpp"
#include "platform/helper_unit.hpp"
#include "platform/service_manager.hpp"

namespace {

using namespace BrantelActivation;
namespace fs = std::filesystem;
namespace cs = brantel_platform::code_signature;
namespace df = brantel_platform::durable_file;

int refuse(const std::string& why) {
    std::cerr << "brantel-bless: " << why << "\n";
    return 1;
}

// Whether an account has the user id `uid`.
bool accountExists(uint32_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    return ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found;
}

// The installing account: `named` (a name or a user id), else PKEXEC_UID, which pkexec sets and
// a caller cannot, else SUDO_UID, which sudo sets. Each must name an existing account: a user id
// that no account has would give the setup to whichever account is later given it. Root is
// nobody's installing account. A refused value is shown escaped (it may hold a line break).
brantel_engine::Result<uint32_t, std::string> installingAccount(const std::optional<std::string>& named) {
    using brantel_engine::wire::escaped;
    std::optional<uint32_t> uid;
    if (named) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwnam_r(named->c_str(), &entry, buf.data(), buf.size(), &found) == 0 && found)
            uid = found->pw_uid;
        else if (auto number = OwnerRecord::parse(*named); number && accountExists(*number))
            uid = number;
        if (!uid) return brantel_engine::Err{"--owner " + escaped(*named) + " names no account"};
    } else {
        for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
            const char* value = std::getenv(variable);
            if (!value) continue;
            uid = OwnerRecord::parse(value);
            if (!uid || !accountExists(*uid))
                return brantel_engine::Err{std::string(variable) + " " + escaped(value) +
                                           " names no account"};
            break;
        }
    }
    if (!uid || *uid == 0)
        return brantel_engine::Err{std::string(
            "no account to own the installation: run this through pkexec or sudo from that "
            "account, or name it with --owner ACCOUNT")};
    return *uid;
}

}  // namespace

int recordOwnerAndPolicy(const HelperSettings& s, uint32_t owner);

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> ownerName;
    if (args.size() == 3 && args[0] == "--owner") {
        ownerName = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 1) return refuse("usage: brantel-bless [--owner ACCOUNT] BUNDLE");
    if (::geteuid() != 0) return refuse("must run as root");
    const auto owner = installingAccount(ownerName);
    if (!owner.ok()) return refuse(owner.error());
    const std::string bundle = args[0];
    ActivationRequest check;
    check.port = 1;
    check.share = "x";
    check.user = "x";
    check.appBundlePath = bundle;
    if (!check.validated().ok()) return refuse("the bundle path is not a plain absolute path");

    auto settings = HelperSettings::load();
    if (!settings.ok()) return refuse(settings.error().text);
    const auto& s = *settings;

    auto team = CodeSigningRequirements::ownTeamIdentifier(s.helper.trustDir);
    if (!team.ok()) return refuse("this tool is not signed with a team identifier");

    const fs::path from = fs::path(bundle) / "Contents/Library/LaunchServices";
    const fs::path helperPath = s.installer.helperBinaryPath;
    const fs::path folder = helperPath.parent_path();
    struct Piece {
        std::string source;
        std::string identifier;
        fs::path destination;
    };
    const std::vector<Piece> pieces{
        {"com.brantel.helper", std::string(ActivationConstants::helperLabel), helperPath},
        {"brantel-tmutil", "brantel-tmutil", folder / "tmutil"},
        {"brantel-codesign", "brantel-codesign", folder / "brantel-codesign"},
    };
    // Read once and verified; the verified bytes are what gets written.
    std::vector<std::string> verified;
    for (const auto& p : pieces) {
        auto bytes = df::read_no_follow(from / p.source);
        if (!bytes) return refuse((from / p.source).string() + " is missing or unreadable");
        cs::Signature found;
        if (cs::verify(*bytes, s.helper.trustDir, &found) != cs::Verdict::valid)
            return refuse(p.source + " does not carry a valid signature");
        if (found.team != *team || found.identifier != p.identifier)
            return refuse(p.source + " is signed as " + found.identifier + " by team " + found.team +
                          ", not as " + p.identifier + " by team " + *team);
        verified.push_back(std::move(*bytes));
    }

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return refuse(folder.string() + ": " + ec.message());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse(folder.string() + " is not a folder");
    if (::chown(folder.c_str(), 0, 0) != 0 || ::chmod(folder.c_str(), 0755) != 0)
        return refuse(folder.string() + ": cannot be made root's");
    df::WriteOptions executable;
    executable.mode = 0755;
    executable.owner = df::Owner{0, 0};
    for (size_t i = 0; i < pieces.size(); ++i) {
        auto written = df::write(pieces[i].destination, verified[i], executable);
        if (!written.ok()) return refuse(pieces[i].destination.string() + ": " + written.error().text());
    }

    const fs::path serviceUnit = s.installer.helperUnitPath;
    const std::string serviceName = serviceUnit.filename().string();
    const std::string base = serviceUnit.stem().string();
    const fs::path socketUnit = serviceUnit.parent_path() / (base + ".socket");
    auto socketText = brantel_platform::helper_unit::render_socket(s.helper.socketPath);
    auto serviceText = brantel_platform::helper_unit::render_service(helperPath.string(),
                                                                     s.installer.helperLabel);
    if (!socketText.ok()) return refuse(socketText.error().text);
    if (!serviceText.ok()) return refuse(serviceText.error().text);
    fs::create_directories(serviceUnit.parent_path(), ec);
    df::WriteOptions unit;
    unit.mode = 0644;
    unit.owner = df::Owner{0, 0};
    for (const auto& [path, text] : {std::pair{socketUnit, *socketText}, std::pair{serviceUnit, *serviceText}}) {
        auto written = df::write(path, text, unit);
        if (!written.ok()) return refuse(path.string() + ": " + written.error().text());
    }

    // Whose installation this is, and the polkit action that lets an administrator manage it
    // from another account.
    if (int failed = recordOwnerAndPolicy(s, *owner); failed != 0) return failed;

    // An older helper still running ends; the socket starts the new one for the next caller.
    namespace service = brantel_platform::service_manager;
    ProcessRunner runner(s.toolEnvironment);
    const std::string systemctl = s.tools.path(HostTool::systemctl);
    const std::string socketName = base + ".socket";
    (void)runner.run(CommandSpec{systemctl, service::stop(serviceName)}, HostToolTimeouts::serviceStop);
    for (const auto& call : {service::reload(), service::enable(socketName), service::restart(socketName)}) {
        auto ran = runner.run(CommandSpec{systemctl, call}, HostToolTimeouts::serviceLoad);
        if (!ran.ok()) return refuse("systemctl cannot run: " + ran.error().text);
        if (ran->status != 0) return refuse("systemctl " + call.front() + ": " + ran->output);
    }
    std::cout << "brantel-bless: blessed " << helperPath.string() << "\n";
    return 0;
}

int recordOwnerAndPolicy(const HelperSettings& s, uint32_t owner) {
    auto recorded = OwnerRecord(s.helper.ownerFile).record(owner);
    if (!recorded.ok()) return refuse("the owner cannot be recorded: " + recorded.error());
    df::WriteOptions readable;
    readable.mode = 0644;
    readable.owner = df::Owner{0, 0};
    std::error_code ec;
    fs::create_directories(fs::path(s.installer.polkitActionPath).parent_path(), ec);
    auto written = df::write(s.installer.polkitActionPath, Authority::policy(), readable);
    if (!written.ok()) return refuse(s.installer.polkitActionPath + ": " + written.error().text());
    return 0;
}
