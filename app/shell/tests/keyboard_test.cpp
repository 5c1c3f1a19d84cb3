// The popover from the keyboard alone, as the tray opens it: its running screen (the menu's rows,
// the activation card's Activate) and its connect screen (the provider rows, an opened row's
// buttons, Activate). Tab goes round the popover and back to its first stop, never stuck, through
// every control a person sees, in reading order, and Shift+Tab the same way back; every stop
// shows the focus ring at 3:1 against what it touches (Activate's on its accent fill and round
// it), in light and dark. Pictured as keyboard-popover-<screen>-<appearance>.png when
// BRANTEL_SCREENSHOT_DIR names a folder.
#include "app/connect-ui/manager_connections.hpp"

#include <QKeySequence>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/connect-ui/guided_keys_sheet.hpp"
#include "app/connect-ui/provider_row.hpp"
#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/shell/activation/activation_card.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/connect_panel_host.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_menu.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/welcome_window.hpp"
#include "platform/desktop/pasteboard.hpp"
#include "platform/desktop/workspace.hpp"
#include "platform/secret_service/file_secret_store.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Testing::expectWalkedRound;
using BrantelRuntime::Testing::tabTo;
using Phase = Brantel::ActivationModel::Phase;

// The visible widget of `window` named `name` (a screen made afresh leaves its old one behind for
// a moment).
template <class T>
T* shown(QWidget* window, const char* name) {
    for (auto* w : window->findChildren<T*>(name))
        if (w->isVisible()) return w;
    return nullptr;
}

class PopoverKeyboard : public ThemedShellFixture {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(bundle() + "/Contents/Resources");
        std::ofstream(bundle() + "/Contents/Resources/brantel-daemon") << "x";
        const std::filesystem::path state =
            std::filesystem::path(dir.path().toStdString()) / "state";
        std::filesystem::create_directories(state);
        // One connected account: its row has a menu button.
        auto rows = std::make_shared<brantel_platform::FileSecretStore>(state / "rows");
        ConnectKit::KeychainStore keychain(rows, rows);
        ConnectKit::ConnectState seeded;
        seeded.stateDirectory = state;
        ConnectKit::ConnectState::Account a;
        a.provider = "other";
        a.bucket = "tm-bucket";
        a.endpoint = "https://s3.example.test";
        a.keychainAccount = "tm-bucket";
        seeded.accounts = {a};
        ASSERT_TRUE(seeded.save().ok());
        ASSERT_TRUE(keychain.writeS3("tm-bucket", "AKIDEXAMPLE", "secret", a.endpoint).ok());
        BrantelConnect::ManagerConnections::Options o;
        o.stateDirectory = state;
        o.keychain = keychain;
        connections = std::make_shared<BrantelConnect::ManagerConnections>(std::move(o));
        Brantel::registerActivationCard();
        Brantel::registerConnectPanel(&pasteboard);
    }
    void TearDown() override {
        Brantel::PopoverHooks::activationCard = nullptr;
        Brantel::PopoverHooks::connectPanel = nullptr;
        Brantel::PopoverHooks::presentAssistant = nullptr;
        ShellFixture::TearDown();
    }
    std::string bundle() const { return dir.path().toStdString() + "/Brantel.app"; }
    // The S3 provider's access key form, opened from the connect screen by the keyboard.
    BrantelConnect::GuidedKeysSheet* openAccessKeyForm(Brantel::PopoverWindow& popover) {
        QWidget* header = nullptr;
        for (auto* r : popover.findChildren<BrantelConnect::ProviderRow*>("provider-row-s3"))
            if (r->isVisible()) header = r->header();
        EXPECT_TRUE(header && tabTo(&popover, header));
        if (header == nullptr) return nullptr;
        QTest::keyClick(header, Qt::Key_Return);
        QPushButton* useKeys = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            useKeys = shown<QPushButton>(&popover, "use-keys");
            return useKeys != nullptr;
        }));
        if (useKeys == nullptr || !tabTo(&popover, useKeys)) return nullptr;
        QTest::keyClick(useKeys, Qt::Key_Return);
        drain();
        auto* sheet = shown<BrantelConnect::GuidedKeysSheet>(&popover, "guided-keys-sheet");
        EXPECT_NE(sheet, nullptr);
        return sheet;
    }
    std::shared_ptr<Brantel::AppModel> model() {
        auto s = services();
        s.activation.helper = helper;
        s.activation.clock = &clock;
        s.activation.bundlePath = bundle();
        return track(Brantel::AppModel::createForTest(s, false, connections));
    }
    // The popover over `m` on `screen` (the running screen with one destination), the activation
    // needed, shown as the tray opens it.
    std::unique_ptr<Brantel::PopoverWindow> popoverOn(std::shared_ptr<Brantel::AppModel> m,
                                                      Brantel::PopoverScreen screen) {
        m->activation().phase.set(Phase::of(Phase::Case::needed));
        m->setPopover(screen);
        stageReadings(*m, status(), std::nullopt,
                      screen == Brantel::PopoverScreen::running
                          ? std::vector<CW::Destination>{destination("d1", "bkt")}
                          : std::vector<CW::Destination>{});
        auto popover = std::make_unique<Brantel::PopoverWindow>();
        theme.applyInstead(popover.get());
        popover->setContent(new Brantel::PopoverView(m));
        popover->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(popover.get()));
        drain();
        QTest::qWait(50);
        return popover;
    }
    // A reading of the daemon: a previous backup history waits.
    static CW::AdoptionState historyFound() {
        CW::AdoptionState offer;
        offer.state = CW::AdoptionState::Phase::pending;
        offer.candidates = {{"tm/a1b2c3d4e5f60718", 1536, std::nullopt}};
        return offer;
    }
    std::shared_ptr<BrantelRuntime::FakeHelperPort> helper =
        std::make_shared<BrantelRuntime::FakeHelperPort>();
    brantel_platform::FakePasteboard pasteboard;
    std::shared_ptr<BrantelConnect::ManagerConnections> connections;
};

