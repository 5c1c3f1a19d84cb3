// The one owner of the connection kit's persistent state in the application: the connect state
// (accounts and disconnect ledger) with every change made under the state lock and saved, the
// keychain rows of a committed connection, the per-account token refresh states, the queue of
// connect events the application model drains, and the refresh driver that keeps sign-in grants
// fresh.
//
// Every operation may be called from any thread. One mutex guards the in-memory state and orders
// the locked state steps of this process; it is never held across a network call or a wait.
// Observers and the credentials-updated announcement run after it is released. A locked write
// reads the state file again under the state lock and applies its change to what the file holds,
// so a change another process committed meanwhile is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/connect/connect_state.hpp"
#include "app/connect/keychain_store.hpp"
#include "app/connect/provider.hpp"
#include "app/connect/provider_client.hpp"
#include "app/connect/refresh_machine.hpp"
#include "app/connect/token_refresher.hpp"

namespace ConnectKit {

// A locked write failed: the state lock or the save, or a keychain row.
struct ManagerError {
    std::variant<StateError, KeychainError> cause;
    ManagerError(StateError e) : cause(e) {}
    ManagerError(KeychainError e) : cause(e) {}
    std::string text() const;
    bool operator==(const ManagerError&) const = default;
};

class ConnectionManager {
  public:
    using Account = ConnectState::Account;
    using LedgerState = ConnectState::LedgerState;
    using LedgerEvent = ConnectState::LedgerEvent;

    static constexpr const char* notificationName = "com.brantel.credentials-updated";
    static constexpr std::chrono::seconds renewalWindow{86400};
    static constexpr double refreshBackoffBase = 30;
    static constexpr std::int64_t refreshMaxAttempts = kRefreshMaxAttempts;

    // A finished run for the application model. Carries the secret access key to the daemon:
    // never logged or printed.
    struct CompletedRun {
        Provider provider = Provider::other;
        std::string bucket;
        std::string endpoint;
        std::string accessKeyID;
        std::string secretAccessKey;
        bool operator==(const CompletedRun&) const = default;
    };
    struct DisconnectedAccount {
        Provider provider = Provider::other;
        std::string keychainAccount;
        std::string bucket;
        bool operator==(const DisconnectedAccount&) const = default;
    };
    struct ConnectEvent {
        std::variant<CompletedRun, DisconnectedAccount> value;
        bool operator==(const ConnectEvent&) const = default;
    };

    // Carries results out of a step that runs concurrently; each cell has its own lock.
    class OutputBox {
      public:
        explicit OutputBox(std::optional<OAuthGrant> grant) : grant_(std::move(grant)) {}
        std::optional<OAuthGrant> grant() const {
            std::lock_guard lock(grantLock_);
            return grant_;
        }
        void setGrant(std::optional<OAuthGrant> g) {
            std::lock_guard lock(grantLock_);
            grant_ = std::move(g);
        }
        bool revoked() const {
            std::lock_guard lock(revokedLock_);
            return revoked_;
        }
        void setRevoked(bool r) {
            std::lock_guard lock(revokedLock_);
            revoked_ = r;
        }

      private:
        mutable std::mutex grantLock_, revokedLock_;
        std::optional<OAuthGrant> grant_;
        bool revoked_ = false;
    };

    enum class Change { state, refreshStates, connectEventVersion, credentialsUpdatedNotify };

    struct Options {
        KeychainStore keychain;
        Http* http = nullptr;  // the provider and token requests; must outlive the manager
        ProviderHosts hosts = ProviderHosts::standard();
        brantel_platform::SecretStore* buildSecrets = nullptr;  // the DigitalOcean client secret
        // Posts the distributed notification; none: nothing is sent.
        std::function<void()> postCredentialsUpdated;
        // Replaces parts of the refresher (tests: clock, sleeper, client ids, grant store).
        std::function<void(TokenRefresher&)> adjustRefresher;
    };

