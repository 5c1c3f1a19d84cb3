// The screenshot harness in process, on the offscreen platform (windows drawn in process): the
// environment switches, partial runs, names and layout files, failures that do not stop a run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/shell/app_model.hpp"
#include "app/shell/askvesk/askvesk_window.hpp"
#include "app/shell/askvesk/askvesk_window_controller.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/snapshot/snapshot.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace Brantel {
namespace {

namespace fs = std::filesystem;
using Snapshot::Config;

// The static pointer keeps one fake for the whole process and does not free it, so the installed
// settings stay valid through exit. The first call also overrides the probe switch, so a test must
// build a Harness, or call this, before it counts on either.
brantel_platform::FakeDesktopSettings& desktop() {
    static auto* d = [] {
        auto* fake = new brantel_platform::FakeDesktopSettings();
        brantel_platform::installProcessDesktopSettings(fake);
        GridProbes::overrideEnabledForTesting(true);
        return fake;
    }();
    return *d;
}

// A name missing from the map reads as unset, while a name mapped to "" reads as set and empty;
// the folder and filter checks depend on that difference. The map is captured by reference and
// lives only for this call.
Config configOf(std::map<std::string, std::string> env, bool contrast = false) {
    return Config::read(
        [&env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        contrast);
}

// A folder that was not made counts as one without files. Sorting is needed because directory
// iteration has no fixed order.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One harness with its model and status item, printing into `lines`.
struct Harness {
    std::shared_ptr<AppModel> model = Snapshot::makeOfflineModel();
    // A raw pointer, deleted by hand in the destructor: its body runs before the members go, so
    // the controller dies while the model, the services and the line list still exist.
    StatusBarController* statusBar;
    Snapshot::Services services;
    std::vector<std::string> lines;
    QTemporaryDir dir;

    Harness() {
        statusBar = new StatusBarController(model, PresenceStore::shared(), desktop());
        services.model = model;
        services.statusBar = statusBar;
        services.desktop = &desktop();
        services.print = [this](const std::string& l) { lines.push_back(l); };
    }
    ~Harness() {
        delete statusBar;
        // Windows left open by one test would still be top-level widgets in the next, since the
        // tests share one application.
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    }
    fs::path folder() const { return fs::path(dir.path().toStdString()) / "shots"; }
    void run(std::map<std::string, std::string> env, bool contrast = false) {
        // The folder is set last, over anything the test passed, so the output lands in the
        // harness's own temporary folder.
        env["APP_SNAPSHOT"] = folder().string();
        Snapshot::runCatalogue(configOf(std::move(env), contrast), services);
    }
    bool saw(const std::string& needle) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
};

TEST(SnapshotConfig, Switches) {
    struct Case {
        std::map<std::string, std::string> env;
        bool contrast;
        // No value means no filter, so each page is wanted; an empty list is a filter that admits
        // no page.
        std::optional<std::vector<std::string>> filter;
        std::string half;
        std::string prefix;
        // Empty when the row does not check the printed line.
        std::string line;
    };
    using V = std::vector<std::string>;
    // Filter pieces are kept as typed and empty ones dropped: " status-running,,a" gives "
    // status-running" and "a", and "," gives an empty list. With APP_SNAPSHOT_LANG empty,
    // APP_SNAPSHOT_LANG_SET gives the prefix "fr-" and the half stays standard even under
    // contrast; with "de" in the first, the prefix is empty.
    const Case cases[] = {
        {{{"APP_SNAPSHOT", "/x"}}, false, std::nullopt, "standard", "",
         "SNAPSHOT half=standard workspaceContrast=false partial=false lang=-"},
        {{{"APP_SNAPSHOT", "/x"}, {"APP_SNAPSHOT_PAGES", ","}}, false, V{}, "standard", "",
         "SNAPSHOT half=standard workspaceContrast=false partial=true lang=-"},
        {{{"APP_SNAPSHOT", "/x"}, {"APP_SNAPSHOT_PAGES", ""}}, false, V{}, "standard", "", ""},
        {{{"APP_SNAPSHOT", "/x"}, {"APP_SNAPSHOT_PAGES", " status-running,,a"}}, false,
         V{" status-running", "a"}, "standard", "", ""},
        {{{"APP_SNAPSHOT", "/x"}}, true, std::nullopt, "high-contrast", "",
         "SNAPSHOT half=high-contrast workspaceContrast=true partial=false lang=-"},
        {{{"APP_SNAPSHOT", "/x"}, {"APP_SNAPSHOT_LANG", ""}, {"APP_SNAPSHOT_LANG_SET", "fr"}}, true,
         std::nullopt, "standard", "fr-",
         "SNAPSHOT half=standard workspaceContrast=true partial=false lang=fr"},
        {{{"APP_SNAPSHOT", "/x"}, {"APP_SNAPSHOT_LANG", "de"}, {"APP_SNAPSHOT_LANG_SET", "fr"}},
         false, std::nullopt, "standard", "", ""},
    };
    for (const Case& c : cases) {
        const Config config = configOf(c.env, c.contrast);
        EXPECT_EQ(config.filter, c.filter);
        EXPECT_EQ(config.half(), c.half);
        EXPECT_EQ(config.prefix(), c.prefix);
        if (!c.line.empty()) {
            EXPECT_EQ(config.halfLine(c.contrast), c.line);
        }
    }
    EXPECT_EQ(configOf({{"APP_SNAPSHOT", "/x"}}, true).variants()[1], "dark-high-contrast");
    // Page names must match exactly, in case and in spaces.
    EXPECT_FALSE(configOf({{"APP_SNAPSHOT_PAGES", "Status-Running"}}).admits("status-running"));
    EXPECT_FALSE(configOf({{"APP_SNAPSHOT_PAGES", " status-running"}}).admits("status-running"));
    // An unset folder falls back to the fixed one, while a set but empty value resolves to the
    // current directory.
    EXPECT_EQ(configOf({}).folder, fs::path("/tmp/Brantel-shots"));
    EXPECT_EQ(configOf({{"APP_SNAPSHOT", ""}}).folder, fs::current_path());
    EXPECT_TRUE(configOf({{"APP_SNAPSHOT", "rel"}}).folder.is_absolute());
    EXPECT_EQ(Snapshot::pages().size(), 24u);
}

TEST(SnapshotHarness, FiltersThatAdmitNoPageCaptureNothing) {
    // Two of these filters have no pieces at all; the others miss by a space, by case or
    // altogether. The counter shows that the settings content is not even built when no page is
    // admitted.
    for (const char* filter : {",", "", " status-running", "Status-Running", "nope"}) {
        SCOPED_TRACE(filter);
        Harness h;
        int settingsViews = 0;
        h.services.settingsView = [&](std::shared_ptr<AppModel>) {
            ++settingsViews;
            return new QWidget;
        };
        h.run({{"APP_SNAPSHOT_PAGES", filter}});
        ASSERT_EQ(h.lines.size(), 2u);
        EXPECT_EQ(h.lines[0], "SNAPSHOT half=standard workspaceContrast=false partial=true lang=-");
        EXPECT_EQ(h.lines[1], "SNAPSHOT done " + h.folder().string());
        EXPECT_TRUE(filesIn(h.folder()).empty());
        EXPECT_EQ(settingsViews, 0);
    }
}

TEST(SnapshotHarness, PopoverAndStatusWindowPagesInTableOrder) {
    Harness h;
    int settingsViews = 0;
    h.services.settingsView = [&](std::shared_ptr<AppModel>) {
        ++settingsViews;
        return new QWidget;
    };
    // The pages are asked for in the reverse of the table's order. The run goes variant by
    // variant, so both light pages come before either dark one, as the path list below shows.
    h.run({{"APP_SNAPSHOT_PAGES", "status-window-running,status-running"}});
    const auto f = h.folder();
    EXPECT_EQ(filesIn(f), (std::vector<std::string>{
                              "status-running-dark-layout.json", "status-running-dark.png",
                              "status-running-light-layout.json", "status-running-light.png",
                              "status-window-running-dark-layout.json",
                              "status-window-running-dark.png",
                              "status-window-running-light-layout.json",
                              "status-window-running-light.png"}));
    EXPECT_EQ(settingsViews, 0);
    std::vector<std::string> paths;
    // Lines that go on with an absolute path name a written file; "SNAPSHOT " is 9 characters, so
    // substr(9) leaves the path. The capture and done lines have a word there and are passed over.
    for (const auto& l : h.lines)
        if (l.rfind("SNAPSHOT /", 0) == 0) paths.push_back(fs::path(l.substr(9)).filename().string());
    EXPECT_EQ(paths, (std::vector<std::string>{"status-running-light.png",
                                               "status-window-running-light.png",
                                               "status-running-dark.png",
                                               "status-window-running-dark.png"}));
    EXPECT_TRUE(h.saw("SNAPSHOT capture status-running-light -> Brantel::PopoverWindow frame ("));
    // Each PNG decodes at its window's size; the layout file names that size.
    const QImage popover(QString::fromStdString((f / "status-running-light.png").string()));
    ASSERT_FALSE(popover.isNull());
    EXPECT_EQ(popover.width(), StatusBarController::kPopoverWidth);
    std::ifstream layout(f / "status-running-light-layout.json");
    const auto doc = nlohmann::json::parse(layout);
    EXPECT_EQ(doc["window"]["width"], popover.width());
    EXPECT_EQ(doc["window"]["height"], popover.height());
}

TEST(SnapshotHarness, WelcomeEvenAfterDismissalAndTheReadyUpdate) {
    // Recorded before the harness exists, to show that an earlier dismissal does not hold the page
    // back.
    Lifecycle::recordWelcomeDismissed();
    Harness h;
    h.run({{"APP_SNAPSHOT_PAGES", "welcome,menu-update-ready"}});
    const auto files = filesIn(h.folder());
    // The welcome page gives a PNG per variant and no layout file, so the two pages make 2 + 4 = 6
    // files.
    EXPECT_EQ(files, (std::vector<std::string>{
                         "menu-update-ready-dark-layout.json", "menu-update-ready-dark.png",
                         "menu-update-ready-light-layout.json", "menu-update-ready-light.png",
                         "welcome-dark.png", "welcome-light.png"}));
    EXPECT_EQ(UpdateVoice::shared().readiness(),
              UpdateVoice::Readiness::of(UpdateVoice::Readiness::Kind::ready, "1.0.1"));
}

TEST(SnapshotHarness, AToolThatWritesNothingFailsThreeTimesAndTheRunGoesOn) {
    Harness h;
    std::vector<double> pauses;
    // forceTool sends the capture through the given program. /bin/true exits 0 without writing, so
    // success has to be judged by the file and not by the exit code. The pause hook records the
    // waits and spares the test from waiting.
    h.services.capture.forceTool = true;
    h.services.capture.tool = "/bin/true";
    h.services.capture.pause = [&](double s) { pauses.push_back(s); };
    h.run({{"APP_SNAPSHOT_PAGES", "status-window-failed"}});
    EXPECT_TRUE(h.saw("SNAPSHOT status-window-failed-light CAPTURE-FAILED screencapture wrote "
                      "nothing after retries: exit 0, no file written"));
    EXPECT_TRUE(h.saw("status-window-failed-dark CAPTURE-FAILED"));
    // Three attempts have two pauses between them; light and dark together make four of 0.2 s.
    EXPECT_EQ(pauses, (std::vector<double>{0.2, 0.2, 0.2, 0.2}));
    EXPECT_EQ(h.lines.back(), "SNAPSHOT done " + h.folder().string());
    EXPECT_FALSE(fs::exists(h.folder() / "status-window-failed-light.png"));
}

TEST(SnapshotHarness, ACaptureThatOverrunsIsEndedAndCountsAsFailed) {
    QTemporaryDir dir;
    const std::string tool = dir.path().toStdString() + "/slow";
    {
        std::ofstream script(tool);
        // The script takes its last argument as the output, drops a leading "png:", writes a short
        // line there and then hangs. exec puts sleep in the shell's own process, so ending that
        // process leaves no child behind.
        script << "#!/bin/sh\nfor a; do out=$a; done\necho x > \"${out#png:}\"\nexec sleep 30\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    brantel_platform::WindowCapture::Options o;
    o.forceTool = true;
    o.tool = tool;
    o.timeout = 0.5;
    o.pause = [](double) {};
    brantel_platform::WindowCapture capture(o);
    QWidget w;
    w.resize(100, 80);
    const fs::path png = dir.path().toStdString() + "/out.png";
    const auto outcome = capture.capture(&w, png);
    // The tool writes to its output before the time runs out, yet the attempt must count as failed
    // and the file must be gone, so that a half-made image is not taken for a result. Three
    // attempts of 0.5 s take about 1.5 s.
    EXPECT_FALSE(outcome.written);
    EXPECT_EQ(outcome.attempts, 3);
    EXPECT_EQ(outcome.lastReason, "timed out after 0.5 s, no file written");
    EXPECT_FALSE(fs::exists(png));

    o.tool = "/nonexistent/tool";
    const auto missing = brantel_platform::WindowCapture(o).capture(&w, png);
    EXPECT_EQ(missing.lastReason.rfind("screencapture failed to launch: ", 0), 0u);
}

// A settings content whose window keeps a width of 770 whatever it is asked for.
class StubbornView : public QWidget {
  protected:
    void showEvent(QShowEvent* e) override {
        QWidget::showEvent(e);
        // A fixed width sets both the minimum and the maximum, so an ordinary resize cannot change
        // it. 770 has to differ from SettingsView::kWidth, or the refusal would not come up.
        window()->setFixedWidth(770);
    }
};

TEST(SnapshotHarness, SettingsSequenceNamesAndTheWidthRefusal) {
    Harness h;
    int views = 0;
    h.services.settingsView = [&](std::shared_ptr<AppModel>) {
        ++views;
        return new StubbornView;
    };
    h.run({{"APP_SNAPSHOT_PAGES", "settings"}});
    // Per variant: the about pane primed once, then 12 captures under 11 names.
    EXPECT_EQ(views, 26);
    const auto files = filesIn(h.folder());
    // Two captures share a name and the later one writes over the earlier, so 11 names in two
    // variants leave 22 files, while the views number (1 + 12) * 2 = 26.
    EXPECT_EQ(files.size(), 22u);
    // A refused width leaves the layout file but no PNG.
    for (const auto& name : files) EXPECT_NE(name.find("-layout.json"), std::string::npos) << name;
    for (const char* stem :
         {"settings-destinations-", "settings-destinations-adoption-", "settings-durability-",
          "settings-appearance-", "settings-presence-", "settings-daemon-trouble-",
          "settings-about-", "about-update-ready-", "settings-presence-readout-always-",
          "settings-presence-readout-never-", "settings-presence-activation-wait-"})
        EXPECT_TRUE(fs::exists(h.folder() / (std::string(stem) + "dark-layout.json"))) << stem;
    EXPECT_TRUE(h.saw("SNAPSHOT settings-about-light width 770 != " +
                      std::to_string(SettingsView::kWidth) + " — capture would clip or race"));
    // The presence store keeps the last values of the sequence.
    EXPECT_EQ(PresenceStore::shared().mode(), PresenceStore::Mode::icon);
    EXPECT_EQ(PresenceStore::shared().readoutDetail(), PresenceStore::ReadoutDetail::action);
    EXPECT_EQ(UpdateVoice::shared().readiness().kind, UpdateVoice::Readiness::Kind::idle);
}

TEST(SnapshotHarness, AssistantPagesHoldOnlyTheAssistantAreas) {
    Harness h;
    h.services.presentAssistant = [](std::shared_ptr<AppModel> m) {
        AskVeskWindowController::present(std::move(m));
    };
    // A probe of an earlier screen in an assistant area is cleared before the window opens.
    GridProbes::shared().update({GridProbes::Kind::probe, "stale", "fallback", std::nullopt, 0, 1, 1,
                                 1, 1},
                                QUuid::createUuid());
    h.run({{"APP_SNAPSHOT_PAGES", "askvesk-fallback,askvesk-answer"}});
    for (const char* name : {"askvesk-fallback-light", "askvesk-answer-dark"}) {
        SCOPED_TRACE(name);
        const fs::path f = h.folder();
        const QImage png(QString::fromStdString((f / (std::string(name) + ".png")).string()));
        EXPECT_EQ(png.size(), QSize(460, 520));
        std::ifstream in(f / (std::string(name) + "-layout.json"));
        const auto doc = nlohmann::json::parse(in);
        // An empty probe list would let the loop below pass without checking a thing.
        ASSERT_FALSE(doc["probes"].empty());
        for (const auto& p : doc["probes"]) {
            EXPECT_TRUE(Snapshot::assistantAreas().count(p["area"].get<std::string>())) << p.dump();
            // The stale probe was given an assistant area, so the area check alone would let it
            // pass; its name has to be checked as well.
            EXPECT_NE(p["name"], "stale");
        }
    }
}

TEST(SnapshotHarness, AStagedAssistantStateIsShownByOneWindow) {
    auto model = Snapshot::makeOfflineModel();
    model->load(SnapshotSeed::Case::askveskFallback);
    AskVeskWindowController::present(model);
    ASSERT_NE(AskVeskWindowController::content(), nullptr);
    // This reference points into the first window's content and must not be used once that window
    // is closed.
    AskVeskModel& first = AskVeskWindowController::content()->session();
    EXPECT_TRUE(first.messages().empty());
    EXPECT_EQ(first.machine().lane, AskVeskSessionMachine::Lane::structuredFind);
    EXPECT_FALSE(first.cloud());
    AskVeskWindowController::window()->close();
    // Lets the event loop run what the close put off before a new window is asked for.
    QTest::qWait(50);
    AskVeskWindowController::present(model);
    ASSERT_NE(AskVeskWindowController::content(), nullptr);
    // The first window used up the staged rows, so the second one, over the same model and with no
    // new load, starts without them.
    const auto* rows = std::get_if<AskVeskModel::AnswerState::Rows>(
        &AskVeskWindowController::content()->session().fallbackState().value);
    EXPECT_EQ(rows, nullptr);
    AskVeskWindowController::window()->close();
}

TEST(SnapshotHarness, OneLanguageModeMakesTwoScreens) {
    Harness h;
    h.services.settingsView = [](std::shared_ptr<AppModel>) { return new QWidget; };
    // A set language takes over: the page filter is ignored, each screen gets one image with no
    // light or dark variant, and the half line is not printed. The two screens are the settings
    // and the running status, under the prefix "de-".
    h.run({{"APP_SNAPSHOT_LANG", "de"}, {"APP_SNAPSHOT_PAGES", "welcome"}});
    EXPECT_EQ(filesIn(h.folder()),
              (std::vector<std::string>{"de-settings-layout.json", "de-settings.png",
                                        "de-status-running-layout.json",
                                        "de-status-running.png"}));
    EXPECT_FALSE(h.saw("half="));
    const QImage settings(QString::fromStdString((h.folder() / "de-settings.png").string()));
    EXPECT_EQ(settings.width(), SettingsView::kWidth);
}

}  // namespace
}  // namespace Brantel
