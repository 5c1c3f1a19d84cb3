// The connections of the offline models that the screenshot harness and the self-test build: the
// application's connection port over a connection manager whose state starts with no accounts and
// an empty ledger, kept in the run's private folder (never the user's state folder), and the
// in-memory ledger staging that the demo seeds use.
#pragma once

// The kit's headers come before Qt's: the manager has a member named like Qt's `emit` keyword.
#include "app/connect/connection_manager.hpp"

#include <memory>
#include <string>
#include <vector>

#include "app/runtime/connection_port.hpp"

namespace Brantel::SnapshotConnections {

// The offline model's connections (a fresh, empty state in the run's private folder).
std::shared_ptr<BrantelRuntime::ConnectionPort> make();
// The connection manager behind `port`, when it has one.
ConnectKit::ConnectionManager* manager(BrantelRuntime::ConnectionPort& port);

}  // namespace Brantel::SnapshotConnections
