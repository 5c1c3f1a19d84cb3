// The settings window from the keyboard alone: in every pane Tab goes round the window and back
// to its first stop, never stuck, through every control a person sees there, the pane's in the
// order they are read, and Shift+Tab the same way back; every stop shows the focus ring at 3:1
// against what it touches, in light and dark. The same for the Destinations pane's two popovers
// (the budget editor, the question before a destination stops being used), and the budget
// popover near the screen's foot stays on the screen and off its row as it grows. Pictured as
// keyboard-settings-<pane>-<appearance>.png when BRANTEL_SCREENSHOT_DIR names a folder (the
// last stop focused).
#include <QKeySequence>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <functional>

#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/shell/settings/destinations_settings.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/components.hpp"

namespace {

using namespace brantel_shell_test;
using Brantel::SettingsTab;
using BrantelRuntime::Testing::expectWalkedRound;

class SettingsKeyboard : public ThemedShellFixture {
  protected:
    void SetUp() override {
        model = testModel(false);
        auto s = status();
        s.smbUser = "brantel-tm";
        stageReadings(*model, s, std::nullopt,
                      {destination("a", "alpha"), destination("b", "beta", false)});
        // A linked earlier history whose unbinding failed: its row shows both of its buttons.
        using Flow = BrantelKit::AdoptionFlow;
        CW::AdoptionState linked;
        linked.state = CW::AdoptionState::Phase::done;
        linked.binding = CW::AdoptionBinding{"machine", "tm/OTHER/", 1764000000};
        model->adoption().send(Flow::Event::reading(linked));
        model->adoption().send(Flow::Event::refused("The engine refused."));
        drain();
    }
    void present(QWidget* window) {
        ThemedShellFixture::present(window);
        QTest::qWait(50);  // the panes order their stops once laid out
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
    settingsViewIn(window, model);
    window.resize(760, 620);
    model->setSettingsTab(SettingsTab::destinations);
    present(&window);
    auto* pane = window.findChild<Brantel::DestinationsSettings*>();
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
    auto* actions = new Brantel::DestinationActions(
        model, destination("d1", "bucket-one"), [&] { ++verified; }, [&] { ++removed; }, &window);
    window.resize(420, 120);
    present(&window);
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
