// The popover: the running screen for every state of the readings, the adoption row, the connect
// host's drains, the menu's rows, keys and actions, the adoption sheet's place, the scrim, and the
// screen the popover shows after launch.
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "app/runtime/glyphs.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"

#include "app/runtime/task.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/popover/failure_line.hpp"
#include "app/shell/popover/launch_screen.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_menu.hpp"
#include "app/shell/popover/popover_strings.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/popover/running_view.hpp"
#include "app/shell/popover/visible_texts.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "app/shell/ui/window_helpers.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/workspace.hpp"

namespace brantel_shell_test {
namespace {

using namespace Brantel;
using BrantelRuntime::ConnectEvent;
using Flow = BrantelKit::AdoptionFlow;
// The LL suffix makes the product 64 bits wide, which sizes such as 10 GiB need.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// The connection kit's queue of events, as the connect host sees it.
class QueueConnections final : public BrantelRuntime::ConnectionPort {
  public:
    std::vector<BrantelRuntime::ConnectAccount> accounts() const override { return {}; }
    BrantelRuntime::Observable<int64_t>& connectEventVersion() override { return version_; }
    // The exchange hands over the events and empties the queue in one step, so no event can be
    // consumed twice.
    std::vector<ConnectEvent> consumeConnectEvents() override { return std::exchange(queue_, {}); }
    BrantelRuntime::Task<std::vector<std::string>> disconnect(
        BrantelRuntime::ConnectAccount) override {
        co_return std::vector<std::string>{};
    }
    BrantelKit::Result<void, std::string> deleteS3(const std::string&) override { return {}; }
    BrantelRuntime::SignInEngine& signInEngine() override { return engine_; }

    // The event goes in before the version changes, because observers run during set(). In the
    // other order the host would drain an empty queue and miss the event until the next change.
    void queue(ConnectEvent e) {
        queue_.push_back(std::move(e));
        version_.set(version_() + 1);
    }

  private:
    std::vector<ConnectEvent> queue_;
    BrantelRuntime::Observable<int64_t> version_{0};
    BrantelRuntime::SignInEngine engine_;
};

ConnectEvent completed(std::string bucket) {
    ConnectEvent e;
    e.c = ConnectEvent::Case::runCompleted;
    e.run.bucket = std::move(bucket);
    return e;
}

ConnectEvent disconnected(std::string bucket) {
    ConnectEvent e;
    e.c = ConnectEvent::Case::disconnected;
    e.disconnected.bucket = std::move(bucket);
    return e;
}

// Covers just the two kinds of event built above: whatever is not a completed run is labelled as a
// disconnection.
std::string label(const ConnectEvent& e) {
    return e.c == ConnectEvent::Case::runCompleted ? "run " + e.run.bucket
                                                   : "gone " + e.disconnected.bucket;
}

// What a person reads in the popover above its menu.
QStringList texts(const QWidget* root) {
    QStringList out;
    // Menu rows carry the "row:" prefix. Dropping them lets the expected lists cover only the
    // content above the menu.
    for (const QString& t : visibleTexts(root))
        if (!t.startsWith("row:")) out << t;
    return out;
}

class Popover : public ShellFixture {
  protected:
    // The model gets the queue as its connection port, and the forwarding hook is replaced by a
    // recorder. It notes a batch when the task starts and again one second later when it ends, so
    // a test can tell started tasks from finished ones.
    Popover() : connections(std::make_shared<QueueConnections>()) {
        model = track(AppModel::createForTest(services(), false, connections));
        PopoverHooks::adoptConnectEvents = [this](std::shared_ptr<AppModel>,
                                                  std::vector<ConnectEvent> events)
            -> BrantelRuntime::Task<void> {
            std::vector<std::string> task;
            for (const auto& e : events) task.push_back(label(e));
            forwarded.push_back(task);
            // After this wait the coroutine still reaches the fixture through the closure, so the
            // closure must outlive the sleep. Tests that forward events therefore advance the
            // clock before they end.
            co_await clock.sleep(std::chrono::seconds(1));
            finished.push_back(task);
        };
        store = std::make_unique<ThemeStore>(*prefs, desktop);
    }
    // The hooks are global and may hold closures over the fixture or over locals of a test. They
    // are cleared so that the next test does not call into objects that are gone.
    ~Popover() override {
        PopoverHooks::adoptConnectEvents = nullptr;
        PopoverHooks::presentAssistant = nullptr;
        PopoverHooks::updateReady = nullptr;
        PopoverHooks::feedWired = nullptr;
        AppRoot::workspace = nullptr;
    }
    // The popover root in a window of its own, themed with the fake desktop.
    std::unique_ptr<QWidget> show() {
        auto window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        // The window takes its size from its content, so a change of screen or text also changes
        // the window.
        column->setSizeConstraint(QLayout::SetFixedSize);
        // The window owns the view through the Qt parent, so the pointer kept in the fixture is
        // valid only while the returned window lives.
        view = new PopoverView(model, window.get());
        column->addWidget(view);
        Themed::apply(window.get(), *store);
        WindowHook::install(window.get());
        window->show();
        // Lets queued work run, so that callers find the screen already built.
        drain();
        return window;
    }
    void stage(std::optional<CW::Status> s, std::optional<std::string> advice,
               std::vector<CW::Destination> list) {
        stageReadings(*model, std::move(s), std::move(advice), std::move(list));
    }

