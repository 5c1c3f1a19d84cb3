// The state machine of one guided activation in the helper: which host step runs after which,
// how a failure ends the run, the one retry of the seed mount after network sign-in has been
// refreshed, and whether the session's seed mount may still be mounted when the run stops. It
// does no work itself; the activation engine runs the steps and feeds their outcomes in.
#pragma once

#include <variant>

#include "app/activation/messages.hpp"

namespace BrantelActivation::ActivationPipeline {

namespace states {
struct stepping {
    ActivationStep step;
    bool operator==(const stepping&) const = default;
};
struct failed {
    ActivationFailure::Kind kind;
    bool seedMountOwed;  // the seed mount may still be mounted and must be released
    bool operator==(const failed&) const = default;
};
struct unregistered {
    bool operator==(const unregistered&) const = default;
};
struct retryingSeed {
    bool operator==(const retryingSeed&) const = default;
};
struct registered {
    bool operator==(const registered&) const = default;
};
struct alreadyActive {
    bool operator==(const alreadyActive&) const = default;
};
}  // namespace states

using State = std::variant<states::stepping, states::failed, states::unregistered,
                           states::retryingSeed, states::registered, states::alreadyActive>;

namespace events {
struct refused {
    ActivationFailure::Kind kind;
    bool operator==(const refused&) const = default;
};
struct registrationRead {
    bool listed;
    bool operator==(const registrationRead&) const = default;
};
struct stepFailed {
    ActivationFailure::Kind kind;
    bool operator==(const stepFailed&) const = default;
};
struct accepted {
    bool operator==(const accepted&) const = default;
};
struct stepSucceeded {
    bool operator==(const stepSucceeded&) const = default;
};
}  // namespace events

using Event = std::variant<events::refused, events::registrationRead, events::stepFailed,
                           events::accepted, events::stepSucceeded>;

// The state after `event`; a pair the machine does not change gives `state` back. Total and pure.
State next(const State& state, const Event& event);

// Whether the seed mount may be mounted in `state`, so that a run stopping here must release it.
bool holdsSeedMount(const State& state);

}  // namespace BrantelActivation::ActivationPipeline
