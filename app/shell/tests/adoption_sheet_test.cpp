// The adoption sheet over a model with the scripted control port: the page each flow shows, the
// confirm page's rows, the switch and the Adopt button's enabling and fill, the keys of each page,
// a refusal shown between the footnote and the buttons, and the sheet closing itself.
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <memory>

#include "app/shell/adoption/adoption_model.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/components.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::AdoptionSheet;
using Flow = BrantelKit::AdoptionFlow;
using Phase = CW::AdoptionState::Phase;
using Page = AdoptionSheet::Page;

// A pending reading with one candidate of 5 * 1024 * 1024 = 5242880 bytes, which the size row
// shows as "5.0 MiB". Passing std::nullopt gives a candidate without a last write time.
CW::AdoptionState offer(std::optional<int64_t> lastWrite = 1764000000) {
    CW::AdoptionState s;
    s.state = Phase::pending;
    s.candidates.push_back({"tm/a1b2c3d4e5f60718", 5 * 1024 * 1024, lastWrite});
    return s;
}

CW::AdoptionState none() {
    CW::AdoptionState s;
    s.state = Phase::none;
    return s;
}

// The model runs on the port and clock of ShellFixture, so a test decides what the daemon answers
// and when. The sheet is declared after the model it refers to and is therefore destroyed first.
class AdoptionSheetTest : public ShellFixture {
  protected:
    AdoptionSheetTest() : model(port, clock, true) {}
    // A sheet over the model, shown and focused.
    AdoptionSheet& present(std::function<void()> dismiss = {}) {
        // A second call replaces the sheet of the first, so a reference returned earlier must not
        // be used after it.
        sheet = std::make_unique<AdoptionSheet>(model, AdoptionSheet::Host::window,
                                                std::move(dismiss));
        sheet->show();
        sheet->activateWindow();
        // Qt reports a focus widget only for the active window, so the key tests need the window
        // active before they go on.
        EXPECT_TRUE(QTest::qWaitForWindowActive(sheet.get()));
        // Puts the keyboard on the sheet itself and not on a control, so a key sent to it meets
        // the sheet's own handling.
        sheet->setFocus();
        return *sheet;
    }
    // The reading goes in before the request: the sheet opens on whatever offer the flow holds at
    // that moment.
    void offered(CW::AdoptionState r = offer()) {
        model.send(Flow::Event::reading(std::move(r)));
        model.send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    }
    Brantel::AdoptionModel model;
    std::unique_ptr<AdoptionSheet> sheet;
};

TEST(AdoptionSheetPages, EachFlowShowsItsPage) {
    struct Case {
        Flow flow;
        Page page;
    };
    // Linking shows its own page and nothingWaiting shows no offer, even when the reading holds
    // one. In the other rows the reading decides: failed("x") gives the confirm page with an offer
    // and the no-offer page without a reading.
    const std::vector<Case> cases{
        {Flow(offer(), Flow::Stage::linking(), Flow::Sheet::linking, false), Page::linking},
        {Flow(none(), Flow::Stage::idle(), Flow::Sheet::nothingWaiting, false), Page::noOffer},
        {Flow(offer(), Flow::Stage::pending(), Flow::Sheet::nothingWaiting, false), Page::noOffer},
        {Flow(offer(), Flow::Stage::pending(), Flow::Sheet::confirm, false), Page::confirm},
        {Flow(offer(), Flow::Stage::failed("x"), Flow::Sheet::confirm, false), Page::confirm},
        {Flow(std::nullopt, Flow::Stage::failed("x"), Flow::Sheet::confirm, false), Page::noOffer},
        // Closed while still on screen: as for confirm.
        {Flow(offer(), Flow::Stage::pending(), Flow::Sheet::closed, false), Page::confirm},
        {Flow(none(), Flow::Stage::idle(), Flow::Sheet::closed, false), Page::noOffer},
    };
    // pageFor works on a flow value alone, so no sheet or model is built. A failure prints the
    // zero-based index: case 5 is the failed link without a reading.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(AdoptionSheet::pageFor(cases[i].flow), cases[i].page) << "case " << i;
}

