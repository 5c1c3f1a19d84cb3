// The panel's disconnect and its "Try again" against the real daemon, in the stages the peer
// script sets up (BRANTEL_CONNECT_PEER_STAGE; skipped without it): "disconnect" takes a keys-only
// account apart while the daemon has no password row, which the ledger records as a failed change
// with its "Try again"; "retry", once the script has added the row, presses it and the ledger
// shows the changed password. The connect state and the key rows live in
// BRANTEL_CONNECT_PEER_STATE. The panel is shown as the popover shows it, in the application's
// theme on the popover's surface, and pictured in light and dark.
#include "app/connect-ui/connect_panel_view.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "app/connect/connect_copy.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "platform/secret_service/file_secret_store.hpp"

namespace BrantelConnect {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

class PanelAgainstTheDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        stage_ = env("BRANTEL_CONNECT_PEER_STAGE");
        if (stage_.empty()) GTEST_SKIP() << "run by tests/peer/70-app-connect.sh";
        state_ = env("BRANTEL_CONNECT_PEER_STATE");
        ASSERT_FALSE(state_.empty());
        auto rows = std::make_shared<brantel_platform::FileSecretStore>(state_ / "rows");
        keychain_ = ConnectKit::KeychainStore(rows, rows);
        ConnectKit::ConnectionManager::Options o;
        o.keychain = keychain_;
        o.http = &http_;
        manager_ = std::make_unique<ConnectKit::ConnectionManager>(state_, std::move(o));
        ConnectPanelView::Services s;
        s.manager = manager_.get();
        s.http = &http_;
        s.pasteboard = &pasteboard_;
        view_ = new ConnectPanelView(std::move(s));
        surface_ = std::make_unique<brantel_shell_testing::PopoverSurface>(theme_, view_);
        surface_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(surface_.get()));
    }
    // Waits (bounded) until no row is busy.
    void settle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return view_->operations().empty(); }, 20000));
        QCoreApplication::processEvents();
    }
    void shot(const char* name) {
        surface_->layout()->activate();
        QCoreApplication::processEvents();
        theme_.shoot(surface_.get(), QString::fromStdString(env("BRANTEL_SCREENSHOT_DIR")), name);
    }

    std::string stage_;
    std::filesystem::path state_;
    ConnectKit::KeychainStore keychain_;
    ConnectKit::Http http_;
    brantel_platform::FakePasteboard pasteboard_;
    std::unique_ptr<ConnectKit::ConnectionManager> manager_;
    brantel_shell_testing::AppTheme theme_;
    std::unique_ptr<brantel_shell_testing::PopoverSurface> surface_;
    ConnectPanelView* view_ = nullptr;  // the surface's
};

TEST_F(PanelAgainstTheDaemon, DisconnectThenTryAgain) {
    if (stage_ == "disconnect") {
        ConnectKit::ConnectState::Account a;
        a.provider = "minio";
        a.bucket = "tm-studio";
        a.endpoint = "https://127.0.0.1:9";
        a.keychainAccount = "tm-studio";
        ASSERT_TRUE(
            keychain_.writeS3(a.keychainAccount, "AKIDPEER", "peer-secret", a.endpoint).ok());
        ASSERT_TRUE(
            manager_
                ->withStateLock([&](ConnectKit::ConnectState& s)
                                    -> brantel_engine::Result<void, ConnectKit::ManagerError> {
                    s.accounts.push_back(a);
                    return {};
                })
                .ok());
        view_->reload();
        auto* action = view_->findChild<QAction*>(QStringLiteral("disconnect"));
        ASSERT_NE(action, nullptr);
        action->trigger();
        settle();
        EXPECT_TRUE(manager_->state().accounts.empty());
        auto keys = keychain_.readS3("tm-studio");
        EXPECT_TRUE(keys.ok() && !keys.value().has_value());
        auto* line = view_->findChild<QLabel*>(QStringLiteral("ledger-line"));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text().toStdString(),
                  ConnectKit::ConnectCopy::passwordRotationFailedLine());
        auto* retry = view_->findChild<QPushButton*>(QStringLiteral("retry-rotation"));
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->text().toStdString(), ConnectKit::ConnectCopy::retryRotationButton());
        EXPECT_EQ(view_->findChild<QLabel*>(QStringLiteral("ledger-rotated")), nullptr);
        shot("connect-panel-rotation-failed");
    } else if (stage_ == "retry") {
        // The ledger was kept in the state file.
        auto* retry = view_->findChild<QPushButton*>(QStringLiteral("retry-rotation"));
        ASSERT_NE(retry, nullptr);
        QTest::mouseClick(retry, Qt::LeftButton);
        settle();
        EXPECT_EQ(view_->findChild<QPushButton*>(QStringLiteral("retry-rotation")), nullptr);
        EXPECT_EQ(view_->findChild<QLabel*>(QStringLiteral("ledger-line")), nullptr);
        auto* rotated = view_->findChild<QLabel*>(QStringLiteral("ledger-rotated"));
        ASSERT_NE(rotated, nullptr);
        EXPECT_EQ(rotated->text().toStdString(), ConnectKit::ConnectCopy::passwordRotatedLine());
        auto* done = view_->findChild<QPushButton*>(QStringLiteral("ledger-done"));
        ASSERT_NE(done, nullptr);
        // Only the rotated line is left: the plain "Done".
        EXPECT_EQ(done->text(), "Done");
        shot("connect-panel-rotated");
    } else {
        FAIL() << "unknown stage " << stage_;
    }
}

}  // namespace
}  // namespace BrantelConnect
