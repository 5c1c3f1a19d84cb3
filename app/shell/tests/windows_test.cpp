// The floating status window and the welcome window: one of each at a time, the frame kept
// across closes and restarts, what the glance shows, the welcome steps and their buttons, the
// first-run marker, and "Choose storage".
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <ostream>

#include "app/runtime/preferences.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/popover/failure_line.hpp"
#include "app/shell/popover/visible_texts.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/frame_autosave.hpp"
#include "app/shell/popover/status_window.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/window_helpers.hpp"
#include "app/shell/welcome_window.hpp"
#include "platform/desktop/desktop_settings.hpp"

// Rectangles in failure messages as x,y wxh.
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace brantel_shell_test {
namespace {

using namespace Brantel;

int openWindows(const char* name) {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible()) ++n;
    return n;
}

QStringList glanceTexts() {
    QWidget* panel = StatusWindow::window();
    return panel ? visibleTexts(panel) : QStringList{};
}

class Windows : public ShellFixture {
  protected:
    Windows() { model = testModel(false); }
    ~Windows() override {
        StatusWindow::close();
        if (QWidget* w = WelcomeWindow::activeController()) w->close();
        drain();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Lifecycle::resetForTesting();
        AppRoot::statusBar = nullptr;
    }
    void stage(std::optional<CW::Status> s, std::optional<std::string> advice,
               std::vector<CW::Destination> list) {
        stageReadings(*model, std::move(s), std::move(advice), std::move(list));
    }
    std::shared_ptr<AppModel> model;
};

TEST_F(Windows, StatusWindowIsOneWindowWithItsFrameKept) {
    WindowStateStore::shared().setFloat(true);
    StatusWindow::present(model);
    StatusWindow::present(model);
    drain();
    EXPECT_EQ(openWindows("statusWindow"), 1);
    ASSERT_TRUE(StatusWindow::isVisible());
    QWidget* panel = StatusWindow::window();
    EXPECT_EQ(panel->windowTitle(), "Brantel");
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    panel->setGeometry(QRect(140, 160, 360, 330));
    drain();
    const QRect frame = panel->geometry();

    // Closing leaves the application running and the preference as it was.
    StatusWindow::close();
    drain();
    EXPECT_FALSE(StatusWindow::isVisible());
    EXPECT_EQ(StatusWindow::window(), nullptr);
    EXPECT_TRUE(WindowStateStore::shared().floating());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    StatusWindow::present(model);
    drain();
    EXPECT_EQ(StatusWindow::window()->geometry(), frame);
    // A restart reads the same frame from the preferences file.
    const auto saved =
        BrantelRuntime::Preferences(BrantelRuntime::Preferences::standard().path())
            .string(FrameAutosave::key(StatusWindow::kAutosaveName));
    ASSERT_TRUE(saved.has_value());
    QWidget fresh;
    fresh.restoreGeometry(QByteArray::fromBase64(saved->toLatin1()));
    EXPECT_EQ(fresh.geometry(), frame);
    WindowStateStore::shared().setFloat(false);
}

TEST_F(Windows, StatusGlanceForTheReadings) {
    // The window is pictured in the desktop's appearance: the portal's answer is in first.
    ThemedApplication themed;
    StatusWindow::present(model);
    // Not connected without advice: no failure line, no button but the footer's.
    stage(status(), std::nullopt, {});
    drain();
    EXPECT_EQ(glanceTexts(),
              (QStringList{"pill:Not connected", "button:Open Brantel…", "button:Settings…"}));

    // Failing after a good read: the advice, "Try again" and the stale last backup.
    auto stale = status(false);
    stale.lastBackup->finishedAt =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
        std::chrono::hours(24 * 3);
    auto other = destination("o", "my-bucket");
    other.provider = CW::Provider::other;
    stage(stale, "Brantel isn't running.", {other});
    EXPECT_EQ(glanceTexts(), (QStringList{"pill:Not connected", "failure:Brantel isn't running.",
                                          "button:Try again", "Last backup=3 days ago",
                                          "Storage=Other · my-bucket",
                                          "Space used=" + BudgetText::reading(other),
                                          "button:Open Brantel…", "button:Settings…"}));
    screenshot(StatusWindow::window(),
               "app-status-window-failing-stale" + darkSuffix(StatusWindow::window()));
    // "Try again" reads the daemon.
    port->clearCalls();
    for (QPushButton* b : StatusWindow::window()->findChildren<QPushButton*>("tryAgain"))
        if (b->isVisible()) b->click();
    drain();
    EXPECT_GE(port->count("status"), 1);

    // Up to date with a note, and failed with its note as plain text.
    stage(status(), std::nullopt, {other});
    EXPECT_EQ(glanceTexts().mid(0, 1), QStringList{"pill:Up to date"});
    EXPECT_TRUE(StatusWindow::window()->findChild<QLabel*>("phaseNote") != nullptr);
}

TEST_F(Windows, WelcomeOnceAndItsMarker) {
    Lifecycle::resetForTesting();
    WelcomeWindow::presentOnce(model);
    WelcomeWindow::presentOnce(model);
    drain();
    EXPECT_EQ(openWindows("welcomeWindow"), 1);
    QWidget* window = WelcomeWindow::activeController();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Welcome to Brantel");
    EXPECT_EQ(window->size(), QSize(480, 420));
    EXPECT_FALSE(Lifecycle::welcomeDismissed());
    // The close button records the marker; then nothing shows any more.
    window->close();
    drain();
    EXPECT_TRUE(Lifecycle::welcomeDismissed());
    EXPECT_EQ(WelcomeWindow::activeController(), nullptr);
    WelcomeWindow::presentOnce(model);
    EXPECT_EQ(WelcomeWindow::activeController(), nullptr);
}

TEST_F(Windows, WelcomeStepsButtonsAndDots) {
    Lifecycle::resetForTesting();
    WelcomeWindow::presentOnce(model);
    QWidget* window = WelcomeWindow::activeController();
    ASSERT_NE(window, nullptr);
    auto* view = window->findChild<WelcomeStepsView*>();
    ASSERT_NE(view, nullptr);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    struct Expect {
        WelcomeStep step;
        bool back;
        QString primary;
        QString headline;
    };
    const std::vector<Expect> steps{
        {WelcomeStep::storage, false, "Continue", "Your backups will live in your own storage."},
        {WelcomeStep::helper, true, "Continue", "One step, then backups start."},
        {WelcomeStep::chooseStorage, true, "Choose storage", "Pick your storage when you're ready."},
    };
    for (const Expect& e : steps) {
        EXPECT_EQ(view->step(), e.step);
        EXPECT_EQ(view->backButton()->isVisible(), e.back);
        EXPECT_EQ(view->primaryButton()->text(), e.primary);
        EXPECT_EQ(view->findChild<QLabel*>("welcomeHeadline")->text(), e.headline);
        // Three dots, exactly one in the accent colour, drawn.
        const QImage image = window->grab().toImage();
        const QColor accent = ThemeStore::shared().theme().accent().resolve(view);
        int accentDots = 0;
        for (QWidget* dots : view->findChildren<QWidget*>()) {
            if (dots->size() != QSize(40, 8)) continue;
            for (int i = 0; i < 3; ++i) {
                const QPoint centre = dots->mapTo(window, QPoint(i * 16 + 4, 4));
                const QColor c = image.pixelColor(centre * image.devicePixelRatio());
                if (std::abs(c.red() - accent.red()) < 3 && std::abs(c.green() - accent.green()) < 3 &&
                    std::abs(c.blue() - accent.blue()) < 3)
                    ++accentDots;
            }
        }
        EXPECT_EQ(accentDots, 1) << static_cast<int>(e.step);
        if (e.step != WelcomeStep::chooseStorage) QTest::keyClick(window, Qt::Key_Return);
    }
    view->backButton()->click();
    EXPECT_EQ(view->step(), WelcomeStep::helper);
    // The step body of the first step states what Brantel removes.
    view->backButton()->click();
    EXPECT_EQ(view->stepBody(),
              "Brantel keeps Time Machine's snapshots in a bucket you own on a storage provider. "
              "Your copy stays yours: Brantel removes only what Time Machine itself removes.");
}

TEST_F(Windows, ChooseStorageSwitchesToConnectAndOpensThePopover) {
    PresenceStore presence(*prefs);
    brantel_platform::FakeDesktopSettings desktop;
    StatusBarController bar(model, presence, desktop);
    AppRoot::statusBar = &bar;
    for (PopoverScreen start : {PopoverScreen::running, PopoverScreen::connect}) {
        Lifecycle::resetForTesting();
        model->setPopover(start);
        WelcomeWindow::presentOnce(model);
        auto* view = WelcomeWindow::activeController()->findChild<WelcomeStepsView*>();
        view->setStep(WelcomeStep::chooseStorage);
        int changes = 0;
        QObject guard;
        QObject::connect(&model->popover, &BrantelRuntime::ObservableSignal::changed, &guard,
                         [&] { ++changes; });
        view->primaryButton()->click();
        drain();
        EXPECT_EQ(model->popover(), PopoverScreen::connect);
        EXPECT_EQ(changes, start == PopoverScreen::running ? 1 : 0);
        EXPECT_TRUE(bar.popoverShown());
        EXPECT_TRUE(Lifecycle::welcomeDismissed());
        EXPECT_EQ(WelcomeWindow::activeController(), nullptr);
        bar.popover()->hide();
        drain();
    }
}

}  // namespace
}  // namespace brantel_shell_test

