// The connect panel in the popover over the application's connection kit: the connect host
// embeds the panel over the model's manager, the kit's events reach the model through the port,
// and "Disconnect" takes the model's road (the daemon lets go of the destination first; when it
// refuses, the account and its keys stay).
#include "app/connect-ui/manager_connections.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QThread>
#include <QToolButton>

#include "app/connect-ui/connect_panel_view.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/connect_panel_host.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/pasteboard.hpp"
#include "platform/secret_service/file_secret_store.hpp"

namespace brantel_shell_test {
namespace {

using BrantelConnect::ConnectPanelView;
using BrantelConnect::ManagerConnections;
using BrantelKit::ControlError;

class ConnectHostFixture : public ShellFixture {
  protected:
    void SetUp() override {
        // The password change after a disconnect finds no daemon (a closed port answers at once).
        ::setenv("BRANTEL_CONTROL_ADDR", "127.0.0.1:9", 1);
        state = std::filesystem::path(dir.path().toStdString()) / "state";
        std::filesystem::create_directories(state);
        auto rows = std::make_shared<brantel_platform::FileSecretStore>(state / "rows");
        keychain = ConnectKit::KeychainStore(rows, rows);
        ConnectKit::ConnectState seeded;
        seeded.stateDirectory = state;
        ConnectKit::ConnectState::Account a;
        a.provider = "other";
        a.bucket = "My Bucket";
        a.endpoint = "https://s3.example.test";
        a.keychainAccount = "my-bucket";
        seeded.accounts = {a};
        ASSERT_TRUE(seeded.save().ok());
        ASSERT_TRUE(keychain.writeS3("my-bucket", "AKIDEXAMPLE", "secret", a.endpoint).ok());
        ManagerConnections::Options o;
        o.stateDirectory = state;
        o.keychain = keychain;
        connections = std::make_shared<ManagerConnections>(std::move(o));
        Brantel::registerConnectPanel(&pasteboard);
    }
    void TearDown() override {
        Brantel::PopoverHooks::connectPanel = nullptr;
        ::unsetenv("BRANTEL_CONTROL_ADDR");
        ShellFixture::TearDown();
    }
    std::shared_ptr<Brantel::AppModel> model() {
        port->statusScript.always(status());
        return track(Brantel::AppModel::createForTest(services(), false, connections));
    }
    // Presses "Disconnect" in the account row's menu and waits (bounded) for the row to settle.
    static void disconnect(ConnectPanelView* panel) {
        auto* action = panel->findChild<QAction*>(QStringLiteral("disconnect"));
        ASSERT_NE(action, nullptr);
        action->trigger();
        for (int i = 0; i < 500 && !panel->operations().empty(); ++i) {
            drain();
            QThread::msleep(2);
        }
        EXPECT_TRUE(panel->operations().empty());
    }

