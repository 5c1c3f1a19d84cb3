// Adoption against the real daemon (supervised, with a bucket on the S3 test server that holds a
// second machine's history), driven stage by stage by tests/peer/78-app-adoption.sh under Xvfb
// (skipped unless BRANTEL_ADOPTION_PEER_STAGE names a stage). The popover shows the offer, the
// sheet refuses, declines and links; screenshots go to BRANTEL_ADOPTION_SHOTS.
#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>

#include "app/kit/byte_format.hpp"
#include "app/kit/control_client.hpp"
#include "app/shell/adoption/adoption_landed.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/popover/running_view.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/themed.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::AdoptionSheet;
using Flow = BrantelKit::AdoptionFlow;
using Phase = CW::AdoptionState::Phase;

// An unset variable and an empty one both come back as "", so callers can compare the result or
// call empty() on it without a null check.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Each test asks for its own stage by exact name and skips on anything else. The five names
// differ, so one run of the binary carries out at most one test body.
bool stage(const char* name) { return env("BRANTEL_ADOPTION_PEER_STAGE") == name; }

// The model and the popover stay null until a test calls open(), which it does after its stage
// check. The no-bucket test never calls open() and builds a model of its own over client().
class AdoptionPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so without a stage the popover hook is not installed and
        // GoogleTest leaves out the test body.
        if (env("BRANTEL_ADOPTION_PEER_STAGE").empty())
            GTEST_SKIP() << "run by 78-app-adoption.sh";
        Brantel::AdoptionSheet::installInPopover();
    }
    // Runs after a skip too, when both pointers are still null. Polling stops before the view is
    // deleted; the model and the preferences, as members, outlive the view.
    void TearDown() override {
        if (model) model->stopPolling();
        delete view;
    }
    // Makes a new client on each call, which lets a test ask the daemon itself and not rely on
    // what the polling model last read. std::stoll throws on an empty string, so the port variable
    // must be set whenever a stage is.
    BrantelKit::ControlClient client() const {
        return BrantelKit::ControlClient("127.0.0.1", std::stoll(env("BRANTEL_APP_PEER_PORT")));
    }
    // The polling model and its popover on screen, at the running screen.
    void open() {
        auto services = Brantel::AppModel::Services::production(client());
        // The preferences are a file in the fixture's temporary directory, so the run does not
        // depend on settings left by an earlier one.
        services.preferences = &prefs;
        model = Brantel::AppModel::createForTest(
            services, true, std::make_shared<BrantelRuntime::EmptyConnections>());
        model->setPopover(Brantel::PopoverScreen::running);
        view = new Brantel::PopoverView(model);
        view->setWindowFlag(Qt::FramelessWindowHint);
        theme.apply(view);
        view->move(20, 20);
        view->show();
        model->setPopoverVisible(true);
    }
    // Runs the event loop while it waits, so timers and replies are still delivered. It returns
    // true as soon as the condition holds and false once the time is up; 30 seconds is passed on
    // as 30000 ms.
    bool waitFor(const std::function<bool()>& done, int seconds) {
        return QTest::qWaitFor(done, seconds * 1000);
    }
    // NAME.png, and its dark twin NAME-dark.png.
    void shot(const char* name) {
        // The popover is first fitted to its present content, then events run for 150 ms so that
        // layout and painting can settle before the grab.
        view->adjustSize();
        QTest::qWait(150);
        save(view, name);
    }
    void save(QWidget* shown, const std::string& name) {
        // The name "adoption-row" gives adoption-row.png, and adoption-row-dark.png when the
        // appearance is "dark". The assertion returns from the lambda only: a failed save fails
        // the test but does not stop it.
        theme.inBoth(shown, [&](QWidget* w, const QString& appearance) {
            const std::string path = env("BRANTEL_ADOPTION_SHOTS") + "/" + name +
                                     (appearance == "dark" ? "-dark" : "") + ".png";
            ASSERT_TRUE(w->grab().save(QString::fromStdString(path))) << path;
        });
    }
    brantel_shell_testing::AppTheme theme;
    Brantel::AdoptionModel& adoption() { return model->adoption(); }
    // Looks the row up afresh on every call and treats a hidden one as absent, so waiting on it
    // means waiting for a row on screen.
    Brantel::AdoptionRow* row() const {
        auto* r = view->findChild<Brantel::AdoptionRow*>();
        return r && r->isVisible() ? r : nullptr;
    }
    AdoptionSheet* sheet() const {
        auto* s = view->findChild<AdoptionSheet*>();
        return s && s->isVisible() ? s : nullptr;
    }
    // Waits for the offer, checks the popover's row, and opens the sheet from it.
    void openOffer() {
        // Two waits in sequence: the model has to read the offer from the daemon first, and the
        // row follows from the model. A timeout prints the connection error, or "(read)" when
        // there is none.
        ASSERT_TRUE(waitFor([&] { return adoption().pendingCandidate().has_value(); }, 30))
            << model->connectionError().value_or("(read)");
        ASSERT_TRUE(waitFor([&] { return row() != nullptr; }, 5));
        const auto candidate = *adoption().pendingCandidate();
        EXPECT_EQ(candidate.prefix, env("BRANTEL_ADOPTION_PREFIX"));
        auto* title = row()->findChild<QLabel*>("adoptionTitle");
        EXPECT_EQ(title->text(), "Previous backup history found");
        // The expected size is formatted from the candidate's own byte count, as the size of the
        // stored history is not fixed in this test.
        EXPECT_TRUE(row()->secondLine().startsWith(
            QString::fromStdString(BrantelKit::ByteFormat::text(candidate.usedBytes))))
            << row()->secondLine().toStdString();
        EXPECT_FALSE(row()->secondLine().endsWith("unknown"));
        row()->click();
        ASSERT_TRUE(waitFor([&] { return sheet() != nullptr; }, 5));
        // A newly opened sheet starts on the confirm page with the switch off, which is why the
        // callers click the switch before they press Adopt.
        ASSERT_EQ(sheet()->page(), AdoptionSheet::Page::confirm);
        EXPECT_FALSE(sheet()->acknowledged());
        EXPECT_FALSE(sheet()->adoptButton()->isEnabled());
    }

    QTemporaryDir dir;
    BrantelRuntime::Preferences prefs{dir.path() + "/Brantel.ini"};
    std::shared_ptr<Brantel::AppModel> model;
    Brantel::PopoverView* view = nullptr;
};

