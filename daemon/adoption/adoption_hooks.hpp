// The adoption routes of the control interface, installed into its route hooks: GET "/adoption",
// POST "/adoption/confirm", "/adoption/dismiss" and "/adoption/unbind". Each hook copies what it
// needs from the control state under the state's lock and does its file and bucket work outside
// it, on the pool for blocking work where the router runs it.
#pragma once

#include <cstdint>
#include <functional>

#include "daemon/control/state.hpp"

namespace brantel_daemon::adoption {

struct HookOptions {
    // Whether this Mac's platform serial can be read; empty asks the platform.
    std::function<bool()> serial_readable;
    // The wall clock in Unix seconds; empty is the system's. Tests move it forward.
    std::function<std::uint64_t()> clock;
};

void install_route_hooks(control::RouteHooks& hooks, HookOptions options = {});

}  // namespace brantel_daemon::adoption
