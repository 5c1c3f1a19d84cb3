// The one-click wizard model with scripted sign-in, account list, bucket list and mint.
#include "app/connect-ui/connect_wizard_model.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <mutex>

#include "app/connect/tests/scripted_provider.hpp"
#include "platform/secret_service/file_secret_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace BrantelConnect {
namespace {

namespace M = ConnectKit::ConnectWizardMachine;
using ConnectKit::Provider;
using ConnectKit::ProviderAccount;

// Both the fixture and the scripted callbacks hold this object. The mint callback runs off the
// test's thread, so the counters are atomic and the failure queues and recorded inputs are touched
// under the mutex in the callbacks. Tests fill in the lists before they start the step that reads
// them.
struct Script {
    std::mutex m;
    std::atomic<int> signIns{0}, accountCalls{0}, bucketCalls{0}, mints{0};
    std::vector<ProviderAccount> accounts{{"A1", "Studio"}, {"A2", "Home"}};
    // An empty optional in the queue uses up one call and lets it succeed. A queue that has run
    // out does the same, so a test lists only as many answers as it needs.
    std::vector<std::optional<WizardError>> bucketFailures;  // consumed in order
    std::vector<std::optional<WizardError>> mintFailures;
    std::vector<ConnectWizardModel::MintInputs> mintInputs;
    // While this is set, a mint waits inside its callback, which keeps the model in its minting
    // phase for as long as a test wants to look at it.
    std::atomic<bool> holdMint{false};
};

class WizardModelTest : public ::testing::Test {
  protected:
    // Builds a model whose four outside steps are scripted: sign-in, account list, bucket list and
    // mint. The callbacks capture their own shared pointer to the script, not the fixture, so a
    // step still running on another thread keeps its data alive.
    std::unique_ptr<ConnectWizardModel> make(Provider provider, bool clientID = true) {
        auto s = script;
        ConnectWizardModel::Context ctx;
        ctx.hasClientID = [clientID](Provider) { return clientID; };
        return std::make_unique<ConnectWizardModel>(
            provider, ctx,
            [s]() -> WizardResult<ConnectKit::OAuthGrant> {
                ++s->signIns;
                ConnectKit::OAuthGrant g;
                g.accessToken = "at";
                // The grant carries no write scope. The DigitalOcean tests rely on this to see the
                // missing-write flag raised.
                g.grantedScopes = "read";
                return g;
            },
            [s](const ConnectKit::OAuthGrant&) -> WizardResult<std::vector<ProviderAccount>> {
                ++s->accountCalls;
                return s->accounts;
            },
            [s](const ConnectKit::OAuthGrant&, const ProviderAccount& a)
                -> WizardResult<ConnectWizardModel::Buckets> {
                ++s->bucketCalls;
                std::lock_guard lock(s->m);
                if (!s->bucketFailures.empty()) {
                    auto f = s->bucketFailures.front();
                    // The entry is removed before it is looked at, so a retry meets the next
                    // answer and not the same failure again.
                    s->bucketFailures.erase(s->bucketFailures.begin());
                    if (f) return brantel_engine::Err{*f};
                }
                // The first bucket is named after the account, such as "tm-A2" for A2, which ties
                // the listed rows to the account that was asked about.
                return ConnectWizardModel::Buckets{{"tm-" + a.id, std::nullopt}, {"photos", std::nullopt}};
            },
            [s](const ConnectWizardModel::MintInputs& in) -> WizardResult<std::string> {
                while (s->holdMint.load()) QThread::msleep(2);
                // Counted after the hold is released, so a mint still waiting in the loop above is
                // not in the number yet.
                ++s->mints;
                std::lock_guard lock(s->m);
                s->mintInputs.push_back(in);
                if (!s->mintFailures.empty()) {
                    auto f = s->mintFailures.front();
                    s->mintFailures.erase(s->mintFailures.begin());
                    if (f) return brantel_engine::Err{*f};
                }
                return std::string("AKIDMINTED12345");
            });
    }
    // Runs a coroutine to its end from a plain test body. The task and the flag's address go in as
    // parameters, not captures: the lambda is a temporary that is gone after this statement, while
    // parameters are kept in the coroutine's own frame across suspensions.
    static void await(BrantelRuntime::Task<void> task, ConnectWizardModel& m) {
        bool done = false;
        BrantelRuntime::spawn([](BrantelRuntime::Task<void> t, bool* d) -> BrantelRuntime::Task<void> {
            co_await std::move(t);
            *d = true;
        }(std::move(task), &done));
        // The wait keeps the Qt event loop turning, which a task that resumes on this thread
        // needs; a blocking wait would stall it. A timeout is a fatal failure, but it returns from
        // this helper and not from the calling test.
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
        (void)m;
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(WizardModelTest, CloudflareRoadToDone) {
    auto m = make(Provider::r2);
    await(m->run(), *m);
    ASSERT_NE(m->phase().as<M::phase::PickAccount>(), nullptr);
    EXPECT_FALSE(m->selectedAccount().has_value());  // two accounts: the person picks
    await(m->continueToBuckets(), *m);  // nothing selected: nothing happens
    // Without a selection the call returns before it asks for buckets, so the counter is still at
    // zero.
    EXPECT_EQ(script->bucketCalls.load(), 0);
    m->setSelectedAccount(ProviderAccount{"A2", "Home"});
    await(m->continueToBuckets(), *m);
    ASSERT_NE(m->phase().as<M::phase::PickBucket>(), nullptr);
    EXPECT_EQ(m->bucketRows().size(), 2u);
    // The suggested name is the eight characters of "brantel-" and six more.
    EXPECT_EQ(m->newBucketName().size(), 14u);
    EXPECT_EQ(m->newBucketName().rfind("brantel-", 0), 0u);
    // Neither an existing bucket nor a new one has been chosen yet, so there is nothing to mint
    // for.
    EXPECT_FALSE(m->canMint());
    m->setSelectedBucket(ConnectWizardModel::BucketInfo{"tm-A2", std::nullopt});
    EXPECT_TRUE(m->canMint());
    await(m->mint(), *m);
    EXPECT_EQ(m->mintedAccessKeyID(), std::optional<std::string>("AKIDMINTED12345"));
    ASSERT_EQ(script->mintInputs.size(), 1u);
    // The mint must receive the choice made on screen, the second account and its bucket, and not
    // the first entries of the lists.
    EXPECT_EQ(script->mintInputs[0].bucketName, "tm-A2");
    EXPECT_EQ(script->mintInputs[0].account.id, "A2");
    // The grant says "read" only, yet the flag stays down because it concerns DigitalOcean alone.
    EXPECT_FALSE(m->digitalOceanWriteMissing());
}

TEST_F(WizardModelTest, NoClientIDFailsAtTheSignInSite) {
    auto m = make(Provider::digitalocean, false);
    await(m->run(), *m);
    // The missing client ID is noticed before the sign-in callback is called, so no sign-in is
    // started that could not finish.
    EXPECT_EQ(script->signIns.load(), 0);
    EXPECT_EQ(m->errorText(), QString::fromUtf8(
                                  "One-click sign-in isn't available for this provider yet \u2014 "
                                  "your keys work today."));
    // The provider is DigitalOcean, but there is no grant whose scopes could be found short.
    EXPECT_FALSE(m->digitalOceanWriteMissing());
}

TEST_F(WizardModelTest, OneAccountContinuesByItself) {
    script->accounts = {{"team", "DigitalOcean team"}};
    auto m = make(Provider::digitalocean);
    await(m->run(), *m);
    // With a single account there is nothing to pick. One run() selects it and goes on to the
    // bucket list without a call to continueToBuckets().
    ASSERT_NE(m->phase().as<M::phase::PickBucket>(), nullptr);
    EXPECT_EQ(m->selectedAccount()->id, "team");
    EXPECT_TRUE(m->digitalOceanWriteMissing());  // the grant says "read" only
}

TEST_F(WizardModelTest, EmptyAccountListFailsAtTheAccountsSite) {
    // The call itself succeeds with an empty list. The model turns that into a failure at the
    // accounts step, so the person does not face a picker with no rows.
    script->accounts = {};
    auto m = make(Provider::r2);
    await(m->run(), *m);
    const auto* failed = m->phase().as<M::phase::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.site, M::Site::accounts);
}

TEST_F(WizardModelTest, BucketFailureThenRetry) {
    script->bucketFailures = {WizardError::of(ConnectKit::ProviderError(ConnectKit::APIError::http(500)))};
    auto m = make(Provider::r2);
    await(m->run(), *m);
    m->setSelectedAccount(ProviderAccount{"A1", "Studio"});
    await(m->continueToBuckets(), *m);
    const auto* failed = m->phase().as<M::phase::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.site, M::Site::buckets);
    // The failure carries the account list along with its site, so the retry can pick up at the
    // buckets without a new sign-in.
    EXPECT_EQ(failed->failure.accounts.size(), 2u);
    EXPECT_EQ(*m->errorText(), QString::fromUtf8("That didn't work \u2014 try again."));
    const std::string before = m->newBucketName();
    await(m->continueToBuckets(), *m);
    ASSERT_NE(m->phase().as<M::phase::PickBucket>(), nullptr);
    // The suggested bucket name is made afresh when the buckets are loaded again, so the retry
    // offers a different one.
    EXPECT_NE(m->newBucketName(), before);
    // The grant from the first sign-in has survived the failed phase and is used again.
    EXPECT_EQ(m->phase().as<M::phase::PickBucket>()->pick.grant.accessToken, "at");
}

TEST_F(WizardModelTest, MintFailuresAndRetry) {
    // Three presses of the button meet these answers in turn: a refusal by permission, a read-back
    // mismatch and, with the empty entry, success.
    script->mintFailures = {
        WizardError::of(ConnectKit::ProviderError(ConnectKit::APIError::http(403))),
        WizardError::of(ConnectKit::S3Probe::Failure::hashMismatch()),
        std::nullopt};
    auto m = make(Provider::r2);
    await(m->run(), *m);
    m->setSelectedAccount(ProviderAccount{"A1", "Studio"});
    await(m->continueToBuckets(), *m);
    // Choosing a new bucket takes the place of selecting a row, and the choice has to outlast both
    // failures for the later calls to run.
    m->setMakeNewBucket(true);
    await(m->mint(), *m);
    EXPECT_EQ(*m->errorText(), "Brantel needs these permissions. Reconnect and keep them ticked.");
    await(m->mint(), *m);
    EXPECT_EQ(*m->errorText(), QString::fromUtf8("The read-back didn't match \u2014 try again."));
    EXPECT_EQ(m->bucketRows().size(), 2u);  // the rows are kept
    await(m->mint(), *m);
    EXPECT_TRUE(m->mintedAccessKeyID().has_value());
    // Three calls gave three mints, so the model does not repeat a failed mint by itself.
    EXPECT_EQ(script->mints.load(), 3);
    EXPECT_TRUE(script->mintInputs[0].makeNew);
}

TEST_F(WizardModelTest, SecondMintDuringMintingRunsOne) {
    auto m = make(Provider::r2);
    await(m->run(), *m);
    m->setSelectedAccount(ProviderAccount{"A1", "Studio"});
    await(m->continueToBuckets(), *m);
    m->setSelectedBucket(ConnectWizardModel::BucketInfo{"photos", std::nullopt});
    // The hold is set before the mint starts, otherwise the mint could finish before the phase is
    // looked at.
    script->holdMint = true;
    BrantelRuntime::spawn(m->mint());
    // The phase is already Minting when spawn returns, with no event loop turn in between. The
    // guard depends on this: the second call below finds the phase changed and does nothing.
    EXPECT_NE(m->phase().as<M::phase::Minting>(), nullptr);
    BrantelRuntime::spawn(m->mint());
    script->holdMint = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return m->mintedAccessKeyID().has_value(); }, 5000));
    // A wrongly started second mint could still be on its way when the first one finishes. The
    // short extra wait gives it time to reach the counter.
    QTest::qWait(20);
    EXPECT_EQ(script->mints.load(), 1);
}

