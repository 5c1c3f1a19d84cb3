// The Appearance pane: the accent picker and its help line over the theme store, the preview in
// the current accent (the desktop's, or brass while it offers none), the two window switches and
// the store override.
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QTest>

#include "app/shell/app_root.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/settings/appearance_settings.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/popover/status_window.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "app/shell/ui/window_helpers.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace {

using namespace brantel_shell_test;
using Brantel::AccentChoice;
using Brantel::AppearanceSettings;

class AppearancePane : public ShellFixture {
  protected:
    // The stores over the test's preferences and desktop (made when the test asks, so that the
    // environment it sets first counts).
    void makeStores() {
        storePtr = std::make_unique<Brantel::ThemeStore>(*prefs, desktop);
        windowsPtr = std::make_unique<Brantel::WindowStateStore>(*prefs);
    }
    // A window themed by the store holding the pane, as the settings window holds it.
    AppearanceSettings* make() {
        window = std::make_unique<QWidget>();
        auto* pane = new AppearanceSettings(*storePtr, *windowsPtr, window.get());
        Brantel::Themed::apply(window.get(), *storePtr);
        window->resize(560, 600);
        window->show();
        return pane;
    }
    brantel_platform::FakeDesktopSettings desktop;
    std::unique_ptr<Brantel::ThemeStore> storePtr;
    std::unique_ptr<Brantel::WindowStateStore> windowsPtr;
    std::unique_ptr<QWidget> window;  // goes before the stores it shows
};

TEST_F(AppearancePane, BrassByDefaultThenSystem) {
    desktop.setAccent(QColor(0x20, 0x60, 0xd0));
    makeStores();
    AppearanceSettings* pane = make();
    EXPECT_TRUE(pane->choiceButton(AccentChoice::brass)->isChecked());
    EXPECT_EQ(pane->choiceButton(AccentChoice::brass)->text(), "Brantel brass");
    EXPECT_EQ(pane->helpLine()->text(), "Always Brantel brass, whatever your Mac's accent.");
    EXPECT_EQ(pane->preview()->accentColor(), Brantel::srgb(0xE3B563));

    pane->choiceButton(AccentChoice::system)->click();
    EXPECT_EQ(fromFile().string("appearance.accent"), "system");
    EXPECT_TRUE(pane->choiceButton(AccentChoice::system)->isChecked());
    EXPECT_EQ(pane->helpLine()->text(),
              "Follows the accent you chose for your Mac. Brass shows while your accent is "
              "Multicolour.");
    EXPECT_EQ(pane->preview()->accentColor(), QColor(0x20, 0x60, 0xd0));
    // The desktop taking its accent away: brass again.
    desktop.setAccent(std::nullopt);
    EXPECT_EQ(pane->preview()->accentColor(), Brantel::srgb(0xE3B563));

    pane->choiceButton(AccentChoice::brass)->click();
    EXPECT_EQ(fromFile().string("appearance.accent"), "brass");
}

TEST_F(AppearancePane, AnAccentFromOutsideThePickerReadsAsSystem) {
    ::setenv("APP_ACCENT", "teal", 1);
    makeStores();
    ::unsetenv("APP_ACCENT");
    Brantel::ThemeStore& store = *storePtr;
    AppearanceSettings* pane = make();
    EXPECT_TRUE(pane->choiceButton(AccentChoice::system)->isChecked());
    EXPECT_TRUE(pane->helpLine()->text().startsWith("Follows the accent"));
    EXPECT_EQ(pane->preview()->accentColor(), Brantel::srgb(0x06B6D4));
    // Clicks on the preview reach nothing.
    QTest::mouseClick(pane->preview(), Qt::LeftButton, {},
                      pane->preview()->rect().bottomRight() - QPoint(20, 20));
    EXPECT_EQ(store.themeID(), "teal");
    EXPECT_TRUE(pane->preview()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(AppearancePane, TheWindowSwitches) {
    makeStores();
    Brantel::WindowStateStore& windows = *windowsPtr;
    windows.setFloat(true);
    AppearanceSettings* pane = make();
    ASSERT_TRUE(pane->floatToggle()->isChecked());
    // No status window was ever shown: turning it off only stores the preference.
    ASSERT_EQ(Brantel::StatusWindow::window(), nullptr);
    pane->floatToggle()->click();
    EXPECT_EQ(fromFile().boolean("window.float"), false);
    EXPECT_EQ(Brantel::StatusWindow::window(), nullptr);

    // On presents it, off closes it.
    Brantel::AppRoot::model = testModel(false);
    pane->floatToggle()->click();
    EXPECT_EQ(fromFile().boolean("window.float"), true);
    ASSERT_NE(Brantel::StatusWindow::window(), nullptr);
    EXPECT_TRUE(Brantel::StatusWindow::isVisible());
    pane->floatToggle()->click();
    EXPECT_FALSE(Brantel::StatusWindow::isVisible());
    Brantel::AppRoot::model.reset();

    pane->openAtLaunchToggle()->click();
    EXPECT_EQ(fromFile().boolean("window.openAtLaunch"), true);
    EXPECT_EQ(pane->openAtLaunchToggle()->text(), "Open Settings when Brantel opens");
}

TEST_F(AppearancePane, TheStoreOverrideWritesNoWindowPreference) {
    StoreOverride scratch("/tmp/scratch-state");
    makeStores();
    AppearanceSettings* pane = make();
    pane->floatToggle()->click();
    pane->floatToggle()->click();
    pane->openAtLaunchToggle()->click();
    EXPECT_FALSE(fromFile().boolean("window.float").has_value());
    EXPECT_FALSE(fromFile().boolean("window.openAtLaunch").has_value());
    EXPECT_TRUE(pane->openAtLaunchToggle()->isChecked());
}

}  // namespace
