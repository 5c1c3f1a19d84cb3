// The harness as a launch mode of the process: the scratch store, the forced appearance, the
// offline model and its status item, the run, and the end of the process.
#include "app/shell/snapshot/snapshot_connections.hpp"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "app/runtime/clock.hpp"
#include "app/runtime/control_port.hpp"
#include "app/runtime/preferences.hpp"
#include "app/shell/activation/activation_card.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/askvesk/askvesk_window_controller.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/connect_panel_host.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/snapshot/snapshot.hpp"
#include "app/shell/snapshot/snapshot_wizard.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/updates/update_hooks.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace Brantel {

namespace {

// Empty until enterScratchStore has made the folder, and again once removeScratch has run.
std::optional<std::filesystem::path>& scratchRoot() {
    static std::optional<std::filesystem::path> root;
    return root;
}

// Called directly by run and registered with atexit; resetting the path makes a second call do
// nothing. The error code overload keeps a failed removal from throwing while the process ends.
void removeScratch() {
    if (!scratchRoot()) return;
    std::error_code ec;
    std::filesystem::remove_all(*scratchRoot(), ec);
    scratchRoot().reset();
}

// Returns the pointer by reference so that forceDesktopSettings can fill it; null means nothing is
// forced yet.
brantel_platform::FakeDesktopSettings*& forcedDesktop() {
    static brantel_platform::FakeDesktopSettings* desktop = nullptr;
    return desktop;
}

// The desktop's own high-contrast setting, read from its portal within a second.
bool workspaceIncreasesContrast() {
    brantel_platform::PortalDesktopSettings portal;
    // At most 20 slices of 0.05 s, so 1 s in all, ending early once the portal has settled.
    // Waiting through runLoop keeps events flowing meanwhile.
    for (int i = 0; i < 20 && !portal.settled(); ++i) Snapshot::runLoop(0.05);
    return portal.highContrast();
}

}  // namespace

// Presence alone counts: APP_SNAPSHOT set to an empty value still asks for a run.
bool Snapshot::requested() { return std::getenv("APP_SNAPSHOT") != nullptr; }

void Snapshot::enterScratchStore() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "brantel-snapshot-XXXXXX").string();
    // mkdtemp creates the folder with mode 0700 and replaces the X's in place, so templ holds the
    // real path afterwards.
    if (::mkdtemp(templ.data()) == nullptr) {
        std::fprintf(stderr, "brantel: no scratch store for the screenshot run\n");
        // Going on without a scratch store would leave the environment pointing at the user's own
        // folders.
        std::_Exit(1);
    }
    const std::filesystem::path root(templ);
    scratchRoot() = root;
    // The data folder serves two variables, XDG_DATA_HOME and BRANTEL_STATE_DIR; the others back
    // one each.
    for (const char* sub : {"store", "config", "data", "state"})
        std::filesystem::create_directory(root / sub, ec);
    ::setenv("APP_STORE", (root / "store").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("BRANTEL_STATE_DIR", (root / "data").c_str(), 1);
    // Covers a normal exit; run leaves through _Exit, which skips this handler.
    std::atexit(removeScratch);
}

void Snapshot::forceDesktopSettings() {
    // Lets run call this again after an earlier call without replacing the installed object.
    if (forcedDesktop() != nullptr) return;
    // Not deleted here, because the process-wide settings and the status bar controller keep using
    // it.
    forcedDesktop() = new brantel_platform::FakeDesktopSettings();
    forcedDesktop()->setColorScheme(brantel_platform::ColorScheme::light);
    brantel_platform::installProcessDesktopSettings(forcedDesktop());
}

std::shared_ptr<AppModel> Snapshot::makeOfflineModel() {
    AppModel::Services services;
    services.control = std::make_shared<BrantelRuntime::ClientControlPort>(
        BrantelKit::ControlClient("127.0.0.1", 1));
    services.clock = &BrantelRuntime::BootClock::shared();
    services.preferences = &BrantelRuntime::Preferences::standard();
    return AppModel::createForTest(std::move(services), false,
                                   SnapshotConnections::make());
}

void Snapshot::run() {
    forceDesktopSettings();
    const bool contrast = workspaceIncreasesContrast();
    forcedDesktop()->setHighContrast(contrast);
    const Config config = Config::read(
        [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            // Unset and empty must stay distinct: without APP_SNAPSHOT the folder is
            // /tmp/Brantel-shots, with an empty value the current one.
            if (v == nullptr) return std::nullopt;
            return std::string(v);
        },
        contrast);

    registerActivationCard();
    registerConnectPanel();
    AdoptionSheet::installInPopover();
    registerUpdateHooks();
    Services services;
    services.model = makeOfflineModel();
    AppRoot::model = services.model;
    services.statusBar =
        new StatusBarController(services.model, PresenceStore::shared(), *forcedDesktop());
    AppRoot::statusBar = services.statusBar;
    services.desktop = forcedDesktop();
    services.settingsView = [](std::shared_ptr<AppModel> model) -> QWidget* {
        return new SettingsView(std::move(model));
    };
    services.presentAssistant = [](std::shared_ptr<AppModel> model) {
        AskVeskWindowController::present(std::move(model));
    };
    // Pausing by running the event loop lets windows go on handling events during a capture.
    services.capture.pause = [](double s) { runLoop(s); };
    // Without the variable, the capture options keep their default tool.
    if (const char* tool = std::getenv("BRANTEL_SNAPSHOT_CAPTURE_TOOL")) {
        services.capture.tool = tool;
    }
    services.print = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        // Flushing each line lets a reader on a pipe follow progress, since stdout is usually
        // block-buffered there.
        std::fflush(stdout);
    };
    runCatalogue(config, services);
    // _Exit need not flush stdio, so both streams are flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    // Done by hand for the same reason: _Exit runs neither atexit handlers nor static destructors.
    removeScratch();
    SnapshotWizard::removeFolder();
    std::_Exit(0);
}

}  // namespace Brantel