TEST_F(WizardModelTest, DefaultMintAfterTheModelIsGoneIsCancelled) {
    auto m = make(Provider::r2);
    // The callable holds the model weakly. When it is called after the model is gone, it reports
    // cancelled and neither touches freed state nor keeps the model alive for its own sake.
    auto batch = m->weakDefaultMint();
    m.reset();
    auto result = batch(ConnectWizardModel::MintInputs{});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, WizardError::Kind::cancelled);
}

TEST_F(WizardModelTest, DefaultMintRefusesAnUnnamedBucket) {
    ConnectKit::Http http;
    ConnectKit::ConnectionManager manager(ConnectKit::ConnectState{}, {});
    ConnectWizardModel::Context ctx;
    ctx.manager = &manager;
    ctx.http = &http;
    // The .invalid domain is reserved and does not resolve, so a request made by mistake would
    // reach no real host.
    ctx.hosts.spacesDomain = "spaces.invalid";
    ConnectWizardModel::MintInputs in;
    in.provider = Provider::digitalocean;
    // The row gives a region but no bucket name, and a new bucket was not asked for. There is no
    // bucket to mint a key for, so the batch ends with an error of kind other.
    in.selectedBucketName = "";  // a Spaces region row
    in.selectedBucketRegion = "ams3";
    ConnectWizardModel::MintMemory memory;
    auto result = ConnectWizardModel::defaultMintBatch(in, ctx, memory);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, WizardError::Kind::other);
}

