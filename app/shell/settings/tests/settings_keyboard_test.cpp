// The settings window from the keyboard alone: in every pane Tab goes round the window and back
// to its first stop, never stuck, through every control a person sees there, the pane's in the
// order they are read, and Shift+Tab the same way back; every stop shows the focus ring at 3:1
// against what it touches, in light and dark. The same for the Destinations pane's two popovers
// (the budget editor, the question before a destination stops being used), and the budget
// popover near the screen's foot stays on the screen and off its row as it grows. Pictured as
// keyboard-settings-<pane>-<appearance>.png when BRANTEL_SCREENSHOT_DIR names a folder (the
// last stop focused).
#include <QCheckBox>
#include <QDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <functional>

#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/shell/settings/destinations_settings.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/theme.hpp"

namespace {

using namespace brantel_shell_test;
using Brantel::SettingsTab;
using BrantelRuntime::Testing::expectWalkedRound;
using BrantelRuntime::Testing::tabTo;

class SettingsKeyboard : public ThemedShellFixture {
  protected:
    void SetUp() override { model = stagedModel(); }
    // Two destinations, and a linked earlier history whose unbinding failed: its row shows both
    // of its buttons.
    std::shared_ptr<Brantel::AppModel> stagedModel() {
        auto m = testModel(false);
        auto s = status();
        s.smbUser = "brantel-tm";
        stageReadings(*m, s, std::nullopt,
                      {destination("a", "alpha"), destination("b", "beta", false)});
        using Flow = BrantelKit::AdoptionFlow;
        CW::AdoptionState linked;
        linked.state = CW::AdoptionState::Phase::done;
        linked.binding = CW::AdoptionBinding{"machine", "tm/OTHER/", 1764000000};
        m->adoption().send(Flow::Event::reading(linked));
        m->adoption().send(Flow::Event::refused("The engine refused."));
        drain();
        return m;
    }
    void present(QWidget* window) {
        ThemedShellFixture::present(window);
        QTest::qWait(50);  // the panes order their stops once laid out
    }
    // The settings view in `window` on the Destinations pane, shown; the pane.
    Brantel::DestinationsSettings* presentDestinations(QWidget& window) {
        settingsViewIn(window, model);
        window.resize(760, 620);
        model->setSettingsTab(SettingsTab::destinations);
        present(&window);
        auto* pane = window.findChild<Brantel::DestinationsSettings*>();
        EXPECT_NE(pane, nullptr);
        return pane;
    }
    // Return on `remove` ("Remove…"), reached by Tab in `window`: its question, once on screen
    // (none when it does not come).
    QWidget* openRemoveQuestion(QWidget& window, QPushButton* remove) {
        if (!tabTo(&window, remove)) return nullptr;
        QTest::keyClick(remove, Qt::Key_Return);
        QWidget* question = nullptr;
        if (!QTest::qWaitFor([&] {
                question = QApplication::activePopupWidget();
                return question != nullptr;
            }) ||
            !QTest::qWaitForWindowExposed(question))
            return nullptr;
        drain();
        return question;
    }
    // A row's actions alone in `window`, shown, counting its checks and removals.
    Brantel::DestinationActions* countingActions(QWidget& window, int& verified, int& removed) {
        auto* actions = new Brantel::DestinationActions(
            model, destination("d1", "bucket-one"), [&verified] { ++verified; },
            [&removed] { ++removed; }, &window);
        window.resize(420, 120);
        present(&window);
        return actions;
    }
    std::shared_ptr<Brantel::AppModel> model;
};

TEST_F(SettingsKeyboard, EveryPaneIsWalkedRoundInReadingOrderAndEveryStopShows) {
    QWidget window;
    auto* view = settingsViewIn(window, model);
    window.resize(760, 620);
    present(&window);
    for (SettingsTab tab : Brantel::kAllSettingsTabs) {
        const std::string name(rawValue(tab));
        SCOPED_TRACE(name);
        model->setSettingsTab(tab);
        drain();
        QTest::qWait(50);
        QWidget* pane = view->findChild<QWidget*>("detailScroll");
        ASSERT_NE(pane, nullptr);
        const auto stops = expectWalkedRound(&window, pane);
        expectStopsMarked(&window, stops,
                          QStringLiteral("keyboard-settings-") + QString::fromStdString(name));
    }
}

// The row's buttons of the Destinations table come in the table's reading order, ahead of the
// controls below the table, and Tab leaves the last of them.
TEST_F(SettingsKeyboard, TheTablesButtonsAreReachedRowByRow) {
    QWidget window;
    auto* pane = presentDestinations(window);
    ASSERT_NE(pane, nullptr);
    const auto stops = expectWalkedRound(&window, pane);
    // Row by row, each row's buttons from the left.
    std::vector<QWidget*> expected;
    for (int row = 0; row < 2; ++row) {
        const auto* actions = pane->actionsFor(row);
        std::vector<QWidget*> buttons{actions->verifyButton(), actions->budgetButton(),
                                      actions->removeButton()};
        std::sort(buttons.begin(), buttons.end(), [&](QWidget* a, QWidget* b) {
            return a->mapTo(&window, QPoint(0, 0)).x() < b->mapTo(&window, QPoint(0, 0)).x();
        });
        expected.insert(expected.end(), buttons.begin(), buttons.end());
    }
    std::vector<QWidget*> reached;
    for (const auto& s : stops)
        if (std::find(expected.begin(), expected.end(), s.data()) != expected.end())
            reached.push_back(s);
    EXPECT_EQ(reached, expected);
}

// The budget editor and the question before a destination stops being used: Tab goes round the
// popover's controls from the field or the first button, each showing its ring (the filled "Set
// budget" among them, its ring at 3:1 on its fill and round it).
TEST_F(SettingsKeyboard, ThePopoversAreWalkedRoundAndEveryStopShows) {
    QWidget window;
    auto* actions =
        new Brantel::DestinationActions(model, destination("d1", "bucket-one"), {}, {}, &window);
    window.resize(420, 120);
    present(&window);
    struct Row {
        const char* name;
        std::function<QWidget*()> open;
    };
    const Row rows[] = {
        {"budget", [&] { return actions->openBudgetEditor()->window(); }},
        {"remove", [&] { return actions->openRemoveConfirmation()->window(); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget* popover = r.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
        QTest::qWait(20);
        const auto stops = expectWalkedRound(popover);
        EXPECT_GE(stops.size(), 2u);
        expectStopsMarked(popover, stops, QStringLiteral("keyboard-settings-popover-") + r.name);
        popover->close();
        drain();
    }
}

// Return and Enter on a focused button press that button, as Space does, whatever the window's
// default button is: Cancel in the question before a destination stops being used removes
// nothing, Cancel in the budget popover with a budget typed sets none, and a row's Check
// durability checks.
TEST_F(SettingsKeyboard, ReturnEnterAndSpacePressTheFocusedButton) {
    QWidget window;
    int verified = 0, removed = 0;
    auto* actions = countingActions(window, verified, removed);
    // Tab in `in` until `target` holds the focus, then `key` on it.
    const auto press = [](QWidget* in, QWidget* target, Qt::Key key) {
        for (int i = 0; i < 8 && QApplication::focusWidget() != target; ++i) {
            QWidget* now = QApplication::focusWidget();
            QTest::keyClick(now != nullptr && now->window() == in ? now : in, Qt::Key_Tab);
            drain();
        }
        ASSERT_EQ(QApplication::focusWidget(), target);
        QTest::keyClick(target, key);
        drain();
    };
    int presses = 0;
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        QPointer<QWidget> question = actions->openRemoveConfirmation()->window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(question));
        press(question, question->findChild<QPushButton*>("cancel"), key);
        EXPECT_EQ(removed, 0) << "Cancel removed the destination";
        EXPECT_TRUE(question.isNull() || !question->isVisible());

        std::vector<std::string> budgets;
        auto* editor = new Brantel::BudgetEditor(destination("d1", "bucket-one"),
                                                 [&](std::string t) { budgets.push_back(t); });
        QPointer<QWidget> popover =
            Brantel::AnchoredPopover::present(actions->budgetButton(), editor);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
        QTest::qWait(20);  // the field takes the focus
        editor->field()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(editor->field(), "5");
        press(popover, editor->cancelButton(), key);
        EXPECT_TRUE(budgets.empty()) << "Cancel set the budget " << budgets.front();
        EXPECT_TRUE(popover.isNull() || !popover->isVisible());

        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        press(&window, actions->verifyButton(), key);
        EXPECT_EQ(verified, ++presses) << "Check durability did not check";
    }
    // Return in the budget field sets the budget typed: the default button, shown and enabled.
    std::vector<std::string> budgets;
    auto* editor = new Brantel::BudgetEditor(destination("d1", "bucket-one"),
                                             [&](std::string t) { budgets.push_back(t); });
    QWidget* popover = Brantel::AnchoredPopover::present(actions->budgetButton(), editor);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
    QTest::qWait(20);
    editor->field()->setFocus(Qt::TabFocusReason);
    editor->field()->clear();
    QTest::keyClicks(editor->field(), "7");
    QTest::keyClick(editor->field(), Qt::Key_Return);
    drain();
    EXPECT_EQ(budgets, std::vector<std::string>{"7"});
}

// Return, Enter or Space held on a row's button presses it once, however the desktop sends the
// repeats: Check durability checks once; the question that "Remove…" opened takes none of the
// repeats (nothing is removed, the question stays, and the first new press there confirms); nor
// does the budget editor ("Change budget…"), which stays open with nothing set.
TEST_F(SettingsKeyboard, AHeldKeyPressesARowsButtonOnce) {
    using namespace BrantelRuntime::Testing;
    for (Repeats how : kEveryRepeats)
        for (auto [key, modifier] : kPressKeys) {
            SCOPED_TRACE(std::string(nameOf(how)) + ", " +
                         QKeySequence(key).toString().toStdString());
            QWidget window;
            int verified = 0, removed = 0;
            auto* actions = countingActions(window, verified, removed);
            const auto hold = [&](QPushButton* button) {
                window.activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
                ASSERT_TRUE(tabTo(&window, button));
                pressKey(button, key, modifier);
                drain();
                repeatKey(key, 20, modifier, how);
                releaseKey(key, modifier);
                drain();
            };
            hold(actions->verifyButton());
            EXPECT_EQ(verified, 1);

            hold(actions->removeButton());
            QPointer<QWidget> question = QApplication::activePopupWidget();
            ASSERT_FALSE(question.isNull()) << "no question";
            EXPECT_TRUE(question->isVisible()) << "a repeat answered the question";
            EXPECT_EQ(removed, 0) << "a repeat removed the destination";
            if (key != Qt::Key_Space) {
                QTest::keyClick(keyTarget(), key, modifier);
                drain();
                EXPECT_EQ(removed, 1) << "a new press did not confirm";
            } else {
                question->close();
                drain();
            }

            hold(actions->budgetButton());
            QPointer<QWidget> popover = QApplication::activePopupWidget();
            ASSERT_FALSE(popover.isNull()) << "no budget editor";
            EXPECT_TRUE(popover->isVisible()) << "a repeat set the budget";
            auto* editor = popover->findChild<Brantel::BudgetEditor*>();
            ASSERT_NE(editor, nullptr);
            EXPECT_EQ(editor->field()->text(), "") << "a repeat typed in the budget field";
            if (popover) popover->close();
            drain();
        }
}

// The budget editor opens with the budget in its field selected, so what is typed replaces it:
// "5" typed four times makes 5555, not the old figure with 5555 after it. Pictured as
// keyboard-settings-budget-field-opened-<appearance>.png, the selection read back and its
// highlight seen in the field's picture.
TEST_F(SettingsKeyboard, TheBudgetFieldOpensWithItsValueSelected) {
    QWidget window;
    auto budgeted = destination("d1", "bucket-one");
    budgeted.quotaBytes = int64_t{500} << 30;
    auto* actions = new Brantel::DestinationActions(model, budgeted, {}, {}, &window);
    window.resize(420, 120);
    present(&window);
    ASSERT_TRUE(tabTo(&window, actions->budgetButton()));
    QTest::keyClick(actions->budgetButton(), Qt::Key_Return);
    Brantel::BudgetEditor* editor = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QWidget* popup = QApplication::activePopupWidget();
        editor = popup ? popup->findChild<Brantel::BudgetEditor*>() : nullptr;
        return editor != nullptr && editor->field()->hasFocus();
    }));
    QLineEdit* field = editor->field();
    drain();
    EXPECT_EQ(field->text(), "500");
    EXPECT_EQ(field->selectedText(), "500");
    EXPECT_EQ(field->cursorPosition(), 3);
    theme.inBoth(editor->window(), [&](QWidget* popover, const QString& appearance) {
        SCOPED_TRACE(appearance.toStdString());
        QTest::qWait(20);
        const QImage image = popover->grab().toImage();
        const QRect box(field->mapTo(popover, QPoint(0, 0)), field->size());
        const QColor highlight = field->palette().color(QPalette::Active, QPalette::Highlight);
        int selected = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor c = image.pixelColor(x * image.width() / popover->width(),
                                                  y * image.height() / popover->height());
                if (std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
                        std::abs(c.blue() - highlight.blue()) <
                    24)
                    ++selected;
            }
        EXPECT_GT(selected, 60) << "no selection drawn in the field";
        EXPECT_EQ(field->selectedText(), "500");
        screenshot(popover, "keyboard-settings-budget-field-opened-" + appearance);
    });
    QTest::keyClicks(field, "5555");
    EXPECT_EQ(field->text(), "5555");
    editor->window()->close();
}

