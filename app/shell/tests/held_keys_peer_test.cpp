// Keys held down on a real X server, with its own auto-repeat, against the real daemon with a
// bucket on the S3 test server that holds a second machine's recent history, driven stage by stage
// by tests/peer/70-app-held-keys.sh under Xvfb (skipped unless BRANTEL_HELD_KEYS_PEER_STAGE names a
// stage). Each key is held 1.5 s by xdotool, as a person holds it: the X server sends its repeats
// as it does to any program, flagged by Qt or not. The script's relay in front of the daemon
// writes the first line of every request (BRANTEL_HELD_KEYS_PEER_REQUESTS), so what the holds
// sent the daemon is counted there: one confirmation, one dismissal, one check, no removal.
#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "app/kit/control_client.hpp"
#include "app/runtime/control_port.hpp"
#include "app/runtime/helper_port.hpp"
#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/shell/activation/activation_card.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/settings/destinations_settings.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/settings/settings_window.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/components.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Task;
using Flow = BrantelKit::AdoptionFlow;
using Phase = Brantel::ActivationModel::Phase;

bool stage(const char* name) { return peerEnv("BRANTEL_HELD_KEYS_PEER_STAGE") == name; }

// The presses of one key the application received from the X server (each once, however many
// widgets it was offered to), and how many of them Qt flagged as repeats.
class XPresses : public QObject {
  public:
    explicit XPresses(int key) : key_(key) { qApp->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress && e->type() != QEvent::ShortcutOverride) return false;
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->nativeScanCode() == 0) return false;
        if (k->key() == Qt::Key_Shift) behind_ = true;
        if (k->key() != key_) return false;
        if (times_.insert(k->timestamp()).second && k->isAutoRepeat()) ++flagged_;
        return false;
    }
    size_t count() const { return times_.size(); }
    size_t flagged() const { return flagged_; }
    // Shift, pressed after the held key's release, was read: the X server sends a client's events
    // in order, so everything of the hold was read before it.
    bool allRead() const { return behind_; }

  private:
    int key_;
    std::set<ulong> times_;
    size_t flagged_ = 0;
    bool behind_ = false;
};

// The application's port to the daemon (through the relay), counting the calls it starts, so a
// test knows how many requests are on their way.
class CountingPort final : public BrantelRuntime::ControlPort {
  public:
    explicit CountingPort(BrantelKit::ControlClient client) : port_(std::move(client)) {}
    size_t started(const std::string& call) const {
        const auto at = calls_.find(call);
        return at == calls_.end() ? 0 : at->second;
    }
    int64_t port() const override { return port_.port(); }
    Task<BrantelRuntime::ControlResult<CW::Status>> status() override { return port_.status(); }
    Task<BrantelRuntime::ControlResult<std::vector<CW::Destination>>> destinations() override {
        return port_.destinations();
    }
    Task<BrantelRuntime::ControlResult<CW::AdoptionState>> adoption() override {
        return port_.adoption();
    }
    Task<bool> health() override { return port_.health(); }
    Task<BrantelRuntime::ControlResult<CW::AdoptionConfirmResult>> confirmAdoption(
        std::string prefix) override {
        ++calls_["confirm"];
        return port_.confirmAdoption(std::move(prefix));
    }
    Task<BrantelRuntime::ControlResult<void>> dismissAdoption() override {
        ++calls_["dismiss"];
        return port_.dismissAdoption();
    }
    Task<BrantelRuntime::ControlResult<void>> unbindAdoption() override {
        ++calls_["unbind"];
        return port_.unbindAdoption();
    }
    Task<BrantelRuntime::ControlResult<void>> putDestinationSpec(
        CW::Destination::Spec spec) override {
        ++calls_["put"];
        return port_.putDestinationSpec(std::move(spec));
    }
    Task<BrantelRuntime::ControlResult<CW::Destination>> putDestination(
        CW::Destination::Spec spec, CW::Credentials credentials) override {
        ++calls_["put"];
        return port_.putDestination(std::move(spec), std::move(credentials));
    }
    Task<BrantelRuntime::ControlResult<void>> deleteDestination(std::string id) override {
        ++calls_["remove"];
        return port_.deleteDestination(std::move(id));
    }
    Task<BrantelRuntime::ControlResult<void>> deleteBudget(std::string id) override {
        ++calls_["budget"];
        return port_.deleteBudget(std::move(id));
    }
    Task<BrantelRuntime::ControlResult<CW::VerifyResult>> verifyDestination(
        std::string id) override {
        ++calls_["verify"];
        return port_.verifyDestination(std::move(id));
    }

  private:
    BrantelRuntime::ClientControlPort port_;
    std::map<std::string, size_t> calls_;
};

class HeldKeysPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (peerEnv("BRANTEL_HELD_KEYS_PEER_STAGE").empty())
            GTEST_SKIP() << "run by 70-app-held-keys.sh";
        std::filesystem::create_directories(bundle() + "/Contents/Resources");
        std::ofstream(bundle() + "/Contents/Resources/brantel-daemon") << "x";
        // The activation goes to a helper of the test's own, which counts it and fails it, so a
        // "Try Again" stands where Activate was.
        for (int i = 0; i < 40; ++i)
            helper->activations.push_back(
                {{},
                 BrantelKit::Err{BrantelActivation::ActivationFailure{
                     BrantelActivation::ActivationFailure::Kind::busy, "running"}}});
        auto services = Brantel::AppModel::Services::production(BrantelKit::ControlClient(
            "127.0.0.1", std::stoll(peerEnv("BRANTEL_HELD_KEYS_PEER_PORT"))));
        port = std::make_shared<CountingPort>(BrantelKit::ControlClient(
            "127.0.0.1", std::stoll(peerEnv("BRANTEL_HELD_KEYS_PEER_PORT"))));
        services.control = port;
        services.preferences = &prefs;
        services.activation = {helper, nullptr, nullptr, {}, bundle()};
        model = Brantel::AppModel::createForTest(
            services, true, std::make_shared<BrantelRuntime::EmptyConnections>());
    }
    void TearDown() override {
        Brantel::PopoverHooks::activationCard = nullptr;
        Brantel::PopoverHooks::adoptionSheet = nullptr;
        if (model) model->stopPolling();
        QTest::qWait(50);
    }
    std::string bundle() const { return dir.path().toStdString() + "/Brantel.app"; }
    bool waitFor(const std::function<bool()>& done, int seconds = 30) {
        return QTest::qWaitFor(done, seconds * 1000);
    }
    // The requests that reached the daemon whose first line matches `pattern`, once as many as
    // the application started of `call` have.
    size_t requests(const std::string& pattern, const std::string& call) {
        EXPECT_TRUE(waitFor([&] { return requests(pattern) >= port->started(call); }, 60))
            << port->started(call) << " " << call << " started, not all reached the daemon";
        return requests(pattern);
    }
    static size_t requests(const std::string& pattern) {
        std::ifstream in(peerEnv("BRANTEL_HELD_KEYS_PEER_REQUESTS"));
        const std::regex re(pattern);
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, re)) ++n;
        return n;
    }
    // `xkey` (an X key name) held down 1.5 s by xdotool, one process, on whatever has the X
    // server's keyboard (`on`, which holds the focus). The application received several presses
    // of it: the X server repeated it.
    void hold(QWidget* on, const char* xkey, Qt::Key key) {
        ASSERT_EQ(QApplication::focusWidget(), on)
            << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
        // What the key presses may be made again meanwhile.
        const std::string name = BrantelRuntime::Testing::nameOf(on);
        XPresses presses(key);
        QProcess xdotool;
        xdotool.start("xdotool", {"keydown", xkey, "sleep", "1.5", "keyup", xkey, "key", "Shift_L"});
        ASSERT_TRUE(waitFor([&] { return xdotool.state() == QProcess::NotRunning; }, 60))
            << "xdotool did not end";
        ASSERT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
        ASSERT_TRUE(waitFor([&] { return presses.allRead(); }, 60))
            << "the Shift sent after the release did not come";
        BrantelRuntime::Testing::settle();
        std::fprintf(stderr, "%s held on %s: %zu X presses, %zu flagged by Qt\n", xkey,
                     name.c_str(), presses.count(), presses.flagged());
        EXPECT_GE(presses.count(), 5u) << "the X server did not repeat " << xkey;
        unflaggedRepeats += presses.count() - 1 - presses.flagged();
    }
    // Some repeats came as the X server's unflagged releases and presses (the script's relay
    // splits them), so the holds tried what they are for.
    void expectUnflaggedRepeats() const {
        EXPECT_GT(unflaggedRepeats, 0u) << "Qt flagged every repeat";
    }

    QTemporaryDir dir;
    BrantelRuntime::Preferences prefs{dir.path() + "/Brantel.ini"};
    std::shared_ptr<BrantelRuntime::FakeHelperPort> helper =
        std::make_shared<BrantelRuntime::FakeHelperPort>();
    std::shared_ptr<CountingPort> port;
    std::shared_ptr<Brantel::AppModel> model;
    size_t unflaggedRepeats = 0;
};

