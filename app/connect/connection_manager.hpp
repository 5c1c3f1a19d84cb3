// The one owner of the connection kit's persistent state in the application: the connect state
// (accounts and disconnect ledger) with every change made under the state lock and saved, the
// keychain rows of a committed connection, the per-account token refresh states, the queue of
// connect events the application model drains, and the refresh driver that keeps sign-in grants
// fresh.
//
// Every operation may be called from any thread. Its locks are always taken in this order, so no
// two threads can wait for each other:
//   1. the state lock of the state folder ("connect.lock"), or the running control-plane batch of
//      this process that holds it;
//   2. the write mutex, which orders this process's locked state steps (inside a batch they run
//      without the file lock) and is held across their keychain calls and the save;
//   3. the state mutex, which guards the in-memory fields for a copy or an update only.
// No thread waits for the state lock while it holds either mutex, and the state mutex is never
// held across a keychain call, a network call or any other wait, so the state stays readable
// while a write or a renewal waits. A renewal's decision (its sign-in row read between two machine
// steps) has a mutex of its own, taken before the state mutex and never before the state lock.
// Observers and the credentials-updated announcement run once the thread holds none of these. A
// locked write reads the state file again under the state lock and applies its change to what
// the file holds, so a change another process committed meanwhile is kept.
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
#include <type_traits>
#include <utility>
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
        // The provider and token requests; must outlive the manager. None: the manager makes a
        // client of its own with the standard options.
        Http* http = nullptr;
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

    // Account teardown. None of these fails: what is left for the person becomes ledger lines or
    // sentences. They block on provider and daemon calls: never call them on the GUI thread.
    //
    // Revokes the minted credential (with a fresh grant) and the sign-in, deletes the keychain
    // rows and reads them back, asks a serving daemon to change the backup password, removes the
    // account, commits the ledger and queues `disconnected`. Returns this disconnect's lines.
    std::vector<std::string> disconnect(const Account& account);
    // Deletes the rows and the account without reaching the provider or the daemon; the sentences
    // of what is left to delete by hand, joined with one space, or nothing.
    std::optional<std::string> forget(const Account& account);
    // Repeats a password change the ledger records as failed; the ledger's lines afterwards.
    std::vector<std::string> retryPasswordRotation();
    // The minted credential's id: the account's `mintedID` when present and not empty.
    static std::optional<std::string> storedTokenID(const Account& account);
    // RFC 7009 revocation of a sign-in at the provider (60 seconds). True for a 2xx, and for a 400
    // whose "error" is "invalid_token" or "invalid_grant" (the token is already unusable).
    bool revokeGrant(std::optional<Provider> provider, const OAuthGrant& grant);
    // The manual-step sentences of the teardown.
    static std::string itemLeftLine(Provider provider, std::string_view id,
                                    const ProviderHosts& hosts);
    static std::string anyItemLeftLine(Provider provider, const ProviderHosts& hosts);
    static constexpr const char* signInNotRevokedLine =
        "Sign-in could not be revoked. Remove Brantel at the provider's connected-apps page.";
    // An account that stays because the state file could not be written without it.
    static std::string stillListedLine(std::string_view bucket);

    // The daemon password rotation client (the daemon's control interface on loopback).
    //
    // BRANTEL_CONTROL_ADDR when set and not empty, else "127.0.0.1:4280"; read on every use.
    static std::string controlAddress();
    // GET "/health" without the token (1 s; 204 or 404 goes on), then GET "/status" with it (1 s;
    // 200 and a status of the expected shape). Only loopback hosts are reached, and the token is
    // sent only to a listener of the daemon's account.
    static bool daemonIsServing();
    // POST "/rotate-password" with the token and no body (2 s); true exactly for 200.
    static bool rotateDaemonPassword();
    // Whether a status answer's bytes have the expected keys and shapes.
    static bool isDaemonStatus(std::string_view bytes);

    // The refresh driver.
    RefreshState refreshState(const Account& account) const;
    bool refreshIfNeeded(const Account& account, bool force, std::stop_token stop = {});
    bool refreshWithBackoff(const Account& account, const OAuthGrant& grant, std::int64_t rounds,
                            std::stop_token stop = {});
    bool forceRefreshAfter401(const Account& account, std::stop_token stop = {});
    // Starts a forced renewal on a worker the manager owns and returns at once. The account's
    // renewal that still runs covers a further notice; finished workers are joined here.
    void handleCredsExpiring(const Account& account);
    void handleUnauthorized(const Account& account, std::stop_token stop = {});

    KeychainStore& keychain() { return keychain_; }
    // The newest grant of the account: a renewed one not yet stored, else the sign-in row's.
    std::optional<OAuthGrant> newestGrant(const std::string& keychainAccount);
    const TokenRefresher& refresher() const { return refresher_; }
    // The renewal threads the manager holds, finished or running.
    std::size_t renewalThreadsForTest() {
        std::lock_guard lock(workersLock_);
        return renewals_.size();
    }

  private:
    class Scope;
    class DecisionHold;
    friend class Scope;
    friend class DecisionHold;

    // Runs `body` holding the state lock (or inside the running batch) and then the write mutex.
    // Sections of one thread nest; the calling thread holds neither mutex.
    template <class Body>
    auto inSection(Body&& body) -> std::invoke_result_t<Body&>;
    // Keeps a transition's state in `refreshStates`; whether the account's stored `needsReauth`
    // must be written (the caller holds the state mutex through `scope`).
    bool applyInMemory(Scope& scope, const RefreshTransition& transition, const std::string& key);
    // Writes `needsReauth` of the account with this key; a failed write is dropped.
    void persistNeedsReauth(const std::string& key, bool value);
    // The ledger's next state and its write (none when the stored lines stay).
    std::pair<LedgerState, brantel_engine::Result<void, ManagerError>> commitLedgerStep(
        const LedgerEvent& event);
    RefreshTransition applyEvent(const Account& account, const RefreshEvent& event);
    // The keychain rows' deletion with proof by reading back; a sentence per row still there.
    std::vector<std::string> deleteRowsWithProof(ConnectState::AccountRowKind kind,
                                                 const std::string& destinationID,
                                                 const std::string& oauthAccount);
    // Removes every account of this keychain account and its refresh state. False when the state
    // file could not be written without them: the accounts then stay, in memory as in the file.
    bool removeAccount(const std::string& keychainAccount);
    // Commits a ledger event; a failed write is ignored. The display texts of the next state.
    std::vector<std::string> commitLedgerQuietly(const LedgerEvent& event);
    RefreshState refreshStateLocked(const std::string& key) const;
    std::optional<OAuthGrant> readGrant(const std::string& key);

    mutable std::recursive_mutex m_;  // the state mutex
    std::recursive_mutex writeLock_;  // the write mutex
    std::mutex decideLock_;           // a renewal's decision

    KeychainStore keychain_;
    std::unique_ptr<Http> ownHttp_;  // when the options give no client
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
    int disconnectsRunning_ = 0;  // disconnects may overlap: each counts itself while it runs

    // One renewal worker per account at most; `done` is set as the worker's last step.
    struct Renewal {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex workersLock_;
    std::map<std::string, Renewal> renewals_;
};

}  // namespace ConnectKit
