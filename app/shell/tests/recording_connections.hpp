// A connection port for tests that records, in one journal, what the model asks of the
// connection kit (disconnects, storage-key row deletions) and hands out queued connect events.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime/connection_port.hpp"

namespace brantel_shell_test {

using BrantelRuntime::ConnectAccount;
using BrantelRuntime::ConnectEvent;

// Stands in for the connection kit with plain public members: a test fills `accountList` and
// `queue`, the port's methods read and change them, and the test reads `journal` back. No method
// here changes `version`, so queueing an event does not by itself announce it.
class RecordingConnections final : public BrantelRuntime::ConnectionPort {
  public:
    std::vector<ConnectAccount> accounts() const override { return accountList; }
    BrantelRuntime::Observable<int64_t>& connectEventVersion() override { return version; }
    // Empties the queue as it returns it, so each queued event is handed out once.
    std::vector<ConnectEvent> consumeConnectEvents() override { return std::exchange(queue, {}); }
    // `account` is taken by value: the coroutine keeps its own copy, which stays intact while
    // `std::erase` shifts the list it may have come from. The call is journaled even when no entry
    // matches.
    BrantelRuntime::Task<std::vector<std::string>> disconnect(ConnectAccount account) override {
        journal->push_back("disconnect " + account.keychainAccount);
        std::erase(accountList, account);
        co_return std::vector<std::string>{};
    }
    // Only journals; `accountList` keeps its entries.
    BrantelKit::Result<void, std::string> deleteS3(const std::string& account) override {
        journal->push_back("deleteS3 " + account);
        return {};
    }
    BrantelRuntime::SignInEngine& signInEngine() override { return engine; }

    // Shared, so a holder of a copy can still read the order of calls after this port is gone.
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    std::vector<ConnectAccount> accountList;
    std::vector<ConnectEvent> queue;
    BrantelRuntime::Observable<int64_t> version{0};
    BrantelRuntime::SignInEngine engine;
};


inline ConnectEvent completed(std::string bucket, std::string endpoint = "http://127.0.0.1:4568",
                              std::string access = "AKIDTEST",
                              std::string secret = "secret-key-value") {
    ConnectEvent e;
    e.c = ConnectEvent::Case::runCompleted;
    // Filled by position, all from strings: swapping two would still compile.
    e.run = {"minio", std::move(bucket), std::move(endpoint), std::move(access), std::move(secret)};
    return e;
}

inline ConnectEvent disconnected(std::string bucket) {
    ConnectEvent e;
    e.c = ConnectEvent::Case::disconnected;
    // The bucket comes third, after the fixed "minio" and "acct"; `run` is left at its defaults.
    e.disconnected = {"minio", "acct", std::move(bucket)};
    return e;
}

}  // namespace brantel_shell_test
