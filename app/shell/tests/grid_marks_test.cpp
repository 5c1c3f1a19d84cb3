// The layout marks of the application's screens with APP_GRID=1 (read once per process, so the
// checks run in a child process of this binary): the popover with its overlay, the status window,
// the adoption sheet and the connect panel record each of their named marks. A screenshot of the
// popover with the overlay goes to build/screenshots/grid-popover-overlay.png, and once the desktop
// has turned dark, to grid-popover-overlay-dark.png.
// The connection kit's headers come before Qt's (its `emit` member).
#include "app/connect-ui/connect_panel_view.hpp"
#include "app/connect/connection_manager.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <cstdio>
#include <cstdlib>

#include "app/connect-ui/connect_probes.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/adoption/adoption_model.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/popover/status_window.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/pasteboard.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::GridOverlay;
using Brantel::GridProbes;
using Flow = BrantelKit::AdoptionFlow;

// The entry of `key`, its area and edge, as one text ("" when there is none).
std::string entry(const char* key) {
    const auto& table = GridProbes::shared().probes();
    const auto it = table.find(key);
    if (it == table.end()) return "";
    const GridProbes::Probe& p = it->second;
    std::string out = p.area.toStdString();
    if (p.edge) out += " edge " + p.edge->toStdString();
    if (p.kind == GridProbes::Kind::area) out += " inset " + std::to_string(static_cast<int>(p.inset));
    if (p.width <= 0 || p.height <= 0) out += " (no size)";
    return out;
}

// The grid's columns tint the popover's background; the columns between them do not.
int tintedRows(const QImage& shot) {
    int tinted = 0;
    for (int y = 2; y < 14; ++y)
        if (shot.pixel(8, y) != shot.pixel(4, y) && shot.pixel(16, y) != shot.pixel(12, y)) ++tinted;
    return tinted;
}

// The desktop every window of the child follows (the process's), so that it can turn dark.
brantel_platform::FakeDesktopSettings& childDesktop() {
    static auto* fake = [] {
        auto* f = new brantel_platform::FakeDesktopSettings;
        brantel_platform::installProcessDesktopSettings(f);
        return f;
    }();
    return *fake;
}

class GridMarksChild : public ShellFixture {
  protected:
    void SetUp() override {
        if (std::getenv("BRANTEL_GRID_MARKS_CHILD") == nullptr)
            GTEST_SKIP() << "run by GridMarks.RecordedWithAppGrid";
        brantel_platform::DesktopSettings* installed = &childDesktop();
        ASSERT_EQ(&brantel_platform::processDesktopSettings(), installed);
    }
};

TEST_F(GridMarksChild, AllScreens) {
    ASSERT_TRUE(GridOverlay::enabled());
    ASSERT_TRUE(GridProbes::enabled());
    auto model = testModel(false);
    stageReadings(*model, status(false), std::nullopt, {destination("d1", "tm-bucket")});
    model->setPopover(Brantel::PopoverScreen::running);

    // The popover, its overlay and its marks.
    Brantel::PresenceStore presence(*prefs);
    brantel_platform::FakeDesktopSettings& desktop = childDesktop();
    Brantel::StatusBarController bar(model, presence, desktop);
    bar.showPopover();
    drain();
    ASSERT_TRUE(bar.popover()->isVisible());
    auto* overlay = bar.popover()->findChild<GridOverlay*>();
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->size(), overlay->parentWidget()->size());
    EXPECT_EQ(entry("area:popover"), "popover inset 0");
    EXPECT_EQ(entry("probe:readings"), "popover edge lead");
    // The staged last backup reads as a recent one, never as a date decades ago.
    QStringList shown;
    for (auto* label : bar.popover()->findChildren<QLabel*>())
        if (label->isVisible()) shown << label->text();
    EXPECT_TRUE(shown.contains("2 hours ago")) << shown.join(" | ").toStdString();
    const QImage shot = bar.popover()->grab().toImage();
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(dir + "/grid-popover-overlay.png"));
    EXPECT_GT(tintedRows(shot), 6);
    // Dark: the popover on a dark ground, the grid still showing over it.
    desktop.setColorScheme(brantel_platform::ColorScheme::dark);
    drain();
    const QImage dark = bar.popover()->grab().toImage();
    EXPECT_TRUE(dark.save(dir + "/grid-popover-overlay-dark.png"));
    EXPECT_NE(dark, shot);
    EXPECT_LE(qGray(BrantelRuntime::Testing::groundOf(dark)), 64)
        << std::hex << BrantelRuntime::Testing::groundOf(dark);
    EXPECT_GT(tintedRows(dark), 6);
    desktop.setColorScheme(brantel_platform::ColorScheme::light);
    drain();

    // The adoption sheet over the popover's content.
    Brantel::AdoptionSheet::installInPopover();
    bar.showPopover();
    CW::AdoptionState offer;
    offer.state = CW::AdoptionState::Phase::pending;
    offer.candidates = {{"old/", 1536, std::nullopt}};
    model->adoption().send(Flow::Event::reading(offer));
    model->adoption().send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    drain();
    EXPECT_EQ(entry("area:adoption-sheet"), "adoption-sheet inset 16");
    for (const char* key : {"probe:title", "probe:evidence", "probe:stakes", "probe:acknowledge",
                            "probe:acknowledge-footnote", "probe:buttons"})
        EXPECT_EQ(entry(key), "adoption-sheet edge lead") << key;
    model->adoption().send(Flow::Event::of(Flow::Event::Case::sheetDismissed));
    bar.popover()->hide();
    drain();
    EXPECT_EQ(entry("area:popover"), "");

    // The status window's glance.
    Brantel::StatusWindow::present(model);
    drain();
    EXPECT_EQ(entry("area:glance"), "glance inset 0");
    EXPECT_EQ(entry("probe:readings"), "glance edge lead");
    Brantel::StatusWindow::close();
    drain();
    EXPECT_EQ(entry("area:glance"), "");

    // The connect panel's marks, in the connection screens' store.
    ConnectKit::ConnectionManager manager(ConnectKit::ConnectState{},
                                          ConnectKit::ConnectionManager::Options{});
    ConnectKit::Http http;
    brantel_platform::FakePasteboard pasteboard;
    BrantelConnect::ConnectPanelView::Services s;
    s.manager = &manager;
    s.http = &http;
    s.desktop = &desktop;
    s.pasteboard = &pasteboard;
    {
        BrantelConnect::ConnectPanelView panel(std::move(s));
        panel.show();
        drain();
        std::set<QString> names;
        for (const QString& n : BrantelConnect::ConnectProbesStore::shared().probeNames())
            names.insert(n);
        for (const char* name : {"connect-panel", "header", "empty-state", "provider-row-r2",
                                 "provider-row-digitalocean", "provider-row-b2",
                                 "provider-row-wasabi", "provider-row-s3", "provider-row-minio",
                                 "provider-row-other"})
            EXPECT_TRUE(names.count(name)) << name;
        // The layout file with the connection screens' probes merged.
        const QString path = dir + "/grid-merged-layout.json";
        GridProbes::shared().write(path, QSizeF(340, 400),
                                   &BrantelConnect::ConnectProbesStore::shared());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.readAll().contains("\"provider-row-r2\""));
    }
    std::printf("marks checked\n");
}

TEST(GridMarks, RecordedWithAppGrid) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("APP_SNAPSHOT");
    env.insert("APP_GRID", "1");
    env.insert("BRANTEL_GRID_MARKS_CHILD", "1");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=GridMarksChild.*"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("marks checked")) << out.toStdString();
}

}  // namespace
}  // namespace brantel_shell_test
