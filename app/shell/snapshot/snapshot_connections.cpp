#include "app/shell/snapshot/snapshot_connections.hpp"

namespace Brantel {

OfflineConnections::OfflineConnections()
    : manager_(std::make_unique<ConnectKit::ConnectionManager>(ConnectKit::ConnectState({}, {}),
                                                               ConnectKit::ConnectionManager::Options{})) {}

OfflineConnections::~OfflineConnections() = default;

BrantelRuntime::Task<std::vector<std::string>> OfflineConnections::disconnect(
    BrantelRuntime::ConnectAccount) {
    co_return std::vector<std::string>{};
}

void OfflineConnections::stageLedgerForSnapshots(std::vector<std::string> lines) {
    manager_->stageLedgerForSnapshots(std::move(lines));
}

void OfflineConnections::migrateStagedLedger() { manager_->migrateStagedLedger(); }

std::vector<std::string> OfflineConnections::stagedLedger() const {
    return manager_->state().disconnectLedger;
}

}  // namespace Brantel
