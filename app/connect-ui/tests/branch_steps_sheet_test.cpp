// The one-click sheet inside the panel, over a staged wizard model with scripted answers.
#include "app/connect-ui/branch_steps_sheet.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>

#include "app/connect-ui/connect_panel_view.hpp"
#include "app/connect-ui/consent_bridge.hpp"

namespace BrantelConnect {
namespace {

using ConnectKit::Provider;
using ConnectKit::ProviderAccount;
namespace M = ConnectKit::ConnectWizardMachine;

// The counters are atomic because the scripted steps run away from the test's thread.
struct Counts {
    std::atomic<int> signIns{0}, mints{0};
};

// Builds a wizard model whose four steps answer at once: sign in, list accounts, list buckets,
// mint a key. The answers are copied into the closures, and the counters are shared with them, so
// neither depends on the test's locals. Only the sign-in and the mint are counted, the two steps
// that must not happen twice. The caller gets a bare pointer and hands it on to the staging store.
ConnectWizardModel* scripted(Provider provider, std::vector<ProviderAccount> accounts,
                             ConnectWizardModel::Buckets buckets, std::shared_ptr<Counts> counts) {
    ConnectWizardModel::Context ctx;
    ctx.hasClientID = [](Provider) { return true; };
    return new ConnectWizardModel(
        provider, ctx,
        [counts]() -> WizardResult<ConnectKit::OAuthGrant> {
            ++counts->signIns;
            ConnectKit::OAuthGrant g;
            g.accessToken = "at";
            g.grantedScopes = "read write";
            return g;
        },
        [accounts](const ConnectKit::OAuthGrant&) -> WizardResult<std::vector<ProviderAccount>> {
            return accounts;
        },
        [buckets](const ConnectKit::OAuthGrant&, const ProviderAccount&)
            -> WizardResult<ConnectWizardModel::Buckets> { return buckets; },
        [counts](const ConnectWizardModel::MintInputs&) -> WizardResult<std::string> {
            ++counts->mints;
            return std::string("AKIDMINTED12345");
        });
}

class BranchStepsTest : public ::testing::Test {
  protected:
    // The panel borrows the fixture's manager, HTTP client and pasteboard. They outlive it, since
    // each test holds its view as a local.
    std::unique_ptr<ConnectPanelView> panel() {
        ConnectPanelView::Services s;
        s.manager = &manager;
        s.http = &http;
        s.pasteboard = &pasteboard;
        s.oneClickRegistered = [](Provider p) { return p.isOAuth(); };
        auto view = std::make_unique<ConnectPanelView>(std::move(s));
        view->show();
        return view;
    }
    // Null when no sheet is up or the current one is of another type; the tests check this before
    // they go on.
    static BranchStepsSheet* sheetOf(ConnectPanelView& v) {
        return qobject_cast<BranchStepsSheet*>(v.currentSheet());
    }
    // Waits up to five seconds for a phase, then runs the pending events so that the sheet's
    // widgets match it before they are looked up. A failed assertion returns from this helper
    // only, and the test body continues.
    static void waitPhase(BranchStepsSheet* s, const std::function<bool(const M::Phase&)>& ok) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return ok(s->model().phase()); }, 5000));
        QCoreApplication::processEvents();
    }

    ConnectKit::ConnectionManager manager{ConnectKit::ConnectState{}, {}};
    ConnectKit::Http http;
    brantel_platform::FakePasteboard pasteboard;
    // The test framework makes a new fixture for each test, so the counts start at zero every
    // time.
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