    ConnectionManager(ConnectState state, Options options);
    ConnectionManager(const std::filesystem::path& stateDirectory, Options options);
    // Requests stop on every renewal the manager started and joins them.
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    ConnectState state() const;
    std::map<std::string, RefreshState> refreshStates() const;
    std::int64_t connectEventVersion() const;
    std::optional<std::filesystem::path> stateDirectory() const { return stateDirectory_; }
    LedgerState ledger() const;
    void setLedgerRunInFlight(bool running);
    bool ledgerRunInFlight() const;

    // Called after the mutex is released, on the thread that made the change.
    void setObserver(std::function<void(Change)> observer);
    void setCredentialsUpdatedNotify(std::function<void()> hook);

    void emit(ConnectEvent event);
    std::vector<ConnectEvent> consumeConnectEvents();

    // Writes the sign-in row (with a grant), the storage-key row and the account, in that order,
    // stopping at the first failure (nothing is rolled back); then queues `runCompleted`.
    brantel_engine::Result<void, ManagerError> commitConnection(Account account,
                                                                std::optional<OAuthGrant> grant,
                                                                const S3Credentials& credentials);
    brantel_engine::Result<void, ManagerError> persistLedger(const std::vector<std::string>& lines);
    brantel_engine::Result<void, ManagerError> clearLedger();
    brantel_engine::Result<LedgerState, ManagerError> commitLedger(const LedgerEvent& event);
    void stageLedgerForSnapshots(std::vector<std::string> lines);
    void migrateStagedLedger();

    // Changes the state under the state lock and saves it; announces the change once.
    using StateBody = std::function<brantel_engine::Result<void, ManagerError>(ConnectState&)>;
    brantel_engine::Result<void, ManagerError> withStateLock(const StateBody& body);
    RefreshTransition apply(const RefreshTransition& transition, const std::string& key);

    static std::string destinationID(std::optional<Provider> provider, std::string_view bucket);

    // The refresh driver.
    RefreshState refreshState(const Account& account) const;
    bool refreshIfNeeded(const Account& account, bool force, std::stop_token stop = {});
    bool refreshWithBackoff(const Account& account, const OAuthGrant& grant, std::int64_t rounds,
                            std::stop_token stop = {});
    bool forceRefreshAfter401(const Account& account, std::stop_token stop = {});
    // Starts a forced renewal on a worker the manager owns and returns at once.
    void handleCredsExpiring(const Account& account);
    void handleUnauthorized(const Account& account, std::stop_token stop = {});

    KeychainStore& keychain() { return keychain_; }
    // The newest grant of the account: a renewed one not yet stored, else the sign-in row's.
    std::optional<OAuthGrant> newestGrant(const std::string& keychainAccount);
    const TokenRefresher& refresher() const { return refresher_; }

  private:
    class Scope;
    friend class Scope;

    RefreshTransition applyEvent(const Account& account, const RefreshEvent& event);
    RefreshState refreshStateLocked(const std::string& key) const;
    std::optional<OAuthGrant> readGrant(const std::string& key);

    mutable std::recursive_mutex m_;
    int depth_ = 0;
    std::vector<std::function<void()>> deferred_;  // run once the outermost holder lets go

    KeychainStore keychain_;
    Http* http_;
    ProviderHosts hosts_;
    TokenRefresher refresher_;
    ConnectState state_;
    std::vector<ConnectEvent> pending_;
    std::int64_t connectEventVersion_ = 0;
    std::map<std::string, RefreshState> refreshStates_;
    // Renewed grants whose sign-in row could not be written yet: their predecessors' refresh
    // tokens may be spent, so these are the ones to store and use.
    std::map<std::string, OAuthGrant> unstoredGrants_;
    std::function<void()> credentialsUpdatedNotify_;
    std::function<void()> postCredentialsUpdated_;
    std::function<void(Change)> observer_;
    std::optional<std::filesystem::path> stateDirectory_;
    bool ledgerRunInFlight_ = false;

    std::mutex workersLock_;
    std::vector<std::jthread> workers_;
};

}  // namespace ConnectKit