// The focus comes back to the row's button once its popover is done, its ring showing: to
// "Remove…" after the question's Cancel, and to the row's budget button after a budget is set,
// the table made again with the new figure.
TEST_F(SettingsKeyboard, TheFocusComesBackToTheRowsButtonAfterItsPopover) {
    QWidget window;
    auto* pane = presentDestinations(window);
    ASSERT_NE(pane, nullptr);

    QPushButton* remove = pane->actionsFor(0)->removeButton();
    QPointer<QWidget> question = openRemoveQuestion(window, remove);
    ASSERT_FALSE(question.isNull());
    auto* cancel = question->findChild<QPushButton*>("cancel");
    ASSERT_TRUE(tabTo(question, cancel));
    QTest::keyClick(cancel, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return question.isNull() || !question->isVisible(); }));
    drain();
    EXPECT_EQ(QApplication::focusWidget(), remove)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&window, remove, "keyboard-settings-after-remove-cancel");

    // The engine answers with the list that carries the budget.
    auto budgeted = destination("a", "alpha");
    budgeted.quotaBytes = int64_t{5} << 30;
    auto s = status();
    s.smbUser = "brantel-tm";
    port->statusScript.always(s);
    port->destinationsScript.always(
        std::vector<CW::Destination>{budgeted, destination("b", "beta", false)});
    QPushButton* budget = pane->actionsFor(0)->budgetButton();
    ASSERT_TRUE(tabTo(&window, budget));
    QTest::keyClick(budget, Qt::Key_Return);
    Brantel::BudgetEditor* editor = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QWidget* popup = QApplication::activePopupWidget();
        editor = popup ? popup->findChild<Brantel::BudgetEditor*>() : nullptr;
        return editor != nullptr && editor->field()->hasFocus();
    }));
    QTest::keyClicks(editor->field(), "5");
    QTest::keyClick(editor->field(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->actionsFor(0)->budgetButton() != budget; }))
        << "the table was not made again";
    drain();
    QPushButton* again = pane->actionsFor(0)->budgetButton();
    EXPECT_EQ(again->text(), "Change budget…");
    EXPECT_EQ(QApplication::focusWidget(), again)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&window, again, "keyboard-settings-after-budget");

    // The history row's button opens the adoption sheet over the window; the row, made again as
    // the flow moves on (nothing waits now: the history is linked), keeps the keyboard on its
    // control standing now, where it is once the sheet has gone.
    auto* detection = window.findChild<QPushButton*>("detectionButton");
    ASSERT_NE(detection, nullptr);
    ASSERT_TRUE(tabTo(&window, detection));
    QTest::keyClick(detection, Qt::Key_Return);
    QPointer<QWidget> sheet;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        sheet = window.findChild<QDialog*>("adoptionSheetDialog");
        return sheet != nullptr && sheet->isVisible();
    }));
    sheet->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    drain();
    auto* row = window.findChild<QWidget*>("adoptionSettingsRow");
    ASSERT_NE(row, nullptr);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_TRUE(row->isAncestorOf(QApplication::focusWidget()))
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&window, QApplication::focusWidget(), "keyboard-settings-after-history");
}