TEST_F(BranchStepsTest, CloudflareWithTwoAccountsToDone) {
    // The model must be staged before the sheet is opened, because the sheet picks it up as it is
    // made.
    SnapshotWizardStore::stage(scripted(Provider::r2, {{"A1", "Studio"}, {"A2", "Home"}},
                                        {{"tm-office", std::nullopt}}, counts));
    auto view = panel();
    view->apply(ConnectPanelMachine::ModalEvent::openSheet(Provider::r2));
    auto* sheet = sheetOf(*view);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(SnapshotWizardStore::take(), nullptr);  // the staged model was taken
    waitPhase(sheet, [](const M::Phase& p) { return p.as<M::phase::PickAccount>() != nullptr; });
    auto* accounts = sheet->findChild<QComboBox*>("accounts");
    ASSERT_NE(accounts, nullptr);
    // Two accounts and one further entry make three. Until an account is chosen the button stays
    // disabled.
    EXPECT_EQ(accounts->count(), 3);
    EXPECT_FALSE(sheet->findChild<QPushButton*>("continue-account")->isEnabled());
    // Hiding and showing the sheet again starts no second sign-in.
    view->hide();
    view->show();
    QCoreApplication::processEvents();
    // The model is already past its sign-in, so a second show event must leave the count at one.
    EXPECT_EQ(counts->signIns.load(), 1);
    accounts->setCurrentIndex(2);
    // Setting the index in code doesn't raise this signal, which Qt keeps for a choice made by the
    // user, so the test raises it itself.
    emit accounts->activated(2);
    QCoreApplication::processEvents();
    sheet->findChild<QPushButton*>("continue-account")->click();
    waitPhase(sheet, [](const M::Phase& p) { return p.as<M::phase::PickBucket>() != nullptr; });
    auto* buckets = sheet->findChild<QComboBox*>("buckets");
    ASSERT_NE(buckets, nullptr);
    EXPECT_EQ(buckets->itemText(0), "None");
    EXPECT_EQ(buckets->itemText(1), "tm-office");
    // The bucket list opens on no choice, and an existing bucket or a new one is needed to go on.
    EXPECT_FALSE(sheet->findChild<QPushButton*>("continue-bucket")->isEnabled());
    // Asking for a new bucket replaces the choice from the list: a generated name appears and the
    // button can be pressed.
    sheet->findChild<QCheckBox*>("make-new")->setChecked(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->findChild<QLabel*>("new-name")->text().startsWith("brantel-"));
    EXPECT_EQ(sheet->findChild<QComboBox*>("region"), nullptr);  // Cloudflare has no region menu
    sheet->findChild<QPushButton*>("continue-bucket")->click();
    waitPhase(sheet, [](const M::Phase& p) { return p.as<M::phase::Done>() != nullptr; });
    auto* verified = sheet->findChild<QLabel*>("verified");
    ASSERT_NE(verified, nullptr);
    // The key is shown shortened to its first six and last four characters: AKIDMINTED12345
    // becomes AKIDMI, an ellipsis and 2345.
    EXPECT_EQ(verified->text(), QString::fromUtf8("Connected. Key AKIDMI\u20262345 verified."));
    // At the end all four step rows must carry the done mark, not just the last.
    for (int i = 1; i <= 4; ++i) {
        auto* row = sheet->findChild<QWidget*>(QStringLiteral("step-%1").arg(i));
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->property("done").toBool()) << i;
    }
    // The whole run may create one key and no more.
    EXPECT_EQ(counts->mints.load(), 1);
    // The same button closes the sheet after success, and the panel is left with no modal.
    sheet->findChild<QPushButton*>("cancel")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(view->modal(), ConnectPanelMachine::Modal::none());
}

TEST_F(BranchStepsTest, DigitalOceanRegionRowsNeedANewBucket) {
    ConnectKit::ProviderClient client(http);
    // The rows come from the provider client's own list rather than from scripted names. That list
    // has regions but no bucket names.
    SnapshotWizardStore::stage(scripted(Provider::digitalocean, {{"team", "DigitalOcean team"}},
                                        client.doSpacesBuckets(), counts));
    auto view = panel();
    view->apply(ConnectPanelMachine::ModalEvent::openSheet(Provider::digitalocean));
    auto* sheet = sheetOf(*view);
    ASSERT_NE(sheet, nullptr);
    // With a single account there is nothing to pick, so the wizard goes straight to the buckets.
    waitPhase(sheet, [](const M::Phase& p) { return p.as<M::phase::PickBucket>() != nullptr; });
    auto* buckets = sheet->findChild<QComboBox*>("buckets");
    // Nine regions and the "None" entry make ten.
    EXPECT_EQ(buckets->count(), 10);
    // A row is the bucket's name followed by its region in brackets; with an empty name only the
    // space and the region remain.
    EXPECT_EQ(buckets->itemText(1), " (nyc3)");
    emit buckets->activated(1);  // a region row: no name, no key
    QCoreApplication::processEvents();
    EXPECT_FALSE(sheet->findChild<QPushButton*>("continue-bucket")->isEnabled());
    sheet->findChild<QCheckBox*>("make-new")->setChecked(true);
    QCoreApplication::processEvents();
    auto* region = sheet->findChild<QComboBox*>("region");
    ASSERT_NE(region, nullptr);
    // The region menu has the nine regions without a "None" entry, so one is selected from the
    // start and the button is enabled at once.
    EXPECT_EQ(region->count(), 9);
    EXPECT_EQ(region->currentText(), "nyc3");
    EXPECT_TRUE(sheet->findChild<QPushButton*>("continue-bucket")->isEnabled());
    // The key goes to the sheet itself, which has to close from the keyboard as it does from its
    // button.
    QTest::keyClick(sheet, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->modal(), ConnectPanelMachine::Modal::none());
}

