// The daemon installer's progress as a value with a pure transition function: the steps in their
// order, the branch on whether the installed engine is already current, and the final states.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace BrantelActivation::InstallState {

enum class Step : uint8_t {
    payload,
    prefix,
    teamVerify,
    currency,
    binary,
    dataRoot,
    secret,
    jobPlist,
    log,
    newsyslog,
    jobLoad,
};

inline constexpr std::array<Step, 11> kAllSteps{
    Step::payload, Step::prefix,   Step::teamVerify, Step::currency,  Step::binary,  Step::dataRoot,
    Step::secret,  Step::jobPlist, Step::log,        Step::newsyslog, Step::jobLoad,
};

enum class Currency : uint8_t { current, differs };

namespace states {
struct installing {
    Step step;
    bool operator==(const installing&) const = default;
};
struct failed {
    Step step;
    std::string detail;
    bool operator==(const failed&) const = default;
};
struct noPayload {
    bool operator==(const noPayload&) const = default;
};
struct alreadyCurrent {
    bool operator==(const alreadyCurrent&) const = default;
};
struct installed {
    bool operator==(const installed&) const = default;
};
}  // namespace states

using State = std::variant<states::installing, states::failed, states::noPayload,
                           states::alreadyCurrent, states::installed>;

namespace events {
struct currency {
    Currency answer;
    bool operator==(const currency&) const = default;
};
struct stepFailed {
    std::string detail;
    bool operator==(const stepFailed&) const = default;
};
struct refusedNoPayload {
    bool operator==(const refusedNoPayload&) const = default;
};
struct stepSucceeded {
    bool operator==(const stepSucceeded&) const = default;
};
}  // namespace events

using Event = std::variant<events::currency, events::stepFailed, events::refusedNoPayload,
                           events::stepSucceeded>;

// The state after `event`; a pair the table does not list gives `state` back. Pure.
State next(const State& state, const Event& event);

// The step being installed, or none for every other state.
std::optional<Step> step(const State& state);

}  // namespace BrantelActivation::InstallState