// A removal confirmed from the keyboard ("Remove…", then Return in its question) takes the row
// away: the keyboard goes on to the control that now stands where "Remove…" was, its ring showing:
// the "Remove…" of the row that moved up, or, with no row left, the next control of the pane (the
// previous history's row, else "Advanced"). Never to nothing, where the next Tab would start again
// from the window's first stop.
TEST_F(SettingsKeyboard, AfterARemovalTheFocusGoesToTheControlInItsPlace) {
    struct Case {
        const char* name;
        bool history;
        std::vector<CW::Destination> left;
        const char* lands;
    };
    const Case cases[] = {
        {"row-left", true, {destination("b", "beta", false)}, "removeButton"},
        {"none-left", true, {}, "detectionButton"},
        {"none-left-no-history", false, {}, "advancedToggle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model = stagedModel();
        if (!c.history) {
            CW::AdoptionState none;
            none.state = CW::AdoptionState::Phase::none;
            model->adoption().send(BrantelKit::AdoptionFlow::Event::reading(none));
            model->adoption().send(BrantelKit::AdoptionFlow::Event::of(
                BrantelKit::AdoptionFlow::Event::Case::startedFresh));
            drain();
        }
        QWidget window;
        auto* pane = presentDestinations(window);
        ASSERT_NE(pane, nullptr);
        auto s = status();
        s.smbUser = "brantel-tm";
        port->statusScript.always(s);
        port->destinationsScript.always(c.left);
        port->deletedIds.clear();
        ASSERT_NE(openRemoveQuestion(window, pane->actionsFor(0)->removeButton()), nullptr);
        QTest::keyClick(BrantelRuntime::Testing::keyTarget(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return model->destinations().size() == c.left.size(); }))
            << "not removed";
        EXPECT_EQ(port->deletedIds, std::vector<std::string>{"a"});
        // The rows are made again at the loop's next turn; the keyboard goes on then.
        (void)QTest::qWaitFor([&] {
            QWidget* f = QApplication::focusWidget();
            return f != nullptr && f->objectName() == c.lands;
        });
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr) {
            ADD_FAILURE() << "the focus went nowhere";
            continue;
        }
        EXPECT_EQ(focus->objectName(), c.lands) << BrantelRuntime::Testing::nameOf(focus);
        if (!c.left.empty()) {
            EXPECT_EQ(focus, pane->actionsFor(0)->removeButton());
        }
        expectFocusShown(&window, focus,
                         QStringLiteral("keyboard-settings-after-removal-") + c.name);
    }
}