// Nothing is staged here, so the sheet makes its own model. With no client registered the sheet
// still opens, but the wizard ends in its failed phase and shows the reason.
TEST_F(BranchStepsTest, NoClientIDShowsTheWaitLine) {
    ConnectPanelView::Services s;
    s.manager = &manager;
    s.http = &http;
    s.pasteboard = &pasteboard;
    s.oneClickRegistered = [](Provider) { return false; };
    ConnectPanelView view(s);
    view.show();
    view.apply(ConnectPanelMachine::ModalEvent::openSheet(Provider::r2));
    auto* sheet = sheetOf(view);
    ASSERT_NE(sheet, nullptr);
    waitPhase(sheet, [](const M::Phase& p) { return p.as<M::phase::Failed>() != nullptr; });
    EXPECT_TRUE(sheet->findChild<QLabel*>("failure")->text().startsWith("One-click sign-in isn't available"));
}

TEST_F(BranchStepsTest, ConsentIsAPageOfTheSheet) {
    ConsentBridge bridge;
    // Both answers use the same bridge, so the second pass also shows that it can serve a new
    // sheet after the first is gone.
    for (bool confirm : {true, false}) {
        ConnectWizardModel::Context ctx;
        ctx.hasClientID = [](Provider) { return true; };
        ctx.consent = &bridge;
        auto prompt = bridge.prompt();
        // The later steps are left out, because neither pass gets beyond the choice of an account.
        auto* model = new ConnectWizardModel(
            Provider::r2, ctx,
            [prompt]() -> WizardResult<ConnectKit::OAuthGrant> {
                // The prompt blocks the sign-in step until a button on the sheet is clicked. This
                // works only because the step isn't on the thread that runs the event loop.
                const bool yes = prompt({"Sign in at Cloudflare?", "Your browser opens.", "Continue", "Cancel"});
                if (!yes) return brantel_engine::Err{WizardError::cancelled()};
                return ConnectKit::OAuthGrant{};
            },
            [](const ConnectKit::OAuthGrant&) -> WizardResult<std::vector<ProviderAccount>> {
                // Two accounts make the wizard stop and ask; a single one would be chosen without
                // a page.
                return std::vector<ProviderAccount>{{"A1", "Studio"}, {"A2", "Home"}};
            });
        BranchStepsSheet sheet(Provider::r2, ctx, [] {}, model);
        sheet.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.asking(); }, 5000));
        auto* page = sheet.findChild<QWidget*>("consent-page");
        EXPECT_TRUE(page->isVisible());
        EXPECT_EQ(sheet.findChild<QLabel*>("consent-title")->text(), "Sign in at Cloudflare?");
        sheet.findChild<QPushButton*>(confirm ? "consent-confirm" : "consent-cancel")->click();
        // The page is hidden within the click itself, with no events run in between.
        EXPECT_FALSE(page->isVisible());
        if (confirm) {
            waitPhase(&sheet, [](const M::Phase& p) { return p.as<M::phase::PickAccount>() != nullptr; });
        } else {
            // A refusal reaches the model as a cancelled sign-in, which ends in the failed phase.
            waitPhase(&sheet, [](const M::Phase& p) { return p.as<M::phase::Failed>() != nullptr; });
        }
    }
}