// The popover, as the tray opens it (a popup that has the keyboard), with the offer of the
// earlier history: Space held on the sheet's switch turns it on; Return held on "Adopt previous
// backups" confirms once (the daemon refuses: the history is recent); KP_Enter held on "Start
// fresh" dismisses once and goes on to press nothing, though the keyboard lands on Activate;
// Return, then Space, held on Activate activates once each.
TEST_F(HeldKeysPeer, TheAdoptionSheetAndActivate) {
    if (!stage("popover")) GTEST_SKIP();
    Brantel::registerActivationCard();
    Brantel::AdoptionSheet::installInPopover();
    brantel_shell_testing::AppTheme theme;
    model->activation().phase.set(Phase::of(Phase::Case::needed));
    model->setPopover(Brantel::PopoverScreen::running);
    Brantel::PopoverWindow popover;
    theme.apply(&popover);
    popover.setContent(new Brantel::PopoverView(model));
    popover.move(40, 40);
    popover.show();
    model->setPopoverVisible(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    auto shownButton = [&](const char* name) -> QPushButton* {
        for (auto* b : popover.findChildren<QPushButton*>(name))
            if (b->isVisible()) return b;
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return model->adoption().pendingCandidate().has_value(); }))
        << model->connectionError().value_or("(read)");
    ASSERT_TRUE(waitFor([&] { return shownButton("adoptionRow") != nullptr; }, 5));
    shownButton("adoptionRow")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(shownButton("adoptionRow"), Qt::Key_Return);
    Brantel::AdoptionSheet* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] {
        sheet = popover.findChild<Brantel::AdoptionSheet*>();
        return sheet != nullptr && sheet->isVisible();
    }, 5));
    QAbstractButton* toggle = sheet->acknowledgeSwitch();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == toggle; }, 5));

    QSignalSpy toggled(toggle, &QAbstractButton::toggled);
    hold(toggle, "space", Qt::Key_Space);
    EXPECT_EQ(toggled.count(), 1);
    ASSERT_TRUE(toggle->isChecked());

    ASSERT_TRUE(sheet->adoptButton()->isEnabled());
    sheet->adoptButton()->setFocus(Qt::TabFocusReason);
    hold(sheet->adoptButton(), "Return", Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return model->adoption().flow().stage.c == Flow::Stage::Case::failed; }))
        << "the daemon did not refuse";
    EXPECT_EQ(requests("^POST /adoption/confirm ", "confirm"), 1u);

    QPushButton* fresh = sheet->startFreshButton();
    fresh->setFocus(Qt::TabFocusReason);
    hold(fresh, "KP_Enter", Qt::Key_Enter);
    ASSERT_TRUE(waitFor([&] { return !model->adoption().showsDetectionRow(); }));
    EXPECT_EQ(requests("^POST /adoption/dismiss ", "dismiss"), 1u);
    EXPECT_TRUE(popover.isVisible()) << "a repeat closed the popover";
    EXPECT_EQ(helper->count("activate"), 0u) << "a repeat pressed Activate";

    QPushButton* activate = shownButton("activationButton");
    ASSERT_NE(activate, nullptr);
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == activate; }, 5))
        << "the keyboard did not land on Activate";
    const auto attempted = [&](size_t n) {
        return waitFor([&] {
            return helper->count("activate") >= n &&
                   model->activation().phase().c == Phase::Case::failed;
        });
    };
    hold(activate, "Return", Qt::Key_Return);
    ASSERT_TRUE(attempted(1));
    EXPECT_EQ(helper->count("activate"), 1u);
    QPushButton* again = shownButton("activationButton");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), "Try Again");
    again->setFocus(Qt::TabFocusReason);
    hold(again, "space", Qt::Key_Space);
    ASSERT_TRUE(attempted(2));
    EXPECT_EQ(helper->count("activate"), 2u);
    EXPECT_TRUE(popover.isVisible());
    expectUnflaggedRepeats();
}

// The settings window's Destinations pane: Return held on "Check durability" checks once;
// Return, KP_Enter and Space held on "Remove…" open its question once and remove nothing.
TEST_F(HeldKeysPeer, TheDestinationsRow) {
    if (!stage("settings")) GTEST_SKIP();
    model->setSettingsTab(Brantel::SettingsTab::destinations);
    Brantel::SettingsScene::install(model);
    ASSERT_TRUE(Brantel::SettingsWindow::open());
    auto* window = Brantel::SettingsScene::window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->move(0, 0);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto actions = [&]() -> Brantel::DestinationActions* {
        auto* page = window->view()->page();
        auto* pane = page ? page->findChild<Brantel::DestinationsSettings*>() : nullptr;
        return pane ? pane->actionsFor(0) : nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return actions() != nullptr; }));

    actions()->verifyButton()->setFocus(Qt::TabFocusReason);
    hold(actions()->verifyButton(), "Return", Qt::Key_Return);
    EXPECT_EQ(requests("^POST /destinations/[^ ]+/verify ", "verify"), 1u);

    for (auto [xkey, key] : {std::pair{"Return", Qt::Key_Return},
                             std::pair{"KP_Enter", Qt::Key_Enter},
                             std::pair{"space", Qt::Key_Space}}) {
        SCOPED_TRACE(xkey);
        ASSERT_NE(actions(), nullptr);
        QPushButton* remove = actions()->removeButton();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        remove->setFocus(Qt::TabFocusReason);
        hold(remove, xkey, key);
        QPointer<QWidget> question = QApplication::activePopupWidget();
        ASSERT_FALSE(question.isNull()) << "no question, or a repeat answered it";
        EXPECT_NE(question->findChild<Brantel::ConfirmationPopover*>(), nullptr);
        EXPECT_EQ(requests("^DELETE /destinations/[^/ ]+ ", "remove"), 0u);
        question->close();
        ASSERT_TRUE(waitFor([] { return QApplication::activePopupWidget() == nullptr; }, 10));
    }
    EXPECT_EQ(model->destinations().size(), 1u);
    expectUnflaggedRepeats();
    delete window;
}

}  // namespace
}  // namespace brantel_shell_test
