// The connection manager over a temporary state folder and file-backed secret rows: the commit's
// writes and failures, one announcement per locked write, connect events, ledger operations,
// destination ids, and two managers sharing one state folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "app/connect/connect_copy.hpp"
#include "app/connect/connection_manager.hpp"
#include "app/connect/tests/switchable_secret_store.hpp"
#include "platform/secret_service/file_secret_store.hpp"
#include "platform/secret_service/secret_service_store.hpp"
#include "tests/support/listeners.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

using Account = ConnectState::Account;

Account account(std::string keychainAccount, std::string bucket = "tm-data") {
    Account a;
    a.provider = "r2";
    a.accountID = "A1";
    a.bucket = std::move(bucket);
    a.endpoint = "https://A1.r2.example";
    a.keychainAccount = std::move(keychainAccount);
    return a;
}

OAuthGrant grant(std::string refresh = "rt") {
    OAuthGrant g;
    g.accessToken = "at";
    g.refreshToken = std::move(refresh);
    g.expiresAt = Date(std::chrono::seconds(2'000'000'000));
    return g;
}

class ManagerTest : public ::testing::Test {
  protected:
    ConnectionManager::Options options() {
        ConnectionManager::Options o;
        o.keychain = KeychainStore(signIn, storage);
        o.http = &http;
        o.postCredentialsUpdated = [this] { ++signals; };
        return o;
    }
    std::unique_ptr<ConnectionManager> make() {
        return std::make_unique<ConnectionManager>(dir.path() / "state", options());
    }

    brantel_test::TempDir dir;
    std::shared_ptr<test::SwitchableStore> signIn =
        std::make_shared<test::SwitchableStore>(dir / "signin");
    std::shared_ptr<test::SwitchableStore> storage =
        std::make_shared<test::SwitchableStore>(dir / "storage");
    Http http;
    int signals = 0;
};

TEST_F(ManagerTest, CommitWritesInOrder) {
    auto m = make();
    KeychainStore rows(signIn, storage);
    const S3Credentials keys{"AK", "SK"};

    // Keys only: the storage-key row and the account, no sign-in row.
    ASSERT_TRUE(m->commitConnection(account("kc-keys", "Keys Bucket"), std::nullopt, keys).ok());
    EXPECT_FALSE(rows.readOAuth("kc-keys").value());
    EXPECT_EQ(rows.readS3("keys-bucket").value()->accessKeyID, "AK");
    EXPECT_EQ(signals, 1);

    // With a grant: the sign-in row too; an empty minted id is stored absent; a stored
    // needsReauth is cleared by a second locked write and leaves no refresh state.
    Account signed_ = account("kc-1");
    signed_.mintedID = "";
    signed_.needsReauth = true;
    ASSERT_TRUE(m->commitConnection(signed_, grant(), keys).ok());
    EXPECT_EQ(rows.readOAuth("kc-1").value()->refreshToken, "rt");
    EXPECT_EQ(signals, 3);
    auto stored = ConnectState::load(dir.path() / "state");
    ASSERT_EQ(stored.accounts.size(), 2u);
    EXPECT_EQ(stored.accounts[1].keychainAccount, "kc-1");
    EXPECT_FALSE(stored.accounts[1].mintedID);
    EXPECT_FALSE(stored.accounts[1].needsReauth);
    EXPECT_TRUE(m->refreshStates().empty());

    // The same keychain account again: replaced and moved to the end.
    ASSERT_TRUE(m->commitConnection(account("kc-keys", "Other"), std::nullopt, keys).ok());
    stored = ConnectState::load(dir.path() / "state");
    ASSERT_EQ(stored.accounts.size(), 2u);
    EXPECT_EQ(stored.accounts[1].keychainAccount, "kc-keys");
    EXPECT_EQ(stored.accounts[1].bucket, "Other");
    EXPECT_EQ(m->state().accounts, stored.accounts);

    const auto events = m->consumeConnectEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (ConnectionManager::ConnectEvent{ConnectionManager::CompletedRun{
                             Provider::r2, "tm-data", "https://A1.r2.example", "AK", "SK"}}));
}

TEST_F(ManagerTest, FailedCommitsKeepState) {
    auto m = make();
    KeychainStore rows(signIn, storage);
    ASSERT_TRUE(m->commitConnection(account("kc-0"), std::nullopt, {"AK", "SK"}).ok());
    (void)m->consumeConnectEvents();
    const auto before = m->state();
    const int signalsBefore = signals;

    // The storage-key row cannot be written: the sign-in row stays written, nothing else.
    storage->failWrites = 1;
    const auto keyFail = m->commitConnection(account("kc-1", "b1"), grant(), {"AK", "SK"});
    ASSERT_FALSE(keyFail.ok());
    EXPECT_TRUE(std::holds_alternative<KeychainError>(keyFail.error().cause));
    EXPECT_TRUE(rows.readOAuth("kc-1").value());
    EXPECT_EQ(m->state(), before);
    EXPECT_TRUE(m->consumeConnectEvents().empty());

    // The save fails (a folder where the file goes): both rows written, file and memory as they
    // were, no event and no announcement.
    const auto file = dir.path() / "state" / "connect-state.json";
    const std::string kept = brantel_test::slurp(file);
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    const auto saveFail = m->commitConnection(account("kc-2", "b2"), grant(), {"AK2", "SK2"});
    ASSERT_FALSE(saveFail.ok());
    EXPECT_TRUE(std::holds_alternative<StateError>(saveFail.error().cause));
    EXPECT_TRUE(rows.readOAuth("kc-2").value());
    EXPECT_TRUE(rows.readS3("b2").value());
    EXPECT_EQ(m->state(), before);
    EXPECT_TRUE(m->consumeConnectEvents().empty());
    EXPECT_EQ(signals, signalsBefore);
    std::filesystem::remove(file);
}

TEST_F(ManagerTest, AnnouncementsEventsAndLedger) {
    auto m = make();
    std::vector<ConnectionManager::Change> changes;
    m->setObserver([&](ConnectionManager::Change c) { changes.push_back(c); });
    int hook = 0;
    m->setCredentialsUpdatedNotify([&] { ++hook; });

    // Events come back together, in order; the version rose by two.
    const ConnectionManager::ConnectEvent gone{
        ConnectionManager::DisconnectedAccount{Provider::digitalocean, "kc", "b"}};
    m->emit(gone);
    m->emit({ConnectionManager::CompletedRun{}});
    EXPECT_EQ(m->connectEventVersion(), 2);
    const auto events = m->consumeConnectEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], gone);
    EXPECT_TRUE(m->consumeConnectEvents().empty());
    EXPECT_EQ(m->connectEventVersion(), 2);

    // A ledger write announces once; the same lines again, or clearing an empty ledger, nothing.
    EXPECT_TRUE(m->clearLedger().ok());
    EXPECT_EQ(signals, 0);
    ASSERT_TRUE(m->persistLedger({"Remove the key by hand."}).ok());
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(hook, 1);
    ASSERT_TRUE(m->persistLedger({}).ok());
    EXPECT_EQ(signals, 1);
    ASSERT_TRUE(m->persistLedger({std::string(ConnectCopy::legacyRotationFailedLine)}).ok());
    EXPECT_EQ(m->state().disconnectLedger,
              (std::vector<std::string>{"Remove the key by hand.",
                                        ConnectCopy::passwordRotationFailedLine()}));
    EXPECT_EQ(signals, 2);
    m->setLedgerRunInFlight(true);
    EXPECT_EQ(m->ledger().kind, ConnectState::LedgerState::Kind::disconnecting);
    m->setLedgerRunInFlight(false);
    ASSERT_TRUE(m->clearLedger().ok());
    EXPECT_EQ(signals, 3);
    EXPECT_EQ(m->ledger(), ConnectState::LedgerState::clean());

    // A flag for a key no account has: saved once, announced once.
    m->apply({RefreshState::needsReauth(), {}, true}, "nobody");
    EXPECT_EQ(signals, 4);
    EXPECT_EQ(m->refreshStates().at("nobody"), RefreshState::needsReauth());
    EXPECT_NE(std::find(changes.begin(), changes.end(), ConnectionManager::Change::state),
              changes.end());

    // Snapshots stage a ledger in memory only.
    m->stageLedgerForSnapshots({std::string(ConnectCopy::legacyRotationFailedLine)});
    m->migrateStagedLedger();
    EXPECT_EQ(m->state().disconnectLedger,
              std::vector<std::string>{ConnectCopy::passwordRotationFailedLine()});
    EXPECT_EQ(signals, 4);
}

