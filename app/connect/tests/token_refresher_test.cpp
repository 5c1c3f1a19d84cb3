// Refresh rounds against the scripted provider: the form, how answers are classified, and the
// renewed grant's fields against an injected clock.
#include <gtest/gtest.h>

#include "app/connect/tests/scripted_provider.hpp"
#include "app/connect/token_refresher.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;
using BrantelKit::Json;

// Sends single refresh requests to a scripted provider and checks the form that goes out, the kind
// of error each bad answer gives, and the grant built from a good one. The fixture pins the
// refresher's clock to kNow, so expiry dates can be compared exactly. A last test checks the
// sleeper by itself.
const Date kNow{std::chrono::seconds(1'800'000'000)};

class TokenRefresherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(provider.ready());
        refresher.clientID = [](std::optional<Provider> p) {
            return p == Provider::r2 ? std::string("cf-id") : std::string("do-id");
        };
        // Only DigitalOcean gets a secret, which is why its form has four fields and Cloudflare's
        // three.
        refresher.clientSecret = [](std::optional<Provider> p) -> std::optional<std::string> {
            if (p == Provider::digitalocean) return "do-secret";
            return std::nullopt;
        };
        refresher.now = [] { return kNow; };
        old.accessToken = "old-access";
        old.refreshToken = "old-refresh";
        old.grantedScopes = "old-scope";
        old.providerUserID = "user-1";
    }

    Json tokenRequests() {
        Json out = Json::array();
        for (const auto& r : provider.requests())
            if (r["path"] == "/oauth2/token" || r["path"] == "/v1/oauth/token") out.push_back(r);
        return out;
    }

    test::ScriptedProvider provider;
    // Declared after the provider because it is built from the provider's HTTP client and hosts,
    // and so it is also destroyed first.
    TokenRefresher refresher{nullptr, provider.http(), provider.hosts()};
    OAuthGrant old;
};

TEST_F(TokenRefresherTest, FormsPerProvider) {
    // Mixes characters that must be escaped in a form with the four marks that must not be: '-',
    // '.', '_' and '~'.
    old.refreshToken = "a b+c&d=e/f-g.h_i~j";
    ASSERT_TRUE(refresher.refreshOnce(Provider::r2, old).ok());
    ASSERT_TRUE(refresher.refreshOnce(Provider::digitalocean, old).ok());
    const Json r = tokenRequests();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& one : r) EXPECT_EQ(one["problems"], Json::array());
    EXPECT_EQ(r[0]["path"], "/oauth2/token");
    EXPECT_EQ(r[0]["form"], (Json{{"grant_type", "refresh_token"},
                                  {"refresh_token", "a b+c&d=e/f-g.h_i~j"},
                                  {"client_id", "cf-id"}}));
    EXPECT_EQ(r[1]["path"], "/v1/oauth/token");
    EXPECT_EQ(r[1]["form"].size(), 4u);
    EXPECT_EQ(r[1]["form"]["client_secret"], "do-secret");
    // The decoded form would look the same with '+' for a space, so the raw body is checked: a
    // space goes out as %20 and a plus sign as %2B.
    EXPECT_NE(r[0]["body"].get<std::string>().find("refresh_token=a%20b%2Bc%26d%3De%2Ff-g.h_i~j"),
              std::string::npos);
    EXPECT_EQ(r[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_FALSE(r[0]["headers"].contains("authorization"));

    // No endpoint: nothing is sent.
    for (const std::optional<Provider> p :
         {std::optional<Provider>(Provider::b2), std::optional<Provider>()}) {
        const auto none = refresher.refreshOnce(p, old);
        ASSERT_NE(none.error().api(), nullptr);
        // A provider without a token endpoint, or no provider at all, gives status 0, and the
        // request count below stays at two.
        EXPECT_EQ(*none.error().api(), APIError::http(0));
    }
    EXPECT_EQ(tokenRequests().size(), 2u);
}

// Failures come in two kinds: an API error for a status other than 200, and a decoding error for a
// 200 whose body cannot be used.
TEST_F(TokenRefresherTest, Answers) {
    struct Row {
        const char* name;
        int status;
        Json body;
        std::optional<APIError> error;
        bool decoding = false;
    };
    // This body would be a valid renewal, yet with status 201 it must be refused, so the status is
    // judged before the content.
    const Json good{{"access_token", "new"}, {"refresh_token", "r2"}};
    const Row rows[] = {
        {"invalid grant", 400, {{"error", "invalid_grant"}}, APIError::invalidGrant()},
        {"other code", 400, {{"error", "invalid_client"}}, APIError::http(400)},
        {"401 empty", 401, "", APIError::http(401)},
        {"201 good", 201, good, APIError::http(201)},
        {"no access token", 200, {{"refresh_token", "r"}}, {}, true},
        {"expires as text", 200, {{"access_token", "a"}, {"expires_in", "7200"}}, {}, true},
        {"not json", 200, "<html>", {}, true},
    };
    for (const auto& row : rows) {
        provider.answer("POST /oauth2/token", row.status, row.body);
        const auto r = refresher.refreshOnce(Provider::r2, old);
        ASSERT_FALSE(r.ok()) << row.name;
        if (row.decoding) {
            EXPECT_NE(r.error().decoding(), nullptr) << row.name;
        } else {
            ASSERT_NE(r.error().api(), nullptr) << row.name;
            EXPECT_EQ(*r.error().api(), *row.error) << row.name;
        }
    }

    struct Renewal {
        Json body;
        std::optional<Date> expiry;
        std::string refresh;
        std::string scope;
    };
    // A lifetime of 7200 gives kNow + 7200 s, a lacking one falls back to 3600 s, and 0 is taken
    // literally and expires at kNow. A lacking refresh token or a lacking or null scope keeps the
    // old value.
    const Renewal renewals[] = {
        {{{"access_token", "a"}, {"expires_in", 7200}, {"refresh_token", "new-r"}, {"scope", "s"}},
         kNow + 7200s,
         "new-r",
         "s"},
        {{{"access_token", "a"}}, kNow + 3600s, "old-refresh", "old-scope"},
        {{{"access_token", "a"}, {"expires_in", 0}, {"scope", nullptr}},
         kNow,
         "old-refresh",
         "old-scope"},
    };
    for (const auto& r : renewals) {
        provider.answer("POST /oauth2/token", 200, r.body);
        const auto g = refresher.refreshOnce(Provider::r2, old);
        ASSERT_TRUE(g.ok()) << r.body.dump();
        EXPECT_EQ(g.value().accessToken, "a");
        EXPECT_EQ(g.value().expiresAt, r.expiry);
        EXPECT_EQ(g.value().refreshToken, r.refresh);
        EXPECT_EQ(g.value().grantedScopes, r.scope);
        // The answers do not contain the user id, so it has to be carried over from the old grant.
        EXPECT_EQ(g.value().providerUserID, "user-1");
    }
}

// True means the full time passed, false that a stop ended it. The stop is requested before the
// call, so the hour-long sleep must return without waiting.
TEST(BootClockSleeper, EndsEarlyOnStop) {
    const auto sleep = bootClockSleeper();
    EXPECT_TRUE(sleep(0.01, {}));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(sleep(3600, stop.get_token()));
}

}  // namespace
}  // namespace ConnectKit
