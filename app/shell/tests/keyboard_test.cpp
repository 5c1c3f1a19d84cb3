// The popover from the keyboard alone, as the tray opens it: its running screen (the menu's rows,
// the activation card's Activate) and its connect screen (the provider rows, an opened row's
// buttons, Activate). Tab goes round the popover and back to its first stop, never stuck, through
// every control a person sees, in reading order, and Shift+Tab the same way back; every stop
// shows the focus ring at 3:1 against what it touches (Activate's on its accent fill and round
// it), in light and dark. Pictured as keyboard-popover-<screen>-<appearance>.png when
// BRANTEL_SCREENSHOT_DIR names a folder.
#include "app/connect-ui/manager_connections.hpp"

#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app/connect-ui/provider_row.hpp"
#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/shell/activation/activation_card.hpp"
#include "app/shell/connect_panel_host.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/welcome_window.hpp"
#include "platform/desktop/pasteboard.hpp"
#include "platform/secret_service/file_secret_store.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Testing::expectWalkedRound;
using Phase = Brantel::ActivationModel::Phase;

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
        ShellFixture::TearDown();
    }
    std::string bundle() const { return dir.path().toStdString() + "/Brantel.app"; }
    std::shared_ptr<Brantel::AppModel> model() {
        auto s = services();
        s.activation.helper = helper;
        s.activation.clock = &clock;
        s.activation.bundlePath = bundle();
        return track(Brantel::AppModel::createForTest(s, false, connections));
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
        m->setPopover(screen);
        stageReadings(*m, status(), std::nullopt,
                      running ? std::vector<CW::Destination>{destination("d1", "bkt")}
                              : std::vector<CW::Destination>{});
        Brantel::PopoverWindow popover;
        theme.applyInstead(&popover);
        popover.setContent(new Brantel::PopoverView(m));
        popover.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
        drain();
        QTest::qWait(50);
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