TEST_F(AdoptionSheetTest, TheConfirmPageShowsTheCandidate) {
    offered();
    auto& s = present();
    ASSERT_EQ(s.page(), Page::confirm);
    auto* size = s.findChild<Brantel::ReadingRow*>("sizeRow");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->labelText(), "Size");
    EXPECT_EQ(size->valueText(), "5.0 MiB");
    auto* last = s.findChild<Brantel::ReadingRow*>("lastBackupRow");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->labelText(), "Last backup");
    // Only checked to be present, as the wording of the time is not fixed here.
    EXPECT_FALSE(last->valueText().isEmpty());
    EXPECT_EQ(s.findChild<QLabel*>("sheetTitle")->text(), "Point this Mac at its previous backups?");
    EXPECT_EQ(s.acknowledgeSwitch()->text(), "This Mac replaced the old one");
    EXPECT_EQ(s.startFreshButton()->text(), "Start fresh");
    EXPECT_EQ(s.adoptButton()->text(), "Adopt previous backups");
    EXPECT_TRUE(s.failureText().isEmpty());
    // The layout probes of the sheet's area.
    for (const char* name : {"title", "evidence", "stakes", "acknowledge", "acknowledge-footnote",
                             "buttons"}) {
        const auto marked = s.findChildren<QWidget*>();
        // All three properties must sit on the same widget; a probe name found in another area or
        // on another edge does not count.
        EXPECT_TRUE(std::any_of(marked.begin(), marked.end(), [&](QWidget* w) {
            return w->property("gridProbe").toString() == name &&
                   w->property("gridArea").toString() == "adoption-sheet" &&
                   w->property("gridEdge").toString() == "lead";
        })) << name;
    }

    // Without a last write time only the size row.
    model.send(Flow::Event::reading(offer(std::nullopt)));
    EXPECT_TRUE(s.findChild<Brantel::ReadingRow*>("sizeRow"));
    EXPECT_FALSE(s.findChild<Brantel::ReadingRow*>("lastBackupRow"));
}

TEST_F(AdoptionSheetTest, AdoptNeedsTheSwitchAndReopeningTurnsItOff) {
    offered();
    auto& s = present();
    // The cast is needed to read fillColor() and is unchecked, so it holds only as long as the
    // sheet makes this button a CapsuleButton.
    auto* adopt = static_cast<Brantel::CapsuleButton*>(s.adoptButton());
    EXPECT_FALSE(adopt->isEnabled());
    // The disabled button keeps its colour at 0.35 opacity; once enabled, it is filled at 1.0.
    EXPECT_NEAR(adopt->fillColor().alphaF(), 0.35, 0.01);
    // Return on the sheet must not get round the disabled button: no call reaches the port.
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_EQ(port->count("confirmAdoption"), 0u);
    s.acknowledgeSwitch()->click();
    EXPECT_TRUE(s.acknowledged());
    EXPECT_TRUE(adopt->isEnabled());
    EXPECT_NEAR(adopt->fillColor().alphaF(), 1.0, 0.01);
    s.acknowledgeSwitch()->click();
    EXPECT_FALSE(adopt->isEnabled());
    // The third click, after on and off, leaves the switch on for the rebuild that follows.
    s.acknowledgeSwitch()->click();
    // The switch survives a rebuild of the page (a new reading).
    model.send(Flow::Event::reading(offer()));
    EXPECT_TRUE(s.acknowledgeSwitch()->isChecked());
    // Hiding and showing the same sheet object is enough to clear the acknowledgement, so consent
    // given once does not carry over to the next opening.
    s.hide();
    s.show();
    EXPECT_FALSE(s.acknowledged());
    EXPECT_FALSE(s.acknowledgeSwitch()->isChecked());
    EXPECT_FALSE(s.adoptButton()->isEnabled());
}