    std::shared_ptr<QueueConnections> connections;
    std::shared_ptr<AppModel> model;
    brantel_platform::FakeDesktopSettings desktop;
    std::unique_ptr<ThemeStore> store;
    PopoverView* view = nullptr;
    std::vector<std::vector<std::string>> forwarded, finished;
};

// The id is always "d1", so staging it again replaces the destination under the same identity.
// Without a usage figure the space line must still have a text.
CW::Destination r2(std::string bucket, std::optional<int64_t> used = std::nullopt) {
    auto d = destination("d1", std::move(bucket));
    d.provider = CW::Provider::r2;
    d.usedBytes = used;
    return d;
}

TEST_F(Popover, RunningScreenForEveryStateOfTheReadings) {
    model->setPopover(PopoverScreen::running);
    auto window = show();
    const QString advice = "Brantel isn't running. Open Brantel to start it.";
    const QString hint = popoverText("popover.pick-a-bucket-and-brantel");
    auto withLast = status(false);
    // The view measures age against the real clock, not the manual one, so the backup is dated
    // from the system time. The few moments the test takes do not change "3 hours ago".
    withLast.lastBackup->finishedAt =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
        std::chrono::hours(3);
    // The status itself is read without trouble here; only the bucket is out of reach. That must
    // show as a failed backup, not as a lost connection.
    auto unreachable = status(true, 0, 0, CW::Connection::unreachable);
    struct Case {
        const char* name;
        std::optional<CW::Status> status;
        std::optional<std::string> advice;
        std::vector<CW::Destination> list;
        QStringList expected;
    };
    const QString storage = "Storage=Cloudflare R2 · bkt";
    // The text comes from the function that words the budget, so this table checks where the line
    // stands and not how it is phrased.
    const QString space = "Space used=" + BudgetText::reading(r2("bkt"));
    // The order is fixed: pill, then hint, note or failure with its button, then the last backup,
    // storage and space. Stale readings keep the last backup line, while fresh readings without a
    // destination still ask for a bucket.
    const std::vector<Case> cases{
        {"unread, no destinations", std::nullopt, std::nullopt, {}, {"pill:Not connected", hint}},
        {"unread, a destination", std::nullopt, std::nullopt, {r2("bkt")},
         {"pill:Not connected", hint, storage, space}},
        {"failed before the first read", std::nullopt, advice.toStdString(), {r2("bkt")},
         {"pill:Not connected", "failure:" + advice, "button:Try again", storage, space}},
        {"failing stale", withLast, advice.toStdString(), {r2("bkt")},
         {"pill:Not connected", "failure:" + advice, "button:Try again",
          "Last backup=3 hours ago", storage, space}},
        {"fresh, no destination", withLast, std::nullopt, {},
         {"pill:Not connected", hint, "Last backup=3 hours ago"}},
        {"fresh, bucket unreachable", unreachable, std::nullopt, {r2("bkt")},
         {"pill:Backup failed",
          "failure:Time Machine can't reach bkt right now. Check the Mac's internet connection, "
          "then try again.",
          storage, space}},
        {"fresh, first backup", status(), std::nullopt, {r2("bkt")},
         {"pill:Up to date", "Ready for the first backup", storage, space}},
        {"fresh, next backup", withLast, std::nullopt, {r2("bkt")},
         {"pill:Up to date", "Ready for the next backup", "Last backup=3 hours ago", storage,
          space}},
    };
    // One view goes through all cases, so lines left over from the state before would show up as
    // well.
    for (const Case& c : cases) {
        stage(c.status, c.advice, c.list);
        // Compares only the first lines, which gives a readable difference; the size check that
        // follows catches extra lines at the end.
        EXPECT_EQ(texts(view).mid(0, c.expected.size()), c.expected) << c.name;
        // The menu follows the readings in every state.
        EXPECT_EQ(texts(view).size(), c.expected.size()) << c.name << texts(view).join("|").toStdString();
    }
    // A button held down reads so (scripts wait for it before they picture the press).
    stage(withLast, advice.toStdString(), {r2("bkt")});
    QPushButton* again = nullptr;
    // Rebuilding the screen can leave an older, hidden button of the same name in the tree, so
    // only the visible one is taken.
    for (auto* b : view->findChildren<QPushButton*>("tryAgain"))
        if (b->isVisible()) again = b;
    ASSERT_NE(again, nullptr);
    // Press and release are sent apart, so that the text can be read while the button is down.
    QTest::mousePress(again, Qt::LeftButton);
    EXPECT_TRUE(texts(view).contains("button:Try again (pressed)"))
        << texts(view).join("|").toStdString();
    QTest::mouseRelease(again, Qt::LeftButton);
    EXPECT_TRUE(texts(view).contains("button:Try again"));
}

TEST_F(Popover, BackingUpShowsTheRailAndTheDurableLine) {
    model->setPopover(PopoverScreen::running);
    auto window = show();
    // With 10 GiB in total and 5 GiB uploaded, the rail stands at 0.5 and the durable line says
    // 5.0 GiB.
    stage(status(true, 10 * kGiB, 5 * kGiB), std::nullopt, {r2("bkt")});
    const QStringList t = texts(view);
    EXPECT_EQ(t.at(0), "pill:Backing up");
    EXPECT_EQ(t.at(1), "Time Machine is writing this hour's snapshot");
    EXPECT_EQ(t.at(2), "5.0 GiB durable in Cloudflare R2");
    auto* rail = view->findChild<UploadRail*>();
    ASSERT_NE(rail, nullptr);
    EXPECT_DOUBLE_EQ(rail->fraction(), 0.5);
    screenshot(window.get(), "app-popover-backing-up");
    const QImage light = window->grab().toImage();
    desktop.setColorScheme(brantel_platform::ColorScheme::dark);
    // The colour scheme reaches the widgets through the theme store, and the queue must run before
    // the second picture is taken.
    drain();
    screenshot(window.get(), "app-popover-backing-up-dark");
    // Dark: the popover on a dark ground, with the same lines and the rail.
    const QImage dark = window->grab().toImage();
    EXPECT_TRUE(dark != light) << "the dark picture is the light one";
    // The ground must be in the darkest quarter of the grey scale, which runs to 255. A mere
    // difference between the two pictures would not prove a dark theme.
    EXPECT_LE(qGray(BrantelRuntime::Testing::groundOf(dark)), 64)
        << std::hex << BrantelRuntime::Testing::groundOf(dark);
    EXPECT_EQ(texts(view), t);
    // The rail found before the switch is asked again: a change of theme restyles the widgets in
    // place and does not build new ones.
    EXPECT_DOUBLE_EQ(rail->fraction(), 0.5);
    desktop.setColorScheme(brantel_platform::ColorScheme::light);
}

TEST_F(Popover, AdoptionRowLinesAndTheJustLinkedLine) {
    model->setPopover(PopoverScreen::running);
    auto window = show();
    stage(status(), std::nullopt, {r2("bkt")});
    CW::AdoptionState offer;
    offer.state = CW::AdoptionState::Phase::pending;
    // 1536 bytes are 1.5 KiB, and the missing date of the last backup must read as unknown rather
    // than leave a gap.
    offer.candidates = {{"old/", 1536, std::nullopt}};
    // Sets the flow directly instead of sending events, which reaches a given stage without
    // playing through the steps before it.
    model->adoption().flow.set(Flow(offer, Flow::Stage::pending(), Flow::Sheet::closed, false));
    drain();
    auto* row = view->findChild<AdoptionRow*>();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->secondLine(), "1.5 KiB · last backup unknown");

