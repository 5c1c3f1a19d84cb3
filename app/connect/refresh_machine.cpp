/*
 * Works out the next refresh state and action from the current state and one event; the action is
 * returned, not performed. A pass runs from a request through a grant read to a sweep, whose round
 * events then settle it. `banked` carries the count of swept passes from state to state until a
 * success, a refusal or a commit clears it.
 */
#include "app/connect/refresh_machine.hpp"

#include <algorithm>

namespace ConnectKit {

RefreshTransition transition(const std::optional<RefreshState>& state, const RefreshEvent& event) {
    using K = RefreshState::Kind;
    using A = RefreshAction::Kind;
    const bool counting = state && state->kind != K::needsReauth;
    const std::int64_t banked = counting ? state->banked : 0;
    const bool refreshing = state && state->kind == K::refreshing;
    const bool reauth = state && state->kind == K::needsReauth;
    RefreshTransition out{state, {A::running, 0}, std::nullopt};

    switch (event.kind) {
        case RefreshEvent::Kind::loaded:
            // A state already held wins over the event's flag and expiry, so a repeated load
            // neither resets the count nor lifts `needsReauth`.
            if (!state)
                out.state = event.needsReauth ? RefreshState::needsReauth()
                                              : RefreshState::healthy(event.expiry, 0);
            out.action = {A::read, 0};
            break;
        case RefreshEvent::Kind::entryRequested:
            // `grantRead` does not check the state again, so this refusal is what keeps a second
            // sweep from starting during the first.
            out.action = {refreshing || reauth ? A::refuse : A::readGrant, 0};
            break;
        case RefreshEvent::Kind::grantRead:
            if (!event.present) {
                out.action = {A::refuse, 0};
            } else if (!event.withinWindow && !event.forced) {
                out.action = {A::fresh, 0};
            } else {
                out.state = RefreshState::refreshing(0, banked);
                // Earlier swept passes shorten this one, but one attempt remains even when
                // `banked` has reached `kRefreshMaxAttempts`.
                out.action = {A::sweep, std::max<std::int64_t>(1, kRefreshMaxAttempts - banked)};
            }
            break;
        case RefreshEvent::Kind::roundSucceeded:
            out.state = RefreshState::healthy(event.expiry, 0);
            out.persistedNeedsReauth = false;
            break;
        case RefreshEvent::Kind::roundRefused:
            out.state = RefreshState::needsReauth();
            out.persistedNeedsReauth = true;
            break;
        case RefreshEvent::Kind::roundFailed:
            if (refreshing) out.state = RefreshState::refreshing(state->attempt + 1, banked);
            break;
        case RefreshEvent::Kind::roundCancelled:
            // A cancelled pass keeps the count as it was, while `swept` adds one; neither can undo
            // `needsReauth`.
            if (!reauth) out.state = RefreshState::healthy(std::nullopt, banked);
            break;
        case RefreshEvent::Kind::swept:
            if (!reauth) out.state = RefreshState::healthy(std::nullopt, banked + 1);
            break;
        case RefreshEvent::Kind::committed:
            out.state.reset();
            out.persistedNeedsReauth = false;
            break;
    }
    return out;
}

}  // namespace ConnectKit
