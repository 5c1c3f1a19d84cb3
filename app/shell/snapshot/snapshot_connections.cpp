/*
 * Gives each offline model a connection port over its own state folder, and gets the concrete
 * manager back from the abstract port by a checked cast.
 */
#include "app/shell/snapshot/snapshot_connections.hpp"

#include "app/connect-ui/manager_connections.hpp"
#include "app/shell/snapshot/snapshot_wizard.hpp"

namespace Brantel::SnapshotConnections {

std::shared_ptr<BrantelRuntime::ConnectionPort> make() {
    static int made = 0;
    BrantelConnect::ManagerConnections::Options o;
    // The counter asks for offline-1, then offline-2, so models built in one process name
    // different folders.
    o.stateDirectory = SnapshotWizard::privateFolder("offline-" + std::to_string(++made));
    return std::make_shared<BrantelConnect::ManagerConnections>(std::move(o));
}

ConnectKit::ConnectionManager* manager(BrantelRuntime::ConnectionPort& port) {
    if (auto* kit = dynamic_cast<BrantelConnect::ManagerConnections*>(&port)) return &kit->manager();
    return nullptr;
}

}  // namespace Brantel::SnapshotConnections