TEST_F(AdoptionPeer, ARecentHistoryIsRefusedWithTheDaemonsSentence) {
    if (!stage("refused")) GTEST_SKIP();
    open();
    ASSERT_TRUE(waitFor([&] { return adoption().pendingCandidate().has_value(); }, 30))
        << model->connectionError().value_or("(read)");
    // Waits for the row here as well, because openOffer() clicks it and the picture of the row has
    // to be taken before the sheet opens.
    ASSERT_TRUE(waitFor([&] { return row() != nullptr; }, 5));
    shot("adoption-row");
    openOffer();
    shot("adoption-confirm");
    sheet()->acknowledgeSwitch()->click();
    ASSERT_TRUE(sheet()->adoptButton()->isEnabled());
    sheet()->adoptButton()->click();
    ASSERT_TRUE(waitFor([&] { return adoption().flow().stage.c == Flow::Stage::Case::failed; }, 30));
    ASSERT_TRUE(sheet());
    ASSERT_EQ(sheet()->page(), AdoptionSheet::Page::confirm);
    EXPECT_NE(sheet()->failureText().indexOf("written to recently"), -1)
        << sheet()->failureText().toStdString();
    // A refusal leaves both ways on open: the switch is still on, so Adopt can be pressed again at
    // once, and Start fresh can decline.
    EXPECT_TRUE(sheet()->adoptButton()->isEnabled());
    EXPECT_TRUE(sheet()->startFreshButton()->isEnabled());
    EXPECT_TRUE(sheet()->acknowledgeSwitch()->isChecked());
    shot("adoption-refused");
}

TEST_F(AdoptionPeer, StartFreshDeclinesTheOffer) {
    if (!stage("fresh")) GTEST_SKIP();
    open();
    openOffer();
    // The history was written to a moment ago by the Mac that linked it: refused first.
    sheet()->acknowledgeSwitch()->click();
    sheet()->adoptButton()->click();
    ASSERT_TRUE(waitFor([&] { return adoption().flow().stage.c == Flow::Stage::Case::failed; }, 30));
    ASSERT_TRUE(sheet());
    EXPECT_FALSE(sheet()->failureText().isEmpty());
    sheet()->startFreshButton()->click();
    // The flow closes the sheet and drops the detection row first; the widgets are checked after
    // that, as they follow the flow.
    ASSERT_TRUE(waitFor([&] { return !adoption().flow().isSheetShown(); }, 20));
    ASSERT_TRUE(waitFor([&] { return !adoption().showsDetectionRow(); }, 20));
    EXPECT_TRUE(waitFor([&] { return sheet() == nullptr && row() == nullptr; }, 5));
    EXPECT_NE(adoption().flow().stage.c, Flow::Stage::Case::failed);
    // Asks the daemon directly: the offer must be gone there too, not just from the model.
    auto state = client().adoption();
    ASSERT_TRUE(state);
    EXPECT_EQ(state.value().state, Phase::none);
}