TEST_F(PopoverKeyboard, BothScreensAreWalkedRoundAndEveryStopShows) {
    auto m = model();
    m->activation().phase.set(Phase::of(Phase::Case::needed));
    for (auto screen : {Brantel::PopoverScreen::running, Brantel::PopoverScreen::connect}) {
        const bool running = screen == Brantel::PopoverScreen::running;
        SCOPED_TRACE(running ? "running" : "connect");
        auto owner = popoverOn(m, screen);
        Brantel::PopoverWindow& popover = *owner;
        expectStopsMarked(&popover, expectWalkedRound(&popover),
                          QStringLiteral("keyboard-popover-") + (running ? "running" : "connect"));
        if (running) continue;
        // A provider row opened from the keyboard (Space on its header): the focus stays on its
        // header, and the row's buttons join the walk.
        auto* header = popover.findChild<BrantelConnect::ProviderRow*>("provider-row-s3")->header();
        header->setFocus(Qt::TabFocusReason);
        QTest::keyClick(header, Qt::Key_Space);
        drain();
        QTest::qWait(250);  // the row's opening
        auto* opened = popover.findChild<BrantelConnect::ProviderRow*>("provider-row-s3");
        for (auto* r : popover.findChildren<BrantelConnect::ProviderRow*>("provider-row-s3"))
            if (r->isExpanded()) opened = r;
        ASSERT_TRUE(opened->isExpanded());
        EXPECT_EQ(QApplication::focusWidget(), opened->header());
        expectStopsMarked(&popover, expectWalkedRound(&popover),
                          "keyboard-popover-connect-open-row");
    }
}

std::string keyName(Qt::Key key) {
    return QKeySequence(key).toString().toStdString();
}

// While the activation card shows Activate (the popover's default button), Return, Enter and
// Space do what the focused stop says: a menu row runs its own action, a provider row opens,
// the access-key form's Cancel closes it, and Return in its filled secret field starts nothing.
// Only Return on Activate itself starts the activation.
TEST_F(PopoverKeyboard, ReturnEnterAndSpaceDoWhatTheFocusedStopSays) {
    auto m = model();
    m->activation().phase.set(Phase::of(Phase::Case::needed));
    int asked = 0;
    Brantel::PopoverHooks::presentAssistant = [&](std::shared_ptr<Brantel::AppModel>) { ++asked; };
    auto owner = popoverOn(m, Brantel::PopoverScreen::running);
    Brantel::PopoverWindow& popover = *owner;
    int presses = 0;
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(keyName(key));
        Brantel::PopoverMenuRow* ask = nullptr;
        for (auto* r : popover.findChildren<Brantel::PopoverMenuRow*>())
            if (r->title() == QString::fromUtf8("Ask Vesk\u2026") && r->isVisible()) ask = r;
        ASSERT_NE(ask, nullptr);
        ASSERT_TRUE(tabTo(&popover, ask));
        QTest::keyClick(ask, key);
        drain();
        EXPECT_EQ(asked, ++presses) << "the row did not act";
        EXPECT_EQ(helper->count("activate"), 0u) << "the row's key started the activation";
    }

    popover.close();
    auto connectPopover = popoverOn(m, Brantel::PopoverScreen::connect);
    auto& popover2 = *connectPopover;
    QWidget* header = nullptr;
    for (auto* r : popover2.findChildren<BrantelConnect::ProviderRow*>("provider-row-s3"))
        if (r->isVisible()) header = r->header();
    ASSERT_NE(header, nullptr);
    ASSERT_TRUE(tabTo(&popover2, header));
    QTest::keyClick(header, Qt::Key_Return);
    drain();
    QTest::qWait(250);  // the row's opening
    QPushButton* useKeys = nullptr;
    for (auto* r : popover2.findChildren<BrantelConnect::ProviderRow*>("provider-row-s3"))
        if (r->isExpanded()) useKeys = r->findChild<QPushButton*>("use-keys");
    ASSERT_NE(useKeys, nullptr) << "Return did not open the row";
    EXPECT_EQ(helper->count("activate"), 0u);
    ASSERT_TRUE(tabTo(&popover2, useKeys));
    QTest::keyClick(useKeys, Qt::Key_Return);
    drain();
    QTest::qWait(250);
    QPointer<BrantelConnect::GuidedKeysSheet> sheet =
        popover2.findChild<BrantelConnect::GuidedKeysSheet*>();
    ASSERT_FALSE(sheet.isNull()) << "Return did not open the access-key form";
    for (const char* name : {"bucket", "region", "access-key", "secret"}) {
        QLineEdit* field = sheet->field(QString::fromLatin1(name));
        field->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(field, name == std::string("region") ? "us-east-1" : "tm-bucket");
    }
    drain();
    ASSERT_TRUE(sheet->connectButton()->isEnabled());
    QTest::keyClick(sheet->field("secret"), Qt::Key_Return);
    drain();
    EXPECT_EQ(helper->count("activate"), 0u) << "Return in the secret field started it";
    auto* cancel = sheet->findChild<QPushButton*>("cancel");
    ASSERT_TRUE(tabTo(&popover2, cancel));
    QTest::keyClick(cancel, Qt::Key_Return);
    drain();
    QTest::qWait(250);
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible()) << "Return on Cancel left the form";
    EXPECT_EQ(helper->count("activate"), 0u);

    QPushButton* activate = nullptr;
    for (auto* b : popover2.findChildren<QPushButton*>("activationButton"))
        if (b->isVisible()) activate = b;
    ASSERT_NE(activate, nullptr);
    ASSERT_TRUE(tabTo(&popover2, activate));
    QTest::keyClick(activate, Qt::Key_Return);
    drain();
    EXPECT_EQ(helper->count("activate"), 1u);
}