TEST_F(AdoptionSheetTest, ReturnAdoptsShowsLinkingAndARefusalComesBackAboveTheButtons) {
    offered();
    int dismissed = 0;
    auto& s = present([&] { ++dismissed; });
    s.acknowledgeSwitch()->click();
    // The refusal is scripted to arrive after one second of the fixture's clock, so the linking
    // page stays up until the test advances it.
    port->confirmScript.push(
        BrantelKit::Err{BrantelKit::ControlError::adoptionRefused("the offer has gone")}, 1s);
    s.setFocus();
    QTest::keyClick(&s, Qt::Key_Return);
    // The request is counted before the clock moves, so it goes out within the key press and only
    // its answer is delayed.
    EXPECT_EQ(port->count("confirmAdoption"), 1u);
    EXPECT_EQ(s.page(), Page::linking);
    // The linking page has no Adopt button and the accessor returns null, so a button pointer must
    // not be kept from one page to the next.
    EXPECT_FALSE(s.adoptButton());
    EXPECT_EQ(s.findChild<QWidget*>("progress")->property("gridProbe").toString(), "progress");
    clock.advance(1s);
    ASSERT_EQ(s.page(), Page::confirm);
    EXPECT_EQ(s.failureText(), "the offer has gone");
    EXPECT_TRUE(s.adoptButton()->isEnabled());
    EXPECT_TRUE(s.startFreshButton()->isEnabled());
    EXPECT_TRUE(s.acknowledgeSwitch()->isChecked());
    // Between the footnote and the buttons.
    auto* column = s.findChild<QWidget*>("adoptionPage")->layout();
    // Gives the position of the named widget in the page's layout, or -1 if there is none. Items
    // that are not widgets have a null widget() and are passed over, yet they count as positions,
    // so "+ 1" below means directly next to each other.
    auto index = [&](const char* name) {
        for (int i = 0; i < column->count(); ++i)
            if (QWidget* w = column->itemAt(i)->widget(); w && w->objectName() == name) return i;
        return -1;
    };
    EXPECT_EQ(index("failureLine"), index("footnote") + 1);
    EXPECT_EQ(index("buttons"), index("failureLine") + 1);
    // A refused link keeps the sheet open, so the dismiss callback has not run.
    EXPECT_EQ(dismissed, 0);
}

// Adopt pressed from the keyboard: while the linking page shows, the sheet holds the keyboard
// (no control to name); the link refused, the confirm page comes back with the keyboard on Adopt.
TEST_F(AdoptionSheetTest, AfterARefusedLinkTheKeyboardIsBackOnAdopt) {
    offered();
    auto& s = present();
    s.acknowledgeSwitch()->click();
    port->confirmScript.push(
        BrantelKit::Err{BrantelKit::ControlError::adoptionRefused("the offer has gone")}, 1s);
    // The focus reason is Tab, as when the user reaches the button from the keyboard.
    s.adoptButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(s.adoptButton(), Qt::Key_Return);
    ASSERT_EQ(s.page(), Page::linking);
    // The focused button went away with the confirm page, and the sheet must take the keyboard so
    // that it is not lost.
    EXPECT_EQ(QApplication::focusWidget(), &s);
    clock.advance(1s);
    // Runs queued work before the focus is read.
    drain();
    ASSERT_EQ(s.page(), Page::confirm);
    EXPECT_EQ(QApplication::focusWidget(), s.adoptButton())
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
}

TEST_F(AdoptionSheetTest, EscapeStartsFreshOnTheConfirmPageAndClosesTheNoOfferPage) {
    offered();
    int dismissed = 0;
    auto& s = present([&] { ++dismissed; });
    // From here on every reading finds no offer, as after a real decline.
    port->adoptionScript.always(none());
    QTest::keyClick(&s, Qt::Key_Escape);
    EXPECT_EQ(port->count("dismissAdoption"), 1u);
    EXPECT_EQ(model.flow().sheet, Flow::Sheet::closed);
    EXPECT_EQ(dismissed, 1) << "the sheet closes itself when the flow's sheet closes";

    // The offer went away: the no-offer page, whose Escape only closes.
    model.send(Flow::Event::of(Flow::Event::Case::retryRequested));
    ASSERT_EQ(model.flow().sheet, Flow::Sheet::nothingWaiting);
    // This destroys the first sheet. Both callbacks add to the same counter, so closing the second
    // sheet takes it from 1 to 2.
    auto& again = present([&] { ++dismissed; });
    ASSERT_EQ(again.page(), Page::noOffer);
    EXPECT_EQ(again.closeButton()->text(), "Close");
    QTest::keyClick(&again, Qt::Key_Escape);
    EXPECT_EQ(model.flow().sheet, Flow::Sheet::closed);
    // The count stays at 1: closing the no-offer page sends nothing to the daemon.
    EXPECT_EQ(port->count("dismissAdoption"), 1u);
    EXPECT_EQ(dismissed, 2);
}

