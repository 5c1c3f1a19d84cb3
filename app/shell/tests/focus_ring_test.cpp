// The keyboard focus shows wherever Tab takes it: a ring that reads at 3:1 against what surrounds
// it, in light and in dark, on a popover row, a radio button of the settings window, the settings
// sidebar's row, a welcome window button and an alert's button; and a focused button is drawn
// apart from the default one (its edge and the ring inside it: two lines where the default button
// has one). Each focused control is pictured as focus-<control>-<appearance>.png when
// BRANTEL_SCREENSHOT_DIR names a folder.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/runtime/focus_ring.hpp"
#include "app/shell/popover/popover_menu.hpp"
#include "app/shell/popover/running_view.hpp"
#include "app/shell/settings/destinations_settings.hpp"
#include "app/shell/settings/pane_pages.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/welcome_window.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Testing::linesAcross;
using BrantelRuntime::Testing::ringContrast;

// Presses Tab in `window` until `reached` holds for the focused widget (at most 40 times); the
// widget it reached, or none.
QWidget* tabUntil(QWidget* window, const std::function<bool(QWidget*)>& reached) {
    for (int i = 0; i < 40; ++i) {
        QWidget* now = QApplication::focusWidget();
        if (now != nullptr && now->window() == window && reached(now)) return now;
        QTest::keyClick(now != nullptr && now->window() == window ? now : window, Qt::Key_Tab);
        drain();
    }
    return nullptr;
}

QRect rectIn(QWidget* top, QWidget* w) { return QRect(w->mapTo(top, QPoint(0, 0)), w->size()); }

class FocusRing : public ThemedShellFixture {
  protected:
    // In light and dark: the window with no focus, then Tab until `reached`, the area `area` of
    // the reached widget (in the window's coordinates) measured. Pictured as focus-NAME-*.png.
    void measure(QWidget* window, const char* name, const std::function<bool(QWidget*)>& reached,
                 const std::function<QRect(QWidget*)>& area,
                 const std::function<void(const QImage& focused, const QImage& plain, QWidget*)>& more = {}) {
        theme.inBoth(window, [&](QWidget*, const QString& appearance) {
            SCOPED_TRACE(std::string(name) + ", " + appearance.toStdString());
            if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
            drain();
            const QImage plain = window->grab().toImage();
            QWidget* target = tabUntil(window, reached);
            ASSERT_NE(target, nullptr);
            drain();
            const QImage focused = window->grab().toImage();
            screenshot(window, QStringLiteral("focus-%1-%2").arg(name, appearance));
            EXPECT_GE(ringContrast(focused, plain, area(target)), 3.0);
            if (more) more(focused, plain, target);
        });
    }

    // Tab reaches `focused` in `window`: its ring reads, and across its middle, in from its left
    // edge, it shows two lines (its edge and the ring) where `other` shows its one edge.
    void buttons(QWidget* window, const char* name, QPushButton* focused, QPushButton* other) {
        const auto lines = [window](const QImage& image, QPushButton* b) {
            const QRect r = rectIn(window, b);
            const QRgb fill = image.pixel(r.left() + 7, r.center().y()) | 0xFF000000u;
            return linesAcross(image, r.center().y(), r.left(), r.left() + 6, fill);
        };
        measure(
            window, name, [focused](QWidget* w) { return w == focused; },
            [window](QWidget* b) { return rectIn(window, b).adjusted(-2, -2, 2, 2); },
            [&](const QImage& image, const QImage&, QWidget*) {
                EXPECT_EQ(lines(image, other), 1) << "the other button's one edge";
                EXPECT_EQ(lines(image, focused), 2) << "the focused button's edge and ring";
            });
    }
};

TEST_F(FocusRing, APopoverRow) {
    auto model = testModel(false);
    auto* menu = new Brantel::PopoverMenu(model);
    brantel_shell_testing::PopoverSurface surface(theme, menu);
    present(&surface);
    measure(
        &surface, "popover-row",
        [](QWidget* w) { return qobject_cast<Brantel::PopoverMenuRow*>(w) != nullptr; },
        [&](QWidget* row) { return rectIn(&surface, row).adjusted(-2, -2, 2, 2); });
}

TEST_F(FocusRing, ASettingsRadioButtonAndTheSidebar) {
    auto model = testModel(false);
    QWidget window;
    auto* view = settingsViewIn(window, model);
    model->setSettingsTab(Brantel::SettingsTab::presence);
    present(&window);
    measure(
        &window, "settings-radio",
        [](QWidget* w) { return qobject_cast<QRadioButton*>(w) != nullptr; },
        [&](QWidget* radio) { return rectIn(&window, radio).adjusted(-3, -3, 3, 3); });
    auto* list = view->findChild<QListWidget*>("paneList");
    ASSERT_NE(list, nullptr);
    measure(
        &window, "settings-sidebar", [list](QWidget* w) { return w == list; },
        [&](QWidget*) {
            const QRect row = list->visualRect(list->currentIndex());
            return QRect(list->viewport()->mapTo(&window, row.topLeft()), row.size());
        });
}

