// The About pane: the version line and its fallbacks, the update rows as the update state moves,
// the automatic-update offer, and the login switch against a real autostart folder.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <sstream>

#include "app/kit/login_item.hpp"
#include "app/runtime/preferences.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/settings/about_settings.hpp"
#include "app/shell/settings/removal_flow.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/updater.hpp"
#include "app/shell/updates/voices.hpp"
#include "platform/desktop/alerts.hpp"

namespace {

using Brantel::AboutSettings;
using Brantel::UpdateVoice;
using BrantelKit::LoginItem;
using Kind = UpdateVoice::Readiness::Kind;

class AboutPane : public ::testing::Test {
  protected:
    AboutPane() {
        Brantel::Voices::suppressDeliveriesForTesting = true;
        Brantel::AppRoot::alerts = &alerts;
        LoginItem::setPathsForTesting(LoginItem::Paths{autostart(), kExecutable});
    }
    ~AboutPane() override { Brantel::AppRoot::alerts = nullptr; }

    std::unique_ptr<AboutSettings> pane(Brantel::Updater::Settings updates = wired()) {
        return std::make_unique<AboutSettings>(voice, Brantel::RemovalFlow::create(), updates);
    }
    // A build whose bundle names the signed feed it expects.
    static Brantel::Updater::Settings wired() { return {kFeed, "ed25519-public-key", kFeed}; }
    std::filesystem::path autostart() const { return home.path().toStdString() + "/autostart"; }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static constexpr const char* kExecutable = "/opt/brantel/bin/brantel";
    static constexpr const char* kFeed = "https://updates.brantel.example/appcast.xml";
    static constexpr const char* kManualLine =
        "Updates: from updates.brantel.example, checked when you ask (Check for Updates\u2026), "
        "or turn on automatic below.";
    QTemporaryDir home;
    QTemporaryDir dir;
    BrantelRuntime::Preferences prefs{dir.path() + "/Brantel.ini"};
    UpdateVoice voice{prefs};
    brantel_platform::FakeAlerts alerts;
};

TEST(AboutVersion, FromTheBuildInformationWithFallbacks) {
    struct Row {
        std::optional<std::string> version, build;
        const char* line;
    };
    for (const Row& r : std::vector<Row>{{"1.4.2", "88", "Version 1.4.2 (88)"},
                                         {std::nullopt, "88", "Version 0 (88)"},
                                         {"1.4.2", std::nullopt, "Version 1.4.2 (1)"},
                                         {std::nullopt, std::nullopt, "Version 0 (1)"}})
        EXPECT_EQ(AboutSettings::versionLine(r.version, r.build), r.line);
}

TEST_F(AboutPane, UpdateRowsFollowTheUpdateState) {
    auto p = pane();
    p->show();
    // Idle: no line, no button.
    EXPECT_FALSE(p->updateRow()->isVisible());
    EXPECT_FALSE(p->offer()->isVisible());
    EXPECT_EQ(p->aboutLineLabel()->text().toStdString(), kManualLine);
    EXPECT_EQ(pane(Brantel::Updater::Settings{})->aboutLineLabel()->text().toStdString(),
              "Updates: this build doesn't check for updates (no signed update feed is wired).");
    // Downloading: the line without the button.
    voice.setReadiness(UpdateVoice::Readiness::of(Kind::downloading, "2.0"));
    EXPECT_TRUE(p->updateRow()->isVisible());
    EXPECT_EQ(p->updateLineLabel()->text(), "Downloading update…");
    EXPECT_FALSE(p->installButton()->isVisible());
    // Ready: the button, which asks the install question once.
    voice.setReadiness(UpdateVoice::Readiness::of(Kind::ready, "2.0"));
    EXPECT_EQ(p->updateLineLabel()->text(), "Version 2.0 is ready to install.");
    ASSERT_TRUE(p->installButton()->isVisible());
    EXPECT_EQ(p->installButton()->text(), "Install Update and Restart");
    alerts.answers = {1};
    QTest::mouseClick(p->installButton(), Qt::LeftButton);
    QTest::qWait(20);
    EXPECT_EQ(alerts.asked.size(), 1u);
    // Back to idle: the row goes.
    voice.setReadiness(UpdateVoice::Readiness::idle());
    EXPECT_FALSE(p->updateRow()->isVisible());
}

// The screenshots' ready update comes over a staged release feed: the About line then says where
// updates come from, never that this build checks for none above "ready to install".
TEST_F(AboutPane, AStagedReadyUpdateSaysWhereUpdatesComeFrom) {
    auto p = pane(Brantel::Updater::Settings{});  // a build without a feed, as the screenshots
    p->show();
    ASSERT_FALSE(Brantel::Updater::feedWired());  // this build names no feed
    Brantel::AboutSettings::stageReleaseFeed(true);
    voice.setReadiness(UpdateVoice::Readiness::of(Kind::ready, "2.0"));
    EXPECT_EQ(p->updateLineLabel()->text(), "Version 2.0 is ready to install.");
    EXPECT_EQ(p->aboutLineLabel()->text(),
              "Updates: from brantel.example, checked when you ask (Check for Updates\u2026), or "
              "turn on automatic below.");
    Brantel::AboutSettings::stageReleaseFeed(false);
    voice.setReadiness(UpdateVoice::Readiness::idle());
    EXPECT_TRUE(p->aboutLineLabel()->text().contains("doesn't check for updates"));
}

// A build that checks for no updates says so, and its toggle is off and out of reach whatever was
// stored, as the app menu shows its item, and it offers no automatic updates; a build with a feed
// offers the stored choice.
TEST_F(AboutPane, TheAutomaticToggleShowsOneStateWithTheBuild) {
    voice.markHandInstalled();
    auto feedless = pane(Brantel::Updater::Settings{});
    feedless->show();
    EXPECT_FALSE(feedless->offer()->isVisible());
    auto fed = pane();
    fed->show();
    EXPECT_TRUE(fed->offer()->isVisible());

    voice.setAutomaticUpdates(true);
    auto unwired = pane(Brantel::Updater::Settings{});
    unwired->show();
    EXPECT_TRUE(unwired->aboutLineLabel()->text().contains("doesn't check for updates"));
    EXPECT_FALSE(unwired->automaticToggle()->isEnabled());
    EXPECT_FALSE(unwired->automaticToggle()->isChecked());
    EXPECT_FALSE(unwired->offer()->isVisible());
    EXPECT_TRUE(voice.automaticUpdates());  // the stored choice itself is kept
    auto wired = pane();
    wired->show();
    EXPECT_TRUE(wired->automaticToggle()->isEnabled());
    EXPECT_TRUE(wired->automaticToggle()->isChecked());
    // The app menu's item, with no updater armed: the same state.
    ASSERT_EQ(Brantel::AppRoot::updaterController, nullptr);
    std::unique_ptr<QMenu> menu(Brantel::AppCommands::makeMenu());
    QAction* item = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Check for updates automatically") item = a;
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isEnabled());
    EXPECT_EQ(item->isChecked(), unwired->automaticToggle()->isChecked());
}

