// The refresh driver against the scripted provider, with a fixed clock for renewed grants and a
// recording sleeper (no test waits the real back-off): when a renewal runs, its rounds and waits,
// what it stores, and the fresh-token wrapper of provider calls.
#include <gtest/gtest.h>

#include "app/connect/connection_manager.hpp"
#include "app/connect/tests/scripted_provider.hpp"
#include "app/connect/tests/switchable_secret_store.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;
using BrantelKit::Json;
using Account = ConnectState::Account;

// Expiries in this file are set relative to this instant, and the fixture's manager takes it as
// the current time, so results do not depend on the day of the run.
const Date kNow{std::chrono::seconds(1'900'000'000)};

// A negative duration gives a grant that has already expired. The refresh token can be named by
// the caller, so that a test can tell from the request which grant was sent.
OAuthGrant grantExpiringIn(std::chrono::seconds in, std::string refresh = "rt-0") {
    OAuthGrant g;
    g.accessToken = "at-0";
    g.refreshToken = std::move(refresh);
    g.expiresAt = kNow + in;
    return g;
}

// Each test calls connect() first, then scripts the provider's answers, runs the manager, and
// checks three records: the token requests sent, the waits asked for, and the row left in the
// sign-in store.
class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(provider.ready());
        ConnectionManager::Options o;
        // The stores are held by shared pointer, so the tests can build further KeychainStore
        // objects over the same two stores and see or change the rows the manager uses.
        o.keychain = KeychainStore(signIn, storage);
        o.http = &provider.http();
        o.hosts = provider.hosts();
        o.adjustRefresher = [this](TokenRefresher& r) {
            r.clientID = [](std::optional<Provider>) { return std::string("cf-id"); };
            r.now = [] { return kNow; };
            // Stands in for the back-off wait: it records the length, lets a test act in the
            // middle of a renewal, and returns true at once so that the next round goes ahead.
            r.sleep = [this](double seconds, std::stop_token) {
                waits.push_back(seconds);
                if (duringWait) duringWait();
                return true;
            };
        };
        manager = std::make_unique<ConnectionManager>(provider.dir() / "state", std::move(o));
        acct.provider = "r2";
        acct.accountID = "A1";
        acct.bucket = "tm";
        acct.endpoint = "https://A1.example";
        // This name keys the sign-in row and the entry in refreshStates(), so the tests look both
        // up as "kc-1".
        acct.keychainAccount = "kc-1";
        acct.mintedID = "T1";
    }

    // The reset comes after the commit, so requests made while connecting are not counted. Answers
    // must therefore be scripted after this call.
    void connect(std::optional<OAuthGrant> grant) {
        ASSERT_TRUE(manager->commitConnection(acct, grant, {"AK", "SK"}).ok());
        provider.reset();
    }
    // Filters by path, so requests to other endpoints cannot disturb the counts.
    Json tokenRequests() {
        Json out = Json::array();
        for (const auto& r : provider.requests())
            if (r["path"] == "/oauth2/token") out.push_back(r);
        return out;
    }
    // One call covers all later token requests until the provider is reset or scripted anew, as
    // the five-round tests rely on.
    void failTokens(int status = 500) { provider.answer("POST /oauth2/token", status); }
    // Reads the store directly and not through the manager, so a check sees what was really saved.
    std::optional<OAuthGrant> row() {
        return KeychainStore(signIn, storage).readOAuth("kc-1").value();
    }

    // Declared before the two stores because their initialisers call provider.dir().
    test::ScriptedProvider provider;
    std::shared_ptr<test::SwitchableStore> signIn =
        std::make_shared<test::SwitchableStore>(provider.dir() / "signin");
    std::shared_ptr<test::SwitchableStore> storage =
        std::make_shared<test::SwitchableStore>(provider.dir() / "keys");
    std::unique_ptr<ConnectionManager> manager;
    Account acct;
    std::vector<double> waits;
    // Called from the sleeper, while a renewal is between two rounds.
    std::function<void()> duringWait;
};