    // A failed step shows its failure, not the candidate.
    model->adoption().flow.set(
        Flow(offer, Flow::Stage::failed("The bucket refused <b>it</b>."), Flow::Sheet::closed, false));
    drain();
    // The row is looked up again because a change of the flow may replace the widget, and the
    // earlier pointer would then dangle.
    row = view->findChild<AdoptionRow*>();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->secondLine(), "The bucket refused <b>it</b>.");
    // The sentence can hold text from elsewhere. As plain text the tags appear literally; Qt's
    // automatic detection could take them for markup.
    EXPECT_EQ(row->findChild<QLabel*>("adoptionSecond")->textFormat(), Qt::PlainText);

    // Clicking it asks for the sheet.
    QTest::mouseClick(row, Qt::LeftButton);
    drain();
    EXPECT_NE(model->adoption().flow().sheet, Flow::Sheet::closed);
    // Closes the sheet again, so that the announcement below is shown without one.
    model->adoption().send(Flow::Event::of(Flow::Event::Case::sheetDismissed));

    // The announcement replaces the row.
    model->adoption().flow.set(Flow(offer, Flow::Stage::linked(), Flow::Sheet::closed, true));
    drain();
    // The row and the announcement exclude each other.
    EXPECT_EQ(view->findChild<AdoptionRow*>(), nullptr);
    EXPECT_TRUE(texts(view).contains(
        "Linked to the previous backups. New backups continue that history."));
}

