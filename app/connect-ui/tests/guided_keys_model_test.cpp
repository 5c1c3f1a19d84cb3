// The access-key form model with scripted probe, sweep and commit.
#include "app/connect-ui/guided_keys_model.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>

namespace BrantelConnect {
namespace {

using ConnectKit::Provider;
using ProbeKind = ConnectKit::GuidedKeysMachine::ProbeState::Kind;
using SaveKind = ConnectKit::GuidedKeysMachine::SaveState::Kind;

// Holds the answers the scripted steps give and a record of what they were given. The callbacks
// share it with the fixture and take the mutex, because they may run on another thread than the
// test.
struct Script {
    std::mutex m;
    std::vector<GuidedKeysModel::Inputs> probed, swept;
    std::vector<ConnectKit::ConnectState::Account> committed;
    std::vector<ConnectKit::S3Credentials> credentials;
    // When set, the probe fails with this error. When empty, the probe succeeds and reports
    // probeKeyDeleted as its outcome.
    std::optional<GuidedKeysModel::ProbeError> probeError;
    bool probeKeyDeleted = true;
    std::vector<std::string> sweepAnswer;
    bool commitFails = false;
};

class GuidedKeysModelTest : public ::testing::Test {
  protected:
    // The three callbacks are the steps that would reach the network or the secret store: probe,
    // sweep and commit. The clipboard is the fixture's fake, which the tests read back after the
    // model has used it.
    std::unique_ptr<GuidedKeysModel> make(Provider provider) {
        auto s = script;
        return std::make_unique<GuidedKeysModel>(
            provider, manager, http, pasteboard,
            [s](const GuidedKeysModel::Inputs& in)
                -> brantel_engine::Result<GuidedKeysModel::ProbeOutcome,
                                          GuidedKeysModel::ProbeError> {
                std::lock_guard lock(s->m);
                // Recorded before the error is looked at, so failed probes are counted as well.
                s->probed.push_back(in);
                if (s->probeError) return brantel_engine::Err{*s->probeError};
                return GuidedKeysModel::ProbeOutcome{s->probeKeyDeleted};
            },
            [s](const GuidedKeysModel::Inputs& in) {
                std::lock_guard lock(s->m);
                s->swept.push_back(in);
                return s->sweepAnswer;
            },
            [s](const ConnectKit::ConnectState::Account& a, const ConnectKit::S3Credentials& c)
                -> brantel_engine::Result<void, std::string> {
                std::lock_guard lock(s->m);
                // A failing commit returns before anything is recorded, so the two lists hold only
                // what was really stored, with equal indexes belonging together.
                if (s->commitFails) return brantel_engine::Err{std::string("no secret service")};
                s->committed.push_back(a);
                s->credentials.push_back(c);
                return {};
            });
    }
    // Fills in a form that can be verified. The region is not set here: it comes from the
    // endpoint's host, which gives "us-west-2".
    static void fill(GuidedKeysModel& m) {
        m.setEndpoint("https://s3.us-west-2.amazonaws.com");
        m.edit(GuidedKeysModel::Field::bucket, "tm-bucket");
        m.edit(GuidedKeysModel::Field::accessKey, "AKIAEXAMPLE");
        m.edit(GuidedKeysModel::Field::secretKey, "s3cr3t");
    }
    static void verify(GuidedKeysModel& m) {
        BrantelRuntime::spawn(m.verifyAndSave());
        // The wait is for the flag to fall, so it relies on verifying() being true as soon as
        // spawn returns. Otherwise it would end before the work had begun.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m.verifying(); }, 5000));
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    ConnectKit::ConnectionManager manager{ConnectKit::ConnectState{},
                                          ConnectKit::ConnectionManager::Options{}};
    ConnectKit::Http http;
    brantel_platform::FakePasteboard pasteboard;
};

TEST_F(GuidedKeysModelTest, FreshModel) {
    auto m = make(Provider::other);
    EXPECT_EQ(m->state().probe.kind, ProbeKind::unprobed);
    EXPECT_EQ(m->state().save.kind, SaveKind::idle);
    EXPECT_FALSE(m->formValid());
    EXPECT_FALSE(m->secretCleared());
    EXPECT_FALSE(m->policyCopied());
}

TEST_F(GuidedKeysModelTest, EndpointSetsRegionAndKeepsATypedOne) {
    auto m = make(Provider::s3);
    m->edit(GuidedKeysModel::Field::region, "typed");
    m->setEndpoint("https://s3.eu-west-1.amazonaws.com");
    // A host that names a region replaces the typed one. The two endpoints that follow name none,
    // and they leave the region alone instead of emptying it.
    EXPECT_EQ(m->region(), "eu-west-1");
    m->setEndpoint("https://example.com");  // two labels: region kept
    EXPECT_EQ(m->region(), "eu-west-1");
    m->setEndpoint("not a url");
    EXPECT_EQ(m->region(), "eu-west-1");
}

// A provider whose endpoint names a region makes it from the region as it is typed: the form of
// its placeholder with the region in its place, none while the region is empty or could not stand
// in a host name, never a template with an empty label. An endpoint the person typed is theirs;
// cleared, it follows the region again. The other providers' fresh forms hold the scheme alone
// where nothing else is to fill in, else nothing.
TEST_F(GuidedKeysModelTest, TheEndpointFollowsTheRegionAsTyped) {
    using Field = GuidedKeysModel::Field;
    const auto formFor = [](Provider p, const std::string& region) {
        std::string hint = p.endpointHint();
        // Eight is the length of "<region>". The hint must contain that marker, as replace throws
        // when find comes back without a position, so this helper suits only the four providers in
        // the loop below.
        hint.replace(hint.find("<region>"), 8, region);
        return hint;
    };
    for (Provider p : {Provider::s3, Provider::b2, Provider::wasabi, Provider::digitalocean}) {
        SCOPED_TRACE(std::string(p.rawValue()));
        auto m = make(p);
        m->prefillEndpoint();
        // The region is still empty, so the prefill leaves the endpoint empty too and shows no
        // half-made address.
        EXPECT_EQ(m->endpoint(), "");
        // A region that cannot be a host label makes no endpoint: one that is, starts or ends
        // with "-" among them, as a region typed key by key passes through ("us-east-").
        struct Region {
            const char* region;
            bool fits;
        };
        // The rows run through one model in turn, so a region that does not fit also has to remove
        // the endpoint made by the row before. After "eu-west-1", the empty region must not leave
        // that address standing.
        for (const Region& r :
             {Region{"e", true}, Region{"eu-west-1", true}, Region{"", false},
              Region{"eu west", false}, Region{"eu..west", false}, Region{"nyc3", true},
              Region{"-", false}, Region{"eu-", false}, Region{"us-east-", false},
              Region{"-east", false}, Region{"eu-.west", false}, Region{"eu.-west", false}}) {
            const char* region = r.region;
            SCOPED_TRACE(region);
            m->edit(Field::region, region);
            // The region field keeps exactly what was typed, even when it makes no endpoint.
            // Correcting it would get in the way of someone halfway through "us-east-1".
            EXPECT_EQ(m->region(), region);
            EXPECT_EQ(m->endpoint(), r.fits ? formFor(p, region) : std::string());
            if (!m->endpoint().empty()) {
                // An endpoint made from a region must also pass the form's own check, so the two
                // rules cannot drift apart.
                EXPECT_EQ(GuidedKeysModel::endpointProblem(m->endpoint()), std::nullopt);
            }
        }
        m->setEndpoint("https://storage.example.test");
        m->edit(Field::region, "ap-south-1");
        EXPECT_EQ(m->endpoint(), "https://storage.example.test");
        // Clearing the field hands the endpoint back to the region. It is made again at the next
        // region edit, in the provider's own form.
        m->setEndpoint("");
        m->edit(Field::region, "ap-south-2");
        EXPECT_EQ(m->endpoint(), formFor(p, "ap-south-2"));
    }
    struct Fresh {
        Provider provider;
        const char* endpoint;
    };
    for (const Fresh& f : {Fresh{Provider::other, "https://"}, Fresh{Provider::r2, ""},
                           Fresh{Provider::minio, ""}}) {
        auto m = make(f.provider);
        m->prefillEndpoint();
        EXPECT_EQ(m->endpoint(), f.endpoint) << f.provider.rawValue();
        // These three providers have no region in their endpoint, so editing the region must leave
        // the field as the prefill set it.
        m->edit(Field::region, "auto");
        EXPECT_EQ(m->endpoint(), f.endpoint) << f.provider.rawValue();
    }
}

TEST_F(GuidedKeysModelTest, VerifiedAndSavedCommitsTheProbedValues) {
    script->sweepAnswer = {".brantel-connect-probe-old"};
    auto m = make(Provider::s3);
    fill(*m);
    ASSERT_TRUE(m->formValid());
    // Spawned directly and not through verify(), so that the running state can be looked at before
    // the event loop turns.
    BrantelRuntime::spawn(m->verifyAndSave());
    EXPECT_TRUE(m->verifying());
    EXPECT_EQ(m->state().probe.kind, ProbeKind::running);
    m->edit(GuidedKeysModel::Field::bucket, "edited-meanwhile");  // read-only while it runs
    m->setEndpoint("https://elsewhere.example.com");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m->verifying(); }, 5000));
    // Both edits made during the run were dropped. The values that are stored are therefore the
    // ones that were probed.
    EXPECT_EQ(m->bucket(), "tm-bucket");
    EXPECT_EQ(m->state().probe,
              ConnectKit::GuidedKeysMachine::ProbeState::ok(
                  "Verified \u2014 the test file round-tripped byte for byte."));
    EXPECT_EQ(m->state().save.kind, SaveKind::saved);
    ASSERT_EQ(script->committed.size(), 1u);
    const auto& a = script->committed[0];
    EXPECT_EQ(a.provider, "s3");
    EXPECT_EQ(a.bucket, "tm-bucket");
    // The keychain name is the provider and the bucket joined by a colon.
    EXPECT_EQ(a.keychainAccount, "s3:tm-bucket");
    EXPECT_EQ(a.endpoint, "https://s3.us-west-2.amazonaws.com");
    EXPECT_EQ(a.prefix, "");
    // Keys typed in by hand come with no expiry date, so the field stays empty.
    EXPECT_FALSE(a.accessTokenExpiresAt.has_value());
    EXPECT_EQ(script->credentials[0].accessKeyID, "AKIAEXAMPLE");
    EXPECT_EQ(script->credentials[0].secretAccessKey, "s3cr3t");
    // The region was not typed. It was read from the endpoint's host and reached the probe.
    EXPECT_EQ(script->probed[0].region, std::optional<std::string>("us-west-2"));
    // The swept objects are gone: nothing was added to the ledger for them.
    EXPECT_TRUE(manager.ledger().parkedLines().empty());
    // Connected without an earlier clear: the clipboard is cleared now.
    EXPECT_EQ(pasteboard.clears(), 1);
    m->edit(GuidedKeysModel::Field::bucket, "after");  // saved: the value changes, the state not
    EXPECT_EQ(m->state().save.kind, SaveKind::saved);
}