TEST_F(AdoptionPeer, AdoptLinksThroughTheDaemonsRestart) {
    if (!stage("adopt")) GTEST_SKIP();
    open();
    openOffer();
    sheet()->acknowledgeSwitch()->click();
    sheet()->adoptButton()->click();
    ASSERT_TRUE(sheet());
    // There is no wait after the click, so the flow must reach the linking page within the click
    // itself.
    ASSERT_EQ(sheet()->page(), AdoptionSheet::Page::linking);
    shot("adoption-linking");
    // Allows 100 seconds because the link spans a restart of the daemon. A timeout prints the
    // stage reached and its line.
    ASSERT_TRUE(waitFor([&] { return adoption().flow().stage == Flow::Stage::linked(); }, 100))
        << "stage " << static_cast<int>(adoption().flow().stage.c) << " "
        << adoption().flow().stage.line;
    ASSERT_TRUE(waitFor([&] { return sheet() == nullptr; }, 5));
    auto linkedLine = [&]() -> QLabel* {
        auto* l = view->findChild<QLabel*>("justLinked");
        return l && l->isVisible() ? l : nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return linkedLine() != nullptr; }, 5));
    EXPECT_EQ(linkedLine()->text(),
              "Linked to the previous backups. New backups continue that history.");
    ASSERT_TRUE(adoption().binding());
    EXPECT_EQ(adoption().binding()->boundPrefix, env("BRANTEL_ADOPTION_PREFIX"));
    shot("adoption-linked");
    // The popover closes: the line is gone when it opens again.
    view->hide();
    // Telling the model that the popover is hidden ends the announcement at once; the next line
    // checks it without running events.
    model->setPopoverVisible(false);
    EXPECT_FALSE(adoption().flow().announce);
    view->show();
    QTest::qWait(100);
    EXPECT_FALSE(linkedLine());
    auto state = client().adoption();
    ASSERT_TRUE(state);
    EXPECT_EQ(state.value().state, Phase::done);
    ASSERT_TRUE(state.value().binding);
    EXPECT_EQ(state.value().binding->boundPrefix, env("BRANTEL_ADOPTION_PREFIX"));
}

TEST_F(AdoptionPeer, UnbindNotifiesAndTheNextRefreshReadsIt) {
    if (!stage("unbind")) GTEST_SKIP();
    open();
    // The daemon must already be linked when this stage starts, as the test makes no binding
    // itself.
    ASSERT_TRUE(waitFor([&] { return adoption().binding().has_value(); }, 30));
    // The spy is connected before unbind() starts, so the notice cannot slip past it.
    QSignalSpy landed(&Brantel::AdoptionNotices::center(), &Brantel::AdoptionNotices::landed);
    BrantelRuntime::spawn(adoption().unbind());
    ASSERT_TRUE(waitFor([&] { return landed.count() == 1; }, 20));
    ASSERT_TRUE(waitFor([&] { return !adoption().binding().has_value(); }, 20));
    EXPECT_NE(adoption().flow().stage.c, Flow::Stage::Case::failed);
    auto state = client().adoption();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state.value().binding);
}

TEST_F(AdoptionPeer, ADaemonWithoutABucketAnswersWithItsOwnSentence) {
    if (!stage("nobucket")) GTEST_SKIP();
    // Not polling: the offer is put in place by hand, as this daemon offers none.
    auto port = std::make_shared<BrantelRuntime::ClientControlPort>(client());
    // This local model hides the fixture's member of the same name, which stays null here.
    Brantel::AdoptionModel model(port, BrantelRuntime::BootClock::shared(), false);
    CW::AdoptionState offer;
    offer.state = Phase::pending;
    offer.candidates.push_back({env("BRANTEL_ADOPTION_PREFIX"), 30, 1764000000});
    // The offer is read in before the sheet is requested, so the sheet has a candidate to confirm.
    model.send(Flow::Event::reading(offer));
    model.send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    AdoptionSheet page(model, AdoptionSheet::Host::window);
    theme.apply(&page);  // the look of the window it shows in
    page.show();
    page.acknowledgeSwitch()->click();
    page.adoptButton()->click();
    ASSERT_TRUE(waitFor([&] { return model.flow().stage.c == Flow::Stage::Case::failed; }, 20));
    // The expected sentence is built from the error itself, and both the flow's line and the
    // page's text must equal it.
    const std::string expected =
        BrantelKit::ControlError::noBacking("R2 backing is not configured").userAdvice();
    EXPECT_EQ(model.flow().stage.line, expected);
    EXPECT_EQ(page.failureText().toStdString(), expected);
    EXPECT_TRUE(page.adoptButton()->isEnabled());
    QTest::qWait(100);
    save(&page, "adoption-no-bucket");
}

}  // namespace
}  // namespace brantel_shell_test
