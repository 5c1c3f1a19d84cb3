// SnapshotSeed: the numbered demo states of the application that the screenshot harness renders
// and the self-test loads. Each seed supplies the two wire values a running daemon would have
// delivered (its status and its destination list); AppModel::load(seed) installs the rest. All of
// it is demo data built in memory: nothing is read from the daemon, the keychain or the user's
// state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/control_wire.hpp"
#include "app/kit/tool_wire.hpp"

namespace Brantel {

namespace ControlWire = BrantelKit::ControlWire;

struct SnapshotSeed {
    enum class Case : int {
        statusRunning = 0,
        statusConnecting = 1,
        statusBackingUp = 2,
        statusFailed = 3,
        connectKeys = 4,
        connectSteps = 5,
        presence = 6,
        presenceReadoutAlways = 7,
        presenceReadoutNever = 8,
        presenceActivationWait = 9,
        activationNeeded = 10,
        activationApproval = 11,
        activationWorking = 12,
        activationFailed = 13,
        activationDone = 14,
        welcome = 15,
        aboutUpdateReady = 18,
        menuUpdateReady = 19,
        askveskAnswer = 20,
        askveskNotFound = 21,
        askveskFallback = 22,
        adoptionPending = 23,
        adoptionSheet = 24,
        adoptionLinking = 25,
        adoptionFailed = 26,
        adoptionDone = 27,
        destinationsAdoption = 28,
        connectLedgerRetry = 29,
        daemonTrouble = 33,
    };

    Case c = Case::statusRunning;

    constexpr SnapshotSeed(Case value) : c(value) {}  // NOLINT: a seed is its case
    constexpr int raw() const { return static_cast<int>(c); }
    // The seed of a number; none for a number no seed has.
    static std::optional<SnapshotSeed> fromRaw(int raw);
    // Every seed, in number order.
    static const std::vector<SnapshotSeed>& all();

    // The daemon status of this state, with "now" read from the system clock.
    ControlWire::Status status() const;
    ControlWire::Status status(ControlWire::Instant now) const;
    // The destination list of this state: empty, or the one demo destination.
    std::vector<ControlWire::Destination> destinations() const;

    bool operator==(const SnapshotSeed&) const = default;
};

// The fixed demo values the seeds use.
namespace SnapshotDemo {
inline constexpr const char* kDestinationID = "brantel-tm";
inline constexpr const char* kEndpoint = "https://accountid.r2.cloudflarestorage.com";
inline constexpr const char* kAccessKeyID = "DEMOKEY000000001";
inline constexpr const char* kAccessToken = "demo-access-tok";
inline constexpr const char* kRefreshToken = "demo-refresh-tok";
inline constexpr const char* kProviderUserID = "demo-user-001";
inline constexpr const char* kFirstAccountID = "demo-account-001";
inline constexpr const char* kSecondAccountID = "demo-account-00002";
inline constexpr const char* kClientID = "demo-client-id-001";
inline constexpr const char* kCandidatePrefix = "tm/1e2d3f4a5b6c7d8e";
inline constexpr const char* kMachineID = "5YD123456ABC";
inline constexpr int64_t kAdoptedAt = 1764000000;

// The assistant's one file row.
BrantelKit::ControlWire::ToolAnswer::FileRow fileRow();
ControlWire::AdoptionCandidate candidate();
ControlWire::AdoptionBinding binding();
}  // namespace SnapshotDemo

}  // namespace Brantel