// Return and Enter in the empty search field go nowhere and leave the focus in the field, on
// every pane; a search that matches goes to its pane and hands the keyboard to the pane's first
// control: on Appearance, the accent group's checked button.
TEST_F(SettingsKeyboard, ReturnInTheSearchFieldGoesOnlyWhereItMatches) {
    QWidget window;
    auto* view = settingsViewIn(window, model);
    window.resize(760, 620);
    present(&window);
    auto* search = view->findChild<QLineEdit*>("searchField");
    ASSERT_NE(search, nullptr);
    for (SettingsTab tab : {SettingsTab::appearance, SettingsTab::presence, SettingsTab::about})
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(std::string(rawValue(tab)) + " " +
                         QKeySequence(key).toString().toStdString());
            model->setSettingsTab(tab);
            drain();
            ASSERT_TRUE(tabTo(&window, search));
            QTest::keyClick(search, key);
            drain();
            QTest::qWait(20);
            EXPECT_EQ(model->settingsTab(), tab);
            EXPECT_EQ(QApplication::focusWidget(), search);
        }
    expectFocusShown(&window, search, "keyboard-settings-search-kept");
    Brantel::ThemeStore::shared().setThemeID("brass");
    QTest::keyClicks(search, "appearance");
    QTest::keyClick(search, Qt::Key_Return);
    drain();
    QTest::qWait(20);
    drain();
    EXPECT_EQ(model->settingsTab(), SettingsTab::appearance);
    EXPECT_EQ(QApplication::focusWidget(), view->findChild<QWidget*>("accentBrass"))
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
}

