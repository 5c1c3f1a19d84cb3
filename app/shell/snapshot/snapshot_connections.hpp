// The connections of the offline models that the screenshot harness and the self-test build: a
// connection manager over an in-memory connect state with no accounts and an empty ledger, which
// never writes a file, with the ledger staging that the demo seeds use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/connect/connection_manager.hpp"
#include "app/runtime/connection_port.hpp"

namespace Brantel {

// Ledger lines staged for screenshots; a model's connections offer it when they can.
class SnapshotLedgerStaging {
  public:
    virtual ~SnapshotLedgerStaging() = default;
    // Replaces the in-memory ledger lines; writes no file.
    virtual void stageLedgerForSnapshots(std::vector<std::string> lines) = 0;
    // Rewrites a legacy rotation-failed line into its current form; writes no file.
    virtual void migrateStagedLedger() = 0;
    virtual std::vector<std::string> stagedLedger() const = 0;
};

class OfflineConnections final : public BrantelRuntime::ConnectionPort,
                                 public SnapshotLedgerStaging {
  public:
    OfflineConnections();
    ~OfflineConnections() override;

    std::vector<BrantelRuntime::ConnectAccount> accounts() const override { return {}; }
    BrantelRuntime::Observable<int64_t>& connectEventVersion() override { return version_; }
    std::vector<BrantelRuntime::ConnectEvent> consumeConnectEvents() override { return {}; }
    BrantelRuntime::Task<std::vector<std::string>> disconnect(
        BrantelRuntime::ConnectAccount) override;
    BrantelKit::Result<void, std::string> deleteS3(const std::string&) override { return {}; }
    BrantelRuntime::SignInEngine& signInEngine() override { return engine_; }

    void stageLedgerForSnapshots(std::vector<std::string> lines) override;
    void migrateStagedLedger() override;
    std::vector<std::string> stagedLedger() const override;

    ConnectKit::ConnectionManager& manager() { return *manager_; }

  private:
    std::unique_ptr<ConnectKit::ConnectionManager> manager_;
    BrantelRuntime::Observable<int64_t> version_{0};
    BrantelRuntime::SignInEngine engine_;
};

}  // namespace Brantel
