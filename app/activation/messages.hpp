// The documents that the application and the privileged setup helper exchange, one JSON object
// per call, and the value types behind them: the activation request, its result, the module's one
// failure type, the replies, the six setup steps, the activation card's sentences and the
// constants both executables share.
//
// Wire rules: camelCase keys exactly as the fields are named; an optional field is left out when
// it has no value and reads as "no value" when absent; integers are whole JSON numbers in the
// signed 64-bit range; enumerations travel as their case name and any other text fails the whole
// document; unknown keys are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kit/json_read.hpp"
#include "base/result.hpp"

namespace BrantelActivation {

using brantel_engine::Err;
using brantel_engine::Result;
using BrantelKit::Decoded;
using BrantelKit::DecodeError;
using BrantelKit::Json;

namespace ActivationConstants {
inline constexpr std::string_view helperLabel = "com.brantel.helper";
inline constexpr std::string_view appBundleID = "com.brantel.app";
inline constexpr std::string_view engineHost = "127.0.0.1";
inline constexpr std::string_view helperPlistName = "com.brantel.helper.plist";
inline constexpr std::string_view helperBundlePath =
    "Contents/Library/LaunchServices/com.brantel.helper";
inline constexpr std::string_view helperSidecarPlistPath =
    "Contents/Library/LaunchServices/com.brantel.helper.plist";
inline constexpr int64_t protocolVersion = 5;
inline constexpr std::string_view helperBundleVersion = "51";
}  // namespace ActivationConstants

// The six steps of a guided activation, in pipeline order.
enum class ActivationStep : uint8_t {
    installEngine,
    serverMarkers,
    restartNetAuth,
    rootGssSeed,
    seedMount,
    registerDestination,
};

struct ActivationFailure {
    // Which stage failed; selects the sentence the user sees.
    enum class Kind : uint8_t {
        invalidRequest,
        markers,
        netAuthRestart,
        rootGssSeed,
        seedMount,
        registration,
        daemonInstall,
        helperUnavailable,
        approvalNeeded,
        helperNotBundled,
        unsupportedBuild,
        engineNotReady,
        busy,
        // The setup belongs to another account; the detail is that account's name, which the
        // sentence shows.
        otherAccount,
        // The helper does not serve the calling process as it runs now (its loader variables, a
        // tracer, code its user could have written, its namespaces, its signature); the detail
        // is the helper's reason, which the sentence shows.
        callerRefused,
    };

    Kind kind = Kind::invalidRequest;
    // A technical sentence in English for logs and diagnostics; never shown in place of the
    // kind's sentence.
    std::string detail;

    ActivationFailure() = default;
    ActivationFailure(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}

    // The localized sentence of the kind; the detail takes no part in it (but for otherAccount,
    // whose sentence names the account the detail holds, and callerRefused, whose sentence
    // gives the helper's reason the detail holds).
    std::string userMessage() const;

    BrantelKit::OrderedJson toJson() const;
    static Decoded<ActivationFailure> fromJson(const Json& j);
    bool operator==(const ActivationFailure&) const = default;
};

inline constexpr std::array<ActivationStep, 6> kAllSteps{
    ActivationStep::installEngine,  ActivationStep::serverMarkers,
    ActivationStep::restartNetAuth, ActivationStep::rootGssSeed,
    ActivationStep::seedMount,      ActivationStep::registerDestination,
};

inline constexpr std::array<ActivationFailure::Kind, 15> kAllFailureKinds{
    ActivationFailure::Kind::invalidRequest,
    ActivationFailure::Kind::markers,
    ActivationFailure::Kind::netAuthRestart,
    ActivationFailure::Kind::rootGssSeed,
    ActivationFailure::Kind::seedMount,
    ActivationFailure::Kind::registration,
    ActivationFailure::Kind::daemonInstall,
    ActivationFailure::Kind::helperUnavailable,
    ActivationFailure::Kind::approvalNeeded,
    ActivationFailure::Kind::helperNotBundled,
    ActivationFailure::Kind::unsupportedBuild,
    ActivationFailure::Kind::engineNotReady,
    ActivationFailure::Kind::busy,
    ActivationFailure::Kind::otherAccount,
    ActivationFailure::Kind::callerRefused,
};

// The raw value of each enumeration is its case name.
std::string_view rawValue(ActivationStep step);
std::string_view rawValue(ActivationFailure::Kind kind);
std::optional<ActivationStep> activationStepFromRaw(std::string_view raw);
std::optional<ActivationFailure::Kind> failureKindFromRaw(std::string_view raw);

// The localized one-line title of a step.
std::string title(ActivationStep step);

// The application's order.
struct ActivationRequest {
    int64_t port = 0;                          // the daemon's SMB port on 127.0.0.1
    std::string share;                         // SMB share to mount and register
    std::string user;                          // SMB account
    std::optional<std::string> appBundlePath;  // install the engine from this bundle first
    // The SMB password. The helper activates only the engine it installed, with that engine's
    // own password: a port or a password of another is refused.
    std::optional<std::string> secret;