    std::filesystem::path state;
    ConnectKit::KeychainStore keychain;
    brantel_platform::FakePasteboard pasteboard;
    std::shared_ptr<ManagerConnections> connections;
};

TEST_F(ConnectHostFixture, TheHostEmbedsThePanelOverTheModelsManager) {
    auto m = model();
    Brantel::PopoverView popover(m);
    popover.show();
    drain();
    auto* host = popover.connectHost();
    ASSERT_NE(host, nullptr);
    auto* panel = host->findChild<ConnectPanelView*>();
    ASSERT_NE(panel, nullptr);
    // The account of the manager's state, with its row menu.
    ASSERT_NE(panel->findChild<QToolButton*>(QStringLiteral("account-menu")), nullptr);
    EXPECT_EQ(m->connections().accounts(),
              (std::vector<BrantelRuntime::ConnectAccount>{{"other", "my-bucket", "My Bucket"}}));
    popover.adjustSize();
    EXPECT_EQ(popover.width(), Brantel::PopoverView::kWidth);
    // The panel takes the popover's whole width: its row menus are inside it.
    auto* menu = panel->findChild<QToolButton*>(QStringLiteral("account-menu"));
    EXPECT_LE(menu->mapTo(&popover, QPoint(menu->width(), 0)).x(), popover.width());
    screenshot(&popover, "app-popover-connect-panel");
    // A sheet takes its own width over the popover, and the popover fits it; closing it narrows
    // the popover again.
    panel->apply(BrantelConnect::ConnectPanelMachine::ModalEvent::openKeySheet(ConnectKit::Provider::minio));
    drain();
    EXPECT_EQ(popover.width(), 400);
    screenshot(&popover, "app-popover-connect-keys-sheet");
    panel->apply(BrantelConnect::ConnectPanelMachine::ModalEvent::keySheetDismissed());
    drain();
    EXPECT_EQ(popover.width(), Brantel::PopoverView::kWidth);
}

TEST_F(ConnectHostFixture, ThePanelReadsTheDesktopsReduceMotion) {
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::AppRoot::desktop = &desktop;
    auto m = model();
    for (bool animations : {true, false}) {
        desktop.setAnimationsEnabled(animations);
        std::unique_ptr<QWidget> owner(Brantel::PopoverHooks::connectPanel(*m, std::nullopt));
        auto* panel = qobject_cast<ConnectPanelView*>(owner.get());
        ASSERT_NE(panel, nullptr);
        panel->toggleExpanded(ConnectKit::Provider::minio);
        EXPECT_EQ(panel->lastChangeAnimated(), animations);
    }
    Brantel::AppRoot::desktop = nullptr;
}

TEST_F(ConnectHostFixture, DisconnectLetsTheDaemonGoFirst) {
    auto m = model();
    auto d = destination("my-bucket", "My Bucket");
    m->setDestinations({d});
    port->destinationsScript.always(std::vector<CW::Destination>{});
    auto* panel = qobject_cast<ConnectPanelView*>(Brantel::PopoverHooks::connectPanel(*m, std::nullopt));
    ASSERT_NE(panel, nullptr);
    std::unique_ptr<QWidget> owner(panel);
    const int64_t before = connections->connectEventVersion()();
    disconnect(panel);
    EXPECT_EQ(port->deletedIds, std::vector<std::string>{"my-bucket"});
    // The account and its keys are gone, and the kit queued its event for the model.
    EXPECT_TRUE(connections->accounts().empty());
    EXPECT_TRUE(ConnectKit::ConnectState::load(state).accounts.empty());
    // The store still reads, and holds no key for the account.
    auto keys = keychain.readS3("my-bucket");
    EXPECT_TRUE(keys.ok()) << keys.error().description();
    EXPECT_FALSE(keys.ok() && keys.value().has_value());
    EXPECT_GT(connections->connectEventVersion()(), before);
    const auto events = connections->consumeConnectEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].c, BrantelRuntime::ConnectEvent::Case::disconnected);
    EXPECT_EQ(events[0].disconnected.bucket, "My Bucket");
    EXPECT_EQ(panel->findChild<QToolButton*>(QStringLiteral("account-menu")), nullptr);
}

TEST_F(ConnectHostFixture, ARefusedRemovalKeepsTheAccountAndItsKeys) {
    auto m = model();
    auto d = destination("my-bucket", "My Bucket");
    m->setDestinations({d});
    port->plainScript.push(
        BrantelKit::Err{ControlError::http(409, "the destination is the daemon's startup mount")});
    port->destinationsScript.always(std::vector<CW::Destination>{d});
    auto* panel = qobject_cast<ConnectPanelView*>(Brantel::PopoverHooks::connectPanel(*m, std::nullopt));
    ASSERT_NE(panel, nullptr);
    std::unique_ptr<QWidget> owner(panel);
    disconnect(panel);
    EXPECT_EQ(port->deletedIds, std::vector<std::string>{"my-bucket"});
    EXPECT_EQ(connections->accounts().size(), 1u);
    auto keys = keychain.readS3("my-bucket");
    ASSERT_TRUE(keys.ok());
    EXPECT_TRUE(keys.value().has_value());
    EXPECT_TRUE(connections->consumeConnectEvents().empty());
    EXPECT_EQ(m->connectionError(),
              "This destination is set by the engine's configuration and can't be removed here.");
    // The row is back with its menu.
    EXPECT_NE(panel->findChild<QToolButton*>(QStringLiteral("account-menu")), nullptr);
}

}  // namespace
}  // namespace brantel_shell_test
