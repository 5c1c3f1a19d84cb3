/*
 * Picks the next state of an activation run: next() hands the event to one function per state that
 * can still change, and that function either builds a new state or returns `same`, so an event
 * with no meaning there leaves the run untouched. A run without trouble goes from unregistered
 * through the steps in successor() to registered. A failed state carries its own flag about the
 * seed mount, which holdsSeedMount() reads once the step itself is forgotten.
 */
#include "app/activation/pipeline.hpp"

namespace BrantelActivation::ActivationPipeline {
namespace {

// The step that follows `step` in the fixed order; the engine install has no successor here,
// since the helper's service runs it before the engine starts.
std::optional<ActivationStep> successor(ActivationStep step) {
    switch (step) {
        case ActivationStep::serverMarkers:
            return ActivationStep::restartNetAuth;
        case ActivationStep::restartNetAuth:
            return ActivationStep::rootGssSeed;
        case ActivationStep::rootGssSeed:
            return ActivationStep::seedMount;
        case ActivationStep::seedMount:
            return ActivationStep::registerDestination;
        case ActivationStep::installEngine:
        case ActivationStep::registerDestination:
            return std::nullopt;
    }
    return std::nullopt;
}

State fromUnregistered(const Event& event, const State& same) {
    if (auto* e = std::get_if<events::refused>(&event)) return states::failed{e->kind, false};
    // A share already listed ends the run before any step; `accepted` starts the steps without
    // that question.
    if (auto* e = std::get_if<events::registrationRead>(&event)) {
        if (e->listed) return states::alreadyActive{};
        return states::stepping{ActivationStep::serverMarkers};
    }
    if (std::holds_alternative<events::accepted>(event))
        return states::stepping{ActivationStep::serverMarkers};
    return same;
}

State fromStepping(ActivationStep step, const Event& event, const State& same) {
    if (auto* e = std::get_if<events::stepFailed>(&event)) {
        // The first seed-mount failure is retried once, whatever its kind.
        if (step == ActivationStep::seedMount) return states::retryingSeed{};
        // Only registerDestination follows a completed seed mount, so a failure in rootGssSeed,
        // for example, leaves nothing to release.
        return states::failed{e->kind, step == ActivationStep::registerDestination};
    }
    if (std::holds_alternative<events::stepSucceeded>(event)) {
        if (step == ActivationStep::registerDestination) return states::registered{};
        // installEngine has no successor, so its success falls through and the state stays as it
        // is.
        if (auto after = successor(step)) return states::stepping{*after};
    }
    return same;
}

State fromRetryingSeed(const Event& event, const State& same) {
    // A second failure ends the run. The flag is true because either attempt may have left the
    // share mounted.
    if (auto* e = std::get_if<events::stepFailed>(&event)) return states::failed{e->kind, true};
    if (std::holds_alternative<events::stepSucceeded>(event))
        return states::stepping{ActivationStep::registerDestination};
    return same;
}

}  // namespace

State next(const State& state, const Event& event) {
    if (std::holds_alternative<states::unregistered>(state)) return fromUnregistered(event, state);
    if (auto* s = std::get_if<states::stepping>(&state)) return fromStepping(s->step, event, state);
    if (std::holds_alternative<states::retryingSeed>(state)) return fromRetryingSeed(event, state);
    // failed, registered and alreadyActive end the run.
    return state;
}

bool holdsSeedMount(const State& state) {
    if (auto* s = std::get_if<states::stepping>(&state))
        return s->step == ActivationStep::seedMount ||
               s->step == ActivationStep::registerDestination;
    if (auto* f = std::get_if<states::failed>(&state)) return f->seedMountOwed;
    return std::holds_alternative<states::retryingSeed>(state);
}

}  // namespace BrantelActivation::ActivationPipeline
