// The browser sign-in end to end against the scripted provider: the real xdg-open with a script
// for a browser, the redirect listener on 127.0.0.1 port 18796, the code exchange; then every way
// a run can fail, with the phase it leaves and the listener stopped.
#include <gtest/gtest.h>

#include <future>

#include "app/connect/oauth_engine.hpp"
#include "app/connect/tests/fixed_port/browser_stand_ins.hpp"
#include "app/connect/tests/scripted_provider.hpp"
#include "platform/secret_service/file_secret_store.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;
using BrantelKit::Json;
using Kind = FlowError::Kind;
using Phase = OAuthEngine::Phase;

// A fixed clock, so that expiry times can be compared exactly instead of within a tolerance.
const Date kNow{std::chrono::seconds(1'750'000'000)};

// Shared set-up for the engine tests: a scripted provider, a secret store in its folder and the
// titles of the consent prompts shown. A new fixture is built for each test, so nothing carries
// over between tests. The engines hold pointers to its members and are therefore locals of the
// test bodies, which end before the fixture does.
class OAuthEngineTest : public ::testing::Test {
  protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // provider that didn't start.
    void SetUp() override { ASSERT_TRUE(provider.ready()); }

    // Engine options wired to the fixture. The consent prompt notes its title and gives the fixed
    // answer `consent`, so a test can tell both whether it was asked and what followed.
    OAuthEngine::Options options(BrowserOpener opener, bool consent = true) {
        OAuthEngine::Options o;
        o.http = &provider.http();
        o.hosts = provider.hosts();
        o.secrets = &secrets;
        o.openBrowser = std::move(opener);
        o.consent = [this, consent](const ConsentTexts& texts) {
            consentTitles.push_back(texts.title);
            return consent;
        };
        // An upper limit for runs that should end sooner by themselves; a run that gets stuck then
        // fails with a timeout instead of hanging the test.
        o.flowTimeout = 30s;
        o.now = [] { return kNow; };
        return o;
    }

    // The recorded requests of one path.
    Json recordedAt(const std::string& path) {
        // The order of recording is kept, so back() is the latest request of that path.
        Json out = Json::array();
        for (const auto& r : provider.requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }

    test::ScriptedProvider provider;
    // Must stay declared after `provider`: members are built in order of declaration, and the
    // store's path comes from the provider's folder.
    brantel_platform::FileSecretStore secrets{provider.dir() / "secrets"};
    // Two different client ids, so that using one provider's id for the other shows in the
    // recorded requests.
    OAuthEngine::Config config{"cf-client", "do-client"};
    std::vector<std::string> consentTitles;
};

TEST_F(OAuthEngineTest, SignsInThroughXdgOpen) {
    const auto script = test::writeBrowserScript(provider.dir(), provider.caFile());
    OAuthEngine engine(config, options(test::xdgOpenOpener(script, provider.dir().string())));
    std::vector<Phase> phases;
    // Set before the run so that the first phase is seen as well. The observer gets no argument
    // and reads the phase from the engine, which must therefore be updated before the observer is
    // called.
    engine.setObserver([&] { phases.push_back(engine.phase()); });

    // Blocks until the sign-in has ended. Meanwhile the script's curl follows the provider's
    // redirect to the listener, which hands the code to this waiting call.
    const auto grant = engine.run(Provider::r2);
    ASSERT_TRUE(grant.ok()) << grant.error().description().value_or("not a flow error");
    EXPECT_EQ(grant.value().accessToken, "at-1");
    EXPECT_EQ(grant.value().refreshToken, "rt-1");
    EXPECT_EQ(grant.value().expiresAt, kNow + 7200s);
    EXPECT_EQ(grant.value().grantedScopes, "granted");
    EXPECT_EQ(grant.value().providerUserID, "");
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::running(OAuthEngine::Step::waitingForBrowser),
                                          Phase::running(OAuthEngine::Step::exchanging),
                                          Phase::connected()}));
    EXPECT_FALSE(engine.isRunning());

    const Json authorize = recordedAt("/oauth2/auth");
    const Json token = recordedAt("/oauth2/token");
    // Exactly one request each: the code is exchanged once, without a retry. The assertions also
    // guard the indexing below.
    ASSERT_EQ(authorize.size(), 1u);
    ASSERT_EQ(token.size(), 1u);
    // The server checked the seven items in order, S256 of the verifier, the client id and the
    // redirect address of both requests.
    EXPECT_EQ(authorize[0]["problems"], Json::array());
    EXPECT_EQ(token[0]["problems"], Json::array());
    EXPECT_EQ(authorize[0]["query"]["client_id"], "cf-client");
    EXPECT_EQ(authorize[0]["query"]["redirect_uri"],
              "http://127.0.0.1:18796/oauth/cloudflare/callback");
    EXPECT_EQ(authorize[0]["query"]["scope"],
              "account-settings.read workers-r2.read workers-r2-bucket-item.write "
              "account-api-tokens.write");
    const std::string form = token[0]["body"];
    // The exchange has to repeat the redirect address of the authorize request. This looks at the
    // raw body, so the percent-encoding of the colons and slashes is checked too.
    EXPECT_NE(
        form.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A18796%2Foauth%2Fcloudflare%2Fcallback"),
        std::string::npos);
    EXPECT_FALSE(token[0]["form"].contains("client_secret"));
    // Comparing the whole list also shows that the prompt came up once for the run, not once for
    // each step.
    EXPECT_EQ(consentTitles, std::vector<std::string>{"One tick to make on Cloudflare's screen"});

    // DigitalOcean, once without and once with the client secret row; an answer without
    // "expires_in" and "scope".
    provider.answer("POST /v1/oauth/token", 200,
                    {{"access_token", "at-2"}, {"refresh_token", "rt-2"}});
    // The order matters: the secret is never removed again, so the pass without it has to come
    // first. Since the row is written after the engine was built, the second pass also shows that
    // the secret is looked up during the run. Both passes reuse an engine that has already
    // finished a run.
    for (const bool withSecret : {false, true}) {
        if (withSecret) {
            ASSERT_TRUE(secrets
                            .write(BuildSecrets::kSecretService,
                                   BuildSecrets::kDigitaloceanSecretAccount, "do-secret")
                            .ok());
        }
        const auto doGrant = engine.run(Provider::digitalocean);
        ASSERT_TRUE(doGrant.ok());
        // Without "expires_in" the lifetime falls back to 3600 seconds from the fixed clock,
        // against the 7200 of the first sign-in. A missing "scope" becomes an empty string, not an
        // error.
        EXPECT_EQ(doGrant.value().expiresAt, kNow + 3600s);
        EXPECT_EQ(doGrant.value().grantedScopes, "");
        const Json doToken = recordedAt("/v1/oauth/token");
        // The provider isn't reset between the passes, so the list grows from 1 to 2 and the
        // current request is the last one.
        ASSERT_EQ(doToken.size(), withSecret ? 2u : 1u);
        const Json& last = doToken.back();
        EXPECT_EQ(last["problems"], Json::array());
        EXPECT_EQ(last["form"]["client_id"], "do-client");
        EXPECT_EQ(last["form"].contains("client_secret"), withSecret);
        if (withSecret) {
            EXPECT_EQ(last["form"]["client_secret"], "do-secret");
        }
        // The exact number of fields rules out extras: five without the secret, and the secret as
        // the sixth.
        EXPECT_EQ(last["form"].size(), withSecret ? 6u : 5u);
    }
    for (const auto& r : recordedAt("/v1/oauth/authorize")) EXPECT_EQ(r["problems"], Json::array());
}

