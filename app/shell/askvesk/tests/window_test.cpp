// The assistant window offscreen: the lane table, the send and find rules (with an answer that
// waits), the find answers, the message list's scroll, citation rows and the Time Machine reveal
// through the workspace fake, plain text, the controller's one window and its frame, and the
// layout file of both lanes. PNGs of the states, in the application's theme in light and dark, go
// to build/screenshots/askvesk-*-light.png and askvesk-*-dark.png.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <coroutine>
#include <nlohmann/json.hpp>

#include "app/runtime/testing/scripted_language_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/askvesk/askvesk_copy.hpp"
#include "app/shell/askvesk/askvesk_window.hpp"
#include "app/shell/askvesk/askvesk_window_controller.hpp"
#include "app/shell/askvesk/tests/askvesk_test_support.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/frame_autosave.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/ui/theme.hpp"
#include "platform/desktop/desktop_ports.hpp"
#include "platform/desktop/workspace.hpp"
#include "tests/support/scripted_server.hpp"

namespace Brantel {
namespace {

using BrantelKit::ControlClient;
using brantel_test::ScriptedServer;
using BrantelRuntime::testing::ScriptedLanguageModel;
using AnswerState = AskVeskModel::AnswerState;
using Citation = AskVeskModel::Citation;
using Message = AskVeskModel::Message;
using Lane = AskVeskWindow::Lane;
using M = AskVeskSessionMachine;

FileRow row(const std::string& path, const std::string& stamp = "2024-05-01-120000") {
    FileRow r;
    r.snapshot = stamp;
    r.path = path;
    // With no slash rfind gives npos, and npos + 1 wraps round to 0, so the whole path becomes the
    // name.
    r.name = path.substr(path.rfind('/') + 1);
    r.size = 10;
    r.mtime = 1714564800;
    return r;
}

QString shotPath(const QString& name) {
    // The folder is found from the program's own place, not from the working directory, so the
    // pictures land in the same spot wherever the test is started.
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    return dir + "/askvesk-" + name + ".png";
}

// A grab of `w` that holds more than a few colours and stands on `window`, the window colour of
// the application's theme (not the platform's fallback palette), saved as NAME.png.
void save(QWidget* w, const QString& name, QRgb window) {
    const QImage image = w->grab().toImage();
    ASSERT_FALSE(image.isNull());
    // Samples one point near the lower left corner, where the bare window shows. The mask drops
    // the alpha byte, so only red, green and blue are compared.
    EXPECT_EQ(image.pixel(2, image.height() - 3) & 0xFFFFFFu, window) << name.toStdString();
    QSet<QRgb> colours;
    // Every fourth pixel in each direction is enough here: the count only has to tell a drawn
    // window from a blank one.
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3) << name.toStdString();
    EXPECT_TRUE(image.save(shotPath(name))) << name.toStdString();
}

// A widget that was never built and one that is hidden both count as not shown, so callers can
// pass the result of findChild unchecked. isVisible also needs every parent to be visible.
bool shown(QWidget* w) { return w != nullptr && w->isVisible(); }

// A gate an answer waits at until the test opens it.
struct Gate {
    // Room for one waiter: a second coroutine that suspended here would overwrite the first
    // handle, and the first would not be resumed.
    std::coroutine_handle<> waiter;
    bool open = false;
    auto wait() {
        struct Awaiter {
            // The awaiter refers to the gate, so the gate must outlive any coroutine that waits at
            // it.
            Gate& g;
            // An open gate lets the coroutine through without suspending. The second question in
            // SendRules passes this way, after release has opened the gate.
            bool await_ready() const { return g.open; }
            void await_suspend(std::coroutine_handle<> h) { g.waiter = h; }
            void await_resume() {}
        };
        return Awaiter{*this};
    }
    void release() {
        // Opened before the resume, so that a wait reached while the coroutine runs on passes
        // straight through.
        open = true;
        // The handle is taken out before it is resumed, so a second release finds nothing and
        // cannot resume a coroutine that has finished.
        if (auto h = std::exchange(waiter, nullptr)) h.resume();
    }
};

// Records the question, waits at the gate, then sets `through` (when given).
BrantelRuntime::Task<void> waitingAnswer(Gate* gate, std::vector<std::string>* asked,
                                         std::string question, bool* through = nullptr) {
    // Recorded before the wait, so a test can see that the question was sent while its answer is
    // still pending.
    asked->push_back(std::move(question));
    // The question lives in the coroutine's own frame across the wait. The pointers lead to locals
    // of the test, which must stay alive until the coroutine is through.
    co_await gate->wait();
    if (through != nullptr) *through = true;
}

class AskVeskWindowTest : public brantel_shell_test::ShellFixture {
  protected:
    void SetUp() override {
        // The global points at a member of this fixture, so TearDown has to clear it before the
        // fixture is gone.
        AppRoot::workspace = &workspace;
        // Tests start without a model and so on the find lane. Those that need the conversation
        // lane turn the model on before they make the window.
        setAvailable(false);
    }
    void TearDown() override {
        AppRoot::workspace = nullptr;
        // Covers a test that stopped at an ASSERT with the controller's window still open; the
        // next one would otherwise meet it.
        if (QWidget* w = AskVeskWindowController::window()) w->close();
        brantel_shell_test::drain();
        // The language model is set for the whole process, so the scripted one is replaced here
        // and does not reach the next test.
        BrantelRuntime::setSystemLanguageModelForTesting(
            std::make_shared<BrantelRuntime::UnavailableLanguageModel>());
        GridProbes::overrideEnabledForTesting(std::nullopt);
        ShellFixture::TearDown();
    }
    void setAvailable(bool on) {
        auto lm = std::make_shared<ScriptedLanguageModel>();
        // The reason is filled in only when the model is off.
        lm->available = {on, on ? "" : "not ready"};
        BrantelRuntime::setSystemLanguageModelForTesting(lm);
    }
    ControlClient client() const {
        return ControlClient(server.port(), [] { return std::optional<std::string>("t"); });
    }
    // The window as the application shows it: in its theme.
    std::unique_ptr<AskVeskWindow> window() {
        // The theme is applied before the window is shown. Its size equals the one the controller
        // gives a new window, so the pictures match the application.
        auto w = std::make_unique<AskVeskWindow>(client());
        theme.apply(w.get());
        w->resize(460, 520);
        w->show();
        brantel_shell_test::drain();
        return w;
    }
    // `w` in light and in dark, as askvesk-NAME-light.png and askvesk-NAME-dark.png.
    void shoot(QWidget* w, const QString& name) {
        theme.inBoth(w, [&](QWidget* shown, const QString& suffix) {
            // The theme is asked inside the callback because inBoth runs it once in light and once
            // in dark, and each picture has its own expected window colour.
            save(shown, name + "-" + suffix, theme.dark() ? 0x1E1F22u : 0xECECECu);
        });
    }
    brantel_platform::FakeWorkspace workspace;
    ScriptedServer server;
    brantel_shell_testing::AppTheme theme;
};

TEST_F(AskVeskWindowTest, LaneChoice) {
    struct Case {
        const char* label;
        bool available;
        bool message;
        bool findResult;
        Lane lane;
    };
    // The rows set an order of precedence. A message brings the conversation even without a model;
    // failing that, a find result brings the find lane even with a model; with neither, the
    // model's availability decides.
    const std::vector<Case> cases = {
        {"nothing, no model", false, false, false, Lane::find},
        {"nothing, model", true, false, false, Lane::conversation},
        {"find result, model", true, false, true, Lane::find},
        {"message, no model", false, true, false, Lane::conversation},
        {"message and find result", true, true, true, Lane::conversation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setAvailable(c.available);
        auto w = window();
        // The message goes straight into the session, so no question has to be asked and answered
        // to get the state.
        if (c.message)
            w->session().messages.set({Message{QUuid::createUuid(), Message::Role::vesk, "hi", {}, {}}});
        if (c.findResult)
            w->session().fallbackState.set(AnswerState::rows({row("Macintosh HD/a")}));
        brantel_shell_test::drain();
        EXPECT_EQ(w->lane(), c.lane);
        auto* findLane = w->findChild<QWidget*>("findLane");
        // The two lanes are checked by name as well as through lane(), so both showing at once, or
        // neither, fails.
        EXPECT_EQ(shown(findLane), c.lane == Lane::find);
        EXPECT_EQ(shown(w->findChild<QWidget*>("conversationLane")), c.lane == Lane::conversation);
        if (c.lane == Lane::find) {
            EXPECT_FALSE(shown(w->questionField()));
            EXPECT_FALSE(shown(w->strongerModelToggle()));
            auto* about = findLane->findChild<QLabel*>("aboutCopy");
            EXPECT_TRUE(shown(about));
            auto* note = w->findChild<QLabel*>("fallbackNote");
            // The note about the fallback belongs to a missing model, not to the lane: with a
            // model and a find result the lane shows without it.
            EXPECT_EQ(shown(note), !c.available);
            EXPECT_EQ(note->text(), QString::fromStdString(AskVeskCopy::fallbackCopy()));
            // Centred with no answer, at the top with one.
            const int top = about->mapTo(findLane, QPoint(0, 0)).y();
            // Distances in pixels from the lane's top to the text: under 10 when an answer needs
            // the room below, over 60 when the text stands alone.
            if (c.findResult) {
                EXPECT_LT(top, 10);
            } else {
                EXPECT_GT(top, 60);
            }
            if (!c.findResult) {
                EXPECT_EQ(w->focusWidget(), w->findField());
            }
        } else {
            EXPECT_TRUE(shown(w->questionField()));
            EXPECT_TRUE(shown(w->strongerModelToggle()));
            EXPECT_EQ(shown(w->findChild<QWidget*>("emptyState")), !c.message);
            // In the row "message, no model" the window opened on the find lane and changed only
            // when the message was set, so this also shows that the keyboard focus follows the
            // lane.
            EXPECT_EQ(w->focusWidget(), w->questionField());
        }
        // label is a plain character pointer, so one side is made a std::string to compare the
        // text and not the address.
        if (c.label == std::string("nothing, no model")) shoot(w.get(), "find-lane-empty");
        if (c.label == std::string("nothing, model")) {
            EXPECT_EQ(w->findChild<QLabel*>("emptyTitle")->text(), "Ask Vesk");
            shoot(w.get(), "conversation-empty");
        }
    }
}

TEST_F(AskVeskWindowTest, SendRules) {
    setAvailable(true);
    auto w = window();
    Gate gate;
    std::vector<std::string> asked;
    // Replaces the step that produces the answer, so no model and no server take part. The lambda
    // refers to gate and asked, which the test keeps until its end.
    w->session().answerStep = [&gate, &asked](std::string q) {
        return waitingAnswer(&gate, &asked, std::move(q));
    };
    auto type = [&](const QString& text) { w->questionField()->setPlainText(text); };

    // Only spaces and tabs: Ask disabled, submitting does nothing, the text stays.
    EXPECT_EQ(AskVeskWindow::trimmedForSend(" \t\u00a0\u2003x \n\t"), "x \n");
    type(" \t  ");
    // Nothing is left of this text after the strip, so there is nothing to send.
    EXPECT_FALSE(w->askButton()->isEnabled());
    QTest::keyClick(w->questionField(), Qt::Key_Return);
    brantel_shell_test::drain();
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(w->questionField()->toPlainText(), " \t  ");

    // Shift+Return breaks the line; Return sends, stripped of the spaces around it, and the field
    // is empty before the answer arrives.
    type("  where is my report");
    // Setting the text leaves the cursor at its start, so without this move the typed break and
    // "?" would land in front of the question.
    w->questionField()->moveCursor(QTextCursor::End);
    QTest::keyClick(w->questionField(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(w->questionField(), "?  ");
    EXPECT_EQ(w->questionField()->toPlainText(), "  where is my report\n?  ");
    QTest::keyClick(w->questionField(), Qt::Key_Return);
    brantel_shell_test::drain();
    // The two spaces at each end are gone, while the line break inside the question is kept.
    ASSERT_EQ(asked, (std::vector<std::string>{"where is my report\n?"}));
    EXPECT_TRUE(w->questionField()->toPlainText().isEmpty());
    // The gate is still shut here, so the field was emptied by the sending and not by the answer.
    EXPECT_EQ(w->session().machine.get().turn, M::TurnPhase::asking);

    // While the turn asks: both buttons disabled, submitting does nothing.
    type("next");
    EXPECT_FALSE(w->askButton()->isEnabled());
    // A running turn also blocks Find, although that button belongs to the other lane.
    EXPECT_FALSE(w->findButton()->isEnabled());
    QTest::keyClick(w->questionField(), Qt::Key_Return);
    // A click on a disabled button does nothing. Together with Return above, this tries both ways
    // to send, and the typed "next" must survive them.
    w->askButton()->click();
    brantel_shell_test::drain();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(w->questionField()->toPlainText(), "next");
    gate.release();
    brantel_shell_test::drain();
    // The finished turn alone enables Ask again, because "next" still stands in the field.
    EXPECT_TRUE(w->askButton()->isEnabled());

    // Only line breaks are sent, by Ctrl+Return as well.
    type("\n\n");
    // Line breaks are not stripped, so "\n\n" is not empty after the strip and may be sent.
    EXPECT_TRUE(w->askButton()->isEnabled());
    gate.open = true;
    QTest::keyClick(w->questionField(), Qt::Key_Return, Qt::ControlModifier);
    brantel_shell_test::drain();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "\n\n");

    // While a find finds, the Ask button is disabled too.
    w->session().machine.set(M::State{M::Lane::conversation, M::TurnPhase::idle, M::FindPhase::finding});
    type("again");
    // The state was set by hand because the machine's own steps do not lead to it: a find begins
    // only on the find lane and then holds that lane. Set directly, it tests the button's rule
    // without regard to the lane.
    EXPECT_FALSE(w->askButton()->isEnabled());
    QTest::keyClick(w->questionField(), Qt::Key_Return);
    brantel_shell_test::drain();
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(AskVeskWindowTest, ClosingWhileATurnRunsDropsTheAnswerQuietly) {
    setAvailable(true);
    auto w = window();
    Gate gate;
    std::vector<std::string> asked;
    // Stays false until the coroutine has passed the gate, so it tells a turn that still waits
    // from one that ran to its end.
    bool through = false;
    w->session().answerStep = [&gate, &asked, &through](std::string q) {
        return waitingAnswer(&gate, &asked, std::move(q), &through);
    };
    w->questionField()->setPlainText("where");
    w->askButton()->click();
    brantel_shell_test::drain();
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(w->session().machine.get().turn, M::TurnPhase::asking);
    // The windows open before the close, without the one under test, so the set taken at the end
    // must be equal if nothing new appeared.
    QSet<QWidget*> shownBefore;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top != w.get()) shownBefore.insert(top);
    // A QPointer turns null when its object is deleted, so the session can be asked about after
    // the window is gone without touching freed memory.
    QPointer<AskVeskModel> session(&w->session());
    // The window is destroyed while the coroutine is suspended at the gate, which is the moment
    // this test is about.
    w.reset();
    // The window's model goes with it, while its turn still waits for the answer.
    EXPECT_TRUE(session.isNull());
    EXPECT_FALSE(through);
    // Resumes the turn with its window and model gone. The answer step itself uses only the gate,
    // the list and the flag, all locals of this test.
    gate.release();
    brantel_shell_test::drain();
    // Closing does not stop the turn: the answer came in, and nothing showed it.
    EXPECT_TRUE(through);
    QSet<QWidget*> shownAfter;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible()) shownAfter.insert(top);
    // Equal sets mean that no message box or other window came up for the late answer.
    EXPECT_EQ(shownAfter, shownBefore);
    EXPECT_EQ(AskVeskWindowController::window(), nullptr);
}

TEST_F(AskVeskWindowTest, FindRulesAndAnswers) {
    auto w = window();
    // Two rows with the same path in two snapshots: each snapshot's copy is a result of its own,
    // so two citation rows are expected.
    const std::string two =
        R"({"answer":"hits","rows":[{"snapshot":"2024-05-01-120000","path":"Macintosh HD/a/another_file","name":"another_file","size":1,"mtime":1714564800},)"
        R"({"snapshot":"2024-04-01-090000","path":"Macintosh HD/a/another_file","name":"another_file","size":1,"mtime":1711962000}]})";
    server.push(ScriptedServer::Reply{ScriptedServer::answer(200, two)});
    w->findField()->setText(" \t ");
    EXPECT_FALSE(w->findButton()->isEnabled());
    QTest::keyClick(w->findField(), Qt::Key_Return);
    // Terms of only spaces and tabs do not start a find, so the reply queued above is still there
    // for the real one.
    EXPECT_EQ(w->session().machine.get().find, M::FindPhase::idle);
    w->findField()->setText("  another ");
    QTest::keyClick(w->findField(), Qt::Key_Return);
    // Checked right after the key press with no event loop run in between, so the phase changes
    // within the key event itself.
    EXPECT_EQ(w->session().machine.get().find, M::FindPhase::finding);
    EXPECT_FALSE(w->findButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().machine.get().find == M::FindPhase::answered; }, 20000));
    brantel_shell_test::drain();
    EXPECT_EQ(w->findField()->text(), "  another ");  // the terms stay
    EXPECT_EQ(w->findChildren<CitationRow*>().size(), 2);
    // The reply carried no truncated flag, so the line about more matches is not built.
    EXPECT_FALSE(w->findChild<QLabel*>("moreMatches"));