// The adoption sheet, opened from the popover's "Previous backup history found" row by Tab
// and Return; none (a failure said) when the row or the sheet is missing.
Brantel::AdoptionSheet* sheetFromRow(Brantel::PopoverWindow& popover) {
    auto* row = shown<QPushButton>(&popover, "adoptionRow");
    if (row == nullptr || !tabTo(&popover, row)) {
        ADD_FAILURE() << "no row to open the sheet from";
        return nullptr;
    }
    QTest::keyClick(row, Qt::Key_Return);
    drain();
    return shown<Brantel::AdoptionSheet>(&popover, "adoptionSheet");
}

// The keyboard keeps its place after each action, its ring showing where it lands: "Change
// Storage…" switches the screen and lands on the connect screen's first control (where Tab from
// nothing starts); a failed Activate lands on "Try Again"; "Use access keys" opens the form on its
// first field, and the form's Escape gives the focus back to "Use access keys".
TEST_F(PopoverKeyboard, TheFocusGoesOnAfterEachAction) {
    auto m = model();
    auto owner = popoverOn(m, Brantel::PopoverScreen::running);
    Brantel::PopoverWindow& popover = *owner;

    Brantel::PopoverMenuRow* change = nullptr;
    for (auto* r : popover.findChildren<Brantel::PopoverMenuRow*>())
        if (r->title() == QString::fromUtf8("Change Storage\u2026") && r->isVisible()) change = r;
    ASSERT_NE(change, nullptr);
    ASSERT_TRUE(tabTo(&popover, change));
    QTest::keyClick(change, Qt::Key_Return);
    drain();
    ASSERT_EQ(m->popover(), Brantel::PopoverScreen::connect);
    QTest::qWait(50);
    QPointer<QWidget> landed = QApplication::focusWidget();
    ASSERT_FALSE(landed.isNull()) << "the focus went nowhere";
    auto* view = popover.findChild<Brantel::PopoverView*>();
    EXPECT_TRUE(view->screen()->isAncestorOf(landed)) << BrantelRuntime::Testing::nameOf(landed);
    expectFocusShown(&popover, landed, "keyboard-popover-after-change-storage");
    landed->clearFocus();
    QTest::keyClick(&popover, Qt::Key_Tab);
    drain();
    EXPECT_EQ(QApplication::focusWidget(), landed.data()) << "not the screen's first control";

    helper->activations.push_back(
        {{},
         BrantelKit::Err{BrantelActivation::ActivationFailure{
             BrantelActivation::ActivationFailure::Kind::busy, "running"}}});
    auto* activate = shown<QPushButton>(&popover, "activationButton");
    ASSERT_NE(activate, nullptr);
    ASSERT_TRUE(tabTo(&popover, activate));
    QTest::keyClick(activate, Qt::Key_Return);
    drain();
    ASSERT_EQ(m->activation().phase().c, Phase::Case::failed);
    auto* again = shown<QPushButton>(&popover, "activationButton");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), "Try Again");
    EXPECT_EQ(QApplication::focusWidget(), again)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&popover, again, "keyboard-popover-after-activate");

    QWidget* header = nullptr;
    for (auto* r : popover.findChildren<BrantelConnect::ProviderRow*>("provider-row-s3"))
        if (r->isVisible()) header = r->header();
    ASSERT_NE(header, nullptr);
    ASSERT_TRUE(tabTo(&popover, header));
    QTest::keyClick(header, Qt::Key_Return);
    drain();
    QTest::qWait(250);  // the row's opening
    auto* useKeys = shown<QPushButton>(&popover, "use-keys");
    ASSERT_NE(useKeys, nullptr);
    ASSERT_TRUE(tabTo(&popover, useKeys));
    QTest::keyClick(useKeys, Qt::Key_Return);
    drain();
    QPointer<BrantelConnect::GuidedKeysSheet> sheet =
        popover.findChild<BrantelConnect::GuidedKeysSheet*>();
    ASSERT_FALSE(sheet.isNull());
    EXPECT_EQ(QApplication::focusWidget(), sheet->field("endpoint"))
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&popover, sheet->field("endpoint"), "keyboard-popover-keys-form");
    QTest::keyClick(sheet->field("endpoint"), Qt::Key_Escape);
    drain();
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), useKeys)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&popover, useKeys, "keyboard-popover-after-keys-form");
    EXPECT_EQ(helper->count("activate"), 1u);
}