// Tab and Shift+Tab enter the accent group on its checked button, wherever the group was left
// before; Space there keeps the accent.
TEST_F(SettingsKeyboard, TheAccentGroupIsEnteredOnTheChoice) {
    QWidget window;
    auto* view = settingsViewIn(window, model);
    window.resize(760, 620);
    model->setSettingsTab(SettingsTab::appearance);
    present(&window);
    Brantel::ThemeStore& store = Brantel::ThemeStore::shared();
    store.setThemeID("brass");
    drain();
    auto* search = view->findChild<QLineEdit*>("searchField");
    auto* brass = view->findChild<QRadioButton*>("accentBrass");
    auto* system = view->findChild<QRadioButton*>("accentSystem");
    auto* floating = view->findChild<QCheckBox*>("windowFloat");
    ASSERT_TRUE(search && brass && system && floating);
    ASSERT_TRUE(brass->isChecked());
    search->setFocus(Qt::TabFocusReason);
    QTest::keyClick(search, Qt::Key_Tab);
    drain();
    EXPECT_EQ(QApplication::focusWidget(), brass)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    expectFocusShown(&window, brass, "keyboard-settings-accent-entered");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    drain();
    EXPECT_EQ(store.themeID(), "brass") << "Space changed the accent";
    // The choice changes elsewhere (the preference): Shift+Tab comes back to it.
    store.setThemeID("system");
    drain();
    ASSERT_TRUE(system->isChecked());
    floating->setFocus(Qt::TabFocusReason);
    QTest::keyClick(floating, Qt::Key_Backtab, Qt::ShiftModifier);
    drain();
    EXPECT_EQ(QApplication::focusWidget(), system)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    store.setThemeID("brass");
}

