// The menu-bar mark, the presence store and the status item's rule; the strip kept on the screen
// as its size changes, the tray's menu on every tray icon, the popover's edge.
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <cmath>

#include "app/runtime/palette_tint.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/menubar/menu_bar_mark.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::MenuBarPhase;
using Brantel::PresenceStore;
namespace Mark = Brantel::MenuBarMark;
using Mode = PresenceStore::Mode;
using Detail = PresenceStore::ReadoutDetail;

uint32_t rgb(const QColor& c) {
    return c.rgb() & 0xFFFFFF;
}

TEST(MarkTest, ColoursComeFromTheKitsSurfaces) {
    const auto light = Brantel::markColors(Brantel::Appearance{false, false, {}},
                                           Brantel::resolveTheme("teal", true));
    EXPECT_EQ(rgb(light.stream), 0xA97A2Eu);
    EXPECT_EQ(rgb(light.failure), 0xA63A2Eu);
    EXPECT_EQ(rgb(light.accentText), 0x0E7490u);
    const auto darkHc =
        Brantel::markColors(Brantel::Appearance{true, true, {}}, Brantel::Theme::brass());
    EXPECT_EQ(rgb(darkHc.stream), 0xEEC77Eu);
    EXPECT_EQ(rgb(darkHc.failure), 0xF6B5AEu);
    EXPECT_EQ(rgb(darkHc.accentText), 0xE3B563u);
    EXPECT_EQ(darkHc.ink.alpha(), 255);
}

TEST(MarkTest, GeometryOpacityColoursAndReadoutWidth) {
    const auto f = Mark::fit(QSizeF(46, 16));
    EXPECT_DOUBLE_EQ(f.scale, 1);
    EXPECT_NEAR(f.origin.x(), 11.505, 1e-9);
    EXPECT_NEAR(46 - (f.origin.x() + 22.99), 11.505, 1e-9);
    EXPECT_DOUBLE_EQ(f.origin.y(), 0);

    const double t0 = Mark::referenceSeconds((978307200LL + 1200 * 12) * 1000);  // whole periods
    EXPECT_NEAR(Mark::barOpacity(MenuBarPhase::backingUp, t0), 0.45, 1e-9);
    EXPECT_NEAR(Mark::barOpacity(MenuBarPhase::backingUp, t0 + 0.6), 1.0, 1e-9);
    for (auto p : {MenuBarPhase::upToDate, MenuBarPhase::failed, MenuBarPhase::idle}) {
        EXPECT_EQ(Mark::barOpacity(p, t0), 1.0);
        EXPECT_FALSE(Mark::animates(p, false));
    }
    EXPECT_TRUE(Mark::animates(MenuBarPhase::backingUp, false));
    EXPECT_FALSE(Mark::animates(MenuBarPhase::backingUp, true));

    // Drawn: the bar's row has the failure colour at full opacity when failed, else the stream's.
    const auto colors = Brantel::markColors(Brantel::Appearance{}, Brantel::Theme::brass());
    for (auto p : {MenuBarPhase::failed, MenuBarPhase::upToDate}) {
        QImage img(46, 16, QImage::Format_ARGB32);
        img.fill(Qt::white);
        QPainter painter(&img);
        Mark::paint(painter, QRectF(0, 0, 46, 16), p, t0, colors);
        painter.end();
        const QColor want = p == MenuBarPhase::failed ? colors.failure : colors.stream;
        EXPECT_EQ(img.pixelColor(23, 15).rgb(), want.rgb());
        EXPECT_EQ(img.pixelColor(5, 15).rgb(), QColor(Qt::white).rgb());  // outside the glyph
    }

    const QString word = "Backup failed";
    EXPECT_DOUBLE_EQ(
        Brantel::MenuBarReadout::width(word),
        36 + QFontMetricsF(Brantel::MenuBarReadout::wordFont()).horizontalAdvance(word));
}

class Presence : public ShellFixture {};

