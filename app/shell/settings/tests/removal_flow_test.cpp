// The removal flow in process, with shortened times: the section's phases and its dialog, the
// steps in order against no helper, a silent helper and a failing login item, what is still in
// place afterwards, and a window that keeps drawing while the release is awaited.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QKeySequence>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <fstream>

#include "app/kit/login_item.hpp"
#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/shell/settings/pane_strings.hpp"
#include "app/shell/settings/removal_flow.hpp"
#include "app/shell/settings/removal_section.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/themed.hpp"

namespace {

using namespace std::chrono_literals;
using Brantel::RemovalFlow;
using Brantel::RemovalLeftover;
using Brantel::RemovalPhase;
using Brantel::RemovalSection;
using Brantel::RemovalStep;
using Brantel::RemovalSupport;
using Case = RemovalPhase::Case;
using BrantelActivation::HelperConnection;

// A helper socket that takes every connection into its queue and never answers.
class SilentHelper {
  public:
    SilentHelper() {
        path_ = dir_.path().toStdString() + "/helper.sock";
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    ~SilentHelper() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

  private:
    QTemporaryDir dir_;
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

// The support with short times whose operations are recorded; nothing of the real machine is
// touched unless a test puts it back.
struct Recorded {
    std::vector<RemovalPhase> phases;
    int terminations = 0;
    int loginCalls = 0;
    std::vector<RemovalLeftover> leftovers;

    RemovalSupport support() {
        RemovalSupport s = RemovalSupport::standard();
        s.removalDeadline = 300ms;
        s.quitPause = 100ms;
        s.settleTime = 0ms;
        s.releaseDeadline = 0.3;
        s.joinRelease = [](double) {};
        s.removeComponents = [] {
            return Brantel::boundedComponentRemoval(
                [] {
                    return BrantelActivation::Result<HelperConnection,
                                                     BrantelActivation::ActivationFailure>(
                        HelperConnection::endpoint("/nonexistent/helper.sock"));
                },
                BrantelRuntime::BootClock::shared(), 300ms);
        };
        s.removeLoginItem = [this] { ++loginCalls; };
        s.leftovers = [this] { return leftovers; };
        s.terminate = [this] { ++terminations; };
        return s;
    }
    std::shared_ptr<RemovalFlow> flow(RemovalSupport s) {
        auto f = RemovalFlow::create(std::move(s));
        QObject::connect(&f->phase, &BrantelRuntime::ObservableSignal::changed,
                         [this, raw = f.get()] { phases.push_back(raw->phase()); });
        return f;
    }
};

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    return QTest::qWaitFor(done, ms);
}

const std::vector<RemovalPhase> kAllSteps{RemovalPhase::running(RemovalStep::unmountingDestination),
                                          RemovalPhase::running(RemovalStep::removingComponents),
                                          RemovalPhase::running(RemovalStep::removingLoginItem),
                                          RemovalPhase::quitting()};

TEST(RemovalPhaseTest, AdvancesThroughTheStepsOnly) {
    for (size_t i = 0; i + 1 < kAllSteps.size(); ++i)
        EXPECT_EQ(kAllSteps[i].advanced(), kAllSteps[i + 1]);
    for (const auto& still : {RemovalPhase::idle(), RemovalPhase::confirming(),
                              RemovalPhase::quitting(), RemovalPhase::incomplete({})})
        EXPECT_EQ(still.advanced(), still);
    EXPECT_EQ(Brantel::next(RemovalStep::removingLoginItem), std::nullopt);
    EXPECT_EQ(Brantel::line(RemovalStep::unmountingDestination),
              "Unmounting the backup destination…");
    EXPECT_EQ(Brantel::line(RemovalStep::removingComponents),
              "Removing Brantel's system components…");
    EXPECT_EQ(Brantel::line(RemovalStep::removingLoginItem), "Removing the login item…");
    EXPECT_EQ(Brantel::RemovalVoice::quitLine(),
              "Quitting — now drag Brantel from Applications to the Trash.");
}

// From the keyboard: Return on the button asks the question, which opens on Cancel. Each key on
// Cancel (Return, Enter, Space, Escape) cancels and the focus comes back to the button, its ring
// showing; Return, Enter and Space on "Remove Brantel" remove.
TEST(RemovalSectionTest, TheKeysOnTheQuestionDoWhatTheFocusedButtonSays) {
    struct Case {
        const char* button;
        Qt::Key key;
        bool removes;
    };
    const Case cases[] = {
        {"removalCancel", Qt::Key_Return, false}, {"removalCancel", Qt::Key_Enter, false},
        {"removalCancel", Qt::Key_Space, false},  {"removalCancel", Qt::Key_Escape, false},
        {"removalConfirm", Qt::Key_Return, true}, {"removalConfirm", Qt::Key_Enter, true},
        {"removalConfirm", Qt::Key_Space, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + QKeySequence(c.key).toString().toStdString());
        Recorded rec;
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->addWidget(new QPushButton("Before", &window));
        auto* section = new RemovalSection(rec.flow(rec.support()), &window);
        column->addWidget(section);
        Brantel::Themed::apply(&window);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_TRUE(BrantelRuntime::Testing::tabTo(&window, section->removeButton()));
        QTest::keyClick(section->removeButton(), Qt::Key_Return);
        ASSERT_TRUE(waitFor(
            [&] { return section->dialog() != nullptr && section->dialog()->isActiveWindow(); }));
        QPointer<QMessageBox> dialog = section->dialog();
        auto* target = dialog->findChild<QPushButton*>(c.button);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(QApplication::focusWidget(), dialog->findChild<QPushButton*>("removalCancel"))
            << "the question opens on its Cancel";
        if (QApplication::focusWidget() != target) target->setFocus(Qt::TabFocusReason);
        QTest::keyClick(target, c.key);
        if (c.removes) {
            EXPECT_TRUE(waitFor([&] { return rec.terminations == 1; }));
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return dialog.isNull() || !dialog->isVisible(); }));
        EXPECT_EQ(section->flow().phase(), RemovalPhase::idle());
        // Back in its window (made active again as the question goes).
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        EXPECT_EQ(QApplication::focusWidget(), section->removeButton())
            << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
        EXPECT_GE(BrantelRuntime::Testing::ringNow(&window, section->removeButton()), 3.0);
        EXPECT_EQ(rec.terminations, 0);
    }
}

