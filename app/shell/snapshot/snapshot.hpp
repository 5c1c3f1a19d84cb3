// The screenshot harness: a launch mode that renders every screen of the application from the
// demo seeds, in a light and a dark appearance, into PNG files with a layout file beside each, and
// exits 0. It runs under a scratch store made before anything else (so the user's preferences and
// state folder are never touched), over an offline model whose control client points at port 1 of
// 127.0.0.1, with the desktop's appearance forced through the desktop-settings stand-in.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/launch_hooks.hpp"
#include "app/shell/snapshot/snapshot_seed.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/window_capture.hpp"

namespace Brantel {

class AppModel;
class StatusBarController;

namespace Snapshot {

// What the environment asks of a run.
struct Config {
    // Where the files go (absolute); APP_SNAPSHOT's value, the current folder when it is empty,
    // "/tmp/Brantel-shots" when it is absent.
    std::filesystem::path folder;
    // The page filter: APP_SNAPSHOT_PAGES split at ",", empty pieces dropped, nothing trimmed.
    std::optional<std::vector<std::string>> filter;
    std::string lang;     // APP_SNAPSHOT_LANG (one-language mode when not empty)
    std::string langSet;  // APP_SNAPSHOT_LANG_SET (a name prefix when not empty)
    bool increaseContrast = false;  // the desktop's high-contrast setting

    using Getenv = std::function<std::optional<std::string>(const char* name)>;
    static Config read(const Getenv& env, bool increaseContrast);

    bool oneLanguage() const { return !lang.empty(); }
    bool langSetUsed() const { return !oneLanguage() && !langSet.empty(); }
    std::string prefix() const { return langSetUsed() ? langSet + "-" : std::string(); }
    bool highContrastHalf() const { return increaseContrast && !langSetUsed(); }
    std::string half() const { return highContrastHalf() ? "high-contrast" : "standard"; }
    std::array<std::string, 2> variants() const;
    // A page name the filter admits (every page without a filter).
    bool admits(const std::string& page) const;
    bool wantsSettings() const { return admits("settings"); }
    // "SNAPSHOT half=…" with the desktop's contrast setting as it is now.
    std::string halfLine(bool workspaceContrast) const;
};

// One page of the catalogue.
struct Page {
    const char* name;
    SnapshotSeed seed;
};
const std::vector<Page>& pages();
// The assistant window's layout areas.
const std::set<std::string>& assistantAreas();

// The texts of the update notification laid out as a page (the notification page of a run with a
// language set): the title in the headline font, the message wrapping in the body font, the
// action in the body font's semibold weight, 16 points of padding, 360 points wide.
class NotificationVoicesPage : public QWidget {
  public:
    NotificationVoicesPage(QString title, QString message, QString action,
                           QWidget* parent = nullptr);
    const QString title;
    const QString message;
    const QString action;
};

// What a run works with; the process's run fills it from its own environment.
struct Services {
    std::shared_ptr<AppModel> model;
    StatusBarController* statusBar = nullptr;
    brantel_platform::FakeDesktopSettings* desktop = nullptr;
    brantel_platform::WindowCapture::Options capture;
    // The settings view for a model (none: no settings screens are made).
    std::function<QWidget*(std::shared_ptr<AppModel>)> settingsView;
    // Opens the assistant window (none: no assistant page is photographed).
    std::function<void(std::shared_ptr<AppModel>)> presentAssistant;
    // Each SNAPSHOT line, without its line end.
    std::function<void(const std::string&)> print;
};

// Keeps the application running for `seconds`, in slices of at most 0.05 s.
void runLoop(double seconds);

// The visible top-level window titled `title`, if any (the tray's stand-in strip, which carries
// the application's name, is never one).
QWidget* visibleWindowTitled(const QString& title);

// The whole run, short of ending the process: the half line (or the one-language screens), both
// variants and the done line.
void runCatalogue(const Config& config, Services& services);

// The offline model: a control client for 127.0.0.1 port 1, connections over an in-memory
// state with no accounts and an empty ledger, no polling.
std::shared_ptr<AppModel> makeOfflineModel();

// Before anything else of the process: a fresh private folder (0700) as the test store, with the
// preferences and data folders inside it; removed when the process ends.
void enterScratchStore();
// Once the application object exists, before the desktop settings are first read: the forced
// appearance of the run.
void forceDesktopSettings();

}  // namespace Snapshot
}  // namespace Brantel