// The commit against the Secret Service, inside the private session of
// tests/peer/70-secret-service.sh.
TEST(SecretServicePeer, CommitConnection) {
    const char* stage = std::getenv("BRANTEL_SECRET_PEER_STAGE");
    if (!stage || std::string(stage) != "keyring")
        GTEST_SKIP() << "run by tests/peer/70-secret-service.sh";
    brantel_test::TempDir dir;
    auto service = std::make_shared<brantel_platform::SecretServiceStore>();
    Http http;
    ConnectionManager::Options o;
    o.keychain = KeychainStore(service, service);
    o.http = &http;
    ConnectionManager m(dir / "state", std::move(o));
    Account a = account("kc-peer", "Peer Bucket");
    a.mintedID = "T1";
    ASSERT_TRUE(m.commitConnection(a, grant("rt-peer"), {"AK-peer", "SK-peer"}).ok());
    KeychainStore rows(service, service);
    EXPECT_EQ(rows.readOAuth("kc-peer").value()->refreshToken, "rt-peer");
    EXPECT_EQ(rows.readS3("peer-bucket").value()->secretAccessKey, "SK-peer");
    EXPECT_EQ(ConnectState::load(dir / "state").accounts.back().keychainAccount, "kc-peer");
    ASSERT_TRUE(rows.deleteOAuth("kc-peer").ok());
    ASSERT_TRUE(rows.deleteS3("peer-bucket").ok());
}

