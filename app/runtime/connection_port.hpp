// What the application uses of the storage connection kit: the connect state's accounts, the
// queue of connect events with its version counter, disconnecting an account, the destination id
// of a bucket, deleting a storage-key row, and the sign-in engine (opaque to the shell). Until the
// connection kit is wired in, EmptyConnections stands in: no accounts and no events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/kit/control_error.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"

namespace BrantelRuntime {

struct ConnectAccount {
    std::string provider;
    std::string keychainAccount;
    std::string bucket;
    bool operator==(const ConnectAccount&) const = default;
};

struct ConnectEvent {
    enum class Case { runCompleted, disconnected };
    struct CompletedRun {
        std::string provider, bucket, endpoint, accessKeyID, secretAccessKey;
    };
    Case c = Case::runCompleted;
    CompletedRun run;             // runCompleted
    ConnectAccount disconnected;  // disconnected
};

// The sign-in engine the connection screens drive; the shell only holds it.
class SignInEngine {
  public:
    virtual ~SignInEngine() = default;
};

class ConnectionPort {
  public:
    virtual ~ConnectionPort() = default;
    virtual std::vector<ConnectAccount> accounts() const = 0;
    // Raised by one each time an event is queued; watched for changes only.
    virtual Observable<int64_t>& connectEventVersion() = 0;
    // The queued events in order; the queue is empty afterwards.
    virtual std::vector<ConnectEvent> consumeConnectEvents() = 0;
    // Disconnects the account; answers the manual-step lines.
    virtual Task<std::vector<std::string>> disconnect(ConnectAccount account) = 0;
    // Deletes the storage-key row of `account`; a missing row counts as deleted.
    virtual BrantelKit::Result<void, std::string> deleteS3(const std::string& account) = 0;
    virtual SignInEngine& signInEngine() = 0;

    // The destination id of a bucket: lower case, trimmed of spaces and tabs, every character
    // other than a-z, 0-9 and "-" made "-"; "destination" when that leaves nothing.
    static std::string destinationID(const std::string& bucket);
};

class EmptyConnections final : public ConnectionPort {
  public:
    std::vector<ConnectAccount> accounts() const override { return {}; }
    Observable<int64_t>& connectEventVersion() override { return version_; }
    std::vector<ConnectEvent> consumeConnectEvents() override { return {}; }
    Task<std::vector<std::string>> disconnect(ConnectAccount) override;
    BrantelKit::Result<void, std::string> deleteS3(const std::string&) override { return {}; }
    SignInEngine& signInEngine() override { return engine_; }

  private:
    Observable<int64_t> version_{0};
    SignInEngine engine_;
};

}  // namespace BrantelRuntime