TEST_F(Popover, LongFailureSentenceWrapsWithinTheWidth) {
    model->setPopover(PopoverScreen::running);
    auto window = show();
    std::string advice;
    // Twelve sentences are far wider than the popover, so the label has to wrap.
    for (int i = 0; i < 12; ++i) advice += "The daemon could not be reached over loopback. ";
    stage(std::nullopt, advice, {});
    auto* line = view->findChild<FailureLine*>();
    ASSERT_NE(line, nullptr);
    // The long text must not widen the popover, whose layout follows its content.
    EXPECT_EQ(view->width(), PopoverView::kWidth);
    EXPECT_LE(line->geometry().right(), PopoverView::kWidth - PopoverView::kMargin);
    // More than four lines of height shows that the text really wrapped and was not cut to one
    // line.
    EXPECT_GT(line->label()->height(), 4 * line->label()->fontMetrics().height());
}

TEST_F(Popover, ConnectHostForwardsEachEventOnceInQueueOrder) {
    // Both events are queued before a view exists; they must wait for the host instead of getting
    // lost.
    connections->queue(completed("alpha"));
    connections->queue(disconnected("beta"));
    auto window = show();  // comes on screen: one drain, one task with both
    ASSERT_NE(view->connectHost(), nullptr);
    EXPECT_EQ(forwarded, (std::vector<std::vector<std::string>>{{"run alpha", "gone beta"}}));
    // An event queued while that task runs: a second drain, a second task.
    connections->queue(completed("gamma"));
    // No drain comes before this check: the host reacts to the new version at once, inside
    // queue().
    EXPECT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded.back(), std::vector<std::string>{"run gamma"});
    // Neither task has passed its one-second wait, so the second started without waiting for the
    // first.
    EXPECT_TRUE(finished.empty());
    clock.advance(std::chrono::seconds(1));
    drain();
    EXPECT_EQ(finished.size(), 2u);
    // Both tasks have ended and the figure is still 2: it counts the tasks started, not those
    // running.
    EXPECT_EQ(view->connectHost()->forwardingTasks(), 2);

    // While the running screen shows nothing is forwarded; the connect screen takes it on.
    model->setPopover(PopoverScreen::running);
    drain();
    // With the connect screen away nobody consumes the queue, so the event stays in it.
    connections->queue(disconnected("delta"));
    drain();
    EXPECT_EQ(forwarded.size(), 2u);
    model->setPopover(PopoverScreen::connect);
    drain();
    // Coming back on screen drains what was queued meanwhile, without a new change of the version.
    EXPECT_EQ(forwarded.size(), 3u);
    EXPECT_EQ(forwarded.back(), std::vector<std::string>{"gone delta"});
    // Lets the third task end before the fixture and its hook go away.
    clock.advance(std::chrono::seconds(1));
    drain();
}