TEST_F(AboutPane, AcceptingTheOfferTurnsAutomaticUpdatesOn) {
    voice.markHandInstalled();
    auto p = pane();
    p->show();
    ASSERT_TRUE(p->offer()->isVisible());
    EXPECT_FALSE(p->automaticToggle()->isChecked());
    QTest::mouseClick(p->acceptButton(), Qt::LeftButton);
    EXPECT_FALSE(p->offer()->isVisible());
    EXPECT_TRUE(p->automaticToggle()->isChecked());
    BrantelRuntime::Preferences reread(prefs.path());
    EXPECT_EQ(reread.boolean("updates.offerAnswered"), true);
    EXPECT_EQ(reread.boolean("updates.automatic"), true);
}

TEST_F(AboutPane, DecliningTheOfferOnlyStoresTheAnswer) {
    voice.markHandInstalled();
    auto p = pane();
    p->show();
    ASSERT_TRUE(p->offer()->isVisible());
    QTest::mouseClick(p->declineButton(), Qt::LeftButton);
    EXPECT_FALSE(p->offer()->isVisible());
    EXPECT_FALSE(p->automaticToggle()->isChecked());
    BrantelRuntime::Preferences reread(prefs.path());
    EXPECT_EQ(reread.boolean("updates.offerAnswered"), true);
    EXPECT_NE(reread.boolean("updates.automatic"), true);
    // The switch writes through the update state.
    p->automaticToggle()->click();
    EXPECT_TRUE(voice.automaticUpdates());
}

TEST_F(AboutPane, TheLoginSwitchWritesAndRemovesTheAutostartEntry) {
    auto p = pane();
    p->show();
    EXPECT_FALSE(p->loginToggle()->isChecked());
    EXPECT_EQ(p->loginStatusLabel()->text(), "Brantel does not open at login.");
    p->loginToggle()->click();
    const auto entry = autostart() / "brantel.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_NE(read(entry).find(std::string("Exec=\"") + kExecutable + "\""), std::string::npos);
    EXPECT_TRUE(p->loginToggle()->isChecked());
    EXPECT_EQ(p->loginStatusLabel()->text(), "Brantel opens at login.");
    p->loginToggle()->click();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(p->loginToggle()->isChecked());
    EXPECT_EQ(p->loginStatusLabel()->text(), "Brantel does not open at login.");
}

TEST_F(AboutPane, AnUnwritableAutostartFolderShowsTheFailure) {
    std::ofstream(autostart()) << "a file where the folder should be";
    auto p = pane();
    p->show();
    p->loginToggle()->click();
    EXPECT_FALSE(p->loginToggle()->isChecked());
    EXPECT_EQ(p->loginStatusLabel()->text(),
              "Brantel couldn't change the login item. Check System Settings › General › Login "
              "Items, then try again.");
    EXPECT_TRUE(p->loginMessage().has_value());
}

TEST_F(AboutPane, ScreenshotModeStartsWithTheLoginItemOff) {
    ASSERT_TRUE(LoginItem::setEnabled(true).ok());
    voice.setAutomaticUpdates(true);
    ::setenv("APP_SNAPSHOT", "1", 1);
    auto p = pane();
    ::unsetenv("APP_SNAPSHOT");
    EXPECT_FALSE(p->loginToggle()->isChecked());
    EXPECT_EQ(p->loginStatusLabel()->text(), "Brantel does not open at login.");
    // Automatic updates are on, yet a capture shows the manual line.
    EXPECT_EQ(p->aboutLineLabel()->text().toStdString(), kManualLine);
    ASSERT_TRUE(LoginItem::setEnabled(false).ok());
}

}  // namespace
