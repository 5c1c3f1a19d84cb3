// The assistant window over the real brantel-daemon with real backups indexed, run by
// tests/peer/64-askvesk-window.sh (under Xvfb) and skipped otherwise:
//   BRANTEL_ASKVESK_WINDOW_STAGE  "indexed" or "stopped"
//   BRANTEL_ASKVESK_PEER_PORT     the daemon's control port on 127.0.0.1
//   BRANTEL_ASKVESK_PEER_TOKEN    the daemon's control-token file
//   BRANTEL_ASKVESK_WINDOW_SHOTS  where the screenshots go (named "-dark" when drawn dark)
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "app/runtime/control_port.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/askvesk/askvesk_copy.hpp"
#include "app/shell/askvesk/askvesk_window.hpp"
#include "app/shell/askvesk/askvesk_window_controller.hpp"
#include "app/shell/askvesk/tests/askvesk_test_support.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace Brantel {
namespace {

// An unset variable and an empty one both give "", so callers need only test empty(). Building a
// string from a null pointer would be undefined.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class AskVeskWindowPeer : public brantel_shell_test::ShellFixture {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, so it has
        // to cope with no window and no model.
        if (env("BRANTEL_ASKVESK_WINDOW_STAGE").empty())
            GTEST_SKIP() << "run by tests/peer/64-askvesk-window.sh against the daemon";
        const std::string tokenFile = env("BRANTEL_ASKVESK_PEER_TOKEN");
        // stoll throws on a text that is not a number, so the port must be set whenever the stage
        // is.
        BrantelKit::ControlClient client(std::stoll(env("BRANTEL_ASKVESK_PEER_PORT")),
                                         [tokenFile]() -> std::optional<std::string> {
                                             // The file is opened again each time the token is
                                             // asked for, so a token written later is picked up.
                                             // Only its first line counts, and a missing file or
                                             // an empty line gives no token.
                                             std::ifstream in(tokenFile);
                                             std::string token;
                                             if (!std::getline(in, token) || token.empty())
                                                 return std::nullopt;
                                             return token;
                                         });
        auto s = services();
        // Only the control port of the fixture's services is replaced by the real daemon's.
        s.control = std::make_shared<BrantelRuntime::ClientControlPort>(client);
        model = track(AppModel::createForTest(s, false,
                                              std::make_shared<BrantelRuntime::EmptyConnections>()));
    }
    void TearDown() override {
        // The window is closed before the fixture's own teardown, since it was presented with the
        // model that the fixture tracks.
        if (QWidget* w = AskVeskWindowController::window()) w->close();
        brantel_shell_test::drain();
        ShellFixture::TearDown();
    }
    static void shoot(QWidget* w, const char* name) {
        const QString dir = QString::fromStdString(env("BRANTEL_ASKVESK_WINDOW_SHOTS"));
        // ASSERT needs a function that returns void, and it leaves only this helper: the test goes
        // on after it.
        ASSERT_FALSE(dir.isEmpty());
        EXPECT_TRUE(w->grab().save(dir + "/askvesk-peer-" + name +
                                   brantel_shell_test::darkSuffix(w) + ".png"));
    }
    std::shared_ptr<AppModel> model;
};

TEST_F(AskVeskWindowPeer, FindThroughTheWindow) {
    // The window is pictured in the scheme the desktop's portal gives, once the process has it.
    brantel_shell_test::ThemedApplication themed;
    AskVeskWindowController::present(model);
    AskVeskWindow* w = AskVeskWindowController::content();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(AskVeskWindowController::window()));
    // No on-device model here: the find lane, its field holding the keyboard.
    EXPECT_EQ(w->lane(), AskVeskWindow::Lane::find);
    QTest::keyClicks(w->findField(), "another");
    QTest::mouseClick(w->findButton(), Qt::LeftButton);
    // Both stages end in the answered phase, because a refusal is an answer as well. The wait ends
    // as soon as the phase is reached, or fails after 20 seconds.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->session().machine.get().find == AskVeskSessionMachine::FindPhase::answered; },
        20000));
    // Lets the event loop run on for a moment, since the checks below look at widgets and no
    // longer at the machine.
    QTest::qWait(100);
    if (env("BRANTEL_ASKVESK_WINDOW_STAGE") == "stopped") {
        auto* line = w->findChild<QWidget*>("refusedLine");
        ASSERT_NE(line, nullptr);
        EXPECT_TRUE(line->isVisible());
        EXPECT_EQ(line->findChild<QLabel*>("warningText")->text(),
                  QString::fromStdString(AskVeskCopy::engineUnreachable()));
        EXPECT_TRUE(w->findChildren<CitationRow*>().isEmpty());
        shoot(AskVeskWindowController::window(), "stopped");
        // The stopped stage ends here, as there are no rows to check without an engine.
        return;
    }
    const auto rows = w->findChildren<CitationRow*>();
    // The count rests on the backups the script has indexed: two rows, both named another_file,
    // for the term "another".
    ASSERT_EQ(rows.size(), 2);
    for (CitationRow* r : rows) {
        EXPECT_TRUE(r->isVisible());
        EXPECT_EQ(r->citation().name, "another_file");
        EXPECT_TRUE(r->openButton());
    }
    EXPECT_EQ(w->findField()->text(), "another");
    EXPECT_FALSE(w->findChild<QWidget*>("refusedLine"));
    shoot(AskVeskWindowController::window(), "rows");
}

}  // namespace
}  // namespace Brantel