TEST_F(Popover, MenuRowsWithAndWithoutUpdates) {
    model->setPopover(PopoverScreen::running);
    auto window = show();
    PopoverMenu* menu = view->runningView()->menu();
    // Neither update hook is set, so the menu holds its basic rows only.
    ASSERT_EQ(menu->rows().size(), 7u);
    EXPECT_EQ(menu->rows().front()->title(), "Ask Vesk…");
    EXPECT_EQ(menu->rows().back()->title(), "Quit Brantel");
    EXPECT_EQ(menu->rows().back()->shortcutHint(), "Ctrl+Q");
    EXPECT_EQ(menu->dividerCount(), 1);
    // A row whose symbol the glyph set does not know would have no picture to draw.
    for (PopoverMenuRow* r : menu->rows()) EXPECT_TRUE(BrantelRuntime::Glyphs::has(r->symbol()));

    PopoverHooks::updateReady = [] { return true; };
    PopoverHooks::feedWired = [] { return true; };
    // The menu asks the hooks only while it builds its rows, so hooks set later need a rebuild.
    menu->rebuild();
    ASSERT_EQ(menu->rows().size(), 9u);
    QStringList titles;
    for (PopoverMenuRow* r : menu->rows()) titles << r->title();
    // A ready update goes to the very top with a divider of its own, and a wired feed adds the
    // check after the assistant's row. That makes nine rows and two dividers.
    EXPECT_EQ(titles, (QStringList{"Install Update and Restart", "Ask Vesk…", "Check for Updates…",
                                   "Open Time Machine Settings…", "Change Storage…", "Open Brantel…",
                                   "Destinations…", "Durability…", "Quit Brantel"}));
    EXPECT_EQ(menu->dividerCount(), 2);
}