// The default mint against the scripted provider, which also plays the bucket's host: there the
// probe's read-back finds nothing, so every attempt fails after its mint, and what it minted must
// be revoked (or, when the revoke fails, left in the disconnect ledger).
class DefaultMint : public ::testing::Test {
  protected:
    // One scripted provider serves the whole suite and is reset between tests, so it is started
    // only once.
    static void SetUpTestSuite() { provider_ = new ConnectKit::test::ScriptedProvider; }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(provider_->ready()) << "the scripted provider did not start";
        provider_->reset();
        auto rows = std::make_shared<brantel_platform::FileSecretStore>(dir_.path() / "rows");
        ConnectKit::ConnectionManager::Options o;
        // The same file store is passed for both of the keychain's parts, and it lives in this
        // test's temporary directory.
        o.keychain = ConnectKit::KeychainStore(rows, rows);
        manager_ = std::make_unique<ConnectKit::ConnectionManager>(ConnectKit::ConnectState{},
                                                                   std::move(o));
        http_ = std::make_unique<ConnectKit::Http>(
            ConnectKit::Http::Options{.extraCAFile = provider_->caFile()});
        // The context holds plain pointers, so the manager and the client have to live for as long
        // as attempts are made with it.
        ctx_.manager = manager_.get();
        ctx_.http = http_.get();
        ctx_.hosts = provider_->hosts();
        // R2's storage host is pointed at the same scripted domain as Spaces, so the probe of an
        // R2 bucket arrives there too.
        ctx_.hosts.r2StorageDomain = ctx_.hosts.spacesDomain;
    }
    // One attempt: a new bucket or the existing "tm-data" (Spaces in ams3).
    WizardResult<std::string> attempt(Provider provider, bool makeNew) {
        ConnectWizardModel::MintInputs in;
        in.provider = provider;
        in.grant.accessToken = "at-1";
        in.account = {provider == Provider::r2 ? "A1" : "team", "Main"};
        in.makeNew = makeNew;
        in.bucketName = "brantel-mint01";
        in.newBucketRegion = "ams3";
        if (!makeNew) {
            in.selectedBucketName = "tm-data";
            in.selectedBucketRegion = "ams3";
        }
        // The memory belongs to the fixture and not to the attempt, so a second attempt knows
        // which buckets the first one created.
        return ConnectWizardModel::defaultMintBatch(in, ctx_, memory_);
    }
    // How many requests had this method and a path passing `match`.
    int count(const std::string& method, const std::function<bool(const std::string&)>& match) {
        int n = 0;
        for (const auto& r : provider_->requests())
            if (r["method"] == method && match(r["path"].get<std::string>())) ++n;
        return n;
    }
    std::vector<std::string> ledger() const {
        std::vector<std::string> lines;
        // The ledger is kept in a named variable because the loop walks lines that may belong to
        // it; a temporary could be gone before the first line is read.
        const auto stored = manager_->ledger();
        for (const auto& line : stored.parkedLines()) lines.push_back(line.displayText());
        return lines;
    }
    static bool ends(const std::string& path, const std::string& tail) {
        return path.ends_with(tail);
    }

    static inline ConnectKit::test::ScriptedProvider* provider_ = nullptr;
    // Members are destroyed in reverse order, so the directory is removed after the manager that
    // stores its rows there.
    brantel_test::TempDir dir_;
    std::unique_ptr<ConnectKit::ConnectionManager> manager_;
    std::unique_ptr<ConnectKit::Http> http_;
    ConnectWizardModel::Context ctx_;
    ConnectWizardModel::MintMemory memory_;
};