TEST_F(BranchStepsTest, ClosingWhileAskingAnswersNo) {
    ConsentBridge bridge;
    ConnectWizardModel::Context ctx;
    ctx.hasClientID = [](Provider) { return true; };
    ctx.consent = &bridge;
    auto prompt = bridge.prompt();
    // Three states: -1 while unanswered, 0 for no, 1 for yes. It is shared because the sign-in
    // step may still be finishing after the sheet has gone.
    auto answered = std::make_shared<std::atomic<int>>(-1);
    auto* model = new ConnectWizardModel(
        Provider::r2, ctx, [prompt, answered]() -> WizardResult<ConnectKit::OAuthGrant> {
            *answered = prompt({"t", "b", "y", "n"}) ? 1 : 0;
            return brantel_engine::Err{WizardError::cancelled()};
        });
    bool closed = false;
    {
        // The dismiss callback only sets a flag; the sheet is destroyed at the end of this scope,
        // while the bridge lives on.
        BranchStepsSheet sheet(Provider::r2, ctx, [&] { closed = true; }, model);
        sheet.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.asking(); }, 5000));
        QTest::keyClick(&sheet, Qt::Key_Escape);
        EXPECT_TRUE(closed);
    }
    // Waiting for any answer first separates a real no from a prompt that never returned, which
    // would leave the step blocked for good.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered->load() >= 0; }, 5000));
    EXPECT_EQ(answered->load(), 0);
}

TEST_F(BranchStepsTest, NoBrowserShowsTheAddressToCopyWhileTheSignInWaits) {
    const std::string url = "https://dash.example.test/oauth2/auth?client_id=c&state=s";
    ConsentBridge bridge;
    ConnectWizardModel::Context ctx;
    ctx.hasClientID = [](Provider) { return true; };
    ctx.consent = &bridge;
    ctx.pasteboard = &pasteboard;
    auto opened = std::make_shared<std::atomic<int>>(-1);
    // Stands for the browser's return: the scripted sign-in polls this flag, so the test decides
    // how long it stays waiting.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // This browser always fails, which leaves the bridge to offer the address to a sheet.
    auto open = bridge.browserOpener([](const std::string&) { return false; });
    // Nobody shows the address: the opener says no, and the engine fails at once.
    EXPECT_FALSE(open(url));
    auto* model = new ConnectWizardModel(
        Provider::r2, ctx,
        [open, url, opened, release]() -> WizardResult<ConnectKit::OAuthGrant> {
            *opened = open(url) ? 1 : 0;
            while (!release->load()) QThread::msleep(2);
            return ConnectKit::OAuthGrant{};
        },
        [](const ConnectKit::OAuthGrant&) -> WizardResult<std::vector<ProviderAccount>> {
            return std::vector<ProviderAccount>{{"A1", "Studio"}, {"A2", "Home"}};
        });
    {
        BranchStepsSheet sheet(Provider::r2, ctx, [] {}, model);
        sheet.show();
        // The opener is called by the sign-in step on another thread, so the address appears only
        // once the event loop has run.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.shownAddress() == QString::fromStdString(url); }, 5000));
        // The sign-in goes on waiting for the browser the person opens.
        EXPECT_EQ(opened->load(), 1);
        sheet.findChild<QPushButton*>("copy-address")->click();
        EXPECT_EQ(pasteboard.text(), QString::fromStdString(url));
        // Without this the step would poll for ever and the wizard would never reach the accounts.
        release->store(true);
        waitPhase(&sheet, [](const M::Phase& p) { return p.as<M::phase::PickAccount>() != nullptr; });
        // Once the sign-in has succeeded the address is of no more use and must be gone from the
        // sheet.
        EXPECT_TRUE(sheet.shownAddress().isEmpty());
    }
    // The sheet is gone: nobody shows addresses any more.
    EXPECT_FALSE(open(url));
    // A browser that opens the page: nothing to show.
    auto opens = bridge.browserOpener([](const std::string&) { return true; });
    // No sheet is up here either, so the yes can come only from the browser's own answer.
    EXPECT_TRUE(opens(url));
}

}  // namespace
}  // namespace BrantelConnect