TEST_F(Popover, MenuKeysHoverAndActions) {
    model->setPopover(PopoverScreen::running);
    auto window = show();
    PopoverMenu* menu = view->runningView()->menu();
    // Taken from the row count, so the wrap-around steps still hold if the menu grows.
    const int last = static_cast<int>(menu->rows().size()) - 1;
    auto key = [&](int k) { QTest::keyClick(menu, static_cast<Qt::Key>(k)); };
    struct Step {
        int key;
        std::optional<int> after;
    };
    // The steps build on each other. From no focus, Up lands on the last row and Down on the
    // first. The ends wrap both ways, Left and Right change nothing, and Escape clears the focus,
    // after which Down starts again at 0.
    for (const Step& s : std::vector<Step>{{Qt::Key_Up, last},
                                           {Qt::Key_Down, 0},
                                           {Qt::Key_Up, last},
                                           {Qt::Key_Up, last - 1},
                                           {Qt::Key_Left, last - 1},
                                           {Qt::Key_Right, last - 1},
                                           {Qt::Key_Down, last},
                                           {Qt::Key_Down, 0},
                                           {Qt::Key_Escape, std::nullopt},
                                           {Qt::Key_Down, 0}}) {
        key(s.key);
        EXPECT_EQ(menu->focusedRow(), s.after) << s.key;
    }

    // Return with none focused runs nothing; on "Ask Vesk…" it reaches the assistant with the
    // model.
    std::vector<AppModel*> asked;
    PopoverHooks::presentAssistant = [&](std::shared_ptr<AppModel> m) { asked.push_back(m.get()); };
    // The steps above left row 0 focused, so the focus is cleared to show that Return needs a
    // focused row.
    menu->setFocusedRow(std::nullopt);
    key(Qt::Key_Return);
    EXPECT_TRUE(asked.empty());
    menu->setFocusedRow(0);
    key(Qt::Key_Return);
    EXPECT_EQ(asked, std::vector<AppModel*>{model.get()});

    // Hover: enter after leave ends on the new row, leave after enter on none; no focus moves.
    PopoverMenuRow* a = menu->rows()[1];
    PopoverMenuRow* b = menu->rows()[2];
    // The events are built by hand because their order is the point: a pointer that moves quickly
    // can deliver leave and enter of neighbouring rows in either order.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(a, &enter);
    QApplication::sendEvent(a, &leave);
    QApplication::sendEvent(b, &enter);
    // Row b has index 2. The leave of a came before the enter of b and must not clear it.
    EXPECT_EQ(menu->hovered(), 2);
    QApplication::sendEvent(b, &leave);
    QApplication::sendEvent(a, &enter);
    QApplication::sendEvent(b, &leave);
    // The last event decides: the late leave of b clears the hover even though a was entered in
    // between.
    EXPECT_EQ(menu->hovered(), std::nullopt);
    // Row 0 kept the keyboard focus from before; hovering is a separate state.
    EXPECT_EQ(menu->focusedRow(), 0);
    // With reduce motion the highlight is there at once.
    desktop.setAnimationsEnabled(false);
    QApplication::sendEvent(b, &enter);
    // No time passes between the event and this check, so an animated highlight would still be
    // below 1.
    EXPECT_DOUBLE_EQ(b->highlight(), 1.0);
}

