// Who may talk to whom: the signing team of the running executable, the requirement texts built
// from it for the application (the helper's callers) and for the helper (which the application
// pins), and the check of a connected peer against one of them: the kernel names the peer's
// process, and the executable that process runs must carry a valid signature of the required
// identifier and team, while the process still lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/code_signature.hpp"
#include "platform/helper_ipc.hpp"

namespace BrantelActivation {

namespace CodeSigningRequirements {

struct RequirementError {
    enum class Kind : uint8_t { badTeam, notSigned };
    Kind kind = Kind::notSigned;
    std::string team;  // badTeam: the refused team text

    // The case name ("badTeam", "notSigned").
    std::string_view caseName() const;
    // A sentence for details: the case name, with the refused team for badTeam.
    std::string text() const;
};

// The trust folder a process without root uses: BRANTEL_CODESIGN_TRUST_DIR when it names an
// absolute path, else the system's. (It can only narrow whom that process itself trusts.)
std::string userTrustDir();

// The signing team of this process's own executable, verified against `trustDir`.
brantel_engine::Result<std::string, RequirementError> ownTeamIdentifier(const std::string& trustDir);

// anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
brantel_engine::Result<std::string, RequirementError> requirement(std::string_view identifier,
                                                                  std::string_view team);
// For the application "com.brantel.app".
brantel_engine::Result<std::string, RequirementError> caller(std::string_view team);
// For the helper "com.brantel.helper".
brantel_engine::Result<std::string, RequirementError> helper(std::string_view team);

}  // namespace CodeSigningRequirements

// A connected peer as checked: who it is and, when it failed, why.
struct PeerCheck {
    uint32_t uid = 0;
    int32_t pid = 0;
    std::string executable;          // the path /proc names for its executable
    std::optional<std::string> refusal;  // absent when the peer satisfies the requirement

    bool admitted() const { return !refusal; }
};

// What a check judges besides the executable: by default, first, that the process lives in the
// checker's own user and pid namespaces, then whether something else may steer it
// (brantel_platform::helper_ipc::Exposure): code mapped into it that its user could have
// written, the loader's variables in its environment, a tracer, or other processes of its user
// free to attach to it. A peer that only root can reach (the helper, as the application pins it)
// is judged by its executable alone.
enum class Steering : uint8_t { judged, notJudged };

// Checks a peer taken from its connection (its process held by the pidfd taken then, so the
// check concerns the process that connected, whatever it runs now) against `requirementText`:
// its executable must verify against `trustDir` with the required identifier and team, nothing
// may steer it (unless `steering` says otherwise), the process must still be the one the kernel
// named when the check ends, and, when given, its user must be `requiredUid`.
PeerCheck checkHeldPeer(const brantel_platform::helper_ipc::Peer& peer,
                        const std::string& requirementText, const std::string& trustDir,
                        std::optional<uint32_t> requiredUid = std::nullopt,
                        Steering steering = Steering::judged);

// The same check of the process that sent a message (its credentials as the kernel named them).
PeerCheck checkSender(uint32_t uid, int32_t pid, const std::string& requirementText,
                      const std::string& trustDir,
                      std::optional<uint32_t> requiredUid = std::nullopt,
                      Steering steering = Steering::judged);

}  // namespace BrantelActivation