TEST_F(Presence, LoadingSavingAndStore) {
    struct Row {
        const char* mode;
        const char* detail;
        Mode wantMode;
        Detail wantDetail;
    } rows[] = {
        {nullptr, nullptr, Mode::icon, Detail::action},
        {"Readout", "always", Mode::icon, Detail::always},
        {"readout", "", Mode::readout, Detail::action},
        {"banner", "never", Mode::icon, Detail::never},
    };
    for (const auto& r : rows) {
        prefs->remove(Brantel::kPresenceModeKey);
        prefs->remove(Brantel::kPresenceDetailKey);
        if (r.mode) prefs->setString(Brantel::kPresenceModeKey, r.mode);
        if (r.detail) prefs->setString(Brantel::kPresenceDetailKey, r.detail);
        PresenceStore store(*prefs);
        EXPECT_EQ(store.mode(), r.wantMode);
        EXPECT_EQ(store.readoutDetail(), r.wantDetail);
    }
    {
        PresenceStore store(*prefs);
        store.setReadoutDetail(Detail::never);
        store.setMode(Mode::readout);
        PresenceStore again(*prefs);
        EXPECT_EQ(again.mode(), Mode::readout);
        EXPECT_EQ(again.readoutDetail(), Detail::never);
        // Assigning the current value writes again and notifies nobody.
        prefs->setString(Brantel::kPresenceModeKey, "scribbled");
        QSignalSpy spy(&again.mode, &BrantelRuntime::ObservableSignal::changed);
        again.setMode(Mode::readout);
        EXPECT_EQ(spy.count(), 0);
        EXPECT_EQ(fromFile().string(Brantel::kPresenceModeKey), "readout");
    }
    {
        StoreOverride s("/scratch");
        PresenceStore store(*prefs);
        EXPECT_EQ(store.mode(), Mode::readout);  // still reads
        store.setMode(Mode::icon);
        EXPECT_EQ(store.mode(), Mode::icon);
        EXPECT_EQ(fromFile().string(Brantel::kPresenceModeKey), "readout");
    }
    EXPECT_EQ(PresenceStore::title(Mode::readout), "Icon with readout");
    EXPECT_EQ(PresenceStore::title(Detail::action), "While backing up or failing");
}

class StatusItem : public ShellFixture {};

TEST_F(StatusItem, RuleOverModeDetailAndPhase) {
    using View = Brantel::StatusBarController::View;
    using Length = Brantel::StatusBarController::Length;
    auto m = testModel(false);
    PresenceStore presence(*prefs);
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::StatusBarController c(m, presence, desktop);

    struct PhaseCase {
        std::optional<CW::Status> status;
        QString title;
    } phases[] = {
        {status(), "Up to date"},
        {status(true, 10, 5), "Backing up"},
        {status(true, 0, 0, CW::Connection::unreachable), "Backup failed"},
        {std::nullopt, "Not connected"},
    };
    m->setDestinations({destination("a", "alpha")});
    for (auto mode : PresenceStore::allModes)
        for (auto detail : PresenceStore::allDetails)
            for (const auto& ph : phases) {
                presence.setMode(mode);
                presence.setReadoutDetail(detail);
                m->setStatus(ph.status);
                const auto& r = c.rendered();
                const bool upToDate = ph.title == "Up to date";
                const bool word =
                    detail == Detail::always || (detail == Detail::action && !upToDate);
                SCOPED_TRACE(ph.title.toStdString());
                EXPECT_EQ(r.word, word ? ph.title : QString());
                EXPECT_EQ(r.view, mode == Mode::readout && word ? View::readout : View::paddedMark);
                EXPECT_EQ(r.length, mode == Mode::readout ? Length::variable : Length::fitting);
                EXPECT_EQ(r.accessibilityLabel, "Brantel backup");
                EXPECT_EQ(r.accessibilityValue, ph.title);
                EXPECT_EQ(c.timelineRunning(), ph.title == "Backing up");
            }
    // Reduce motion stops the timeline.
    m->setStatus(status(true, 10, 5));
    desktop.setAnimationsEnabled(false);
    EXPECT_FALSE(c.timelineRunning());

    // A phase change and a presence change both re-render.
    int renders = c.renderCount();
    m->setStatus(status());
    EXPECT_EQ(c.renderCount(), renders + 1);
    presence.setMode(Mode::icon);
    EXPECT_GT(c.renderCount(), renders + 1);
}