// The adoption sheet stands in place of the running screen: opened from the keyboard (Return on
// the adoption row) it takes the focus on its first control, and as it goes the focus comes back
// to the adoption row (made again meanwhile), its ring showing.
TEST_F(PopoverKeyboard, TheAdoptionSheetTakesTheKeyboardAndGivesItBack) {
    using Flow = BrantelKit::AdoptionFlow;
    Brantel::AdoptionSheet::installInPopover();
    auto m = model();
    const CW::AdoptionState offer = historyFound();
    m->adoption().send(Flow::Event::reading(offer));
    auto owner = popoverOn(m, Brantel::PopoverScreen::running);
    Brantel::PopoverWindow& popover = *owner;
    auto* sheet = sheetFromRow(popover);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), sheet->acknowledgeSwitch())
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&popover, sheet->acknowledgeSwitch(), "keyboard-popover-adoption-sheet");
    m->adoption().send(Flow::Event::of(Flow::Event::Case::sheetDismissed));
    drain();
    auto* again = shown<QPushButton>(&popover, "adoptionRow");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), again)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&popover, again, "keyboard-popover-after-adoption-sheet");
    Brantel::PopoverHooks::adoptionSheet = nullptr;
}

// The running screen with a previous history found while the popover is open: Tab reads it from
// the top, Activate, the "Previous backup history found" row, then the menu, and back; every stop
// shows its ring.
// "Start fresh" on the sheet the row opened takes the row away: the keyboard goes on to the
// screen's first control, Activate, its ring showing, where Return activates.
TEST_F(PopoverKeyboard, TheAdoptionRowIsReadInItsPlaceAndStartFreshLandsOnActivate) {
    using Flow = BrantelKit::AdoptionFlow;
    Brantel::AdoptionSheet::installInPopover();
    auto m = model();
    const CW::AdoptionState offer = historyFound();
    auto owner = popoverOn(m, Brantel::PopoverScreen::running);
    Brantel::PopoverWindow& popover = *owner;
    // The history is found while the popover is open.
    m->adoption().send(Flow::Event::reading(offer));
    drain();
    auto* row = shown<QPushButton>(&popover, "adoptionRow");
    ASSERT_NE(row, nullptr);
    const auto stops = expectWalkedRound(&popover);
    expectStopsMarked(&popover, stops, "keyboard-popover-running-offer");
    ASSERT_GE(stops.size(), 3u);
    EXPECT_EQ(stops[0]->objectName(), "activationButton");
    EXPECT_EQ(stops[1].data(), row) << BrantelRuntime::Testing::namesOf(stops);

    auto* sheet = sheetFromRow(popover);
    ASSERT_NE(sheet, nullptr);
    QPushButton* fresh = sheet->startFreshButton();
    ASSERT_TRUE(tabTo(&popover, fresh));
    QTest::keyClick(fresh, Qt::Key_Return);
    drain();
    EXPECT_EQ(port->count("dismissAdoption"), 1u);
    EXPECT_EQ(shown<Brantel::AdoptionSheet>(&popover, "adoptionSheet"), nullptr);
    // The daemon's next reading: nothing waits.
    CW::AdoptionState none;
    none.state = CW::AdoptionState::Phase::none;
    m->adoption().send(Flow::Event::reading(none));
    drain();
    ASSERT_EQ(shown<QPushButton>(&popover, "adoptionRow"), nullptr) << "the row stayed";
    QPushButton* activate = shown<QPushButton>(&popover, "activationButton");
    ASSERT_NE(activate, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), activate)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&popover, activate, "keyboard-popover-after-start-fresh");
    QTest::keyClick(BrantelRuntime::Testing::keyTarget(), Qt::Key_Return);
    drain();
    EXPECT_EQ(helper->count("activate"), 1u) << "Return there did nothing";
    Brantel::PopoverHooks::adoptionSheet = nullptr;
}