TEST_F(Popover, MenuCommands) {
    model->setPopover(PopoverScreen::running);
    auto window = show();
    brantel_platform::FakeWorkspace workspace;
    AppRoot::workspace = &workspace;
    PopoverHooks::feedWired = [] { return true; };
    PopoverMenu* menu = view->runningView()->menu();
    // The menu was built before the hook was set, so the row for checking updates appears only
    // after this.
    menu->rebuild();

    // No updater: a beep and nothing else.
    ASSERT_EQ(AppRoot::updaterController, nullptr);
    menu->row("Check for Updates…")->trigger();
    // Compares the whole list, so any second call to the workspace would fail the test.
    EXPECT_EQ(workspace.calls, std::vector<QString>{"beep"});
    menu->row("Open Time Machine Settings…")->trigger();
    EXPECT_EQ(workspace.calls.back(), "backup-settings");
    {
        // The application's own workspace says on screen that there are none here.
        ProductionWorkspace desktop;
        AppRoot::workspace = &desktop.workspace;
        menu->row("Open Time Machine Settings…")->trigger();
        EXPECT_TRUE(closesAlertSaying("Time Machine Settings aren't available on this system."));
        // The fake goes back in before the local workspace leaves its scope, or the global pointer
        // would refer to a destroyed object.
        AppRoot::workspace = &workspace;
    }

    // Ctrl+Q presses the quit row, which takes the termination path: the event loop ends with
    // the application's aboutToQuit.
    bool quitting = false;
    // Context for the connection and both timers. When it is destroyed they end with it, so none
    // can run later and touch locals that no longer exist.
    QObject guard;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &guard, [&] { quitting = true; });
    window->activateWindow();
    // The shortcut goes to the active window only, so the key has to wait for the activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // A timer of 0 ms fires once the event loop runs. Pressed before exec(), the key would ask a
    // loop to quit that had not started yet.
    QTimer::singleShot(0, &guard, [&] { QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier); });
    // If the shortcut does nothing, this ends the loop after three seconds with 7, so the test
    // fails instead of hanging.
    QTimer::singleShot(3000, &guard, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(quitting);

    // "Change Storage…" switches to connect; on the connect screen nobody hears of it.
    menu->row("Change Storage…")->trigger();
    drain();
    EXPECT_EQ(model->popover(), PopoverScreen::connect);
    // The spy is attached after the switch above, so it hears only the repeated command. Assigning
    // the value already held emits no signal.
    QSignalSpy popoverChanged(&model->popover, &BrantelRuntime::ObservableSignal::changed);
    AppCommands::perform(AppCommand::changeStorage, model);
    EXPECT_EQ(popoverChanged.count(), 0);
}

TEST_F(Popover, AdoptionSheetLaidOverTheContent) {
    model->setPopover(PopoverScreen::running);
    auto window = show();
    CW::AdoptionState offer;
    offer.state = CW::AdoptionState::Phase::pending;
    offer.candidates = {{"old/", 1536, std::nullopt}};
    model->adoption().send(Flow::Event::reading(offer));
    drain();
    // An offer alone opens no sheet; the person has to ask for it.
    EXPECT_EQ(view->sheet(), nullptr);
    model->adoption().send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    drain();
    EXPECT_EQ(model->adoption().flow().sheet, Flow::Sheet::confirm);
    ASSERT_NE(view->sheet(), nullptr);
    // The window takes up the size of its new content now, so the height below is that of the
    // sheet.
    window->adjustSize();
    EXPECT_EQ(view->height(), PopoverView::kSheetHeight);
    // The screen under the sheet is hidden, not destroyed, and comes back when the sheet closes.
    EXPECT_FALSE(view->screen()->isVisible());
    // Escape goes to the page's own button (the stand-in page closes).
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(view->sheet(), Qt::Key_Escape);
    drain();
    EXPECT_EQ(model->adoption().flow().sheet, Flow::Sheet::closed);
    // Asking again after a dismissal must work, since the offer itself is still pending.
    model->adoption().send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    drain();
    ASSERT_NE(view->sheet(), nullptr);
    // The platform dismisses it: the flow hears sheetDismissed.
    view->dismissSheet();
    drain();
    EXPECT_EQ(model->adoption().flow().sheet, Flow::Sheet::closed);
    EXPECT_EQ(view->sheet(), nullptr);
    EXPECT_TRUE(view->screen()->isVisible());

    // Closing the popover ends the just-linked announcement.
    model->adoption().flow.set(Flow(offer, Flow::Stage::linked(), Flow::Sheet::closed, true));
    // Confirms the starting state, so that the check after hiding cannot pass on an announcement
    // that was never there.
    ASSERT_TRUE(model->adoption().flow().justLinkedLine());
    window->hide();
    // Checked without a drain: hiding the window ends the announcement at once.
    EXPECT_FALSE(model->adoption().flow().announce);
}