// The tray's picture painted as a tray paints it: into its icon's rectangle (as high as the tray
// makes its icons, 22 or 24 points), at 1x and at 2x, on a light and on a dark tray (as dark as
// light trays go, as light as dark ones go). The word reads at 4.5:1 in every phase, and the
// picture is drawn at the tray's size, not scaled to it: in a 22-point rectangle it shows the same
// pixels as in a 24-point one, one point higher. With BRANTEL_SCREENSHOT_DIR the pictures go to
// app-tray-picture-light.png and -dark.png: a row per phase, 1x (each pixel shown twice as large)
// beside 2x.
TEST_F(StatusItem, TheTrayPictureIsDrawnAtTheTraysSizeAndReads) {
    using BrantelRuntime::Testing::contrastIn;
    auto m = testModel(false);
    m->setDestinations({destination("a", "alpha")});
    PresenceStore presence(*prefs);
    presence.setMode(Mode::readout);
    presence.setReadoutDetail(Detail::always);
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::StatusBarController c(m, presence, desktop);
    // The desktop colours its tray whatever the application's appearance: each appearance on a
    // light tray and on a dark one.
    struct Tray {
        bool dark;  // the application's appearance
        QRgb background;
        const char* picture;
    };
    const std::optional<CW::Status> phases[] = {status(), std::nullopt,
                                                status(true, 0, 0, CW::Connection::unreachable)};
    for (const Tray& tray : {Tray{false, 0xFFDCDAD5, "light"}, Tray{true, 0xFF191919, "dark"},
                             Tray{false, 0xFF191919, "light-on-dark"},
                             Tray{true, 0xFFDCDAD5, "dark-on-light"}}) {
        desktop.setColorScheme(tray.dark ? brantel_platform::ColorScheme::dark
                                         : brantel_platform::ColorScheme::light);
        QImage sheet(2 * 2 * 120 + 24, 3 * (2 * 22 + 8) + 8, QImage::Format_ARGB32);
        sheet.fill(tray.background);
        QPainter sheetPainter(&sheet);
        int row = 0;
        for (const auto& phase : phases) {
            m->setStatus(phase);
            const QIcon icon = c.trayIcon();
            const int width = static_cast<int>(std::ceil(c.rendered().width));
            for (const int dpr : {1, 2}) {
                SCOPED_TRACE(std::string(tray.picture) + ", " + c.rendered().word.toStdString() +
                             ", " + std::to_string(dpr) + "x");
                auto painted = [&](int height) {
                    QImage image(QSize(width, height) * dpr, QImage::Format_ARGB32);
                    image.setDevicePixelRatio(dpr);
                    image.fill(tray.background);
                    QPainter p(&image);
                    icon.paint(&p, QRect(0, 0, width, height));
                    return image;
                };
                const QImage at22 = painted(22);
                const QImage at24 = painted(24);
                // The word stands right of the mark, 4 + 23 + 5 points in.
                const QRect word(32 * dpr, 0, (width - 32) * dpr, 22 * dpr);
                EXPECT_GE(contrastIn(at22, word), 4.5);
                EXPECT_GE(contrastIn(at24, word), 4.5);
                // The mark, 4 to 27 points in, at 3:1 on what is around it.
                EXPECT_GE(contrastIn(at22, QRect(4 * dpr, 0, 23 * dpr, 22 * dpr)), 3.0);
                EXPECT_TRUE(at22.copy(0, 0, width * dpr, 22 * dpr) ==
                            at24.copy(0, dpr, width * dpr, 22 * dpr))
                    << "the picture is scaled to the tray's height";
                // trayer's lowest tray gives 14 pixels: the word at its own size, and the plate
                // (all of the picture's height) with a row of its own colour above and below the
                // mark.
                const QImage at14 = painted(14);
                EXPECT_GE(contrastIn(at14, QRect(32 * dpr, 0, (width - 32) * dpr, 14 * dpr)), 4.5);
                const QRgb plate = at14.pixel(2 * dpr, 7 * dpr);
                for (const int y : {0, 14 * dpr - 1})
                    for (int x = 6 * dpr; x < 26 * dpr; ++x)
                        ASSERT_EQ(at14.pixel(x, y), plate) << "the mark at " << x << "," << y;
                QImage shown = at22;
                shown.setDevicePixelRatio(1);
                const QPoint at(dpr == 1 ? 8 : 8 + 2 * 120 + 8, 8 + row * (2 * 22 + 8));
                sheetPainter.drawImage(QRect(at, QSize(width, 22) * 2), shown);
            }
            ++row;
        }
        sheetPainter.end();
        if (const std::string dir = peerEnv("BRANTEL_SCREENSHOT_DIR"); !dir.empty())
            sheet.save(QString::fromStdString(dir) + "/app-tray-picture-" + tray.picture + ".png");
    }
}