namespace brantel_shell_test {
namespace {

TEST(PopoverPlacement, KeptInsideTheArea) {
    const QRect area(0, 0, 800, 600);
    struct Case {
        QPoint at;
        QSize size;
        QPoint expected;
    } cases[] = {
        {{100, 30}, {320, 400}, {100, 30}},   // fits as asked
        {{600, 30}, {320, 400}, {480, 30}},   // past the right edge: flush with it
        {{-20, 30}, {320, 400}, {0, 30}},     // past the left edge
        {{100, 500}, {320, 400}, {100, 200}}, // past the bottom
        {{100, 30}, {900, 700}, {0, 0}},      // larger than the area: left and top win
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at.x());
        EXPECT_EQ(keptInside(c.at, c.size, area), c.expected);
    }
}

// The popover for a tray icon: centred on it, below it (above it for an icon at the foot of the
// screen), 8 points clear of the screen's other edges, within the available area of the icon's
// screen, and scrolling inside when its content is taller than the room there (the frame then
// wider by the scroll bar).
TEST(PopoverPlacement, InsideTheIconsScreenScrollingWhenTaller) {
    const QRect topBar(0, 24, 1024, 576);    // 1024 x 600 with a 24-point bar at the top
    const QRect bottomBar(0, 0, 1024, 576);  // the bar at the foot
    const QRect second(1024, 0, 800, 600);   // a second screen to the right
    const int bar = 12;
    struct Case {
        const char* label;
        QRect icon;
        QRect available;
        QSize content;
        QRect frame;
        bool scrolls;
    } cases[] = {
        {"fits below the icon", {900, 0, 90, 24}, topBar, {340, 400}, {676, 24, 340, 400}, false},
        {"taller than the room below",
         {900, 0, 90, 24},
         topBar,
         {340, 863},
         {664, 24, 352, 568},
         true},
        {"exactly the room below",
         {500, 0, 24, 24},
         topBar,
         {340, 568},
         {341, 24, 340, 568},
         false},
        {"icon at the foot: above it",
         {900, 576, 90, 24},
         bottomBar,
         {340, 400},
         {676, 176, 340, 400},
         false},
        {"above it, taller", {900, 576, 90, 24}, bottomBar, {340, 863}, {664, 8, 352, 568}, true},
        {"icon at the left edge", {0, 0, 24, 24}, topBar, {340, 300}, {8, 24, 340, 300}, false},
        {"icon on the second screen",
         {1700, 0, 24, 24},
         second,
         {340, 300},
         {1476, 24, 340, 300},
         false},
        {"wider than the screen",
         {100, 0, 24, 24},
         QRect(0, 24, 300, 576),
         {400, 300},
         {8, 24, 284, 300},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PopoverPlacement p = placePopover(c.icon, c.available, c.content, bar);
        EXPECT_EQ(p.frame, c.frame);
        EXPECT_EQ(p.scrolls, c.scrolls);
        EXPECT_TRUE(c.available.contains(p.frame));
    }
}

// Content taller than the screen: the popover stays inside the screen's available area and its
// content scrolls, down to its last line.
TEST(PopoverPlacement, TallContentScrollsInsideTheScreen) {
    PopoverWindow popover;
    auto* content = new QWidget;
    content->setFixedWidth(340);
    auto* column = new QVBoxLayout(content);
    QLabel* last = nullptr;
    for (int i = 0; i < 60; ++i) column->addWidget(last = new QLabel(QString("Line %1").arg(i)));
    popover.setContent(content);
    const QRect area = popover.screen()->availableGeometry();
    ASSERT_GT(content->sizeHint().height(), area.height());
    popover.placeFor(QRect(area.center().x(), area.top(), 24, 24));
    popover.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    EXPECT_TRUE(QTest::qWaitFor([&] { return area.contains(popover.frameGeometry()); }, 5000))
        << "the popover at " << popover.frameGeometry().y() << ", " << popover.height()
        << " high, on a screen " << area.height() << " high";
    EXPECT_LE(popover.height(), area.height());
    QScrollArea* scroll = popover.scrollArea();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // The whole width of the content shows beside the scroll bar.
    EXPECT_GE(scroll->viewport()->width(), 340);
    scroll->ensureWidgetVisible(last);
    const QRect lastInView(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(lastInView));
    popover.close();
}

TEST(PopoverPlacement, GrowingWhileShownStaysOnTheScreen) {
    PopoverWindow popover;
    auto* content = new QWidget;
    content->setFixedSize(320, 200);
    popover.setContent(content);
    const QRect area = popover.screen()->availableGeometry();
    popover.move(area.right() + 1 - 330, area.top() + 10);
    popover.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    content->setFixedSize(400, 200);  // a sheet widens the content
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover.width() == 400; })) << popover.width();
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover.frameGeometry().right() <= area.right(); }))
        << popover.frameGeometry().right() << " past " << area.right();
    EXPECT_EQ(popover.y(), area.top() + 10);
    popover.close();
}

}  // namespace
}  // namespace brantel_shell_test
