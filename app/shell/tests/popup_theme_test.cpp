// Windows of their own that a themed window opens (a combo box's open list, a menu on a button)
// are drawn in that window's theme: its surfaces, and its accent as the highlight, in light and
// dark; a menu and an anchored popover show an edge at 3:1 against the window they open over, and
// a menu's disabled item is drawn once (no etched copy beside it). Pictured as
// ui-kit-popup-list-*.png, ui-kit-popup-menu-*.png and ui-kit-popover-edge-*.png when
// BRANTEL_SCREENSHOT_DIR names a folder.
#include <QAbstractItemView>
#include <QComboBox>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/runtime/palette_tint.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/components.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Testing::edgeContrast;
using BrantelRuntime::Testing::groundOf;

// The window `popup` (a menu, a popover) as it shows over the window `behind`: its picture laid
// on the window's colour, 10 pixels in. Its box there is `at`.
QImage over(QWidget* behind, QWidget* popup, QRect& at) {
    QImage canvas(popup->size() + QSize(20, 20), QImage::Format_RGB32);
    canvas.fill(behind->palette().color(QPalette::Window));
    at = QRect(QPoint(10, 10), popup->size());
    QPainter p(&canvas);
    p.drawImage(at.topLeft(), popup->grab().toImage());
    return canvas;
}

// How many pixels of `image` have exactly `color`.
int pixelsOf(const QImage& image, QColor color) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) | 0xFF000000u) == (color.rgb() | 0xFF000000u)) ++n;
    return n;
}

using PopupTheme = ThemedShellFixture;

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
    QAction* unavailable = menu->addAction("Stop serving it");
    unavailable->setEnabled(false);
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
        // The edge, with no item highlighted along it.
        menu->setActiveAction(nullptr);
        QTest::qWait(20);
        QRect at;
        const QImage shown = over(&window, menu, at);
        EXPECT_GE(edgeContrast(shown, at), 3.0) << "the menu's edge on the window";
        // The disabled item in its faded text alone: no copy in the palette's light colour.
        const QRect item = menu->actionGeometry(unavailable);
        const QColor light = wanted.color(QPalette::Light);
        if (BrantelRuntime::contrast(light, QColor(groundOf(menuImage))) > 1.2) {
            EXPECT_EQ(pixelsOf(menuImage.copy(item), light), 0);
        }
        menu->hide();
    });
}

// An anchored popover (the question before a destination stops being used) shows an edge at
// 3:1 against the window it opens over.
TEST_F(PopupTheme, AnAnchoredPopoverHasAnEdgeOnTheWindow) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* anchor = new QPushButton("Remove…", &window);
    column->addWidget(anchor);
    theme.apply(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QFrame* popup = Brantel::AnchoredPopover::present(
        anchor, new Brantel::ConfirmationPopover("Stop backing up to tm?",
                                                 "Time Machine stops using this destination.",
                                                 [] {}));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
        SCOPED_TRACE(appearance.toStdString());
        QRect at;
        const QImage shown = over(&window, popup, at);
        if (const char* dir = std::getenv("BRANTEL_SCREENSHOT_DIR"); dir && *dir)
            shown.save(QString::fromLocal8Bit(dir) + "/ui-kit-popover-edge-" + appearance + ".png");
        EXPECT_GE(edgeContrast(shown, at), 3.0);
    });
    popup->close();
}

}  // namespace
}  // namespace brantel_shell_test
