// The settings window from the keyboard alone: in every pane Tab goes round the window and back
// to its first stop, never stuck, through every control a person sees there, the pane's in the
// order they are read, and Shift+Tab the same way back; every stop shows the focus ring at 3:1
// against what it touches, in light and dark. The same for the Destinations pane's two popovers
// (the budget editor, the question before a destination stops being used), and the budget
// popover near the screen's foot stays on the screen and off its row as it grows. Pictured as
// keyboard-settings-<pane>-<appearance>.png when BRANTEL_SCREENSHOT_DIR names a folder (the
// last stop focused).
#include <QLineEdit>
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
