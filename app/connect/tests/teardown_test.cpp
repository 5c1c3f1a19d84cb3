// Account teardown against the scripted provider (every request recorded), a scripted control
// server in the daemon's place and file-backed secret stores that can be made to misbehave.
#include <gtest/gtest.h>

#include "app/connect/connect_copy.hpp"
#include "app/connect/connection_manager.hpp"
#include "app/connect/tests/control_env.hpp"
#include "app/connect/tests/scripted_control.hpp"
#include "app/connect/tests/scripted_provider.hpp"
#include "app/connect/tests/switchable_secret_store.hpp"
#include "app/kit/control_client.hpp"
#include "platform/secret_service/secret_service_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;
using BrantelKit::Json;
using Account = ConnectState::Account;
using M = ConnectionManager;

// Disconnects or forgets connected accounts and checks what that leaves behind: the lines returned
// to the user, the ledger on disk, the events, the secret rows and the requests that went out. A
// test calls fresh() for a new manager on its own folders, then connect() to commit an account and
// clear what that step recorded, then scripts failures, and then starts the teardown. The provider
// and the control server belong to the fixture and outlive a round, so answers scripted on the
// server carry over until they are replaced. With a peer stage set in the environment no scripted
// server is started, and one test talks to the real daemon instead.
const Date kNow{std::chrono::seconds(1'900'000'000)};

// Expiry is counted from kNow, the same instant the refresher's clock is pinned to in fresh(), so
// the margin is exact however slowly the test runs. One hour leads to a refresh before the
// teardown; 72 hours leaves "at-0" and "rt-0" in use.
OAuthGrant grantExpiringIn(std::chrono::seconds in) {
    OAuthGrant g;
    g.accessToken = "at-0";
    g.refreshToken = "rt-0";
    g.expiresAt = kNow + in;
    return g;
}

// The bucket name has a capital and a space on purpose: its keychain row goes by the destination
// id, which for r2 reads "tm-backups", while events and messages about the account carry the name
// as typed. A null `minted` stands for an account with no recorded token or key id.
Account account(std::string provider, std::optional<std::string> minted, std::string key = "kc-1") {
    Account a;
    a.provider = std::move(provider);
    a.accountID = "A1";
    a.bucket = "TM Backups";
    a.endpoint = "https://A1.example";
    a.keychainAccount = std::move(key);
    a.mintedID = std::move(minted);
    return a;
}

// Splits a form body at each '&' and then at the first '=' of a pair. Values are not
// percent-decoded, so expectations must be written in encoded form, as in "do%20secret". A piece
// without '=' is dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> formOf(const Json& record) {
    std::map<std::string, std::string> out;
    const std::string body = record["body"];
    // The `<=` lets an empty body or a trailing '&' give one last empty piece, which has no '='
    // and is skipped. The loop ends because `amp` becomes body.size() for the last piece, which
    // puts `at` one past it.
    for (size_t at = 0; at <= body.size();) {
        size_t amp = body.find('&', at);
        if (amp == std::string::npos) amp = body.size();
        const std::string pair = body.substr(at, amp - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
        at = amp + 1;
    }
    return out;
}

class TeardownTest : public ::testing::Test {
  public:
    // The stage of tests/peer/45-disconnect.sh (the real daemon), or empty.
    static std::string peerStage() {
        // getenv gives null for an unset variable, and a std::string must not be built from null,
        // hence the empty string in that case.
        const char* s = std::getenv("BRANTEL_DISCONNECT_PEER_STAGE");
        return s ? s : "";
    }
    void SetUp() override {
        ASSERT_TRUE(provider.ready());
        // In a peer stage `daemon` and `env` stay empty, so tests that use `daemon->` need the
        // variable to be unset. The server has to exist first because the environment is built
        // from its address.
        if (peerStage().empty()) {
            daemon.emplace();
            env.emplace(daemon->address());
        }
    }

    // A new manager on a state folder and stores of its own (`shared` for both kinds of rows).
    void fresh(std::shared_ptr<brantel_platform::SecretStore> shared = nullptr) {
        // The counter gives each round a folder of its own, so rows and state saved by an earlier
        // manager in the same test cannot show up in the next one.
        ++round;
        const auto dir = provider.dir() / ("round-" + std::to_string(round));
        signIn = std::make_shared<test::SwitchableStore>(dir / "signin");
        storage = std::make_shared<test::SwitchableStore>(dir / "keys");
        stateDir = dir / "state";
        ConnectionManager::Options o;
        // Sign-in grants go to the first store and storage keys to the second, which lets a test
        // break one kind of row and leave the other working. With `shared` set, both kinds go
        // there and the switches on `signIn` and `storage` have no effect on the manager.
        o.keychain = shared ? KeychainStore(shared, shared) : KeychainStore(signIn, storage);
        o.http = &provider.http();
        o.hosts = provider.hosts();
        o.postCredentialsUpdated = [this] { ++announced; };
        // Makes token refreshes repeatable: fixed client ids, a pinned clock and a sleep that
        // returns at once. The sleep returns true, which stands for a wait that ran its full
        // length rather than one cut short by a stop.
        o.adjustRefresher = [](TokenRefresher& r) {
            r.clientID = [](std::optional<Provider> p) {
                return std::string(p == Provider::r2 ? "cf-id" : "do-id");
            };
            r.clientSecret = [](std::optional<Provider> p) -> std::optional<std::string> {
                // The secret contains a space so that the revocation form shows whether it was
                // percent-encoded. Cloudflare gets no secret, and its form is expected to have no
                // such field.
                if (p == Provider::digitalocean) return std::string("do secret");
                return std::nullopt;
            };
            r.now = [] { return kNow; };
            r.sleep = [](double, std::stop_token) { return true; };
        };
        // The counter is zeroed after the manager is built, so a notice posted during construction
        // is not counted.
        manager = std::make_unique<ConnectionManager>(stateDir, std::move(o));
        announced = 0;
    }
    // Commits the account, then drops its events, the provider's record and the notice count, so
    // that what a test sees afterwards comes from the teardown alone. Faults in the stores have to
    // be switched on after this call, or the commit itself would meet them.
    void connect(const Account& a, std::optional<OAuthGrant> grant) {
        // A failed ASSERT leaves only this helper; the calling test carries on and reports its own
        // failures after it.
        ASSERT_TRUE(manager->commitConnection(a, grant, {"AK", "SK"}).ok());
        (void)manager->consumeConnectEvents();
        provider.reset();
        announced = 0;
    }
    // Takes the pending events from the manager and keeps those of one kind. The others are
    // discarded, so call it once per teardown and compare the whole result.
    std::vector<M::DisconnectedAccount> disconnectedEvents() {
        std::vector<M::DisconnectedAccount> out;
        for (const auto& e : manager->consumeConnectEvents())
            if (const auto* d = std::get_if<M::DisconnectedAccount>(&e.value)) out.push_back(*d);
        return out;
    }
    Json providerRequests(const std::string& path) {
        Json out = Json::array();
        for (const auto& r : provider.requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }
    // Reads the state file afresh instead of asking the manager, which proves that the lines were
    // saved and not just held in memory.
    std::vector<std::string> storedLedger() {
        return ConnectState::load(stateDir).disconnectLedger;
    }
    std::string cfPage() {
        return provider.hosts().cloudflareDashboard + "/?to=/:account/api-tokens";
    }
    std::string spacesPage() {
        return provider.hosts().digitaloceanConsole + "/spaces/access_keys";
    }

    test::ScriptedProvider provider;
    // A one-click Cloudflare account whose access token expires within the day, taken apart.
    // Returns the lines; checks everything but the daemon's side.
    std::vector<std::string> oneClickEndToEnd() {
        // One hour of remaining life makes the teardown refresh first. The names then tell the
        // grants apart: the refresh must send "rt-0", while both revocations must use what came
        // back, "at-2" and "rt-2". Using the old pair after the rotation would fail the checks
        // below.
        const Account a = account("r2", "T1");
        connect(a, grantExpiringIn(1h));
        // The provider rotates the refresh token at the refresh.
        provider.answer(
            "POST /oauth2/token", 200,
            {{"access_token", "at-2"}, {"refresh_token", "rt-2"}, {"expires_in", 7200}});
        // Shows that the storage row exists before the teardown; without this, finding it absent
        // afterwards would prove nothing.
        EXPECT_TRUE(manager->keychain().readS3(M::destinationID(Provider::r2, a.bucket)).value());

        const auto lines = manager->disconnect(a);

        const auto refresh = providerRequests("/oauth2/token");
        EXPECT_EQ(refresh.size(), 1u);
        if (!refresh.empty()) {
            EXPECT_EQ(formOf(refresh[0])["refresh_token"], "rt-0");
        }
        const auto revokeToken = providerRequests("/client/v4/accounts/A1/tokens/T1");
        EXPECT_EQ(revokeToken.size(), 1u);
        if (!revokeToken.empty()) {
            EXPECT_EQ(revokeToken[0]["method"], "DELETE");
            EXPECT_EQ(revokeToken[0]["headers"]["authorization"], "Bearer at-2");
        }
        const auto revokeSignIn = providerRequests("/oauth2/revoke");
        EXPECT_EQ(revokeSignIn.size(), 1u);
        if (!revokeSignIn.empty()) {
            // The whole form is compared, so a client_secret field sent to Cloudflare would fail
            // here, as would the refresh token from before the rotation.
            EXPECT_EQ(formOf(revokeSignIn[0]), (std::map<std::string, std::string>{
                                                   {"token", "rt-2"}, {"client_id", "cf-id"}}));
        }
        for (const auto& r : provider.requests())
            EXPECT_EQ(r["problems"], Json::array()) << r["path"];

        EXPECT_EQ(manager->keychain().readS3(M::destinationID(Provider::r2, a.bucket)).value(),
                  std::nullopt);
        EXPECT_EQ(manager->keychain().readOAuth("kc-1").value(), std::nullopt);
        EXPECT_TRUE(ConnectState::load(stateDir).accounts.empty());
        // The ledger on disk must hold the same lines in the same order as the caller was given.
        EXPECT_EQ(storedLedger(), lines);
        EXPECT_EQ(disconnectedEvents(),
                  (std::vector<M::DisconnectedAccount>{{Provider::r2, "kc-1", "TM Backups"}}));
        EXPECT_GE(announced, 1);
        // No refresh state may outlive the account, and the ledger run must have ended by the time
        // disconnect() returns.
        EXPECT_TRUE(manager->refreshStates().empty());
        EXPECT_FALSE(manager->ledgerRunInFlight());
        return lines;
    }

    std::optional<test::ScriptedControl> daemon;
    std::optional<test::ControlEnvironment> env;
    std::shared_ptr<test::SwitchableStore> signIn, storage;
    std::filesystem::path stateDir;
    std::unique_ptr<ConnectionManager> manager;
    int round = 0;
    int announced = 0;
};

// Everything succeeds here, so the password line is the sole one left. The server's list is
// compared as a whole and in order: the health and status checks come before the password change,
// and the change is asked for once.
TEST_F(TeardownTest, OneClickAccountEndToEnd) {
    fresh();
    const auto lines = oneClickEndToEnd();
    EXPECT_EQ(lines, std::vector<std::string>{ConnectCopy::passwordRotatedLine()});
    EXPECT_EQ(ConnectCopy::passwordRotatedLine(), "Brantel changed this Mac's backup password.");
    std::vector<std::string> paths;
    for (const auto& r : daemon->requests()) paths.push_back(r.target);
    EXPECT_EQ(paths, (std::vector<std::string>{"/health", "/status", "/rotate-password"}));
}

// Each row breaks one step of a disconnect and names the lines it must leave. In all rows the
// account still leaves the state file and its event is still sent, so a failed step is reported
// but does not stop the teardown.
TEST_F(TeardownTest, WhatIsLeftIsRecorded) {
    const std::string destination = M::destinationID(Provider::r2, "TM Backups");
    const std::string keysSentence =
        "The storage keys could not be removed from the keychain \u2014 open Passwords and Keys, "
        "search com.brantel.destination and delete the row for " +
        destination + ".";
    struct Case {
        std::string name;
        Account account;
        bool withGrant = true;
        // `arrange` runs after connect(), so a fault meets the teardown and not the commit.
        // `expected` is a function because some lines contain a dashboard address that is known
        // only from the running fixture.
        std::function<void(TeardownTest&)> arrange;
        std::function<std::vector<std::string>(TeardownTest&)> expected;
        Provider eventProvider = Provider::r2;
        bool providerSilent = false;  // nothing may reach the provider
    };
    const std::vector<Case> cases = {
        {"token DELETE 403", account("r2", "T1"), true,
         [](TeardownTest& t) { t.provider.answer("DELETE /client/v4/accounts/A1/tokens/T1", 403); },
         [](TeardownTest& t) {
             // Only the token deletion fails; the sign-in is still revoked, so a single line
             // remains, and it names the token by its id.
             return std::vector<std::string>{
                 "One item is left on Cloudflare \u2014 token T1. Remove it at " + t.cfPage() +
                 " (it's named brantel-*)."};
         }},
        {"Spaces key revocation 500", account("digitalocean", "K1"), true,
         [](TeardownTest& t) { t.provider.answer("DELETE /v2/spaces/keys/K1", 500); },
         [](TeardownTest& t) {
             return std::vector<std::string>{
                 "One item is left on DigitalOcean \u2014 Spaces key K1. Remove it at " +
                 t.spacesPage() + " (it's named brantel-*)."};
         },
         Provider::digitalocean},
        {"grant without a minted id", account("r2", std::nullopt), true, nullptr,
         [](TeardownTest& t) {
             // With no id recorded there is nothing to delete by request and nothing to name, so
             // the line asks the user to look for the name pattern instead.
             return std::vector<std::string>{
                 "One item is left on Cloudflare \u2014 delete any brantel-* token at " +
                 t.cfPage() + "."};
         }},
        {"sign-in revocation 400 invalid_client", account("r2", "T1"), true,
         [](TeardownTest& t) {
             // The provider turned the client away, so the sign-in may still be valid and the user
             // is told. Compare the next row, where the same status with another code leaves no
             // line.
             t.provider.answer("POST /oauth2/revoke", 400, {{"error", "invalid_client"}});
         },
         [](TeardownTest&) { return std::vector<std::string>{M::signInNotRevokedLine}; }},
        {"sign-in revocation 400 invalid_token", account("r2", "T1"), true,
         [](TeardownTest& t) {
             // A token the provider no longer accepts has nothing left to revoke, so this 400
             // counts as done.
             t.provider.answer("POST /oauth2/revoke", 400, {{"error", "invalid_token"}});
         },
         [](TeardownTest&) { return std::vector<std::string>{}; }},
        {"keys only", account("b2", std::nullopt), false, nullptr,
         [](TeardownTest&) { return std::vector<std::string>{}; }, Provider::b2, true},
        {"unknown provider with a grant and a minted id", account("acme", "X1"), true, nullptr,
         [](TeardownTest&) { return std::vector<std::string>{M::signInNotRevokedLine}; },
         Provider::other, true},
        {"a store that ignores deletes", account("r2", "T1"), true,
         [](TeardownTest& t) { t.storage->ignoreRemoves = true; },
         [keysSentence](TeardownTest&) { return std::vector<std::string>{keysSentence}; }},
        {"a read-back that fails", account("r2", "T1"), true,
         [](TeardownTest& t) { t.storage->failReads = true; },
         [keysSentence](TeardownTest&) { return std::vector<std::string>{keysSentence}; }},
        {"sign-in row gone", account("r2", "T1"), true,
         [](TeardownTest& t) { ASSERT_TRUE(t.manager->keychain().deleteOAuth("kc-1").ok()); },
         [](TeardownTest& t) {
             // Without the stored grant there is no access token to delete with, but the account
             // record still holds the id "T1", so the line can name it. No sign-in line is
             // expected, as there is no sign-in left to revoke.
             return std::vector<std::string>{
                 "One item is left on Cloudflare \u2014 token T1. Remove it at " + t.cfPage() +
                 " (it's named brantel-*)."};
         }},
        {"a refusing daemon", account("r2", "T1"), true,
         [](TeardownTest& t) {
             // Overrides the 500 set at the top of the loop, so the daemon counts as serving and
             // its refusal to change the password becomes a line of its own.
             t.daemon->answer("/health", {204, ""});
             t.daemon->answer("/rotate-password", {404, R"({"error":"no_row"})"});
         },
         [](TeardownTest&) {
             return std::vector<std::string>{ConnectCopy::passwordRotationFailedLine()};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The server is shared by the rows, so both answers are set again each time; otherwise the
        // last row's kind of override would leak into a row placed after it.
        daemon->answer("/health", {500, ""});  // not serving: nothing about the password
        daemon->answer("/rotate-password", {200, ""});
        // 72 hours is far enough from expiry that no refresh takes place, so the revocation
        // further down must carry the original "rt-0".
        connect(c.account, c.withGrant ? std::optional(grantExpiringIn(72h)) : std::nullopt);
        if (c.arrange) c.arrange(*this);
        const auto expected = c.expected(*this);
        EXPECT_EQ(manager->disconnect(c.account), expected);
        EXPECT_EQ(storedLedger(), expected);
        EXPECT_EQ(disconnectedEvents(),
                  (std::vector<M::DisconnectedAccount>{{c.eventProvider, "kc-1", "TM Backups"}}));
        EXPECT_TRUE(ConnectState::load(stateDir).accounts.empty());
        // Covers the keys-only account, which has no sign-in, and the unknown provider, which has
        // a grant and an id but no known place to send them.
        if (c.providerSilent) {
            EXPECT_EQ(provider.requests(), Json::array());
        }
        // DigitalOcean's revocation carries the client secret as well, with its space sent as %20.
        if (c.account.provider == "digitalocean") {
            const auto revoke = providerRequests("/v1/oauth/revoke");
            ASSERT_EQ(revoke.size(), 1u);
            EXPECT_EQ(
                formOf(revoke[0]),
                (std::map<std::string, std::string>{
                    {"token", "rt-0"}, {"client_id", "do-id"}, {"client_secret", "do%20secret"}}));
        }
        storage->ignoreRemoves = storage->failReads = false;
        provider.reset();
    }
}

// First checks that entries sharing a keychain account go together, then that a state file which
// cannot be written keeps the account listed until a later attempt succeeds.
TEST_F(TeardownTest, AccountsOfOneKeyAndAnUnwritableFile) {
    fresh();
    daemon->answer("/health", {500, ""});
    Account first = account("r2", "T1"), second = account("r2", "T2");
    // Both entries keep the default key "kc-1". Removing the first deletes that sign-in row, so
    // the second must not stay listed without it.
    second.bucket = "other";
    connect(first, grantExpiringIn(72h));
    // A second entry of the same keychain account, as an older version could leave it.
    ASSERT_TRUE(
        manager
            ->withStateLock([&](ConnectState& s) -> brantel_engine::Result<void, ManagerError> {
                s.accounts.push_back(second);
                return {};
            })
            .ok());
    ASSERT_EQ(ConnectState::load(stateDir).accounts.size(), 2u);
    EXPECT_TRUE(manager->disconnect(first).empty());
    EXPECT_TRUE(ConnectState::load(stateDir).accounts.empty());
    EXPECT_TRUE(manager->state().accounts.empty());

    // The file cannot be replaced: the account stays, in memory as in the file, and the lines say
    // so; a disconnect's event still follows. Once the file can be written again, the next
    // locked write keeps the account, and removing it again succeeds.
    const std::string stays = M::stillListedLine(first.bucket);
    // Both ways of removing an account go through the same failure. They differ in what they
    // report: forget() returns one joined text and sends no event, disconnect() returns separate
    // lines and still sends its event.
    for (const bool forgetting : {false, true}) {
        SCOPED_TRACE(forgetting ? "forget" : "disconnect");
        fresh();
        connect(first, grantExpiringIn(72h));
        const auto file = stateDir / "connect-state.json";
        const std::string saved = brantel_test::slurp(file);
        std::filesystem::remove(file);
        // A directory under the file's name blocks the write whatever user runs the test, which
        // permission bits would not do for root.
        std::filesystem::create_directory(file);
        if (forgetting) {
            EXPECT_EQ(manager->forget(first), stays + " Delete the token named brantel-* at " +
                                                  cfPage() + " when you're ready.");
        } else {
            // Gives the disconnect a first line about the token, so that the two-line check also
            // fixes the order: provider leftovers first, the still-listed line after them. The 500
            // on "/health" set at the top still holds, so no password line is added.
            provider.answer("DELETE /client/v4/accounts/A1/tokens/T1", 500);
            const auto lines = manager->disconnect(first);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1], stays);
            EXPECT_EQ(disconnectedEvents().size(), 1u);
        }
        EXPECT_EQ(manager->state().accounts, std::vector<Account>{first});
        EXPECT_FALSE(manager->ledgerRunInFlight());

        std::filesystem::remove(file);
        brantel_test::spit(file, saved);
        // Serves as the next locked write. It must not drop the account that the failed removal
        // left in place.
        ASSERT_TRUE(manager->persistLedger({"Do this by hand."}).ok());
        EXPECT_EQ(manager->state().accounts, std::vector<Account>{first});
        if (forgetting)
            (void)manager->forget(first);
        else
            (void)manager->disconnect(first);
        EXPECT_TRUE(manager->state().accounts.empty());
        EXPECT_TRUE(ConnectState::load(stateDir).accounts.empty());
    }
}

// forget() clears what is on this machine and leaves the rest to the user as text. It adds nothing
// to the ledger and sends no event, unlike disconnect().
TEST_F(TeardownTest, ForgetReachesNeitherProviderNorDaemon) {
    // Checked after each forget: a later connect clears the provider's record of requests.
    auto reachedNothing = [&] {
        EXPECT_EQ(provider.requests(), Json::array());
        EXPECT_TRUE(daemon->requests().empty());
        EXPECT_TRUE(disconnectedEvents().empty());
        EXPECT_TRUE(storedLedger().empty());
    };
    {
        SCOPED_TRACE("keys only");
        fresh();
        Account keysOnly = account("b2", std::nullopt);
        connect(keysOnly, std::nullopt);
        // An account with only keys has nothing for the user to finish by hand, so there is no
        // text at all rather than an empty one.
        EXPECT_EQ(manager->forget(keysOnly), std::nullopt);
        EXPECT_TRUE(ConnectState::load(stateDir).accounts.empty());
        reachedNothing();
    }
    {
        SCOPED_TRACE("r2");
        fresh();
        const Account r2 = account("r2", "T1");
        connect(r2, grantExpiringIn(72h));
        // Only the storage store ignores deletes. The text must then start with the keychain
        // sentence and go on with the token hint, while the sign-in row in the other store is
        // still removed.
        storage->ignoreRemoves = true;
        const auto text = manager->forget(r2);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text,
                  "The storage keys could not be removed from the keychain \u2014 open Passwords "
                  "and Keys, search com.brantel.destination and delete the row for tm-backups. "
                  "Delete the token named brantel-* at " +
                      cfPage() + " when you're ready.");
        EXPECT_EQ(manager->keychain().readOAuth("kc-1").value(), std::nullopt);
        reachedNothing();
    }
    {
        SCOPED_TRACE("digitalocean");
        fresh();
        const Account spaces = account("digitalocean", "K1");
        connect(spaces, grantExpiringIn(72h));
        EXPECT_EQ(manager->forget(spaces), "Delete the Spaces key named brantel-* at " +
                                               spacesPage() + " when you're ready.");
        reachedNothing();
    }
}

// The failed line in the ledger is what makes a retry possible. On success it is replaced in its
// place and other lines stay; on failure it remains; without it the daemon is not contacted.
TEST_F(TeardownTest, RetriedPasswordChange) {
    const std::string failed = ConnectCopy::passwordRotationFailedLine();
    fresh();
    ASSERT_TRUE(manager->persistLedger({"Do this by hand.", failed}).ok());
    EXPECT_EQ(manager->retryPasswordRotation(),
              (std::vector<std::string>{"Do this by hand.", ConnectCopy::passwordRotatedLine()}));
    EXPECT_EQ(storedLedger(),
              (std::vector<std::string>{"Do this by hand.", ConnectCopy::passwordRotatedLine()}));

    fresh();
    daemon->answer("/rotate-password", {500, R"({"error":"rotate_failed"})"});
    ASSERT_TRUE(manager->persistLedger({failed}).ok());
    EXPECT_EQ(manager->retryPasswordRotation(), std::vector<std::string>{failed});
    EXPECT_EQ(storedLedger(), std::vector<std::string>{failed});

    fresh();
    ASSERT_TRUE(manager->persistLedger({"Do this by hand."}).ok());
    // The server's record runs through all rounds of the test, so the count is compared with an
    // earlier one instead of with zero.
    const size_t asked = daemon->requests().size();
    EXPECT_EQ(manager->retryPasswordRotation(), std::vector<std::string>{"Do this by hand."});
    EXPECT_EQ(daemon->requests().size(), asked);
}

// Against the real daemon, in the stages of tests/peer/45-disconnect.sh.
TEST_F(TeardownTest, AgainstTheDaemon) {
    const std::string stage = peerStage();
    if (stage.empty()) GTEST_SKIP() << "run by tests/peer/45-disconnect.sh";
    const std::string rotated = ConnectCopy::passwordRotatedLine();
    const std::string failed = ConnectCopy::passwordRotationFailedLine();
    if (stage == "serving") {
        EXPECT_TRUE(M::daemonIsServing());
        EXPECT_TRUE(M::rotateDaemonPassword());
    } else if (stage == "teardown" || stage == "keyring") {
        // The "keyring" stage puts both kinds of rows in the desktop's Secret Service; "teardown"
        // passes null and so uses the file-backed stores. The same checks must hold for both.
        fresh(stage == "keyring" ? std::make_shared<brantel_platform::SecretServiceStore>()
                                 : nullptr);
        EXPECT_EQ(oneClickEndToEnd(), std::vector<std::string>{rotated});
    } else if (stage == "no-row") {
        // The daemon answers its health check but has no row to change, so the disconnect reports
        // a failed password change instead of keeping silent.
        EXPECT_TRUE(M::daemonIsServing());
        EXPECT_FALSE(M::rotateDaemonPassword());
        // What the daemon answered: 404 "no_row".
        const BrantelKit::ControlClient client(BrantelKit::ControlClient::defaultPort(),
                                               &BrantelKit::ControlClient::readInstalledToken);
        const auto rotation = client.rotateSMBPassword();
        ASSERT_FALSE(rotation.ok());
        EXPECT_EQ(rotation.error().number, 404);
        fresh();
        const Account keysOnly = account("b2", std::nullopt);
        connect(keysOnly, std::nullopt);
        EXPECT_EQ(manager->disconnect(keysOnly), std::vector<std::string>{failed});
        EXPECT_EQ(storedLedger(), std::vector<std::string>{failed});
    } else if (stage == "no-token") {
        EXPECT_EQ(BrantelKit::ControlClient::readInstalledToken(), std::nullopt);
        EXPECT_FALSE(M::daemonIsServing());
        // What the daemon answers a status request without the token.
        const BrantelKit::ControlClient bare(BrantelKit::ControlClient::defaultPort(),
                                             [] { return std::nullopt; });
        const auto status = bare.status();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().number, 403);
    } else if (stage == "stopped" || stage == "not-the-daemon") {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(M::daemonIsServing());
        // The check must give up within 1.9 seconds when nothing answers, or something other than
        // the daemon does, since a disconnect waits for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
        fresh();
        const Account keysOnly = account("b2", std::nullopt);
        connect(keysOnly, std::nullopt);
        // A daemon that is not serving gives no password line, neither changed nor failed; only
        // one that serves and then refuses gives the failed line.
        EXPECT_EQ(manager->disconnect(keysOnly), std::vector<std::string>{});
        EXPECT_FALSE(M::rotateDaemonPassword());
    } else {
        FAIL() << "unknown stage " << stage;
    }
}

}  // namespace
}  // namespace ConnectKit