TEST_F(DriverTest, RenewsInsideTheWindowAndStoresTheGrant) {
    // One minute inside the 24-hour window, so the renewal runs without being forced.
    connect(grantExpiringIn(24h - 1min));
    EXPECT_TRUE(manager->refreshIfNeeded(acct, false));
    ASSERT_EQ(tokenRequests().size(), 1u);
    EXPECT_EQ(tokenRequests()[0]["form"]["refresh_token"], "rt-0");
    EXPECT_EQ(row()->accessToken, "at-1");
    EXPECT_EQ(row()->refreshToken, "rt-1");
    const auto stored = manager->state().accounts.back();
    // The account record keeps whole seconds while the refresh state keeps the full Date, hence
    // the floor on this side only.
    EXPECT_EQ(stored.accessTokenExpiresAt,
              std::chrono::floor<std::chrono::seconds>(
                  std::chrono::time_point_cast<std::chrono::system_clock::duration>(kNow + 7200s)));
    EXPECT_FALSE(stored.needsReauth);
    // The zero is the count of banked sweeps, that is, of failed sweeps since the last success.
    EXPECT_EQ(manager->refreshStates().at("kc-1"), RefreshState::healthy(kNow + 7200s, 0));
    EXPECT_TRUE(waits.empty());
}

TEST_F(DriverTest, WhenARenewalRuns) {
    struct Row {
        const char* name;
        std::optional<OAuthGrant> grant;
        bool force;
        bool result;
        size_t requests;
    };
    OAuthGrant noExpiry = grantExpiringIn(0s);
    noExpiry.expiresAt.reset();  // stored as "0"
    // A result of true means that a usable grant is there, with or without a request. At exactly
    // 24 hours the grant is not due, so only force sends one. A grant stored without an expiry
    // reads back from "0" as long expired and is renewed. Without a grant, force changes nothing.
    const Row rows[] = {
        {"24 hours away", grantExpiringIn(24h), false, true, 0},
        {"24 hours away, forced", grantExpiringIn(24h), true, true, 1},
        {"expired", grantExpiringIn(-1h), false, true, 1},
        {"stored without expiry", noExpiry, false, true, 1},
        {"no grant", std::nullopt, false, false, 0},
        {"no grant, forced", std::nullopt, true, false, 0},
    };
    for (const auto& row : rows) {
        // Each row commits the connection again, which also drops the refresh state that the row
        // before it left.
        connect(row.grant);
        (void)KeychainStore(signIn, storage).deleteOAuth("kc-1");
        if (row.grant) {
            ASSERT_TRUE(KeychainStore(signIn, storage).writeOAuth("kc-1", *row.grant).ok());
        }
        EXPECT_EQ(manager->refreshIfNeeded(acct, row.force), row.result) << row.name;
        EXPECT_EQ(tokenRequests().size(), row.requests) << row.name;
    }
}

TEST_F(DriverTest, RoundsWaitsAndSweeps) {
    connect(grantExpiringIn(1h));
    failTokens();
    // A budget of one: one request, no wait.
    EXPECT_FALSE(manager->refreshWithBackoff(acct, *row(), 1));
    // Waits fall between rounds, never after the last one, so a single round has none.
    EXPECT_EQ(tokenRequests().size(), 1u);
    EXPECT_TRUE(waits.empty());

    // Five failing rounds: four waits, then the sweep is banked and the next one is shorter.
    provider.reset();
    // The reset also dropped the scripted failure, so it is set again.
    failTokens();
    EXPECT_EQ(manager->refreshStates().at("kc-1"), RefreshState::healthy(std::nullopt, 1));
    EXPECT_FALSE(manager->refreshIfNeeded(acct, true));
    // The single round above already banked one sweep, so this one gets 5 - 1 = 4 rounds, with
    // three waits between them that double from 30 seconds. Its failure raises the banked count to
    // 2.
    EXPECT_EQ(tokenRequests().size(), 4u);
    EXPECT_EQ(waits, (std::vector<double>{30, 60, 120}));
    EXPECT_EQ(manager->refreshStates().at("kc-1"), RefreshState::healthy(std::nullopt, 2));
}