// The engine stops while the popover is open with a previous history offered and nothing in it
// holds the focus: the first Tab goes to the screen's first control, "Try again", and on down the
// screen (Activate, the row, the menu), as in a popover opened afresh; Shift+Tab from nothing
// starts at the screen's last control.
TEST_F(PopoverKeyboard, TabFromNothingStartsAtTheFirstControlOnScreen) {
    using Flow = BrantelKit::AdoptionFlow;
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
        auto m = model();
        auto owner = popoverOn(m, Brantel::PopoverScreen::running);
        Brantel::PopoverWindow& popover = *owner;
        m->adoption().send(Flow::Event::reading(historyFound()));
        drain();
        if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
        // The engine stops.
        stageReadings(*m, status(), "Brantel's engine isn't running.",
                      {destination("d1", "bkt")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown<QPushButton>(&popover, "tryAgain") != nullptr; }));
        auto* again = shown<QPushButton>(&popover, "tryAgain");
        ASSERT_NE(again, nullptr);
        ASSERT_EQ(QApplication::focusWidget(), nullptr);
        if (forward)
            QTest::keyClick(&popover, Qt::Key_Tab);
        else
            QTest::keyClick(&popover, Qt::Key_Backtab, Qt::ShiftModifier);
        drain();
        if (!forward) {
            Brantel::PopoverMenuRow* quit = nullptr;
            for (auto* r : popover.findChildren<Brantel::PopoverMenuRow*>())
                if (r->title() == "Quit Brantel" && r->isVisible()) quit = r;
            EXPECT_EQ(QApplication::focusWidget(), quit)
                << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
            continue;
        }
        EXPECT_EQ(QApplication::focusWidget(), again)
            << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
        const auto stops = expectWalkedRound(&popover);
        ASSERT_GE(stops.size(), 4u);
        EXPECT_EQ(stops[0].data(), again) << BrantelRuntime::Testing::namesOf(stops);
        EXPECT_EQ(stops[1]->objectName(), "activationButton");
        EXPECT_EQ(stops[2]->objectName(), "adoptionRow");
    }
}

// Return, Enter or Space held on Activate activates once, however the desktop sends the repeats:
// they press neither Activate again nor the "Try Again" that a failed activation puts in its
// place.
TEST_F(PopoverKeyboard, AHeldKeyOnActivateActivatesOnce) {
    using namespace BrantelRuntime::Testing;
    for (Repeats how : kEveryRepeats)
        for (auto [key, modifier] : kPressKeys) {
            SCOPED_TRACE(std::string(nameOf(how)) + ", " +
                         QKeySequence(key).toString().toStdString());
            helper = std::make_shared<BrantelRuntime::FakeHelperPort>();
            for (int i = 0; i < 3; ++i)
                helper->activations.push_back(
                    {{},
                     BrantelKit::Err{BrantelActivation::ActivationFailure{
                         BrantelActivation::ActivationFailure::Kind::busy, "running"}}});
            auto owner = popoverOn(model(), Brantel::PopoverScreen::running);
            Brantel::PopoverWindow& popover = *owner;
            auto* activate = shown<QPushButton>(&popover, "activationButton");
            ASSERT_NE(activate, nullptr);
            ASSERT_TRUE(tabTo(&popover, activate));
            pressKey(activate, key, modifier);
            drain();
            repeatKey(key, 20, modifier, how);
            releaseKey(key, modifier);
            drain();
            EXPECT_EQ(helper->count("activate"), 1u);
            auto* again = shown<QPushButton>(&popover, "activationButton");
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(again->text(), "Try Again");
        }
}

// The adoption sheet in the popover takes a held key once, however the desktop sends the
// repeats: Space held on its switch turns it on; Escape held there declines the offer (Start
// fresh) and leaves the popover open; Return held on Start fresh declines it and does not go on
// to press Activate, where the keyboard lands.
TEST_F(PopoverKeyboard, TheAdoptionSheetTakesAHeldKeyOnce) {
    using namespace BrantelRuntime::Testing;
    using Flow = BrantelKit::AdoptionFlow;
    Brantel::AdoptionSheet::installInPopover();
    for (Repeats how : kEveryRepeats)
        for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
            SCOPED_TRACE(std::string(nameOf(how)) + ", " +
                         QKeySequence(key).toString().toStdString());
            auto m = model();
            m->adoption().send(Flow::Event::reading(historyFound()));
            auto owner = popoverOn(m, Brantel::PopoverScreen::running);
            Brantel::PopoverWindow& popover = *owner;
            auto* sheet = sheetFromRow(popover);
            ASSERT_NE(sheet, nullptr);
            auto* toggle = sheet->acknowledgeSwitch();
            ASSERT_EQ(QApplication::focusWidget(), toggle);
            pressKey(toggle, Qt::Key_Space);
            repeatKey(Qt::Key_Space, 20, Qt::NoModifier, how);
            releaseKey(Qt::Key_Space);
            drain();
            EXPECT_TRUE(toggle->isChecked()) << "the switch turned an even number of times";
            const size_t declined = port->count("dismissAdoption");
            QWidget* at = toggle;
            if (key == Qt::Key_Return) {
                at = sheet->startFreshButton();
                ASSERT_TRUE(tabTo(&popover, at));
            }
            pressKey(at, key);
            drain();
            repeatKey(key, 20, Qt::NoModifier, how);
            releaseKey(key);
            drain();
            EXPECT_EQ(port->count("dismissAdoption"), declined + 1);
            EXPECT_TRUE(popover.isVisible()) << "a repeat of the key closed the popover";
            EXPECT_EQ(helper->count("activate"), 0u) << "a repeat pressed Activate";
        }
    Brantel::PopoverHooks::adoptionSheet = nullptr;
}

// The names of the stops a walk of `window` with Tab (or Shift+Tab) passes from where its focus
// is until it comes round, the one it started on last.
std::vector<QString> walkFromFocus(QWidget* window, bool forward = true) {
    std::vector<QString> names;
    for (const auto& stop : BrantelRuntime::Testing::walkKeyboard(window, forward).stops)
        names.push_back(stop->objectName());
    return names;
}