TEST_F(GuidedKeysModelTest, ProbeFailuresStoreNothing) {
    struct Case {
        GuidedKeysModel::ProbeError error;
        ProbeKind probe;
        SaveKind save;
        std::string text;
    };
    // An error that carries a probe failure is shown on the probe line, and the save state stays
    // idle. One that carries nothing says nothing about the keys, so the probe goes back to
    // unprobed and the general text appears on the save line.
    const Case cases[] = {
        {{ConnectKit::S3Probe::Failure::auth(), std::nullopt}, ProbeKind::failed, SaveKind::idle,
         "The keys were refused \u2014 check they're pasted whole, then try again."},
        {{std::nullopt, std::nullopt}, ProbeKind::unprobed, SaveKind::failed,
         "That didn't work \u2014 try again."},
    };
    for (const auto& c : cases) {
        script->probeError = c.error;
        auto m = make(Provider::wasabi);
        fill(*m);
        verify(*m);
        EXPECT_EQ(m->state().probe.kind, c.probe);
        EXPECT_EQ(m->state().save.kind, c.save);
        // The text is read from whichever line the case expects to have failed.
        EXPECT_EQ(c.probe == ProbeKind::failed ? m->state().probe.text : m->state().save.text,
                  c.text);
        m->edit(GuidedKeysModel::Field::bucket, "x");  // typing clears the probe line
        EXPECT_EQ(m->state().probe.kind, ProbeKind::unprobed);
    }
    EXPECT_TRUE(script->committed.empty());
    // The sweep does not run after a failed probe, and the clipboard is left as it was, so the
    // person can paste the keys again.
    EXPECT_TRUE(script->swept.empty());
    EXPECT_EQ(pasteboard.clears(), 0);
}