    // The request unchanged, or an invalidRequest failure naming the first failed check.
    Result<ActivationRequest, ActivationFailure> validated() const;
    // A plain name: 1 to maxLength bytes, an ASCII letter or digit first, then only ASCII
    // letters, digits, "-", "." and "_".
    static bool isSafeName(std::string_view name, size_t maxLength);

    BrantelKit::OrderedJson toJson() const;
    static Decoded<ActivationRequest> fromJson(const Json& j);
    bool operator==(const ActivationRequest&) const = default;
};

struct ActivationResult {
    enum class Outcome : uint8_t { registered, alreadyActive };

    Outcome outcome = Outcome::registered;
    std::vector<std::string> markersAdded;  // server-marker keys this run newly set
    std::vector<ActivationStep> stepsRun;   // in the order they ran

    BrantelKit::OrderedJson toJson() const;
    static Decoded<ActivationResult> fromJson(const Json& j);
    bool operator==(const ActivationResult&) const = default;
};

std::string_view rawValue(ActivationResult::Outcome outcome);
std::optional<ActivationResult::Outcome> outcomeFromRaw(std::string_view raw);

// The answer to an activation: the helper fills exactly one of the two (not enforced on reading).
struct ActivationReply {
    std::optional<ActivationResult> result;
    std::optional<ActivationFailure> failure;

    ActivationReply() = default;
    explicit ActivationReply(ActivationResult r) : result(std::move(r)) {}
    explicit ActivationReply(ActivationFailure f) : failure(std::move(f)) {}

    BrantelKit::OrderedJson toJson() const;
    static Decoded<ActivationReply> fromJson(const Json& j);
    bool operator==(const ActivationReply&) const = default;
};

// The answer to a release and to a removal: released exactly when no failure occurred.
struct ReleaseReply {
    bool released = false;
    std::optional<ActivationFailure> failure;

    BrantelKit::OrderedJson toJson() const;
    static Decoded<ReleaseReply> fromJson(const Json& j);
    bool operator==(const ReleaseReply&) const = default;
};

// The answer to a probe.
struct ProbeReply {
    int64_t protocolVersion = ActivationConstants::protocolVersion;
    std::string bundleVersion;                 // the helper's own version; empty when unknown
    bool registered = false;                   // Time Machine already lists the request's share
    std::optional<ActivationFailure> failure;  // only when the request itself was refused

    BrantelKit::OrderedJson toJson() const;
    static Decoded<ProbeReply> fromJson(const Json& j);
    bool operator==(const ProbeReply&) const = default;
};

// The activation card's three fixed sentences, localized once on first use and then kept.
namespace ActivationGuide {
const std::string& neededLine();
const std::string& doneHeadline();
const std::string& doneLine();
}  // namespace ActivationGuide

// A message as its compact JSON text, and back from text.
template <class T>
std::string encode(const T& message) {
    return message.toJson().dump();
}

template <class T>
Decoded<T> decode(std::string_view text) {
    auto j = BrantelKit::json_read::parse(text);
    if (!j.ok()) return Err{std::move(j).error()};
    return T::fromJson(*j);
}

}  // namespace BrantelActivation