TEST(ConnectionManagerStatic, DestinationIDs) {
    const std::pair<std::string, std::string> rows[] = {
        {" My.Bucket ", "my-bucket"},
        {"Backups_01", "backups-01"},
        {"   ", "destination"},
        {"", "destination"},
        {"\tx\t", "x"},
        {"x\n", "x-"},
        {"\u00a0caf\u00e9\u3000", "caf-"},
    };
    for (const auto& [bucket, id] : rows)
        EXPECT_EQ(ConnectionManager::destinationID(Provider::r2, bucket), id) << bucket;
}

TEST(ConnectionManagerOptions, WithoutAnHttpClientTheManagerMakesItsOwn) {
    brantel_test::TempDir dir;
    auto rows = std::make_shared<brantel_platform::FileSecretStore>(dir / "rows");
    ConnectionManager::Options o;  // no client given
    o.keychain = KeychainStore(rows, rows);
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(brantel_test::closed_port());
    o.hosts.cloudflareDashboard = nowhere;
    o.hosts.cloudflareAPI = nowhere;
    ConnectionManager manager(dir / "state", std::move(o));
    // The revocation and the renewal go out through the manager's own client and fail as
    // requests to a closed port do.
    EXPECT_FALSE(manager.revokeGrant(Provider::r2, grant()));
    ASSERT_TRUE(manager.commitConnection(account("kc-1"), grant(), {"AK", "SK"}).ok());
    EXPECT_FALSE(manager.refreshWithBackoff(account("kc-1"), grant(), 1));
    EXPECT_EQ(manager.refreshStates().at("kc-1"), RefreshState::healthy(std::nullopt, 1));
}

TEST_F(ManagerTest, TwoProcessesOneFolderKeepBothCommits) {
    // Process B loads the state first, then process A commits X, then B commits Y.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto b = make();
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        const bool ok = b->commitConnection(account("kc-y", "y"), std::nullopt, {"AK", "SK"}).ok();
        _exit(ok ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto a = make();
    ASSERT_TRUE(a->commitConnection(account("kc-x", "x"), std::nullopt, {"AK", "SK"}).ok());
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    const auto stored = ConnectState::load(dir.path() / "state");
    ASSERT_EQ(stored.accounts.size(), 2u);
    EXPECT_EQ(stored.accounts[0].keychainAccount, "kc-x");
    EXPECT_EQ(stored.accounts[1].keychainAccount, "kc-y");
}

}  // namespace
}  // namespace ConnectKit