TEST(RemovalSectionTest, TheDialogAndItsDismissals) {
    Recorded rec;
    RemovalSection section(rec.flow(rec.support()));
    section.show();
    EXPECT_EQ(section.visibleTexts(), QStringList{"Remove Brantel from this Mac…"});

    // The button opens the question; pressing it again changes nothing.
    QTest::mouseClick(section.removeButton(), Qt::LeftButton);
    ASSERT_EQ(section.flow().phase(), RemovalPhase::confirming());
    ASSERT_NE(section.dialog(), nullptr);
    EXPECT_EQ(section.dialog()->text(), "Remove Brantel from this Mac?");
    EXPECT_TRUE(section.dialog()->informativeText().startsWith("This stops and removes"));
    EXPECT_FALSE(section.removeButton()->isVisible());
    QMessageBox* first = section.dialog();
    section.flow().pressRemove();
    EXPECT_EQ(section.flow().phase(), RemovalPhase::confirming());
    EXPECT_EQ(section.dialog(), first);

    // Cancel brings the button back.
    section.dialog()->findChild<QPushButton*>("removalCancel")->click();
    EXPECT_EQ(section.flow().phase(), RemovalPhase::idle());
    EXPECT_TRUE(section.removeButton()->isVisible());

    // So does Escape.
    section.removeButton()->click();
    ASSERT_NE(section.dialog(), nullptr);
    QTest::keyClick(section.dialog(), Qt::Key_Escape);
    EXPECT_EQ(section.flow().phase(), RemovalPhase::idle());
    EXPECT_TRUE(waitFor([&] { return section.dialog() == nullptr; }, 1000));

    // After "Remove Brantel" the dialog's own dismissal does not undo it.
    section.removeButton()->click();
    ASSERT_NE(section.dialog(), nullptr);
    section.dialog()->findChild<QPushButton*>("removalConfirm")->click();
    EXPECT_EQ(section.flow().phase(), RemovalPhase::running(RemovalStep::unmountingDestination));
    section.flow().dialogDismissed();
    section.flow().cancel();
    EXPECT_EQ(section.flow().phase().c, Case::running);
    EXPECT_FALSE(section.removeButton()->isVisible());
    ASSERT_TRUE(waitFor([&] { return rec.terminations == 1; }));
}