    struct Case {
        const char* shot;
        AnswerState state;
        const char* widget;  // what the answer shows
    };
    AnswerState more = AnswerState::rows({row("Macintosh HD/x"), row("Macintosh HD/y")});
    // rows() gives a state whose value is a variant. The flag is set on its Rows alternative,
    // which is the one it holds here, so std::get does not throw.
    std::get<AnswerState::Rows>(more.value).more = true;
    const std::vector<Case> cases = {
        {"find-rows-more", more, "moreMatches"},
        {"find-refused", AnswerState::refused("Couldn't reach the engine. <b>x</b>"), "refusedLine"},
        {"find-not-found", AnswerState::notFound(), "notFound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        // The state is set directly, so these rows need no server. Each replaces the one before in
        // the same window.
        w->session().fallbackState.set(c.state);
        brantel_shell_test::drain();
        // All three widgets are looked at for every state, so a widget left over from the row
        // before fails too.
        for (const char* name : {"moreMatches", "refusedLine", "notFound"})
            EXPECT_EQ(shown(w->findChild<QWidget*>(name)), std::string(name) == c.widget) << name;
        shoot(w.get(), c.shot);
    }
    // The refusal: the failure colour, the text as it is.
    w->session().fallbackState.set(AnswerState::refused("Couldn't reach the engine. <b>x</b>"));
    brantel_shell_test::drain();
    auto* text = w->findChild<QWidget*>("refusedLine")->findChild<QLabel*>("warningText");
    // As plain text the "<b>" shows as characters; a label that guesses the format would turn it
    // into bold type.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), "Couldn't reach the engine. <b>x</b>");
    // The failure colour is resolved for this very label, so the comparison holds in the light and
    // in the dark scheme.
    EXPECT_EQ(text->palette().color(QPalette::WindowText).rgb(),
              Surfaces::failure().resolve(text).rgb());
}

TEST_F(AskVeskWindowTest, ToggleConsentErrorLineAndScroll) {
    setAvailable(true);
    auto w = window();
    EXPECT_FALSE(shown(w->consentLabel()));
    w->strongerModelToggle()->click();
    // The toggle and the session follow each other. The click must reach the session here, and a
    // change made in the session must reach the toggle further down.
    EXPECT_TRUE(w->session().cloud.get());
    EXPECT_TRUE(shown(w->consentLabel()));
    EXPECT_EQ(w->consentLabel()->text(), "Your file names and this question leave your Mac.");
    EXPECT_EQ(AskVeskWindow::consentLine(), "Your file names and this question leave your Mac.");
    w->session().cloud.set(false);
    brantel_shell_test::drain();
    EXPECT_FALSE(w->strongerModelToggle()->isChecked());
    EXPECT_FALSE(shown(w->consentLabel()));

    EXPECT_FALSE(shown(w->findChild<QWidget*>("errorLine")));
    w->session().errorLine.set("The answer failed. <i>twice</i>");
    brantel_shell_test::drain();
    EXPECT_TRUE(shown(w->findChild<QWidget*>("errorLine")));

    // Twelve messages are more than the window's height can show, so the list has something to
    // scroll.
    std::vector<Message> list;
    for (int i = 0; i < 12; ++i)
        list.push_back(Message{QUuid::createUuid(), Message::Role::vesk,
                               "Answer number " + std::to_string(i), {}, {}});
    w->session().messages.set(list);
    QTest::qWait(50);
    QScrollBar* bar = w->messageScroll()->verticalScrollBar();
    // Without this the next check would prove nothing: a list that fits has a maximum of 0, and 0
    // equals 0.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // An unchanged count does not scroll.
    bar->setValue(0);
    // The same list is set again with the bar at the top. A person who has scrolled up is not
    // pulled down by an update that adds no message.
    w->session().messages.set(list);
    QTest::qWait(50);
    EXPECT_EQ(bar->value(), 0);
    // The count goes from 12 to 13, and that brings the list back to its end, for a message of the
    // person as well.
    list.push_back(Message{QUuid::createUuid(), Message::Role::person, "one more", {}, {}});
    w->session().messages.set(list);
    QTest::qWait(50);
    EXPECT_EQ(bar->value(), bar->maximum());
    // The toggle was switched off above; it goes on again so that the picture shows the consent
    // line together with the error line.
    w->strongerModelToggle()->click();
    shoot(w.get(), "conversation-error-consent");
}

TEST_F(AskVeskWindowTest, CitationsAndTimeMachine) {
    struct Case {
        const char* label;
        Citation citation;
        bool button;
        // Empty when pressing Open must not reach the workspace at all.
        std::optional<QString> reveals;
    };
    const AskVeskModel::TimeMachineTarget target{"2024-05-01-120000", "Macintosh HD/x", 1};
    const std::vector<Case> cases = {
        {"openable with a target",
         {"1", "report.txt", "2024-05-01-120000 · May 1, 2024", true, target},
         true,
         "backup-item 2024-05-01-120000 Macintosh HD/x"},
        {"other target",
         {"2", "b", "c", true, AskVeskModel::TimeMachineTarget{"s", "/p", 9}},
         true,
         "backup-item s /p"},
        {"openable without a target", {"3", "a", "b", true, std::nullopt}, true, std::nullopt},
        {"not openable", Citation::snapshot("2024-05-01-120000", "May 1, 2024"), false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The fake keeps adding to its list, so it is emptied for each row.
        workspace.calls.clear();
        // Each citation is tried twice, outside a bubble without a model and inside one with a
        // model. That is why the expected list below holds the same reveal two times.
        for (bool inBubble : {false, true}) {
            CitationRow r(c.citation, inBubble ? testModel(false) : nullptr,
                          inBubble ? "conversation" : "fallback");
            EXPECT_EQ(r.openButton() != nullptr, c.button);
            EXPECT_EQ(r.accessibleName(), QString::fromStdString(c.citation.name + ", " + c.citation.cite));
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&r);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->text(QAccessible::Name), r.accessibleName());
            // A screen reader meets the row as one element with no parts, so the button has to be
            // offered as an action of the row itself.
            EXPECT_EQ(a->childCount(), 0);
            // The Open button is the element's press action.
            QAccessibleActionInterface* actions = a->actionInterface();
            ASSERT_NE(actions, nullptr);
            // Without a button the row still has an action interface, but its list of actions is
            // empty.
            EXPECT_EQ(actions->actionNames().size(), c.button ? 1 : 0);
            if (c.button) actions->doAction(QAccessibleActionInterface::pressAction());
        }
        // A citation that is openable but has no target shows its button, yet pressing it must
        // leave the list empty.
        const std::vector<QString> expected =
            c.reveals ? std::vector<QString>{*c.reveals, *c.reveals} : std::vector<QString>{};
        EXPECT_EQ(workspace.calls, expected);
    }