TEST_F(DefaultMint, WhatFailsAfterTheMintRevokesItOrLedgersIt) {
    const auto spacesKey = [](const std::string& p) { return p == "/v2/spaces/keys/AK1"; };
    const auto r2Token = [](const std::string& p) {
        return p == "/client/v4/accounts/A1/tokens/T1";
    };
    struct Case {
        const char* what;
        Provider provider;
        bool makeNew;
        // Maps a method and path to the reply the provider should give. A request that is not
        // listed gets the provider's usual answer, so an empty object leaves the probe as the
        // failing step.
        BrantelKit::Json script;
        std::function<bool(const std::string&)> revokePath;
        bool revoked;
    };
    const std::vector<Case> cases{
        {"Spaces: the probe fails", Provider::digitalocean, false, BrantelKit::Json::object(),
         spacesKey, true},
        {"Spaces: the probe fails, so does the revoke",
         Provider::digitalocean,
         false,
         {{"DELETE /v2/spaces/keys/AK1", {{"status", 500}}}},
         spacesKey,
         false},
        {"Spaces: the new bucket is refused",
         Provider::digitalocean,
         true,
         {{"PUT /brantel-mint01", {{"status", 403}}}},
         spacesKey,
         true},
        {"Spaces: the new bucket is refused, so is the revoke",
         Provider::digitalocean,
         true,
         {{"PUT /brantel-mint01", {{"status", 403}}},
          {"DELETE /v2/spaces/keys/AK1", {{"status", 500}}}},
         spacesKey,
         false},
        {"R2: the probe fails", Provider::r2, false, BrantelKit::Json::object(), r2Token, true},
        {"R2: the probe fails, so does the revoke",
         Provider::r2,
         false,
         {{"DELETE /client/v4/accounts/A1/tokens/T1", {{"status", 500}}}},
         r2Token,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What an earlier case left behind is cleared first: its requests and scripted replies,
        // its ledger lines and its created buckets. Were the bucket name still remembered, the
        // attempt would skip the PUT and the scripted 403 would not come up.
        provider_->reset();
        (void)manager_->clearLedger();
        memory_.createdBuckets.clear();
        if (!c.script.empty()) provider_->script(c.script);
        auto minted = attempt(c.provider, c.makeNew);
        ASSERT_FALSE(minted.ok());
        // One DELETE is expected whether or not it succeeds. A revoke that is answered with 500 is
        // not tried again here; the ledger takes over.
        EXPECT_EQ(count("DELETE", c.revokePath), 1);
        const std::string id = c.provider == Provider::r2 ? "T1" : "AK1";
        // A revoked key leaves the ledger empty. One that could not be revoked leaves exactly one
        // line naming the provider and the key's id, so the person can remove it by hand.
        EXPECT_EQ(ledger(),
                  c.revoked ? std::vector<std::string>{}
                            : std::vector<std::string>{ConnectKit::ConnectionManager::itemLeftLine(
                                  c.provider, id, ctx_.hosts)});
    }
}

TEST_F(DefaultMint, ANewBucketIsMadeOnceAcrossAttempts) {
    const auto spacesBucket = [](const std::string& p) { return p == "/brantel-mint01"; };
    const auto r2Bucket = [](const std::string& p) { return ends(p, "/accounts/A1/r2/buckets"); };
    for (Provider p : {Provider::digitalocean, Provider::r2}) {
        SCOPED_TRACE(p.title());
        provider_->reset();
        // Cleared once for each provider and not between its two attempts, since the memory
        // carried from the first to the second is what is tested.
        memory_.createdBuckets.clear();
        ASSERT_FALSE(attempt(p, true).ok());
        ASSERT_FALSE(attempt(p, true).ok());
        if (p == Provider::digitalocean) {
            // The first attempt makes the bucket and a key, the second finds the bucket in the
            // memory and makes only a key. That gives one PUT and two POSTs.
            EXPECT_EQ(count("PUT", spacesBucket), 1);
            EXPECT_EQ(count("POST", [](const std::string& s) { return s == "/v2/spaces/keys"; }),
                      2);
        } else {
            EXPECT_EQ(count("POST", r2Bucket), 1);
            EXPECT_EQ(count("POST", [](const std::string& s) { return ends(s, "/tokens"); }), 2);
        }
        // Each attempt's key was revoked.
        EXPECT_EQ(count("DELETE",
                        [](const std::string& s) {
                            // One test serves both providers: Spaces keys are matched by the start
                            // of the path, R2 tokens by a part further along, after the account.
                            return s.starts_with("/v2/spaces/keys/") ||
                                   s.find("/tokens/") != std::string::npos;
                        }),
                  2);
    }
}

}  // namespace
}  // namespace BrantelConnect
