#include "app/activation/code_signing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/activation/messages.hpp"
#include "platform/helper_ipc.hpp"

namespace BrantelActivation {
namespace CodeSigningRequirements {

namespace cs = brantel_platform::code_signature;

std::string_view RequirementError::caseName() const {
    return kind == Kind::badTeam ? "badTeam" : "notSigned";
}

std::string RequirementError::text() const {
    if (kind == Kind::badTeam) return "badTeam(\"" + team + "\")";
    return "notSigned";
}

std::string userTrustDir() {
    if (const char* d = std::getenv(cs::kTrustDirVariable); d && *d == '/') return d;
    return std::string(cs::kDefaultTrustDir);
}

brantel_engine::Result<std::string, RequirementError> ownTeamIdentifier(const std::string& trustDir) {
    auto self = brantel_platform::helper_ipc::executable_of(::getpid());
    if (!self.ok()) return brantel_engine::Err{RequirementError{}};
    cs::Signature found;
    if (cs::verify(self->bytes(), trustDir, &found) != cs::Verdict::valid)
        return brantel_engine::Err{RequirementError{}};
    if (!cs::is_team(found.team)) return brantel_engine::Err{RequirementError{}};
    return found.team;
}

brantel_engine::Result<std::string, RequirementError> requirement(std::string_view identifier,
                                                                  std::string_view team) {
    if (!cs::is_team(team))
        return brantel_engine::Err{
            RequirementError{RequirementError::Kind::badTeam, std::string(team)}};
    return cs::requirement({std::string(identifier), std::string(team)});
}

brantel_engine::Result<std::string, RequirementError> caller(std::string_view team) {
    return requirement(ActivationConstants::appBundleID, team);
}

brantel_engine::Result<std::string, RequirementError> helper(std::string_view team) {
    return requirement(ActivationConstants::helperLabel, team);
}

}  // namespace CodeSigningRequirements

namespace {

brantel_engine::Result<brantel_platform::helper_ipc::Executable, brantel_platform::helper_ipc::Error>
executableByCommandLine(int32_t pid) {
    namespace ipc = brantel_platform::helper_ipc;
    using E = ipc::Error;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    if (!cmd || !std::getline(cmd, first, '\0') || first.empty() || first.front() != '/')
        return brantel_engine::Err{E{E::Kind::io, "no absolute program path"}};
    return ipc::Executable::map(first, first);
}

}  // namespace

namespace {

// Checks the process `pid` (held by `pidfd`) of user `uid` against the requirement.
PeerCheck checkProcess(uint32_t uid, int32_t pid, const brantel_platform::helper_ipc::Fd& pidfd,
                       const std::string& requirementText, const std::string& trustDir,
                       std::optional<uint32_t> requiredUid, Steering steering) {
    namespace ipc = brantel_platform::helper_ipc;
    namespace cs = brantel_platform::code_signature;
    PeerCheck check;
    check.uid = uid;
    check.pid = pid;
    auto refuse = [&](std::string why) {
        check.refusal = std::move(why);
        return check;
    };
    if (!pidfd) return refuse("the peer's process cannot be held");
    {
        std::error_code ec;
        check.executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    }
    // Before anything else: in namespaces of its own a process is not what the kernel's names
    // for it say (see foreign_namespace), so nothing else read of it would mean anything.
    if (steering == Steering::judged)
        if (auto why = ipc::foreign_namespace(pid)) return refuse(*why);
    if (requiredUid && uid != *requiredUid)
        return refuse("runs as user " + std::to_string(uid) + ", not " + std::to_string(*requiredUid));
    auto required = cs::parse_requirement(requirementText);
    if (!required) return refuse("the requirement cannot be read");
    auto exe = ipc::executable_of(pid);
    if (!exe.ok() && requiredUid == 0u) {
        // A process of another user may not read root's /proc/PID/exe. A root peer is already
        // beyond our reach, so its executable is read by the path it was started with.
        exe = executableByCommandLine(pid);
    }
    if (!exe.ok()) return refuse("its executable cannot be read: " + exe.error().text);
    check.executable = exe->path;
    cs::Signature found;
    switch (cs::verify(exe->bytes(), trustDir, &found)) {
        case cs::Verdict::valid:
            break;
        case cs::Verdict::unsigned_:
            return refuse("its executable is not signed");
        case cs::Verdict::modified:
            return refuse("its executable's signature does not match it");
        case cs::Verdict::untrusted:
            return refuse("its executable is signed by an untrusted team " + found.team);
    }
    if (found.identifier != required->identifier)
        return refuse("signed as " + found.identifier + ", not " + required->identifier);
    if (found.team != required->team)
        return refuse("signed by team " + found.team + ", not " + required->team);
    // The signed executable proves nothing about a process whose code others could add to or
    // change: through the loader, a tracer attached now, or one that may attach at any moment.
    if (steering == Steering::judged) {
        auto exposure = ipc::exposure_of(pid, uid);
        if (!exposure.ok()) return refuse("its process cannot be read: " + exposure.error().text);
        if (!exposure->foreignCode.empty()) return refuse(exposure->foreignCode.front());
        if (!exposure->loaderVariables.empty()) {
            std::string names;
            for (const auto& name : exposure->loaderVariables)
                names += (names.empty() ? "" : ", ") + name;
            return refuse("its environment sets " + names);
        }
        if (exposure->tracer != 0)
            return refuse("it is traced by process " + std::to_string(exposure->tracer));
        if (exposure->attachable)
            return refuse("processes of its user may attach to it (it is dumpable)");
    }
    // The check concerned the process the kernel named only if that process still lives.
    if (!ipc::process_alive(pidfd.get())) return refuse("the process ended during the check");
    return check;
}

}  // namespace

PeerCheck checkHeldPeer(const brantel_platform::helper_ipc::Peer& peer,
                        const std::string& requirementText, const std::string& trustDir,
                        std::optional<uint32_t> requiredUid, Steering steering) {
    return checkProcess(peer.uid, peer.pid, peer.pidfd, requirementText, trustDir, requiredUid,
                        steering);
}

PeerCheck checkSender(uint32_t uid, int32_t pid, const std::string& requirementText,
                      const std::string& trustDir, std::optional<uint32_t> requiredUid,
                      Steering steering) {
    // Held before the check, so the check is known to concern this very process if it still
    // lives at its end.
    brantel_platform::helper_ipc::Fd pidfd(pid > 0 ? brantel_platform::helper_ipc::open_pidfd(pid) : -1);
    return checkProcess(uid, pid, pidfd, requirementText, trustDir, requiredUid, steering);
}

}  // namespace BrantelActivation