    // The message's action: revealed with a target, nothing without.
    for (bool withTarget : {true, false}) {
        workspace.calls.clear();
        Message m{QUuid::createUuid(), Message::Role::vesk, "It is in <b>May</b>.", {},
                  Citation{"o", "x", "y", true,
                           withTarget ? std::optional(target) : std::nullopt}};
        MessageBubble bubble(m, testModel(false));
        // The button is there with and without a target; only what a click does is different.
        ASSERT_TRUE(bubble.actionButton());
        EXPECT_EQ(bubble.actionButton()->text(), "Open in Time Machine");
        bubble.actionButton()->click();
        EXPECT_EQ(workspace.calls.size(), withTarget ? 1u : 0u);
        EXPECT_EQ(bubble.findChild<QLabel*>("messageText")->text(), "It is in <b>May</b>.");
    }
}

// The desktop's own workspace has no Time Machine to open: the person sees where the file is, as
// text to select, and "Copy" puts it on the clipboard.
TEST_F(AskVeskWindowTest, WithoutTimeMachineTheFileIsShownToCopy) {
    brantel_shell_test::ThemedApplication themed;
    brantel_shell_test::ProductionWorkspace desktop;
    // Takes the place of the fixture's fake for this test, so that the desktop's real answer to a
    // reveal is seen.
    AppRoot::workspace = &desktop.workspace;
    const AskVeskModel::TimeMachineTarget target{"2024-05-01-120000",
                                                 "Macintosh HD/Users/a/report.txt", 1714564800};
    const QString where = "Snapshot: 2024-05-01-120000\nPath: Macintosh HD/Users/a/report.txt";
    Message m{QUuid::createUuid(),
              Message::Role::vesk,
              "It is in May.",
              {Citation{"1", "report.txt", "2024-05-01-120000", true, target}},
              Citation{"o", "x", "y", true, target}};
    MessageBubble bubble(m, testModel(false));
    auto* citation = bubble.findChild<CitationRow*>();
    ASSERT_NE(citation, nullptr);
    // The citation's button and the message's own button carry the same target, so both must lead
    // to the same text.
    for (QPushButton* open : {citation->openButton(), bubble.actionButton()}) {
        ASSERT_NE(open, nullptr);
        // Emptied before each round, or the second would pass on the text the first one copied.
        QGuiApplication::clipboard()->clear();
        open->click();
        // The box is looked for after click() has returned, so opening it does not block the
        // caller until it is answered.
        QMessageBox* box = brantel_shell_test::shownMessageBox();
        ASSERT_NE(box, nullptr) << open->text().toStdString();
        // This is the object name Qt itself gives to the label that holds a message box's
        // informative text.
        auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->text(), where);
        EXPECT_TRUE(info->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_TRUE(info->textInteractionFlags() & Qt::TextSelectableByKeyboard);
        // One picture is enough, as both buttons bring up the same box.
        if (open == citation->openButton()) {
            QTest::qWait(100);
            EXPECT_TRUE(
                box->grab().save(shotPath("backup-item-alert" + brantel_shell_test::darkSuffix(box))));
        }
        // "Copy" is the default answer.
        EXPECT_TRUE(brantel_shell_test::closesAlertSaying(
            "Time Machine isn't available on this system. The file is in this backup:", "Copy"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), where);
    }
    // desktop is a local of this test, so the global is turned back to the fixture's fake before
    // it goes out of scope.
    AppRoot::workspace = &workspace;
}