// `window` pictured as NAME-<appearance>.png, each of `stops` marked with its place in the walk.
void walkPicture(brantel_shell_testing::AppTheme& theme, QWidget* window,
                 const std::vector<QWidget*>& stops, const QString& name) {
    theme.inBoth(window, [&](QWidget*, const QString& appearance) {
        if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
        drain();
        QImage picture = window->grab().toImage();
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        QFont font = p.font();
        font.setPixelSize(10);
        font.setBold(true);
        p.setFont(font);
        for (size_t i = 0; i < stops.size(); ++i) {
            const QPoint at = stops[i]->mapTo(window, QPoint(0, 0));
            const QRectF badge(at.x() - 6, at.y() - 6, 14, 14);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(200, 30, 90));
            p.drawEllipse(badge);
            p.setPen(Qt::white);
            p.drawText(badge, Qt::AlignCenter, QString::number(i + 1));
        }
        p.end();
        if (const char* dir = std::getenv("BRANTEL_SCREENSHOT_DIR"); dir != nullptr && *dir)
            picture.save(QString::fromLocal8Bit(dir) + "/" + name + "-" + appearance + ".png");
    });
}

// The access-key form with its links (a workspace opens them), opened on its Endpoint field: Tab
// goes down the form field by field, the link of a field's help line right after its field (the
// link above the Endpoint field second, not last), then the footer, Activate under the form, and
// round to the header's Cancel; Shift+Tab from the field reaches Cancel at once. Filled in, the
// secret's "Clear clipboard", the policy's "Copy" and "Verify & connect" join the walk in their
// places. Pictured as keyboard-popover-keys-form-walk-<empty|filled>-<appearance>.png, the stops
// numbered.
TEST_F(PopoverKeyboard, TheAccessKeyFormIsTabbedAsItReads) {
    brantel_platform::FakeWorkspace workspace;
    Brantel::AppRoot::workspace = &workspace;
    auto owner = popoverOn(model(), Brantel::PopoverScreen::connect);
    Brantel::PopoverWindow& popover = *owner;
    BrantelConnect::GuidedKeysSheet* sheet = nullptr;
    ASSERT_NO_FATAL_FAILURE(sheet = openAccessKeyForm(popover));
    QLineEdit* endpoint = sheet->field("endpoint");
    ASSERT_EQ(QApplication::focusWidget(), endpoint)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());

    const std::vector<QString> empty{"endpoint-link", "bucket",           "region",
                                     "access-key",    "access-key-link",  "secret",
                                     "use-one-click", "activationButton", "cancel",
                                     "endpoint"};
    const std::vector<QString> filled{"endpoint-link",   "bucket",          "region",
                                      "access-key",      "access-key-link", "secret",
                                      "clear-clipboard", "copy-policy",     "use-one-click",
                                      "connect",         "activationButton", "cancel",
                                      "endpoint"};
    for (const auto& [name, order] : {std::pair{"empty", empty}, std::pair{"filled", filled}}) {
        SCOPED_TRACE(name);
        if (order == filled) {
            for (const char* f : {"bucket", "region", "access-key", "secret"}) {
                sheet->field(f)->setFocus(Qt::TabFocusReason);
                QTest::keyClicks(sheet->field(f), "tm-bucket");
            }
            drain();
            ASSERT_TRUE(sheet->connectButton()->isEnabled());
        }
        endpoint->setFocus(Qt::TabFocusReason);
        const std::vector<QString> walked = walkFromFocus(&popover);
        EXPECT_EQ(walked, order) << QStringList(walked.begin(), walked.end()).join(" → ").toStdString();
        // Shift+Tab is the same walk backwards.
        endpoint->setFocus(Qt::TabFocusReason);
        std::vector<QString> back = walkFromFocus(&popover, false);
        std::reverse(back.begin(), back.end() - 1);
        EXPECT_EQ(back, order) << "Shift+Tab goes another way";
        std::vector<QWidget*> stops{endpoint};
        for (const QString& stop : order)
            if (stop != "endpoint") stops.push_back(popover.findChild<QWidget*>(stop));
        for (QWidget*& w : stops)
            if (w != nullptr && w->objectName() == "activationButton")
                w = shown<QPushButton>(&popover, "activationButton");
        walkPicture(theme, &popover, stops,
                    QStringLiteral("keyboard-popover-keys-form-walk-") + name);
    }
    endpoint->setFocus(Qt::TabFocusReason);
    QTest::keyClick(endpoint, Qt::Key_Backtab, Qt::ShiftModifier);
    drain();
    EXPECT_EQ(QApplication::focusWidget(), sheet->findChild<QWidget*>("cancel"))
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    Brantel::AppRoot::workspace = nullptr;
}