TEST_F(OAuthEngineTest, AuthorizeAddressAndConsentTexts) {
    // No opener is needed, since this test only builds addresses and texts and never starts a run.
    OAuthEngine engine(config, options(nullptr));
    // The space in the state has to come out as %20, not as a plus sign. The comparison of the
    // whole address also shows that the challenge is sent and the verifier is not.
    const PKCE pkce{"verifier", "challenge-x", "state y"};
    EXPECT_EQ(engine.authorizeURL(Provider::r2, pkce),
              provider.base() +
                  "/oauth2/auth?response_type=code&client_id=cf-client&redirect_uri=http%3A%2F%2F"
                  "127.0.0.1%3A18796%2Foauth%2Fcloudflare%2Fcallback&scope=account-settings.read%20"
                  "workers-r2.read%20workers-r2-bucket-item.write%20account-api-tokens.write&state="
                  "state%20y&code_challenge=challenge-x&code_challenge_method=S256");
    EXPECT_EQ(engine.authorizeURL(Provider::b2, pkce), std::nullopt);
    // Replaces the config of a living engine: the R2 address built a moment ago is no longer
    // available, so the client id is read at each call.
    engine.setConfig({"", "do-client"});
    EXPECT_EQ(engine.authorizeURL(Provider::r2, pkce), std::nullopt);

    const auto standard = PreConsentHint::texts(Provider::digitalocean);
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard->title, "Sign in to DigitalOcean");
    EXPECT_EQ(standard->confirmButton, "Open DigitalOcean");
    EXPECT_EQ(standard->cancelButton, "Cancel");
    EXPECT_TRUE(standard->body.ends_with("Watch for cloud.digitalocean.com in the address bar."));
    EXPECT_TRUE(PreConsentHint::texts(Provider::r2)
                    ->body.ends_with("Watch for dash.cloudflare.com in the address bar."));
    EXPECT_FALSE(PreConsentHint::texts(Provider::minio));
    // With no prompt to ask, S3 goes through and R2 is refused: a missing prompt never counts as a
    // yes where consent is needed.
    EXPECT_TRUE(PreConsentHint::confirm(Provider::s3, nullptr));
    EXPECT_FALSE(PreConsentHint::confirm(Provider::r2, nullptr));
}