// No helper at all: the release and the removal end at once, and the lines follow each other.
TEST(RemovalRunTest, WithoutAHelperTheStepsFollowInOrder) {
    Recorded rec;
    RemovalSupport s = rec.support();
    const auto saved = BrantelActivation::ActivationTerminate::release;
    BrantelActivation::ActivationTerminate::release = [] {
        (void)HelperConnection::endpoint("/nonexistent/helper.sock").release();
    };
    s.joinRelease = BrantelActivation::ActivationTerminate::joinOnTerminateRelease;
    RemovalSection section(rec.flow(s));
    std::vector<QString> lines;
    QObject::connect(&section.flow().phase, &BrantelRuntime::ObservableSignal::changed, &section,
                     [&] { lines.push_back(section.visibleTexts().value(0)); });
    section.flow().pressRemove();
    section.flow().confirm();
    ASSERT_TRUE(waitFor([&] { return rec.terminations == 1; }));
    BrantelActivation::ActivationTerminate::release = saved;
    std::vector<RemovalPhase> expected{RemovalPhase::confirming()};
    expected.insert(expected.end(), kAllSteps.begin(), kAllSteps.end());
    EXPECT_EQ(rec.phases, expected);
    EXPECT_EQ(rec.loginCalls, 1);
    const std::vector<QString> shown{
        "", "Unmounting the backup destination…", "Removing Brantel's system components…",
        "Removing the login item…", "Quitting — now drag Brantel from Applications to the Trash."};
    EXPECT_EQ(lines, shown);
    // The quit line says what stays on purpose.
    EXPECT_TRUE(section.visibleTexts().last().startsWith("Left on purpose: the data root"));
}

// A helper that takes the calls and never answers: the release wait and the removal end at their
// bounds, the flow goes on, and the GUI thread keeps turning all the while.
TEST(RemovalRunTest, ASilentHelperIsLeftBehindAtItsBounds) {
    SilentHelper silent;
    ASSERT_TRUE(silent.ok());
    Recorded rec;
    RemovalSupport s = rec.support();
    const std::string sock = silent.path();
    const auto saved = BrantelActivation::ActivationTerminate::release;
    BrantelActivation::ActivationTerminate::release = [sock] {
        (void)HelperConnection::endpoint(sock).release();
    };
    s.joinRelease = BrantelActivation::ActivationTerminate::joinOnTerminateRelease;
    s.releaseDeadline = 0.6;
    s.removeComponents = [sock] {
        return Brantel::boundedComponentRemoval(
            [sock] {
                return BrantelActivation::Result<HelperConnection,
                                                 BrantelActivation::ActivationFailure>(
                    HelperConnection::endpoint(sock));
            },
            BrantelRuntime::BootClock::shared(), 400ms);
    };
    s.removalDeadline = 2s;  // the removal's own bound ends it first
    auto flow = rec.flow(s);

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (flow->phase() == RemovalPhase::running(RemovalStep::unmountingDestination)) ++ticks;
    });
    timer.start(20);
    QElapsedTimer clock;
    clock.start();
    flow->pressRemove();
    flow->confirm();
    ASSERT_TRUE(waitFor([&] { return flow->phase() != kAllSteps[0]; }));
    const qint64 release = clock.elapsed();
    ASSERT_TRUE(waitFor([&] { return rec.terminations == 1; }));
    const qint64 total = clock.elapsed();
    BrantelActivation::ActivationTerminate::release = saved;

    // The release was held for its whole bound, and the timer kept firing through it.
    EXPECT_GE(release, 550);
    EXPECT_GE(ticks, 10);
    // The removal ended at its own bound, well before the outer deadline.
    EXPECT_LT(total, 600 + 2000);
    EXPECT_EQ(rec.loginCalls, 1);
    EXPECT_EQ(rec.phases.back(), RemovalPhase::quitting());
}

// The outer deadline holds a removal that never ends by itself.
TEST(RemovalRunTest, TheDeadlineBoundsTheComponentStep) {
    Recorded rec;
    RemovalSupport s = rec.support();
    s.removeComponents = [] {
        return Brantel::offGuiWithin([] { ::usleep(3'000'000); },
                                     BrantelRuntime::BootClock::shared(), 10s);
    };
    s.removalDeadline = 300ms;
    auto flow = rec.flow(s);
    QElapsedTimer clock;
    clock.start();
    flow->pressRemove();
    flow->confirm();
    ASSERT_TRUE(waitFor([&] { return rec.terminations == 1; }));
    EXPECT_LT(clock.elapsed(), 2500);
}