// Return on "Verify & connect" checks the keys; while the check runs the button stands disabled,
// and once it failed the keyboard is back on it: the next Return checks again and never reaches
// Activate, the control after it.
TEST_F(PopoverKeyboard, AFailedCheckLeavesTheKeyboardOnVerifyAndConnect) {
    brantel_platform::FakeWorkspace workspace;
    Brantel::AppRoot::workspace = &workspace;
    auto owner = popoverOn(model(), Brantel::PopoverScreen::connect);
    Brantel::PopoverWindow& popover = *owner;
    BrantelConnect::GuidedKeysSheet* sheet = nullptr;
    ASSERT_NO_FATAL_FAILURE(sheet = openAccessKeyForm(popover));
    ASSERT_NE(sheet, nullptr);
    // A port nothing listens on: the check fails at once.
    QLineEdit* endpoint = sheet->field("endpoint");
    endpoint->selectAll();
    QTest::keyClicks(endpoint, "https://127.0.0.1:9");
    for (const char* f : {"bucket", "region", "access-key", "secret"}) {
        sheet->field(f)->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(sheet->field(f), "tm-bucket");
    }
    drain();
    QPushButton* check = sheet->connectButton();
    ASSERT_TRUE(check->isEnabled());
    ASSERT_TRUE(tabTo(&popover, check));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QTest::keyClick(check, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !check->isEnabled(); })) << "no check ran";
        ASSERT_TRUE(QTest::qWaitFor([&] { return check->isEnabled(); }, 60000)) << "the check did not end";
        drain();
        EXPECT_EQ(QApplication::focusWidget(), check) << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
        EXPECT_EQ(helper->count("activate"), 0u);
    }
    Brantel::AppRoot::workspace = nullptr;
}

// Return, Enter, Space and Escape on every stop of the popover, reached by Tab and by Shift+Tab,
// on each screen, each press on a popover of its own: a button presses itself and nothing else
// (Activate starts the activation, a provider row opens), a menu row runs its own command and no
// other, and Escape closes the popover from any stop, running nothing.
TEST_F(PopoverKeyboard, EveryKeyOnEveryStopDoesWhatTheStopSays) {
    using BrantelRuntime::Testing::KeyOnStop;
    std::vector<std::string> noted;
    Brantel::PopoverHooks::presentAssistant = [&](std::shared_ptr<Brantel::AppModel>) {
        noted.push_back("row assistant");
    };
    Brantel::AppCommands::performedForTest = [&](Brantel::AppCommand c) {
        noted.push_back("row " + std::string(Brantel::rawValue(c)));
    };
    // What each row of the menu runs.
    const std::map<std::string, std::string> rows{
        {"Ask Vesk…", "row assistant"},
        {"Open Time Machine Settings…",
         "row " + std::string(rawValue(Brantel::AppCommand::timeMachine))},
        {"Change Storage…", "row change storage"},
        {"Open Brantel…", "row " + std::string(rawValue(Brantel::AppCommand::settings))},
        {"Destinations…", "row " + std::string(rawValue(Brantel::AppCommand::destinations))},
        {"Durability…", "row " + std::string(rawValue(Brantel::AppCommand::durability))},
        {"Quit Brantel", "row " + std::string(rawValue(Brantel::AppCommand::quit))},
    };
    for (auto screen : {Brantel::PopoverScreen::running, Brantel::PopoverScreen::connect}) {
        const bool running = screen == Brantel::PopoverScreen::running;
        SCOPED_TRACE(running ? "running" : "connect");
        const auto open = [&]() -> QWidget* {
            helper->calls.clear();
            auto m = model();
            Brantel::PopoverWindow* popover = popoverOn(m, screen).release();
            QObject::connect(&m->popover, &BrantelRuntime::ObservableSignal::changed, popover,
                             [&] { noted.push_back("row change storage"); });
            return popover;
        };
        const auto dispose = [](QWidget* w) { delete w; };
        const auto presses =
            BrantelRuntime::Testing::pressEveryKeyOnEveryStop(open, dispose, noted, [&](QWidget*) {
                if (helper->count("activate") > 0) noted.push_back("activation");
            });
        BrantelRuntime::Testing::expectKeysDoWhatTheStopsSay(presses, "", true);
        for (const KeyOnStop& p : presses) {
            SCOPED_TRACE(p.what());
            std::vector<std::string> expected;
            if (p.key != Qt::Key_Escape) {
                for (const auto& [title, action] : rows)
                    if (p.stop.find("'" + title + "'") != std::string::npos) expected = {action};
                if (p.stop.find("activationButton") != std::string::npos) expected = {"activation"};
            }
            std::vector<std::string> ran;
            for (const auto& r : p.ran)
                if (r.rfind("row ", 0) == 0 || r == "activation") ran.push_back(r);
            EXPECT_EQ(ran, expected);
        }
    }
    Brantel::AppCommands::performedForTest = nullptr;
}

