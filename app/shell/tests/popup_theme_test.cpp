// Windows of their own that a themed window opens (a combo box's open list, a menu on a button)
// are drawn in that window's theme: its surfaces, and its accent as the highlight, in light and
// dark. Pictured as ui-kit-popup-list-*.png and ui-kit-popup-menu-*.png when
// BRANTEL_SCREENSHOT_DIR names a folder.
#include <QAbstractItemView>
#include <QComboBox>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/runtime/palette_tint.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Testing::groundOf;

// How many pixels of `image` have exactly `color`.
int pixelsOf(const QImage& image, QColor color) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) | 0xFF000000u) == (color.rgb() | 0xFF000000u)) ++n;
    return n;
}

class PopupTheme : public ShellFixture {
  protected:
    brantel_shell_testing::AppTheme theme;
};

TEST_F(PopupTheme, ListsAndMenusTakeTheWindowsSurfacesAndAccent) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* picker = new QComboBox(&window);
    picker->addItems({"tm-office", "photos", "archive"});
    picker->setCurrentIndex(1);
    column->addWidget(picker);
    auto* button = new QToolButton(&window);
    button->setText("…");
    auto* menu = new QMenu(button);
    menu->addAction("Disconnect");
    menu->addAction("Forget");
    button->setMenu(menu);
    column->addWidget(button);
    theme.apply(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
        SCOPED_TRACE(appearance.toStdString());
        const QPalette wanted = window.palette();
        // A surface of the theme: its window or base colour, or a shade of one too near to tell.
        const auto isSurface = [&](QRgb c) {
            for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
                if (BrantelRuntime::contrast(QColor(c), wanted.color(role)) < 1.1) return true;
            return false;
        };

        picker->showPopup();
        QWidget* list = picker->view()->window();
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 3000));
        QTest::qWait(50);
        const QImage listImage = list->grab().toImage();
        screenshot(list, "ui-kit-popup-list-" + appearance);
        EXPECT_TRUE(isSurface(groundOf(listImage)))
            << std::hex << groundOf(listImage);
        // The current entry in the theme's accent.
        EXPECT_GT(pixelsOf(listImage, wanted.color(QPalette::Highlight)), 20);
        picker->hidePopup();

        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 3000));
        menu->setActiveAction(menu->actions().front());
        QTest::qWait(50);
        const QImage menuImage = menu->grab().toImage();
        screenshot(menu, "ui-kit-popup-menu-" + appearance);
        EXPECT_TRUE(isSurface(groundOf(menuImage))) << std::hex << groundOf(menuImage);
        EXPECT_GT(pixelsOf(menuImage, wanted.color(QPalette::Highlight)), 20);
        menu->hide();
    });
}

}  // namespace
}  // namespace brantel_shell_test