// A row of text that is a button (the popover's "Previous backup history found" with the size of
// the history offered, the settings window's with its failure line) draws its ring clear of its
// text: no pixel the ring changes is a pixel of a letter (the ring ran through the first letter of
// each line), and the ring reads at 3:1, in light and dark. Pictured as
// focus-<row>-<appearance>.png.
TEST_F(FocusRing, ARowOfTextDrawsItsRingClearOfTheText) {
    using Flow = BrantelKit::AdoptionFlow;
    auto model = testModel(false);
    CW::AdoptionState offer;
    offer.state = CW::AdoptionState::Phase::pending;
    offer.candidates = {{"tm/a1b2c3d4e5f60718", 30, std::nullopt}};
    model->adoption().send(Flow::Event::reading(offer));
    auto* popoverRow = new QWidget;
    auto* popoverColumn = new QVBoxLayout(popoverRow);
    popoverColumn->setContentsMargins(16, 16, 16, 16);
    popoverColumn->addWidget(new Brantel::AdoptionRow(model));
    popoverRow->setFixedWidth(340);
    brantel_shell_testing::PopoverSurface surface(theme, popoverRow);
    present(&surface);
    QWidget settings;
    auto* settingsColumn = new QVBoxLayout(&settings);
    auto* settingsRow = new Brantel::AdoptionSettingsRow(model, &settings);
    settingsColumn->addWidget(settingsRow);
    settings.setFixedWidth(420);
    model->adoption().send(Flow::Event::refused("The engine refused."));
    drain();
    present(&settings);
    struct Row {
        const char* name;
        QWidget* window;
        QPushButton* row;
    };
    for (const Row& r : {Row{"popover-adoption-row", &surface,
                             surface.findChild<QPushButton*>("adoptionRow")},
                         Row{"settings-history-row", &settings, settingsRow->detectionButton()}}) {
        ASSERT_NE(r.row, nullptr) << r.name;
        if (auto* offered = qobject_cast<Brantel::AdoptionRow*>(r.row)) {
            EXPECT_EQ(offered->secondLine(), "30 bytes · last backup unknown");
        }
        const QList<QLabel*> lines = r.row->findChildren<QLabel*>();
        ASSERT_EQ(lines.size(), 2) << r.name;
        r.window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(r.window));
        const auto box = [&](QWidget* row) { return rectIn(r.window, row); };
        measure(
            r.window, r.name, [&](QWidget* w) { return w == r.row; },
            [&](QWidget* row) { return box(row).adjusted(-2, -2, 2, 2); },
            [&](const QImage& focused, const QImage& plain, QWidget* row) {
                const auto differ = [](QRgb a, QRgb b) {
                    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                               std::abs(qBlue(a) - qBlue(b)) >
                           24;
                };
                int ring = 0, overlap = 0;
                for (QLabel* line : lines) {
                    ASSERT_FALSE(line->text().isEmpty());
                    const QRect area = rectIn(r.window, line);
                    // The line's ground: what its right end, past the text, shows.
                    const QRgb ground = plain.pixel(area.right() - 1, area.center().y());
                    for (int y = area.top(); y <= area.bottom(); ++y)
                        for (int x = area.left(); x <= area.right(); ++x) {
                            const bool ink = differ(plain.pixel(x, y), ground);
                            const bool ringed = differ(focused.pixel(x, y), plain.pixel(x, y));
                            overlap += ink && ringed;
                        }
                }
                const QRect edge = box(row);
                for (int y = edge.top(); y <= edge.bottom(); ++y)
                    for (int x = edge.left(); x <= edge.right(); ++x)
                        ring += differ(focused.pixel(x, y), plain.pixel(x, y));
                EXPECT_GT(ring, 0) << "no ring";
                EXPECT_EQ(overlap, 0) << "the ring runs through the text";
                // The text starts clear of the ring's width and the gap beside it.
                for (QLabel* line : lines)
                    EXPECT_GE(line->mapTo(r.row, QPoint(0, 0)).x(), BrantelRuntime::FocusRing::kRoom);
            });
    }
}

// The welcome window's Back with the focus, Continue the default button beside it (Return
// presses Continue wherever the focus is); an alert's button that Tab reaches (an alert's Return
// presses the focused button, which it draws as its default then), the other one plain.
TEST_F(FocusRing, WelcomeAndAlertButtonsApartFromTheDefault) {
    auto model = testModel(false);
    Brantel::WelcomeStepsView welcome(model);
    welcome.setStep(Brantel::WelcomeStep::helper);
    present(&welcome);
    QTest::qWait(600);  // the step's text faded in
    QPushButton* back = welcome.backButton();
    QPushButton* next = welcome.primaryButton();
    ASSERT_TRUE(back->isVisible());
    ASSERT_TRUE(next->isDefault());
    buttons(&welcome, "welcome-button", back, next);

    QMessageBox box(QMessageBox::Question, "Stop backing up?", "Time Machine stops.",
                    QMessageBox::NoButton);
    QPushButton* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
    QPushButton* stop = box.addButton("Stop", QMessageBox::AcceptRole);
    box.setDefaultButton(stop);
    present(&box);
    buttons(&box, "alert-button", cancel, stop);
}