TEST_F(StatusItem, PopoverShowToggleRemake) {
    auto m = testModel(false);
    PresenceStore presence(*prefs);
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::StatusBarController c(m, presence, desktop);
    ASSERT_NE(c.strip(), nullptr);  // no tray offscreen: the strip window stands in

    std::vector<std::pair<bool, bool>> seen;  // (popoverVisible, popover on screen)
    QObject::connect(&m->popoverVisible, &BrantelRuntime::ObservableSignal::changed,
                     [&] { seen.emplace_back(m->popoverVisible(), c.popover()->isVisible()); });
    c.showPopover();
    ASSERT_TRUE(c.popoverShown());
    EXPECT_EQ(c.popover()->width(), 340);  // the height follows the screen it shows
    QWidget* content = c.popover()->content();
    c.showPopover();
    c.remakePopoverContent();
    EXPECT_TRUE(c.popoverShown());
    EXPECT_EQ(c.popover()->content(), content);
    c.togglePopover();
    EXPECT_FALSE(c.popoverShown());
    // Visible before it shows; cleared after it has gone.
    EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
    // Content made afresh replaces the old one without hiding it: the adoption flow's
    // announcement, which ends when the popover's content is hidden, stays.
    m->adoption().seedJustLinkedForTesting();
    ASSERT_TRUE(m->adoption().flow().announce);
    c.remakePopoverContent();
    drain();
    EXPECT_TRUE(m->adoption().flow().announce);
    EXPECT_NE(c.popover()->content(), content);
    // A click on the strip opens it.
    QTest::qWait(300);
    QTest::mouseClick(c.strip(), Qt::LeftButton);
    EXPECT_TRUE(c.popoverShown());
    c.togglePopover();
}

// The strip changes its size where it stands when the word comes or goes: at the screen's right
// edge it grows to the left, and it never passes the screen's available area, whichever word
// comes; back to the mark alone, it keeps its right edge.
TEST_F(StatusItem, TheStripStaysOnTheScreenAsItsSizeChanges) {
    auto m = testModel(false);
    PresenceStore presence(*prefs);
    presence.setMode(Mode::icon);
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::StatusBarController c(m, presence, desktop);
    Brantel::StripWindow* strip = c.strip();
    ASSERT_NE(strip, nullptr);  // no tray offscreen
    ASSERT_TRUE(QTest::qWaitForWindowExposed(strip));
    const QRect area = strip->screen()->availableGeometry();
    const int right = strip->geometry().right();
    ASSERT_LE(right, area.right());
    const int narrow = strip->width();
    presence.setReadoutDetail(Detail::always);
    for (const auto& s : {std::optional<CW::Status>(status()), std::optional<CW::Status>()}) {
        m->setStatus(s);
        presence.setMode(Mode::readout);
        drain();
        SCOPED_TRACE(c.rendered().word.toStdString());
        EXPECT_GT(strip->width(), narrow);
        EXPECT_TRUE(area.contains(strip->geometry()))
            << strip->geometry().x() << "+" << strip->width() << " on " << area.width();
        EXPECT_EQ(strip->geometry().right(), right);
        presence.setMode(Mode::icon);
        drain();
        EXPECT_EQ(strip->width(), narrow);
        EXPECT_EQ(strip->geometry().right(), right);
    }
    // Moved to the screen's very edge by hand, it still grows inside it.
    strip->move(area.right() + 1 - strip->width(), strip->y());
    presence.setMode(Mode::readout);
    drain();
    EXPECT_TRUE(area.contains(strip->geometry()));
}