TEST_F(OAuthEngineTest, FailedRuns) {
    // The defaults describe a sign-in that would succeed, so a row names only what it changes.
    // Rows use designated initializers, which must follow the order of the members here; keep that
    // in mind when adding one.
    struct Row {
        std::string name;
        Provider provider = Provider::r2;
        Json script = nullptr;      // scripted answers
        bool consent = true;        // the pre-consent answer
        bool fetch = true;          // the browser fetches the address
        bool browserStarts = true;  // the opener reports a started browser
        OAuthEngine::Config config{"cf-client", "do-client"};
        bool holdPort = false;
        std::optional<FlowError> flow;  // else the listener's cancelled
        Phase phase;
        bool opened = true;
    };
    const std::string internet =
        "Couldn't finish sign-in \u2014 check your internet connection, then try again.";
    const std::string cancelled =
        "Sign-in was cancelled \u2014 nothing changed. Pick a provider and try again.";
    const std::string wrongWay =
        "Sign-in came back the wrong way \u2014 pick a provider and try again.";
    // The error kind alone doesn't decide the phase. A denied prompt goes back to idle, while
    // access denied by the provider, the same kind, leaves a failed phase with a text. A bad
    // callback has three different texts, depending on whether the code, the JSON or the renewing
    // token was missing.
    const Row rows[] = {
        {.name = "consent declined",
         .consent = false,
         .flow = FlowError{Kind::denied},
         .phase = Phase::idle(),
         .opened = false},
        {.name = "access denied",
         .script = {{"authorize", {{"error", "access_denied"}}}},
         .flow = FlowError{Kind::denied},
         .phase = Phase::failed(cancelled)},
        {.name = "wrong state",
         .script = {{"authorize", {{"state", "other"}}}},
         .flow = FlowError{Kind::badState},
         .phase = Phase::failed(wrongWay)},
        {.name = "missing state",
         .script = {{"authorize", {{"omit", {"state"}}}}},
         .flow = FlowError{Kind::badState},
         .phase = Phase::failed(wrongWay)},
        {.name = "empty code",
         .script = {{"authorize", {{"code", ""}}}},
         .flow = FlowError{Kind::badCallback},
         .phase = Phase::failed(internet)},
        {.name = "token 400",
         .script = {{"POST /oauth2/token", {{"status", 400}}}},
         .flow = FlowError{Kind::exchange, 400},
         .phase = Phase::failed(internet)},
        {.name = "token not JSON",
         .script = {{"POST /oauth2/token", {{"body", "<html>"}}}},
         .flow = FlowError{Kind::badCallback},
         .phase = Phase::failed("The sign-in response didn't make sense. Try again.")},
        {.name = "no renewing token",
         .script = {{"POST /oauth2/token",
                     {{"body", {{"access_token", "a"}, {"refresh_token", ""}}}}}},
         .flow = FlowError{Kind::badCallback},
         .phase = Phase::failed("The sign-in didn't include a renewing token.")},
        {.name = "no client id",
         .config = {"", "do-client"},
         .flow = FlowError{Kind::notRegistered},
         .phase = Phase::idle(),
         .opened = false},
        {.name = "b2",
         .provider = Provider::b2,
         .flow = FlowError{Kind::notRegistered},
         .phase = Phase::idle(),
         .opened = false},
        {.name = "wasabi",
         .provider = Provider::wasabi,
         .flow = FlowError{Kind::notRegistered},
         .phase = Phase::idle(),
         .opened = false},
        {.name = "s3",
         .provider = Provider::s3,
         .flow = FlowError{Kind::notRegistered},
         .phase = Phase::idle(),
         .opened = false},
        {.name = "minio",
         .provider = Provider::minio,
         .flow = FlowError{Kind::notRegistered},
         .phase = Phase::idle(),
         .opened = false},
        {.name = "other",
         .provider = Provider::other,
         .flow = FlowError{Kind::notRegistered},
         .phase = Phase::idle(),
         .opened = false},
        {.name = "port taken",
         .holdPort = true,
         .flow = FlowError{Kind::listener},
         .phase = Phase::failed("The sign-in listener is busy \u2014 wait a moment and try again."),
         .opened = false},
        {.name = "flow timeout",
         .fetch = false,
         .flow = FlowError{Kind::timeout},
         .phase = Phase::failed(internet)},
        {.name = "no browser",
         .fetch = false,
         .browserStarts = false,
         .flow = FlowError{Kind::noBrowser},
         .phase =
             Phase::failed("Brantel couldn't open your browser \u2014 open one, then try again.")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one provider, so the previous row's script has to go before this one is
        // set; rows without a script count on the default answers.
        provider.reset();
        if (!row.script.is_null()) provider.script(row.script);
        // Holds the fixed port for the length of one row. It is optional because the other rows
        // need the port free for the engine's own listener.
        std::optional<LoopbackServer> holder;
        if (row.holdPort) {
            ASSERT_TRUE(holder.emplace().start("elsewhere").ok());
        }
        // Declared before the engine because the opener function points back to this object. At
        // the end of the row the engine goes first, then the opener joins its curl threads, so no
        // late fetch can reach the next row's listener.
        test::RecordingOpener opener(row.fetch ? provider.caFile() : "", row.browserStarts);
        auto o = options(opener.port(), row.consent);
        // Only this row gets the short limit: at 200 ms for all, a slow machine could turn the
        // other failures into timeouts.
        if (row.name == "flow timeout") o.flowTimeout = 200ms;
        OAuthEngine engine(row.config, std::move(o));
        const auto result = engine.run(row.provider);
        ASSERT_FALSE(result.ok());
        ASSERT_NE(result.error().flow(), nullptr);
        EXPECT_EQ(*result.error().flow(), *row.flow);
        EXPECT_EQ(result.error().description(), std::string(row.flow->description()));
        EXPECT_EQ(engine.phase(), row.phase);
        // Counts attempts, not started browsers: in the "no browser" row the opener records the
        // address and then reports false, so it still has 1. Rows refused before that point have
        // 0.
        EXPECT_EQ(opener.addresses().size(), row.opened ? 1u : 0u);
        EXPECT_FALSE(engine.isRunning());
        if (!holder) {
            // Neither of the two states of an open flow may remain. Idle and finished are both
            // accepted, because some rows fail before the listener is ever started.
            EXPECT_NE(engine.server().state(), LoopbackServer::State::listening);
            EXPECT_NE(engine.server().state(), LoopbackServer::State::buffered);
        }
    }
    // The status code is kept in the error for comparison but doesn't appear in the text shown to
    // the user.
    EXPECT_EQ((FlowError{Kind::exchange, 400}.description()), internet);
}

TEST_F(OAuthEngineTest, SecondRunAndCancel) {
    test::RecordingOpener opener;  // opens nothing: the first run waits
    OAuthEngine engine(config, options(opener.port()));
    auto first = std::async(std::launch::async, [&] { return engine.run(Provider::r2); });
    // Waits up to 5 seconds (500 times 10 ms) for the first run to reach the browser. Without this
    // the second run could start first and become the active one.
    for (int i = 0; i < 500 && opener.addresses().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(opener.addresses().size(), 1u);

    // Another provider on purpose: the limit is one run for the whole engine, not one for each
    // provider. The refusal must also leave the first run's phase as it was.
    const auto second = engine.run(Provider::digitalocean);
    ASSERT_NE(second.error().flow(), nullptr);
    EXPECT_EQ(*second.error().flow(), FlowError{Kind::anotherRunActive});
    EXPECT_EQ(engine.phase(), Phase::running(OAuthEngine::Step::waitingForBrowser));
    EXPECT_TRUE(engine.isRunning());

    // Releases the thread blocked in the first run; otherwise get() would wait for the 30-second
    // limit and see a timeout.
    engine.cancel();
    const auto ended = first.get();
    // A cancel arrives as the listener's error, not as a flow error. It has no description and
    // leads back to idle, so the user isn't shown a failure they asked for themselves.
    ASSERT_NE(ended.error().listener(), nullptr);
    EXPECT_EQ(*ended.error().listener(), LoopbackServer::Failure::cancelled);
    EXPECT_FALSE(ended.error().description());
    EXPECT_EQ(engine.phase(), Phase::idle());
    EXPECT_FALSE(engine.isRunning());
}

TEST_F(OAuthEngineTest, AccountChecks) {
    OAuthEngine engine(config, options(nullptr));
    // The second account has no name. It must still be listed and be found by its id, which is why
    // A2 is the one verified below.
    provider.answer("GET /client/v4/accounts", 200,
                    {{"result", {{{"id", "A1"}, {"name", "Main"}}, {{"id", "A2"}}}}});
    OAuthGrant grant;
    grant.accessToken = "tok";
    ProviderClient client(provider.http(), provider.hosts());
    EXPECT_TRUE(engine.verifyAccount(grant, "A2", client).ok());
    // The list was fetched without trouble but lacks A9, so the error names the account instead of
    // reporting a failed request.
    const auto hidden = engine.verifyAccount(grant, "A9", client);
    ASSERT_NE(hidden.error().api(), nullptr);
    EXPECT_EQ(*hidden.error().api(), APIError::accountNotVisible("A9"));
    EXPECT_EQ(engine.r2AccountList(grant).value().size(), 2u);
    // The bucket list comes back directly, while the account list is wrapped in a result that can
    // hold an error.
    EXPECT_EQ(engine.doBucketList(grant).size(), 9u);

    // A1 was in the earlier answer, so its refusal now shows that each check asks the provider
    // again. An empty list is treated like any other list without the account.
    provider.answer("GET /client/v4/accounts", 200, {{"result", Json::array()}});
    EXPECT_EQ(*engine.verifyAccount(grant, "A1", client).error().api(),
              APIError::accountNotVisible("A1"));
}

}  // namespace
}  // namespace ConnectKit