TEST_F(DriverTest, FiveRoundsThenARefusal) {
    connect(grantExpiringIn(1h));
    failTokens();
    EXPECT_FALSE(manager->refreshIfNeeded(acct, false));
    EXPECT_EQ(tokenRequests().size(), 5u);
    EXPECT_EQ(waits, (std::vector<double>{30, 60, 120, 240}));

    // Refused in the third round: no further wait or round, the account needs a new sign-in.
    provider.reset();
    waits.clear();
    // The answers are used in order, one for each request: two server errors that are worth
    // another round, then a refusal that is final.
    provider.script({{"POST /oauth2/token",
                      {{{"status", 500}},
                       {{"status", 500}},
                       {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}}});
    // Here the budget is passed in directly, so the sweep banked above does not shorten it. The
    // refusal ends the loop with two rounds still unused.
    EXPECT_FALSE(manager->refreshWithBackoff(acct, *row(), 5));
    EXPECT_EQ(tokenRequests().size(), 3u);
    EXPECT_EQ(waits, (std::vector<double>{30, 60}));
    EXPECT_EQ(manager->refreshStates().at("kc-1"), RefreshState::needsReauth());
    EXPECT_TRUE(manager->state().accounts.back().needsReauth);
    // A refusal marks the account but leaves the stored grant as it was.
    EXPECT_EQ(row()->refreshToken, "rt-0");

    // needsReauth: refused even when forced, nothing sent; a grant is still in the row.
    provider.reset();
    EXPECT_FALSE(manager->refreshIfNeeded(acct, true));
    // After a refusal the result tells only whether the row holds a grant, not that one was
    // renewed. Deleting the row below turns it to false.
    EXPECT_TRUE(manager->forceRefreshAfter401(acct));
    EXPECT_EQ(tokenRequests().size(), 0u);
    ASSERT_TRUE(KeychainStore(signIn, storage).deleteOAuth("kc-1").ok());
    EXPECT_FALSE(manager->forceRefreshAfter401(acct));
}

TEST_F(DriverTest, CancelConcurrencyAndUnreadableRows) {
    connect(grantExpiringIn(1h));
    failTokens();
    // A second renewal while one runs is refused at once.
    std::optional<bool> second;
    // Runs on the first wait only, because second has a value afterwards. The inner call comes
    // while the outer renewal is in flight and must return false without a request, so the total
    // stays at five.
    duringWait = [&] {
        if (!second) second = manager->refreshIfNeeded(acct, true);
    };
    EXPECT_FALSE(manager->refreshIfNeeded(acct, false));
    EXPECT_EQ(second, false);
    EXPECT_EQ(tokenRequests().size(), 5u);
    // The hook refers to a local variable of this test, so it is cleared before later renewals can
    // call it.
    duringWait = nullptr;

    // A stop request ends the renewal as cancelled: no expiry, the banked count kept.
    std::stop_source stop;
    // The stop is requested before the call, so the renewal meets it from the start. The count of
    // 1 comes from the five failed rounds above, and a cancelled sweep adds nothing to it.
    stop.request_stop();
    EXPECT_FALSE(manager->refreshIfNeeded(acct, true, stop.get_token()));
    EXPECT_EQ(manager->refreshStates().at("kc-1"), RefreshState::healthy(std::nullopt, 1));

    // Every row read fails: each round uses the grant passed in.
    provider.reset();
    failTokens();
    // The row still holds "rt-0" but cannot be read. The different token in the passed grant shows
    // which of the two each round used.
    signIn->failReads = true;
    OAuthGrant passed = grantExpiringIn(1h, "rt-passed");
    EXPECT_FALSE(manager->refreshWithBackoff(acct, passed, 2));
    const Json r = tokenRequests();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& one : r) EXPECT_EQ(one["form"]["refresh_token"], "rt-passed");
}