// Return, Enter, Space and Escape on every stop of the panes whose keys are their own
// (Destinations with its rows' buttons and its history row, Appearance, Menu Bar, About), reached
// by Tab and by Shift+Tab, each press on a window of its own: a button presses itself and nothing
// else (what it opens, a popover or a question, opens), a box or a radio button takes Space only,
// the list and the search field go to no pane, and Escape presses nothing.
TEST_F(SettingsKeyboard, EveryKeyOnEveryStopDoesWhatTheStopSays) {
    using BrantelRuntime::Testing::KeyOnStop;
    std::vector<std::string> noted;
    for (SettingsTab tab : {SettingsTab::destinations, SettingsTab::appearance,
                            SettingsTab::presence, SettingsTab::about}) {
        SCOPED_TRACE(std::string(rawValue(tab)));
        const auto open = [&]() -> QWidget* {
            auto m = stagedModel();
            auto* window = new QWidget;
            settingsViewIn(*window, m);
            window->resize(760, 620);
            m->setSettingsTab(tab);
            QObject::connect(&m->settingsTab, &BrantelRuntime::ObservableSignal::changed, window,
                             [&noted, m = m.get()] {
                                 noted.push_back("pane " + std::string(rawValue(m->settingsTab())));
                             });
            present(window);
            return window;
        };
        const auto presses = BrantelRuntime::Testing::pressEveryKeyOnEveryStop(
            open, [](QWidget* w) { delete w; }, noted);
        BrantelRuntime::Testing::expectKeysDoWhatTheStopsSay(presses, "", false);
        for (const KeyOnStop& p : presses) {
            SCOPED_TRACE(p.what());
            EXPECT_TRUE(p.of("pane").empty()) << "the key went to another pane";
        }
    }
}