TEST_F(Popover, ScrimColours) {
    auto window = show();
    // Draws the view onto a transparent image without its window background, so the alpha of the
    // scrim itself can be read. The point lies in the middle, four pixels below the top edge,
    // clear of the content.
    auto pixel = [&] {
        QImage image(view->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        view->render(&image, {}, {}, QWidget::DrawChildren);
        return image.pixelColor(view->width() / 2, 4);
    };
    desktop.setColorScheme(brantel_platform::ColorScheme::dark);
    desktop.setHighContrast(true);
    drain();
    // High contrast makes the scrim opaque. QColor compares alpha too, and a colour given by three
    // values has alpha 255.
    EXPECT_EQ(pixel(), QColor(20, 24, 29));
    desktop.setHighContrast(false);
    desktop.setColorScheme(brantel_platform::ColorScheme::light);
    drain();
    const QColor light = pixel();
    // 0.97 of 255 is 247.35, which rounds to 247.
    EXPECT_EQ(light.alpha(), qRound(0.97 * 255));
    // Blending a translucent colour into the image can round each channel, hence the tolerance of
    // one. The opaque colours are compared exactly.
    EXPECT_NEAR(light.red(), 251, 1);
    EXPECT_NEAR(light.green(), 250, 1);
    EXPECT_NEAR(light.blue(), 248, 1);
    desktop.setReduceTransparency(true);
    drain();
    // The same light colour as before, now without any transparency.
    EXPECT_EQ(pixel(), QColor(251, 250, 248));
}

TEST(RelativeDates, NamedWhereTheLanguageHasANameWideUnitsOtherwise) {
    // A fixed moment is passed in as the present, so the result does not depend on when the test
    // runs.
    const auto now = std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000));
    using std::chrono::hours;
    using std::chrono::minutes;
    // Exactly 24 hours count as one day, which has a name of its own. Fourteen days are given in
    // the widest unit that fits, two weeks.
    EXPECT_EQ(relativeDate(now - hours(24), now), "yesterday");
    EXPECT_EQ(relativeDate(now - hours(3), now), "3 hours ago");
    EXPECT_EQ(relativeDate(now - minutes(5), now), "5 minutes ago");
    EXPECT_EQ(relativeDate(now - hours(24 * 14), now), "2 weeks ago");
}

TEST_F(Popover, FirstGoodReadWithADestinationShowsTheRunningScreenOncePerLaunch) {
    // Must come before the first refresh, since it is that read's landing which switches the
    // screen.
    LaunchScreen::install(*model);
    port->statusScript.always(status());
    port->destinationsScript.always(std::vector{destination("a", "alpha")});
    BrantelRuntime::spawn(model->refresh());
    drain();
    EXPECT_EQ(model->popover(), PopoverScreen::running);
    // Later reads leave the screen alone.
    model->setPopover(PopoverScreen::connect);
    BrantelRuntime::spawn(model->refresh());
    drain();
    // The switch was used up by the first good read, so the same readings no longer move the
    // person off the screen they chose.
    EXPECT_EQ(model->popover(), PopoverScreen::connect);

    // A launch in which the person chose the connect screen first stays there.
    auto second = track(AppModel::createForTest(services(), false, connections));
    LaunchScreen::install(*second);
    // The model starts on the connect screen, so this command changes no value and emits no
    // signal. It must still count as a choice and use up the pending switch.
    AppCommands::perform(AppCommand::changeStorage, second);
    BrantelRuntime::spawn(second->refresh());
    drain();
    EXPECT_EQ(second->popover(), PopoverScreen::connect);
    // The switch is no longer pending, so no later read in this launch can bring up the running
    // screen either.
    EXPECT_FALSE(LaunchScreen::pending(*second));
}

}  // namespace
}  // namespace brantel_shell_test