TEST_F(DriverTest, RenewedGrantIsKeptWhenItsRowWriteFails) {
    connect(grantExpiringIn(1h));
    // The provider rotates refresh tokens: after the first renewal, the old one is refused.
    provider.script(
        {{"POST /oauth2/token",
          {{{"status", 200}, {"body", {{"access_token", "at-2"}, {"refresh_token", "rt-2"}}}},
           {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}}});
    // Only the next write fails. The first round gets its new grant but cannot store it, so after
    // a 30-second wait the second round must store that same grant. Asking the provider again
    // would meet the scripted refusal and cost the user the sign-in, hence the check for exactly
    // one request.
    signIn->failWrites = 1;
    EXPECT_TRUE(manager->refreshIfNeeded(acct, false));
    EXPECT_EQ(tokenRequests().size(), 1u);
    EXPECT_EQ(waits, std::vector<double>{30});
    EXPECT_EQ(row()->refreshToken, "rt-2");
    EXPECT_FALSE(manager->state().accounts.back().needsReauth);
}

TEST_F(DriverTest, DestroyingTheManagerEndsItsRenewals) {
    connect(grantExpiringIn(1h));
    failTokens();
    ConnectionManager::Options o;
    o.keychain = KeychainStore(signIn, storage);
    o.http = &provider.http();
    o.hosts = provider.hosts();
    // Only the client id is replaced here. The sleeper stays the real one, because the test is
    // about ending a wait that is truly in progress.
    o.adjustRefresher = [](TokenRefresher& r) {
        r.clientID = [](std::optional<Provider>) { return std::string("cf-id"); };
    };
    {
        ConnectionManager owner(provider.dir() / "state", std::move(o));
        // The renewal runs on a worker thread, so this returns before the request is sent. The
        // loop below polls for it for about five seconds at most.
        owner.handleCredsExpiring(acct);
        // The renewal is waiting out its first back-off (30 s on the boot clock).
        for (int i = 0; i < 500 && tokenRequests().empty(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(tokenRequests().size(), 1u);
    }  // stops the renewal and joins it
    // Destruction must cut the wait short. Had the renewal gone on to another round, a second
    // request would show here.
    EXPECT_EQ(tokenRequests().size(), 1u);
}

TEST_F(DriverTest, RenewalNoticesKeepOneWorkerPerAccount) {
    // No sign-in row: each renewal is refused at once. However many notices come, the manager
    // keeps one worker for the account, finished or running, not one per notice.
    std::size_t most = 0;
    for (int i = 0; i < 50; ++i) {
        manager->handleCredsExpiring(acct);
        most = std::max(most, manager->renewalThreadsForTest());
    }
    EXPECT_EQ(most, 1u);
    Account other = acct;
    // The keychain account alone sets the two apart, as every other field is a copy. A new value
    // there gets a worker of its own.
    other.keychainAccount = "kc-2";
    manager->handleCredsExpiring(other);
    EXPECT_EQ(manager->renewalThreadsForTest(), 2u);
}

TEST_F(DriverTest, WithFreshToken) {
    // Far outside the window, so no call is preceded by a renewal that is merely due, and the 401
    // answers alone drive the retries.
    connect(grantExpiringIn(48h));
    struct Row {
        const char* name;
        std::vector<int> statuses;  // the body's answers in turn (0: success)
        bool rowPresent;
        int calls;
        std::optional<int> error;
    };
    // A 401 is retried once, and only if the refresh reports that a grant is there. A second 401
    // is returned to the caller, and a 403 is not retried at all.
    const Row rows[] = {
        {"401 twice, refresh true", {401, 401}, true, 2, 401},
        {"401 then success", {401, 0}, true, 2, std::nullopt},
        {"401, refresh false", {401}, false, 1, 401},
        {"403", {403}, true, 1, 403},
        {"success", {0}, true, 1, std::nullopt},
    };
    // Its refresh token differs from the stored one, so the first call shows whether the wrapper
    // took the row or this argument.
    const OAuthGrant inHand = grantExpiringIn(48h, "rt-in-hand");
    for (const auto& row : rows) {
        (void)KeychainStore(signIn, storage).deleteOAuth("kc-1");
        if (row.rowPresent) {
            ASSERT_TRUE(
                KeychainStore(signIn, storage).writeOAuth("kc-1", grantExpiringIn(48h)).ok());
        }
        std::vector<std::string> seen;
        const auto result = ProviderClient::withFreshToken(
            acct, *manager, inHand, [&](const OAuthGrant& g) -> ProviderResult<void> {
                // Indexed by the calls made so far. Each list holds exactly as many answers as the
                // row expects calls.
                const int status = row.statuses[seen.size()];
                seen.push_back(g.refreshToken);
                if (status == 0) return {};
                return brantel_engine::Err{APIError::http(status)};
            });
        EXPECT_EQ(int(seen.size()), row.calls) << row.name;
        // The stored grant wins over the one in hand, which serves only when there is no row.
        EXPECT_EQ(seen[0], row.rowPresent ? "rt-0" : "rt-in-hand") << row.name;
        if (row.error) {
            EXPECT_EQ(*result.error().api(), APIError::http(*row.error)) << row.name;
        } else
            EXPECT_TRUE(result.ok()) << row.name;
    }
}

}  // namespace
}  // namespace ConnectKit