// With the switch on, Return and Enter do what the focused control says: on Start fresh they
// start fresh and never adopt, on the switch they press nothing, on Adopt they adopt; with no
// control focused the sheet's default press adopts.
TEST_F(AdoptionSheetTest, ReturnDoesWhatTheFocusedControlSays) {
    struct Case {
        const char* focus;  // none: the sheet itself
        // The number of dismissAdoption and, below, confirmAdoption calls that one key press must
        // cause.
        size_t dismissed;
        size_t confirmed;
    };
    const Case cases[] = {
        {"startFresh", 1, 0},
        {"acknowledge", 0, 0},
        {"adopt", 0, 1},
        {nullptr, 0, 1},
    };
    port->adoptionScript.always(offer());
    // The offer's sheet in a window of its own, shown on `model`.
    const auto sheetOn = [&](Brantel::AdoptionModel& model) {
        model.send(Flow::Event::reading(offer()));
        model.send(Flow::Event::of(Flow::Event::Case::sheetRequested));
        auto sheet = std::make_unique<AdoptionSheet>(model, AdoptionSheet::Host::window);
        sheet->show();
        sheet->activateWindow();
        return sheet;
    };
    for (const Case& c : cases)
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(std::string(c.focus ? c.focus : "(the sheet)") +
                         (key == Qt::Key_Return ? " Return" : " Enter"));
            // Each run gets its own model, because a decline or a link in one run would change the
            // flow for the next.
            Brantel::AdoptionModel fresh(port, clock, true);
            const auto shown = sheetOn(fresh);
            AdoptionSheet& s = *shown;
            ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
            s.acknowledgeSwitch()->click();
            ASSERT_TRUE(s.adoptButton()->isEnabled());
            QWidget* focus = c.focus ? s.findChild<QWidget*>(c.focus) : &s;
            ASSERT_NE(focus, nullptr);
            focus->setFocus(Qt::TabFocusReason);
            // Cleared just before the key, so the counts belong to that press alone.
            port->clearCalls();
            QTest::keyClick(focus, key);
            drain();
            EXPECT_EQ(port->count("dismissAdoption"), c.dismissed);
            EXPECT_EQ(port->count("confirmAdoption"), c.confirmed);
        }
    // A click on the switch leaves the keyboard with the sheet: its Return adopts.
    Brantel::AdoptionModel fresh(port, clock, true);
    const auto shown = sheetOn(fresh);
    AdoptionSheet& s = *shown;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
    s.setFocus();
    // mouseClick sends real press and release events, so the switch's focus policy applies. The
    // click() used elsewhere toggles it without touching the focus.
    QTest::mouseClick(s.acknowledgeSwitch(), Qt::LeftButton);
    ASSERT_TRUE(s.acknowledgeSwitch()->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), &s);
    port->clearCalls();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drain();
    EXPECT_EQ(port->count("confirmAdoption"), 1u);
}

