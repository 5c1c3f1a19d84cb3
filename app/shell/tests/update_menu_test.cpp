// The popover menu's update rows: "Install Update and Restart" shows only while an update is ready
// and asks the install question; with BRANTEL_SCREENSHOTS set, the menu is saved as a picture,
// named after the appearance the desktop gave it (updates-popover-menu-dark.png when dark).
#include <QTest>
#include <cstdlib>

#include "app/shell/app_root.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_menu.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/updates/update_hooks.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/voices.hpp"
#include "platform/desktop/alerts.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::UpdateVoice;

class UpdateMenuShown : public ShellFixture {
  protected:
    void SetUp() override {
        Brantel::Voices::suppressDeliveriesForTesting = true;
        Brantel::registerUpdateHooks();
        Brantel::AppRoot::alerts = &alerts;
    }
    void TearDown() override {
        UpdateVoice::shared().resetForSnapshots();
        Brantel::PopoverHooks::updateReady = nullptr;
        Brantel::PopoverHooks::updateReadinessChanges = nullptr;
        Brantel::PopoverHooks::presentInstallAsk = nullptr;
        Brantel::PopoverHooks::feedWired = nullptr;
        Brantel::AppRoot::alerts = nullptr;
        Brantel::Voices::suppressDeliveriesForTesting = false;
        ShellFixture::TearDown();
    }
    brantel_platform::FakeAlerts alerts;
};

TEST_F(UpdateMenuShown, InstallRowOnlyWhileReady_ItAsksTheInstallQuestion) {
    ThemedApplication themed;
    Brantel::PopoverMenu menu(testModel(false));
    menu.rebuild();
    EXPECT_EQ(menu.row("Install Update and Restart"), nullptr);
    EXPECT_EQ(menu.row("Check for Updates\u2026"), nullptr);  // this build's feed is not wired

    UpdateVoice::shared().stageDownloaded("1.2.4");
    menu.rebuild();
    menu.resize(menu.sizeHint().expandedTo(QSize(300, 0)));
    menu.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    Brantel::PopoverMenuRow* install = menu.row("Install Update and Restart");
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->index(), 0);
    if (const char* dir = std::getenv("BRANTEL_SCREENSHOTS")) {
        ASSERT_TRUE(
            menu.grab().save(QString(dir) + "/updates-popover-menu" + darkSuffix(&menu) + ".png"));
    }

    alerts.answers = {1};  // Not Now
    install->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alerts.asked.size() == 1; }, 5000));
    EXPECT_EQ(alerts.asked[0].buttons, (QStringList{"Install and Restart", "Not Now"}));
    EXPECT_EQ(UpdateVoice::shared().readiness().kind, UpdateVoice::Readiness::Kind::ready);
}

// The menu that is open follows the update state: the install row comes as soon as an update is
// ready and goes when it no longer is, with the rows below it moving by one.
TEST_F(UpdateMenuShown, TheOpenMenuFollowsTheUpdateState) {
    Brantel::PopoverMenu menu(testModel(false));
    menu.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    ASSERT_EQ(menu.rows().size(), 7u);
    EXPECT_EQ(menu.rows().front()->title(), "Ask Vesk\u2026");
    menu.setFocusedRow(6);

    UpdateVoice::shared().stageDownloaded("1.2.4");
    ASSERT_NE(menu.row("Install Update and Restart"), nullptr);
    EXPECT_EQ(menu.row("Install Update and Restart")->index(), 0);
    EXPECT_EQ(menu.rows().size(), 8u);
    EXPECT_EQ(menu.dividerCount(), 2);
    EXPECT_EQ(menu.row("Quit Brantel")->index(), 7);
    EXPECT_EQ(menu.focusedRow(), 6);                 // the focus index stays; its row moved down
    UpdateVoice::shared().stageDownloaded("1.2.5");  // still ready: nothing is built again
    EXPECT_EQ(menu.rows().size(), 8u);

    UpdateVoice::shared().setReadiness({});
    EXPECT_EQ(menu.row("Install Update and Restart"), nullptr);
    EXPECT_EQ(menu.rows().size(), 7u);
    EXPECT_EQ(menu.dividerCount(), 1);
    EXPECT_EQ(menu.rows().front()->title(), "Ask Vesk\u2026");
}

}  // namespace
}  // namespace brantel_shell_test
