// A filled symbol with a mark cut out of it (the settings banner's warning triangle) shows the
// surface it stands on through the cut-out, in light and dark: every pixel of it is a blend of
// the surface and the symbol's colour, none of a third (the black of a cleared pixel). Pictured
// as knocked-out-banner-<appearance>.png when BRANTEL_SCREENSHOT_DIR names a folder.
#include <QTest>
#include <QVBoxLayout>

#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/settings/status_banner.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/theme.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Testing::strayFromBlend;
using BrantelRuntime::Testing::surroundOf;

using KnockedOutGlyphs = ThemedShellFixture;

TEST_F(KnockedOutGlyphs, TheSettingsBannersWarningShowsItsSurface) {
    auto model = testModel(false);  // never read: the banner shows
    QWidget window;
    settingsViewIn(window, model);
    theme.apply(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* symbol = window.findChild<QWidget*>("bannerSymbol");
    ASSERT_NE(symbol, nullptr);
    ASSERT_TRUE(symbol->isVisible());
    theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
        SCOPED_TRACE(appearance.toStdString());
        const QImage image = window.grab().toImage();
        screenshot(&window, "knocked-out-banner-" + appearance);
        const QRect box(symbol->mapTo(&window, QPoint(0, 0)), symbol->size());
        const QRgb ink = Brantel::Surfaces::failure().resolve(symbol).rgb();
        EXPECT_LE(strayFromBlend(image, box, surroundOf(image, box), ink), 6.0);
    });
}

}  // namespace
}  // namespace brantel_shell_test
