// Text on the desktop's accent reads at 4.5:1 whatever accent the desktop gives: the settings
// sidebar's selected row and a filled button, under the system theme with GNOME's blue, a yellow
// and a light blue, in light and dark, read from the picture (light accents take dark ink).
// Pictured as accent-ink-<accent>-<appearance>.png when BRANTEL_SCREENSHOT_DIR names a folder.
#include <QListWidget>
#include <QTest>
#include <QVBoxLayout>

#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/kit_button.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Testing::contrastIn;

using AccentInk = ThemedShellFixture;

TEST_F(AccentInk, TextOnTheDesktopsAccentReads) {
    auto model = testModel(false);
    QWidget window;
    auto* view = settingsViewIn(window, model);
    auto* filled = Brantel::kitButton(Brantel::ButtonRole::primary, "Set budget", &window);
    window.layout()->addWidget(filled);
    theme.store().setThemeID("system");
    theme.apply(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* list = view->findChild<QListWidget*>("paneList");
    ASSERT_NE(list, nullptr);
    struct Accent {
        const char* name;
        QColor color;
    };
    for (const Accent& a : {Accent{"gnome-blue", QColor(0x35, 0x84, 0xE4)},
                            Accent{"yellow", QColor(0xC8, 0x88, 0x00)},
                            Accent{"light-blue", QColor(0x59, 0xBF, 0xFF)}}) {
        theme.desktop().setAccent(a.color);
        theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
            SCOPED_TRACE(std::string(a.name) + ", " + appearance.toStdString());
            const QImage image = window.grab().toImage();
            screenshot(&window, QStringLiteral("accent-ink-%1-%2").arg(a.name, appearance));
            // Inside the selected row's bar, and inside the button's capsule: the fill is the
            // accent, and its farthest colour the title.
            const QRect row = list->visualRect(list->currentIndex());
            const QRect bar(list->viewport()->mapTo(&window, row.topLeft()), row.size());
            EXPECT_EQ(image.pixel(bar.left() + 12, bar.top() + 4) | 0xFF000000u,
                      a.color.rgb() | 0xFF000000u);
            EXPECT_GE(contrastIn(image, bar.adjusted(12, 4, -12, -4)), 4.5);
            const QRect button(filled->mapTo(&window, QPoint(0, 0)), filled->size());
            EXPECT_GE(contrastIn(image, button.adjusted(8, 4, -8, -4)), 4.5);
        });
    }
}

}  // namespace
}  // namespace brantel_shell_test