// Return, Enter, Space and Escape on every stop of the confirm page, the switch on, reached by
// Tab and by Shift+Tab: a button presses itself and nothing else (Start fresh starts fresh, Adopt
// adopts), the switch takes Space only, and Escape is Start fresh from any stop.
TEST_F(AdoptionSheetTest, EveryKeyOnEveryStopDoesWhatTheStopSays) {
    using BrantelRuntime::Testing::KeyOnStop;
    port->adoptionScript.always(offer());
    // The models are kept until the test ends, as every sheet refers to its own. Holding them by
    // pointer keeps their addresses steady while the vector grows.
    std::vector<std::unique_ptr<Brantel::AdoptionModel>> models;
    std::vector<std::string> noted;
    const auto open = [&]() -> QWidget* {
        models.push_back(std::make_unique<Brantel::AdoptionModel>(port, clock, true));
        Brantel::AdoptionModel& m = *models.back();
        m.send(Flow::Event::reading(offer()));
        m.send(Flow::Event::of(Flow::Event::Case::sheetRequested));
        // The sheet is created without an owner; the callback passed to the helper below deletes
        // it.
        auto* s = new AdoptionSheet(m, AdoptionSheet::Host::window);
        s->show();
        s->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(s));
        s->acknowledgeSwitch()->click();
        // Drops the calls made while setting up, so what is noted afterwards comes from the key.
        port->clearCalls();
        return s;
    };
    const auto presses = BrantelRuntime::Testing::pressEveryKeyOnEveryStop(
        open, [](QWidget* w) { delete w; }, noted,
        [&](QWidget*) {
            if (port->count("dismissAdoption") > 0) noted.push_back("started fresh");
            if (port->count("confirmAdoption") > 0) noted.push_back("adopted");
        });
    // Three stops, four keys and two directions make 24 presses. A control added to the tab order
    // changes this number.
    ASSERT_EQ(presses.size(), 3u * 4 * 2) << "the switch, Start fresh and Adopt";
    BrantelRuntime::Testing::expectKeysDoWhatTheStopsSay(
        presses, "QPushButton \"startFresh\" 'Start fresh'", false);
    for (const KeyOnStop& p : presses) {
        SCOPED_TRACE(p.what());
        std::vector<std::string> expected;
        // Escape is tested first because it starts fresh even with the focus on Adopt. The switch
        // is not a button, so for Return, Enter and Space it falls through and nothing is
        // expected.
        if (p.key == Qt::Key_Escape || (p.button && p.stop.find("startFresh") != std::string::npos))
            expected = {"started fresh"};
        else if (p.button && p.stop.find("adopt") != std::string::npos)
            expected = {"adopted"};
        std::vector<std::string> ran;
        // Keeps only the two outcomes noted by this test, as the list may hold other entries.
        for (const auto& r : p.ran)
            if (r == "started fresh" || r == "adopted") ran.push_back(r);
        EXPECT_EQ(ran, expected);
    }
}

TEST_F(AdoptionSheetTest, ThePopoverHostsTheSheetAndEachOpeningStartsWithTheSwitchOff) {
    // Sets a hook shared by the whole process; the last line clears it so that popovers in later
    // tests do not get this sheet.
    AdoptionSheet::installInPopover();
    auto app = testModel(false);
    app->setPopover(Brantel::PopoverScreen::running);
    Brantel::PopoverView view(app);
    view.show();
    // A sheet that was closed may still be a hidden child of the popover, so only a visible one
    // counts.
    auto shown = [&]() -> AdoptionSheet* {
        for (auto* s : view.findChildren<AdoptionSheet*>())
            if (s->isVisible()) return s;
        return nullptr;
    };
    EXPECT_FALSE(shown());
    app->adoption().send(Flow::Event::reading(offer()));
    app->adoption().send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    ASSERT_TRUE(shown());
    EXPECT_EQ(shown()->page(), Page::confirm);
    shown()->acknowledgeSwitch()->click();
    EXPECT_TRUE(shown()->adoptButton()->isEnabled());
    // The offer stays pending while the sheet is closed, so the next request shows the same
    // candidate but with the switch off again.
    app->adoption().send(Flow::Event::of(Flow::Event::Case::sheetDismissed));
    EXPECT_FALSE(shown());
    app->adoption().send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    ASSERT_TRUE(shown());
    EXPECT_FALSE(shown()->acknowledgeSwitch()->isChecked());
    EXPECT_FALSE(shown()->adoptButton()->isEnabled());
    Brantel::PopoverHooks::adoptionSheet = nullptr;
}

}  // namespace
}  // namespace brantel_shell_test