// The same on every stop of the access-key form open over the connect screen: a button presses
// itself (Cancel and "Use one-click instead" close the form), a field starts nothing and keeps
// the form, and Escape closes the form from any of its stops, the popover staying; Activate,
// under the form, starts the activation, and its Escape closes the popover.
TEST_F(PopoverKeyboard, EveryKeyOnTheAccessKeyFormDoesWhatTheStopSays) {
    using BrantelRuntime::Testing::KeyOnStop;
    std::vector<std::string> noted;
    const auto open = [&]() -> QWidget* {
        helper->calls.clear();
        Brantel::PopoverWindow* popover =
            popoverOn(model(), Brantel::PopoverScreen::connect).release();
        QWidget* header = nullptr;
        for (auto* r : popover->findChildren<BrantelConnect::ProviderRow*>("provider-row-s3"))
            if (r->isVisible()) header = r->header();
        EXPECT_TRUE(header && tabTo(popover, header));
        QTest::keyClick(header, Qt::Key_Return);
        QPushButton* useKeys = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] {  // the row open
            useKeys = shown<QPushButton>(popover, "use-keys");
            return useKeys != nullptr;
        }));
        EXPECT_TRUE(useKeys && tabTo(popover, useKeys));
        QTest::keyClick(useKeys, Qt::Key_Return);
        drain();
        EXPECT_NE(shown<BrantelConnect::GuidedKeysSheet>(popover, "guided-keys-sheet"), nullptr);
        return popover;
    };
    const auto presses = BrantelRuntime::Testing::pressEveryKeyOnEveryStop(
        open, [](QWidget* w) { delete w; }, noted,
        [&](QWidget* popover) {
            if (popover == nullptr ||
                shown<BrantelConnect::GuidedKeysSheet>(popover, "guided-keys-sheet") == nullptr)
                noted.push_back("form closed");
            if (helper->count("activate") > 0) noted.push_back("activation");
        });
    ASSERT_FALSE(presses.empty());
    for (const KeyOnStop& p : presses) {
        SCOPED_TRACE(p.what());
        const bool activate = p.stop.find("activationButton") != std::string::npos;
        const bool closes = p.stop.find("\"cancel\"") != std::string::npos ||
                            p.stop.find("use-one-click") != std::string::npos;
        const auto has = [&](const char* what) {
            return std::find(p.ran.begin(), p.ran.end(), what) != p.ran.end();
        };
        if (p.key == Qt::Key_Escape) {
            EXPECT_TRUE(p.of("pressed").empty());
            EXPECT_EQ(p.closed, activate) << "Escape closed the popover";
            EXPECT_TRUE(activate || has("form closed")) << "Escape kept the form";
            continue;
        }
        EXPECT_FALSE(p.closed);
        EXPECT_EQ(has("form closed"), closes && p.button);
        EXPECT_EQ(has("activation"), activate);
        EXPECT_EQ(p.of("pressed"),
                  p.button ? std::vector<std::string>{p.stop} : std::vector<std::string>{});
    }
}

// The welcome window: Return and Enter on a focused Back go back, as Space does, not forward;
// the first step's only stop, focused as the window opens, shows its ring once Tab is pressed.
TEST_F(PopoverKeyboard, TheWelcomeWindowsKeysDoWhatTheFocusedButtonSays) {
    Brantel::Lifecycle::resetForTesting();
    Brantel::WelcomeWindow::presentOnce(model());
    QWidget* window = Brantel::WelcomeWindow::activeController();
    ASSERT_NE(window, nullptr);
    theme.applyInstead(window);
    auto* view = window->findChild<Brantel::WelcomeStepsView*>();
    ASSERT_NE(view, nullptr);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    drain();
    QTest::qWait(600);
    // Its only stop holds the focus as the window opens, given it by the window, not by Tab.
    QWidget* primary = view->primaryButton();
    if (QApplication::focusWidget() != primary) primary->setFocus(Qt::ActiveWindowFocusReason);
    drain();
    const QImage plain = window->grab().toImage();
    QTest::keyClick(primary, Qt::Key_Tab);
    drain();
    QTest::qWait(20);
    EXPECT_EQ(QApplication::focusWidget(), primary);
    const QRect box(primary->mapTo(window, QPoint(0, 0)), primary->size());
    EXPECT_GE(BrantelRuntime::Testing::ringContrast(window->grab().toImage(), plain,
                                                    box.adjusted(-3, -3, 3, 3)),
              3.0)
        << "Tab on the only stop shows no ring";

    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(keyName(key));
        view->setStep(Brantel::WelcomeStep::helper);
        drain();
        QWidget* back = view->backButton();
        for (int i = 0; i < 4 && QApplication::focusWidget() != back; ++i) {
            QWidget* now = QApplication::focusWidget();
            QTest::keyClick(now != nullptr ? now : window, Qt::Key_Backtab, Qt::ShiftModifier);
            drain();
        }
        ASSERT_EQ(QApplication::focusWidget(), back);
        QTest::keyClick(back, key);
        drain();
        EXPECT_EQ(view->step(), Brantel::WelcomeStep::storage) << "Back did not go back";
    }
    // With Continue focused, Return goes on.
    primary->setFocus(Qt::TabFocusReason);
    QTest::keyClick(primary, Qt::Key_Return);
    drain();
    EXPECT_EQ(view->step(), Brantel::WelcomeStep::helper);
    window->close();
    drain();
}

// The welcome window, each of its steps: walked round, every stop showing its ring (the default
// "Continue" among them, its ring round its edge).
TEST_F(PopoverKeyboard, TheWelcomeWindowIsWalkedRoundOnEveryStep) {
    auto m = model();
    Brantel::WelcomeStepsView welcome(m);
    theme.apply(&welcome);
    welcome.QWidget::show();  // (its own show() picks a step)
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&welcome));
    welcome.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&welcome));
    for (auto step : Brantel::WelcomeSteps::kAll) {
        SCOPED_TRACE(static_cast<int>(step));
        welcome.setStep(step);
        QTest::qWait(600);  // the step's text faded in
        expectStopsMarked(&welcome, expectWalkedRound(&welcome),
                          QStringLiteral("keyboard-welcome-%1").arg(static_cast<int>(step)));
    }
}

}  // namespace
}  // namespace brantel_shell_test
