#include "app/activation/install_state.hpp"

namespace BrantelActivation::InstallState {

State next(const State& state, const Event& event) {
    auto* at = std::get_if<states::installing>(&state);
    if (!at) return state;  // failed, noPayload, alreadyCurrent and installed are final
    if (auto* e = std::get_if<events::stepFailed>(&event))
        return states::failed{at->step, e->detail};
    if (std::holds_alternative<events::refusedNoPayload>(event))
        return at->step == Step::payload ? State(states::noPayload{}) : state;
    if (auto* e = std::get_if<events::currency>(&event)) {
        if (at->step != Step::currency) return state;
        if (e->answer == Currency::current) return states::alreadyCurrent{};
        return states::installing{Step::binary};
    }
    // stepSucceeded: the next step in order; only a currency answer moves past the check.
    if (at->step == Step::currency) return state;
    if (at->step == Step::jobLoad) return states::installed{};
    return states::installing{static_cast<Step>(static_cast<uint8_t>(at->step) + 1)};
}

std::optional<Step> step(const State& state) {
    if (auto* at = std::get_if<states::installing>(&state)) return at->step;
    return std::nullopt;
}

}  // namespace BrantelActivation::InstallState
