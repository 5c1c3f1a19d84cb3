// Live re-tint through the desktop portal: runs only where a mocked portal serves the session bus
// (tests/peer/70-app-ui-kit.sh starts python3-dbusmock with the portal's Settings interface and
// sets BRANTEL_PORTAL_MOCK); the portal starts light, with no accent and no high contrast.
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/shell/ui/tests/ui_fixture.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace brantel_ui_test {
namespace {

// Calls one of the mock's control methods.
void mockCall(const char* method, const QVariantList& args = {}) {
    // QDBus::Block waits for the reply without running the event loop, so the settings signal that
    // a call sets off is handled later, inside the test's changed.wait. A failed assertion ends
    // only this helper; the test goes on with the failure recorded.
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                       "/org/freedesktop/portal/desktop",
                                                       "com.brantel.PortalMock", method);
    call.setArguments(args);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
}

// The colour of the check box's indicator, beside its tick, as drawn now.
QColor indicatorColor(QCheckBox* box) {
    QStyleOptionButton opt;
    opt.initFrom(box);
    const QRect r = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
    // grab paints the box afresh, so the colour is the current one and not that of the last frame
    // on screen.
    return box->grab().toImage().pixelColor(r.left() + 2, r.center().y() + 3);
}

class PortalLive : public UiFixture {
  protected:
    void SetUp() override {
        if (!std::getenv("BRANTEL_PORTAL_MOCK")) GTEST_SKIP() << "no mocked desktop portal";
    }
};

TEST_F(PortalLive, WindowRetintsWhenThePortalOrTheThemeChanges) {
    brantel_platform::PortalDesktopSettings portal;
    // The portal's answers arrive through the event loop, so the starting values are read only
    // once it has settled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal.settled(); }, 5000));
    EXPECT_EQ(portal.colorScheme(), brantel_platform::ColorScheme::light);
    EXPECT_FALSE(portal.accent());
    EXPECT_FALSE(portal.highContrast());
    EXPECT_TRUE(portal.animationsEnabled());

    // Has to be set before the store is built, because the store takes its first theme id from it.
    EnvVar accent("APP_ACCENT", "system");
    Brantel::ThemeStore store(*prefs, portal);
    EXPECT_TRUE(store.macIsMulticolor());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* box = new QCheckBox("Themed");
    box->setChecked(true);
    layout->addWidget(box);
    Brantel::Themed::apply(&window, store);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(rgbOf(indicatorColor(box)), 0xE3B563u);  // no desktop accent: brass

    QSignalSpy changed(&portal, &brantel_platform::DesktopSettings::changed);
    mockCall("SetAccent", {0.2, 0.4, 0.8});
    ASSERT_TRUE(changed.wait(5000));
    ASSERT_TRUE(portal.accent());
    EXPECT_FALSE(store.macIsMulticolor());
    EXPECT_EQ(indicatorColor(box), *portal.accent());
    // The portal gives channels from 0 to 1: 0.2, 0.4 and 0.8 times 255 are 51, 102 and 204, or
    // 33, 66 and CC in hex.
    EXPECT_EQ(rgbOf(*portal.accent()), 0x3366CCu);

    // A named theme overrides the desktop's accent, which is still set. The change stays within
    // the process, so no wait is needed.
    store.setThemeID("teal");
    EXPECT_EQ(rgbOf(indicatorColor(box)), 0x06B6D4u);

    // In the portal's colour scheme 1 means prefer dark and 2 prefer light. The value is a uint so
    // that it travels as the unsigned D-Bus type.
    mockCall("SetColorScheme", {uint(1)});
    ASSERT_TRUE(changed.wait(5000));
    // A pixel by the bottom right corner lies in the layout's margin, so it shows the window's
    // background and not the check box.
    EXPECT_LT(
        window.grab().toImage().pixelColor(window.width() - 2, window.height() - 2).lightness(),
        128);
    EXPECT_EQ(rgbOf(Brantel::Surfaces::failure().resolve(box)), 0xF09A90u);
    mockCall("SetColorScheme", {uint(2)});
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_GT(
        window.grab().toImage().pixelColor(window.width() - 2, window.height() - 2).lightness(),
        128);

    mockCall("SetHighContrast", {true});
    ASSERT_TRUE(changed.wait(5000));
    // The scheme is light again by now, so this is the light high-contrast value.
    EXPECT_EQ(rgbOf(Brantel::Surfaces::failure().resolve(box)), 0x8A2C22u);
    mockCall("SetAnimations", {false});
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_FALSE(portal.animationsEnabled());

    // Back to the system theme first, as only that one shows the accent being cleared.
    store.setThemeID("system");
    mockCall("ClearAccent");
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_FALSE(portal.accent());
    EXPECT_TRUE(store.macIsMulticolor());
    EXPECT_EQ(rgbOf(indicatorColor(box)), 0xE3B563u);
}

}  // namespace
}  // namespace brantel_ui_test