// The same on the Destinations pane's two popovers, the budget editor with a budget typed and the
// question before a destination stops being used: a button presses itself, Return and Enter in
// the budget field set the budget typed (its default, "Set budget"), and Escape closes the
// popover from any stop, setting and removing nothing.
TEST_F(SettingsKeyboard, EveryKeyOnThePopoversDoesWhatTheStopSays) {
    using BrantelRuntime::Testing::KeyOnStop;
    std::vector<std::string> noted;
    for (bool budget : {true, false}) {
        SCOPED_TRACE(budget ? "budget" : "remove");
        std::unique_ptr<QWidget> host;  // the window of the row, holding its popover
        const auto open = [&]() -> QWidget* {
            host = std::make_unique<QWidget>();
            auto* actions = new Brantel::DestinationActions(
                model, destination("d1", "bucket-one"), {}, [&] { noted.push_back("removed"); },
                host.get());
            host->resize(420, 120);
            present(host.get());
            if (!budget) return actions->openRemoveConfirmation()->window();
            auto* editor =
                new Brantel::BudgetEditor(destination("d1", "bucket-one"),
                                          [&](std::string t) { noted.push_back("budget " + t); });
            QWidget* popover = Brantel::AnchoredPopover::present(actions->budgetButton(), editor);
            EXPECT_TRUE(QTest::qWaitForWindowExposed(popover));
            EXPECT_TRUE(QTest::qWaitFor([&] { return editor->field()->hasFocus(); }));
            QTest::keyClicks(editor->field(), "5");
            return popover;
        };
        const auto dispose = [&](QWidget*) { host.reset(); };
        const auto presses =
            BrantelRuntime::Testing::pressEveryKeyOnEveryStop(open, dispose, noted);
        BrantelRuntime::Testing::expectKeysDoWhatTheStopsSay(presses, "", true);
        for (const KeyOnStop& p : presses) {
            SCOPED_TRACE(p.what());
            const bool field = p.stop.find("budgetField") != std::string::npos;
            const bool sets = p.key != Qt::Key_Escape &&
                              ((p.button && p.stop.find("setBudget") != std::string::npos) ||
                               (field && p.key != Qt::Key_Space));
            const bool removes =
                p.key != Qt::Key_Escape && p.button && p.stop.find("confirm") != std::string::npos;
            EXPECT_EQ(p.of("budget"),
                      sets ? std::vector<std::string>{"5"} : std::vector<std::string>{});
            EXPECT_EQ(std::count(p.ran.begin(), p.ran.end(), std::string("removed")),
                      removes ? 1 : 0);
            EXPECT_EQ(p.closed, p.key == Qt::Key_Escape || sets || removes ||
                                    (p.button && p.stop.find("cancel") != std::string::npos));
        }
    }
}

// Near the screen's foot the budget popover opens above its row; as its content grows (a reason
// under the field), it stays on the screen and off the row's buttons.
TEST_F(SettingsKeyboard, TheBudgetPopoverGrowingNearTheFootStaysOffItsRow) {
    QWidget window;
    auto* actions =
        new Brantel::DestinationActions(model, destination("d1", "bucket-one"), {}, {}, &window);
    window.resize(420, 40);
    present(&window);
    const QRect area = window.screen()->availableGeometry();
    window.move(area.left() + 40, area.bottom() - 60);
    drain();
    QTest::qWait(50);
    Brantel::BudgetEditor* editor = actions->openBudgetEditor();
    QWidget* popover = editor->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
    const int before = popover->height();
    QTest::keyClicks(editor->field(), "abc");
    QTest::qWait(50);
    drain();
    ASSERT_GT(popover->height(), before);
    const QRect row(actions->mapToGlobal(QPoint(0, 0)), actions->size());
    EXPECT_TRUE(area.contains(popover->frameGeometry())) << "off the screen";
    EXPECT_FALSE(popover->frameGeometry().intersects(row)) << "over its own row";
    popover->close();
}

}  // namespace
