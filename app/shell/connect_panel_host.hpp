// The connect panel in the popover's connect host, over the model's connection manager.
#pragma once

#include <memory>

namespace brantel_platform {
class Pasteboard;
}
namespace BrantelRuntime {
class ConnectionPort;
}

namespace Brantel {

// Registers the panel with the popover. The panel's "Disconnect" takes the model's `remove`
// road: the daemon lets go of the destination before the account's keys are revoked. The
// desktop's settings and browser are AppRoot's; `pasteboard` none: the system clipboard.
void registerConnectPanel(brantel_platform::Pasteboard* pasteboard = nullptr);

// The application's connection kit: the connect state in the state folder, keys in the Secret
// Service, sign-ins through AppRoot's browser.
std::shared_ptr<BrantelRuntime::ConnectionPort> productionConnections();

}  // namespace Brantel