// A login item that cannot be removed (a folder stands where its entry is) stops nothing.
TEST(RemovalRunTest, AFailingLoginItemCallIsIgnored) {
    QTemporaryDir home;
    const std::filesystem::path autostart = home.path().toStdString() + "/autostart";
    std::filesystem::create_directories(autostart / BrantelKit::LoginItem::kEntryName / "x");
    BrantelKit::LoginItem::setPathsForTesting(BrantelKit::LoginItem::Paths{autostart, "/bin/true"});
    ASSERT_FALSE(BrantelKit::LoginItem::setEnabled(false).ok());

    Recorded rec;
    RemovalSupport s = rec.support();
    s.removeLoginItem = RemovalSupport::standard().removeLoginItem;
    auto flow = rec.flow(s);
    flow->pressRemove();
    flow->confirm();
    ASSERT_TRUE(waitFor([&] { return rec.terminations == 1; }));
    EXPECT_EQ(rec.phases.back(), RemovalPhase::quitting());
}

// Something still in place: the list with what to do by hand, and Quit only when pressed.
TEST(RemovalRunTest, ItemsStillInPlaceWaitForQuit) {
    Recorded rec;
    rec.leftovers = {
        {RemovalLeftover::Kind::daemonServing, "127.0.0.1:4280"},
        {RemovalLeftover::Kind::helperUnit, "/etc/systemd/system/com.brantel.helper.socket"}};
    RemovalSection section(rec.flow(rec.support()));
    section.show();
    section.flow().pressRemove();
    section.flow().confirm();
    ASSERT_TRUE(waitFor([&] { return section.flow().phase().c == Case::incomplete; }));
    QTest::qWait(300);
    EXPECT_EQ(rec.terminations, 0);
    const QStringList texts = section.visibleTexts();
    ASSERT_EQ(texts.size(), 5) << texts.join("\n").toStdString();
    EXPECT_EQ(texts[0], Brantel::paneText("removal.incomplete"));
    EXPECT_EQ(texts[1],
              "• The backup daemon still answers on 127.0.0.1:4280. Stop it: sudo systemctl "
              "disable --now brantel-daemon.service");
    EXPECT_EQ(texts[2],
              "• The setup helper's unit is still at "
              "/etc/systemd/system/com.brantel.helper.socket. Remove it: sudo systemctl disable "
              "--now com.brantel.helper.socket; sudo rm "
              "/etc/systemd/system/com.brantel.helper.socket");
    EXPECT_EQ(texts[4], "Quit");
    QTest::mouseClick(section.quitButton(), Qt::LeftButton);
    QTest::mouseClick(section.quitButton(), Qt::LeftButton);
    EXPECT_EQ(rec.terminations, 1);
}

// The inventory lists exactly what is present, in order, and a closed control port as gone.
TEST(RemovalInventoryTest, ListsWhatIsStillInPlace) {
    QTemporaryDir root;
    const std::string r = root.path().toStdString();
    BrantelKit::LoginItem::setPathsForTesting(
        BrantelKit::LoginItem::Paths{r + "/autostart", "/opt/brantel/brantel"});
    Brantel::RemovalInventory inv;
    inv.daemonExecutable = r + "/libexec/brantel-daemon";
    inv.daemonUnit = r + "/units/brantel-daemon.service";
    inv.helperExecutable = r + "/helper/com.brantel.helper";
    inv.helperUnits = {r + "/units/com.brantel.helper.service",
                       r + "/units/com.brantel.helper.socket"};
    inv.helperSocket = r + "/run/helper.sock";
    // A port nothing listens on.
    inv.controlPort = 1;
    EXPECT_TRUE(inv.stillInPlace().empty());

    std::filesystem::create_directories(r + "/units");
    std::ofstream(inv.daemonUnit) << "unit";
    std::ofstream(inv.helperUnits[1]) << "socket";
    ASSERT_TRUE(BrantelKit::LoginItem::setEnabled(true).ok());
    using Kind = RemovalLeftover::Kind;
    const std::vector<RemovalLeftover> expected{
        {Kind::daemonUnit, inv.daemonUnit},
        {Kind::helperUnit, inv.helperUnits[1]},
        {Kind::loginItem, r + "/autostart/brantel.desktop"}};
    EXPECT_EQ(inv.stillInPlace(), expected);
    ASSERT_TRUE(BrantelKit::LoginItem::setEnabled(false).ok());
}

}  // namespace