TEST_F(GuidedKeysModelTest, CommitFailureKeepsTheProbeLine) {
    script->commitFails = true;
    // The probe still counts as passed when its test file could not be deleted. Only the wording
    // changes, to say that the file is left for a later sweep.
    script->probeKeyDeleted = false;
    auto m = make(Provider::b2);
    fill(*m);
    verify(*m);
    EXPECT_EQ(m->state().probe.kind, ProbeKind::ok);
    EXPECT_EQ(m->state().probe.text,
              "Verified. One test file could not be deleted; the sweep retries next connect.");
    // The two lines are independent: the keys were verified, and only storing them failed.
    EXPECT_EQ(m->state().save.kind, SaveKind::failed);
    EXPECT_TRUE(m->state().connectLabelIsPlain());
    script->commitFails = false;
    verify(*m);  // the button again runs the whole verification
    // The first result is not reused. The second press probes again, which makes two probes for
    // one saved account.
    EXPECT_EQ(script->probed.size(), 2u);
    EXPECT_EQ(m->state().save.kind, SaveKind::saved);
}

TEST_F(GuidedKeysModelTest, ClipboardAndPolicy) {
    auto m = make(Provider::s3);
    // The quote in the name shows that the policy is built with JSON escaping. Pasted in raw, it
    // would end the string early and the parse below would throw.
    m->edit(GuidedKeysModel::Field::bucket, "tm\"quoted");
    m->copyPolicy();
    ASSERT_TRUE(pasteboard.text().has_value());
    const auto policy = nlohmann::json::parse(pasteboard.text()->toStdString());
    // dump() escapes the quote again, so the search text holds a backslash before it.
    EXPECT_NE(policy.dump().find("tm\\\"quoted"), std::string::npos);
    EXPECT_TRUE(m->policyCopied());
    m->clearClipboard();
    EXPECT_FALSE(pasteboard.text().has_value());
    EXPECT_TRUE(m->secretCleared());
    // The count is taken after the clear by hand. Connecting would normally clear the clipboard as
    // well, and by then the person may have copied something else, so the number must not move.
    const int clears = pasteboard.clears();
    fill(*m);
    verify(*m);
    EXPECT_EQ(m->state().save.kind, SaveKind::saved);
    EXPECT_EQ(pasteboard.clears(), clears);  // already cleared: not again
}

