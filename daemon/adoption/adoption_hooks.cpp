/*
 * Connects the control interface's adoption hooks to the functions that build the answers. Each
 * hook takes a copy of the fields it needs from the control state, calls the matching function
 * with them, and turns a route error into a control error. The clock and the serial check are
 * captured at installation, so later requests use the same ones.
 */
#include "daemon/adoption/adoption_hooks.hpp"

#include <memory>
#include <utility>

#include "daemon/adoption/adoption_routes.hpp"

namespace brantel_daemon::adoption {

namespace {

using control::ControlError;
using control::ControlState;
using control::StatePtr;

ControlError control_error(RouteError e) {
    return ControlError{std::move(e.detail), std::move(e.code), e.status};
}

fs::path data_root_of(const StatePtr& state) {
    return state->with([](ControlState& s) { return s.data_root; });
}

}  // namespace

void install_route_hooks(control::RouteHooks& hooks, HookOptions options) {
    // The default is filled in before the lambdas copy the clock, so they can call it unchecked.
    // An empty serial check is passed on as it is, and confirm then asks the platform.
    if (!options.clock) options.clock = unix_now;
    auto clock = options.clock;
    auto serial_readable = options.serial_readable;
    hooks.adoption_state = [clock](const StatePtr& state) {
        auto [root, client] = state->with([](ControlState& s) {
            return std::pair{s.data_root, s.adoption_client};
        });
        // The copied client handle lives until the document is built, which keeps the raw pointer
        // valid. It may be null, and re-measurement is then skipped.
        return state_document(root, client.get(), clock());
    };
    hooks.adoption_confirm = [serial_readable, clock](
                                 const StatePtr& state,
                                 std::string_view body) -> Result<std::uint64_t, ControlError> {
        ConfirmContext context = state->with([](ControlState& s) {
            return ConfirmContext{s.data_root, s.machine_id, s.smb_user, s.adoption_client, {}, {}};
        });
        // The last two context fields start out empty, and only the serial check is set.
        context.serial_readable = serial_readable;
        // The router fires the shutdown notification after a successful confirmation.
        auto measured = confirm_measured(context, body, clock());
        if (!measured) return brantel_engine::Err{control_error(std::move(measured).error())};
        return *measured;
    };
    hooks.adoption_dismiss = [](const StatePtr& state) -> Result<std::string, ControlError> {
        auto body = dismiss_body(data_root_of(state));
        if (!body) return brantel_engine::Err{control_error(std::move(body).error())};
        return *body;
    };
    hooks.adoption_unbind = [](const StatePtr& state) -> Result<std::string, ControlError> {
        auto body = unbind_body(data_root_of(state));
        if (!body) return brantel_engine::Err{control_error(std::move(body).error())};
        return *body;
    };
}

}  // namespace brantel_daemon::adoption
