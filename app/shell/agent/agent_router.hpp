// The running application's side of the agent exchange: the request router and the commands'
// operations against the application model. Everything here runs on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/control_wire.hpp"
#include "app/runtime/task.hpp"
#include "app/shell/agent/agent_wire.hpp"
#include "app/shell/app_command.hpp"

namespace Brantel {

class AppModel;

namespace AgentRouter {
// One request line in, one reply (without its line end) out, against AgentRouter::model.
BrantelRuntime::Task<std::string> handle(std::string request);
// The same against `model` (none: the application is still starting).
BrantelRuntime::Task<std::string> handle(std::string request, std::shared_ptr<AppModel> model);
}  // namespace AgentRouter

namespace AgentCommands {

namespace ControlWire = BrantelKit::ControlWire;

// The largest "gb" whose byte count (gb × 2^30) fits a signed 64-bit integer.
inline constexpr int64_t kMaxBudgetGb = 8589934591;

// The destination object: bucket, provider, connected, usedGb and budgetGb (10^9 bytes).
Json agentJSON(const ControlWire::Destination& destination);
// The destination whose bucket equals `bucket`, else the only one it begins; `exact` allows only
// the first.
AgentResult<ControlWire::Destination> find(const std::string& bucket,
                                           const std::vector<ControlWire::Destination>& list,
                                           bool exact = false);

// How "open" reaches the application's surfaces; tests record instead.
struct Surfaces {
    std::function<void(AppCommand, const std::shared_ptr<AppModel>&)> perform;
    // Opens the system's Time Machine settings; false when this system has none.
    std::function<bool()> openTimeMachine;
    static Surfaces production();
};
Surfaces& surfaces();

// Runs the named command's operation (`command` comes from the table).
BrantelRuntime::Task<AgentResult<Json>> run(const AgentCommand& command, Args args,
                                            std::shared_ptr<AppModel> model);

}  // namespace AgentCommands
}  // namespace Brantel