// While the form cannot be verified, a line says what it still needs; once it can, none.
TEST_F(GuidedKeysModelTest, WhatTheFormStillNeedsIsSaid) {
    using Field = GuidedKeysModel::Field;
    struct Case {
        Provider provider;
        const char* region;
        const char* bucket;
        const char* key;
        const char* secret;
        std::optional<QString> missing;
    };
    const QString lead = QStringLiteral("Still needed to connect: ");
    for (const Case& c : {
             Case{Provider::s3, "", "", "", "",
                  lead + "a valid region, the bucket, the access key, the secret."},
             Case{Provider::s3, "us-east-", "tm", "AKID", "s", lead + "a valid region."},
             Case{Provider::s3, "-", "tm", "AKID", "", lead + "a valid region, the secret."},
             Case{Provider::s3, "us-east-1", "", "AKID", "s", lead + "the bucket."},
             Case{Provider::s3, "us-east-1", "tm", "AKID", "s", std::nullopt},
             Case{Provider::other, "", "tm", "AKID", "s", lead + "a valid endpoint."},
         }) {
        SCOPED_TRACE(std::string(c.provider.rawValue()) + " region " + c.region);
        auto m = make(c.provider);
        // Prefilled as on a fresh form, so the S3 rows get their endpoint from the region edit
        // that follows.
        m->prefillEndpoint();
        m->edit(Field::region, c.region);
        m->edit(Field::bucket, c.bucket);
        m->edit(Field::accessKey, c.key);
        m->edit(Field::secretKey, c.secret);
        EXPECT_EQ(m->missingText(), c.missing);
        // The line and the button must agree: the form is valid exactly when nothing is reported
        // missing.
        EXPECT_EQ(m->formValid(), !c.missing.has_value());
    }
}

}  // namespace
}  // namespace BrantelConnect