// The ring is measured against the button's own colour: on an accent-filled button it touches
// the fill and the window, and inside a box it touches the box's colour, which a desktop's
// palette may set far from its window and fields (a dark button on a light window, a light one on
// a dark window). Each reads at 3:1 against all it touches, in light and dark.
TEST_F(FocusRing, IsMeasuredAgainstTheButtonsOwnColour) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* filled = Brantel::kitButton(Brantel::ButtonRole::primary, "Activate", &window);
    auto* boxed = Brantel::kitButton(Brantel::ButtonRole::secondary, "Set budget…", &window);
    auto* push = new QPushButton("Cancel", &window);
    for (QWidget* b :
         {static_cast<QWidget*>(filled), static_cast<QWidget*>(boxed), static_cast<QWidget*>(push)})
        column->addWidget(b, 0, Qt::AlignLeft);
    present(&window);
    struct Row {
        const char* name;
        QWidget* button;
        bool farColour;  // the button colour set far from the window's and the fields'
    };
    for (const Row& r :
         {Row{"filled", filled, false}, Row{"boxed", boxed, true}, Row{"push", push, true}}) {
        theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
            SCOPED_TRACE(std::string(r.name) + ", " + appearance.toStdString());
            if (r.farColour) {
                const bool dark = appearance == "dark";
                QPalette p = r.button->palette();
                p.setColor(QPalette::Button, dark ? QColor(0xC8C8CC) : QColor(0x3D3D40));
                p.setColor(QPalette::ButtonText, dark ? QColor(Qt::black) : QColor(Qt::white));
                r.button->setPalette(p);
            }
            EXPECT_GE(BrantelRuntime::Testing::focusMarkOf(&window, r.button), 3.0);
            screenshot(&window, QStringLiteral("focus-%1-button-%2").arg(r.name, appearance));
        });
    }
}

// On an accent-filled button the ring reads at 3:1 against the fill itself, for every accent the
// application offers (its own brass among them, whose fill in the dark appearance is as pale as
// a ring on the window has to be) and for each accent a desktop may give the system theme, in
// light and dark: down a column through the button's top edge, the ring's two pixels stand apart
// from the fill, not only the gap between them.
TEST_F(FocusRing, OnAFilledButtonReadsAgainstTheFillForEveryAccent) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* filled = Brantel::kitButton(Brantel::ButtonRole::primary, "Activate", &window);
    column->addWidget(filled, 0, Qt::AlignLeft);
    present(&window);
    struct Accent {
        QString theme;
        std::optional<QColor> desktop;
    };
    std::vector<Accent> accents;
    for (const Brantel::Theme& t : Brantel::Theme::all())
        if (t.shades) accents.push_back({t.id, std::nullopt});
    // The desktop's accents (GNOME's nine) through the system theme.
    for (QRgb gnome : {0x3584e4u, 0x2190a4u, 0x3a944au, 0xc88800u, 0xed5b00u, 0xe62d42u, 0xd56199u,
                       0x9141acu, 0x6f8396u})
        accents.push_back({QStringLiteral("system"), QColor(gnome)});
    for (const Accent& a : accents) {
        theme.desktop().setAccent(a.desktop);
        theme.store().setThemeID(a.theme);
        theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
            SCOPED_TRACE(a.theme.toStdString() + " " +
                         (a.desktop ? a.desktop->name().toStdString() : std::string()) + ", " +
                         appearance.toStdString());
            if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
            window.setAttribute(Qt::WA_KeyboardFocusChange);
            filled->setFocus(Qt::TabFocusReason);
            drain();
            const QImage image = window.grab().toImage();
            const QColor fill = filled->fillColor();
            const QRect r = rectIn(&window, filled);
            const int x = r.left() + r.width() / 3;
            int run = 0, longest = 0;
            for (int y = r.top(); y <= r.top() + 6; ++y) {
                const double ratio = BrantelRuntime::contrast(image.pixelColor(x, y), fill);
                run = ratio >= 3.0 ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            EXPECT_GE(longest, 2) << "the ring does not read on the fill "
                                  << fill.name().toStdString();
            if (a.theme == QLatin1String("brass"))
                screenshot(&window, QStringLiteral("focus-filled-brass-%1").arg(appearance));
        });
    }
    theme.desktop().setAccent(std::nullopt);
    theme.store().setThemeID(QStringLiteral("brass"));
}

}  // namespace
}  // namespace brantel_shell_test