// A tray host that stops and starts again: the view moves to the strip and back to a new icon in
// the new tray, and the menu of a right click comes along onto it.
TEST_F(StatusItem, TheTrayMenuFollowsTheIconIntoANewTray) {
    auto m = testModel(false);
    PresenceStore presence(*prefs);
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::StatusBarController c(m, presence, desktop);
    bool trayRuns = true;
    c.setTrayAvailableForTest([&trayRuns] { return trayRuns; });
    c.followTray();
    ASSERT_NE(c.tray(), nullptr);
    QMenu menu;
    c.setTrayMenu(&menu);
    EXPECT_EQ(c.tray()->contextMenu(), &menu);
    trayRuns = false;
    c.followTray();
    EXPECT_EQ(c.tray(), nullptr);
    ASSERT_NE(c.strip(), nullptr);
    trayRuns = true;
    c.followTray();
    ASSERT_NE(c.tray(), nullptr);
    EXPECT_EQ(c.strip(), nullptr);
    EXPECT_EQ(c.tray()->contextMenu(), &menu);
}

// The tray's popover has the popups' edge at 3:1 over a window or a desktop of its own colour
// (and over the light and dark trays' greys), in light and dark.
TEST_F(StatusItem, ThePopoverHasAnEdge) {
    auto m = testModel(false);
    PresenceStore presence(*prefs);
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::StatusBarController c(m, presence, desktop);
    brantel_shell_testing::AppTheme theme;
    Brantel::PopoverWindow* popover = c.popover();
    theme.applyInstead(popover);
    m->setPopover(Brantel::PopoverScreen::running);
    stageReadings(*m, status(), std::nullopt, {destination("d1", "tm-bucket")});
    c.showPopover();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
    drain();
    QTest::qWait(100);  // fitted to its content
    ASSERT_GT(popover->height(), 100);
    theme.inBoth(popover, [&](QWidget*, const QString& appearance) {
        const QImage picture = popover->grab().toImage();
        // Its own surface, from its middle, and the desktops of both appearances.
        const QColor own(picture.pixel(picture.width() / 2, picture.height() - 4));
        for (const QColor& behind : {own, QColor(0xFAFAFA), QColor(0xDCDAD5), QColor(0x191919)}) {
            SCOPED_TRACE(appearance.toStdString() + " over " + behind.name().toStdString());
            QImage canvas(picture.size() + QSize(20, 20), QImage::Format_RGB32);
            canvas.fill(behind);
            QPainter p(&canvas);
            p.drawImage(QPoint(10, 10), picture);
            p.end();
            const QRect at(QPoint(10, 10), picture.size());
            // Along the straight part of its top and left edges, clear of the rounded corners.
            const int edgeTop = QColor(canvas.pixel(at.center().x(), at.top())).rgb();
            const int edgeLeft = QColor(canvas.pixel(at.left(), at.center().y())).rgb();
            for (const int edge : {edgeTop, edgeLeft})
                EXPECT_GE(BrantelRuntime::contrast(QColor(edge), behind), 3.0)
                    << QColor(edge).name().toStdString();
        }
        if (const std::string dir = peerEnv("BRANTEL_SCREENSHOT_DIR"); !dir.empty())
            picture.save(QString::fromStdString(dir) + "/app-popover-edge-" + appearance + ".png");
    });
    c.togglePopover();
}

}  // namespace
}  // namespace brantel_shell_test