TEST_F(AskVeskWindowTest, OutsideTextsArePlain) {
    setAvailable(true);
    auto w = window();
    // The same markup is used as the message's text and as the file's name, two texts that come
    // from outside the program.
    const std::string odd = "<img src=x><b>b</b>";
    FileRow r = row("Macintosh HD/odd");
    r.name = odd;
    w->session().messages.set({Message{QUuid::createUuid(), Message::Role::vesk, odd,
                                       {Citation::fromRow(r)}, std::nullopt}});
    brantel_shell_test::drain();
    // Counts the labels that hold the markup, because a loop that met none would pass without
    // checking anything.
    int seen = 0;
    for (QLabel* l : w->findChildren<QLabel*>()) {
        if (l->text().contains("<img")) {
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);  // the message and the citation's name
    shoot(w.get(), "conversation-plain-text");
}

TEST_F(AskVeskWindowTest, ControllerOneWindowFrameAndPresence) {
    auto model = testModel(false);
    brantel_platform::FakeActivationPolicy policy;
    // The policy is a local of this test, so the pointer to it has to be taken back before the
    // test ends.
    DockPresence::setPolicy(&policy);
    // "Ask Vesk…" of the popover opens this window.
    AskVeskWindowController::registerInPopover();
    ASSERT_TRUE(PopoverHooks::presentAssistant);
    PopoverHooks::presentAssistant(model);
    // The hook is shared by the whole process, so it is cleared as soon as it has been used.
    PopoverHooks::presentAssistant = nullptr;
    QWidget* first = AskVeskWindowController::window();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "Ask Vesk");
    EXPECT_EQ(first->size(), QSize(460, 520));
    EXPECT_TRUE(first->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(first->windowFlags() & Qt::WindowMinimizeButtonHint);
    // Nothing saved: centred.
    const QRect screen = first->screen()->availableGeometry();
    // The distance is the sum of both directions, so 5 pixels across and 3 down still pass. This
    // leaves room for rounding and for the window's frame.
    EXPECT_LE((first->frameGeometry().center() - screen.center()).manhattanLength(), 8);
    EXPECT_EQ(policy.current(), brantel_platform::Presence::regular);

    // A mark on the session: if the second present built a new window, the text would be gone and
    // the pointer would differ.
    AskVeskWindowController::content()->session().errorLine.set("kept");
    AskVeskWindowController::present(model);
    EXPECT_EQ(AskVeskWindowController::window(), first);
    EXPECT_EQ(AskVeskWindowController::content()->session().errorLine.get(), "kept");
    EXPECT_EQ(QApplication::topLevelWidgets().count(first), 1);

    first->move(30, 40);
    first->resize(460, 400);
    brantel_shell_test::drain();
    // The frame is read back after the events have run, so the later comparison uses where the
    // window really was and not what was asked for.
    const QRect frame = first->geometry();
    first->close();
    // The controller lets go of the window on close itself, before the event loop runs again.
    EXPECT_EQ(AskVeskWindowController::window(), nullptr);
    brantel_shell_test::drain();

    AskVeskWindowController::present(model);
    QWidget* second = AskVeskWindowController::window();
    ASSERT_TRUE(second);
    // The second window starts with a new session: the mark and the messages do not survive a
    // close, while the frame does.
    EXPECT_FALSE(AskVeskWindowController::content()->session().errorLine.get());
    EXPECT_TRUE(AskVeskWindowController::content()->session().messages.get().empty());
    EXPECT_EQ(second->geometry(), frame);
    second->close();
    brantel_shell_test::drain();

    // Pinned by the screenshot harness: the policy stays as it was.
    policy.set(brantel_platform::Presence::accessory);
    // Opening the window made the policy regular above. While pinned, the same call must leave the
    // accessory setting alone.
    DockPresence::setPinnedBySnapshot(true);
    AskVeskWindowController::present(model);
    EXPECT_EQ(policy.current(), brantel_platform::Presence::accessory);
    AskVeskWindowController::window()->close();
    // Takes back the pin as well, which would otherwise hold in the tests that follow.
    DockPresence::resetForTesting();
    DockPresence::setPolicy(nullptr);
}

// Escape closes the window from each of its stops, reached by Tab and by Shift+Tab.
TEST_F(AskVeskWindowTest, EscapeClosesTheWindowFromEveryStop) {
    auto model = testModel(false);
    // Two directions and two stops make four rounds, each with a window of its own, since Escape
    // closes it.
    for (bool forward : {true, false})
        for (int stop : {0, 1}) {
            SCOPED_TRACE(std::string(forward ? "Tab" : "Shift+Tab") + " to stop " +
                         std::to_string(stop));
            AskVeskWindowController::present(model);
            // Closing may delete the window or only hide it. The guarded pointer allows both, and
            // the check after Escape accepts either.
            QPointer<QWidget> window = AskVeskWindowController::window();
            ASSERT_TRUE(window);
            // Keyboard focus works only in the active window, so the Tab presses would go nowhere
            // before this.
            ASSERT_TRUE(QTest::qWaitForWindowActive(window));
            AskVeskWindow* content = AskVeskWindowController::content();
            // Text in the field enables the Find button. A disabled button takes no focus, so Tab
            // could not reach the second stop.
            QTest::keyClicks(content->findField(), "report");
            brantel_shell_test::drain();
            const std::vector<QWidget*> stops{content->findField(), content->findButton()};
            QWidget* target = stops[stop];
            ASSERT_TRUE(BrantelRuntime::Testing::tabTo(window, target, forward));
            QTest::keyClick(target, Qt::Key_Escape);
            brantel_shell_test::drain();
            EXPECT_TRUE(window.isNull() || !window->isVisible());
            EXPECT_EQ(AskVeskWindowController::window(), nullptr);
            // Runs only after a failed check above, so that a window left open does not spoil the
            // next round.
            if (QWidget* w = AskVeskWindowController::window()) w->close();
            brantel_shell_test::drain();
        }
}

TEST_F(AskVeskWindowTest, LayoutFileOfBothLanes) {
    // Switched on before this test makes a window; TearDown takes the override back.
    GridProbes::overrideEnabledForTesting(true);
    const std::set<QString> areas{"askvesk", "conversation", "fallback"};
    struct Case {
        const char* label;
        bool available;
        std::set<std::string> expected;
    };
    // The names a layout file must hold, no more and no fewer. Citations appear in both lanes, the
    // question row and the bubble only in the conversation.
    const std::vector<Case> cases = {
        {"conversation", true, {"area:askvesk", "area:conversation", "probe:question-row", "probe:bubble", "probe:citation"}},
        {"find", false, {"area:askvesk", "area:fallback", "probe:citation"}},
    };
    QTemporaryDir out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setAvailable(c.available);
        // The probes are shared by the process. Without clearing, the conversation's entries could
        // still be there when the find lane is written.
        GridProbes::shared().clear(areas);
        AskVeskWindowController::present(testModel(false));
        AskVeskWindow* w = AskVeskWindowController::content();
        const FileRow r = row("Macintosh HD/a/report.txt");
        if (c.available)
            w->session().messages.set({Message{QUuid::createUuid(), Message::Role::vesk, "Here.",
                                               {Citation::fromRow(r)}, std::nullopt}});
        else
            w->session().fallbackState.set(AnswerState::rows({r}));
        // Lets the window lay itself out, so that the positions written below are the final ones.
        QTest::qWait(50);
        const QString path = out.filePath(QString(c.label) + "-layout.json");
        const QSize size = AskVeskWindowController::window()->size();
        GridProbes::shared().write(path, QSizeF(size), nullptr, areas);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The ordered type keeps the keys as they stand in the file. The plain json type sorts
        // them itself, so the two order checks below would pass for any file.
        const auto json = nlohmann::ordered_json::parse(f.readAll().toStdString());
        EXPECT_EQ(json.begin().key(), "probes");
        // A set, so a probe that appears several times counts once: the test asks which ones are
        // there, not how many.
        std::set<std::string> seen;
        for (const auto& p : json.at("probes")) {
            std::vector<std::string> keys;
            for (const auto& item : p.items()) keys.push_back(item.key());
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
            seen.insert(p.at("kind").get<std::string>() + ":" + p.at("name").get<std::string>());
            const double x = p.at("x"), y = p.at("y"), wd = p.at("width"), h = p.at("height");
            EXPECT_GE(x, 0);
            EXPECT_GE(y, 0);
            // Each probe must lie within the window whose size was written with it. The 0.01
            // allows for rounding in the written numbers.
            EXPECT_LE(x + wd, size.width() + 0.01) << p.dump();
            EXPECT_LE(y + h, size.height() + 0.01) << p.dump();
        }
        EXPECT_EQ(seen, c.expected);
        // Closed in every round, so that the next lane gets a new window made under its own model
        // setting.
        AskVeskWindowController::window()->close();
        brantel_shell_test::drain();
    }
}

}  // namespace
}  // namespace Brantel
