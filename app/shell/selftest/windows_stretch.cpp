/*
 * Drives the running application's windows, Dock policy, status item and preferences, and reports
 * each outcome through check(). windowsAndPresence is the entry point: it runs the groups one
 * after another over one shared model and one scratch Preferences object, and carries the welcome
 * window's frame name from the first group to the later frame check. Groups that open or close
 * windows are coroutines, because the event loop has to run between an action and the reading that
 * judges it. Several steps change process-wide state, such as the Lifecycle flag, the settings tab
 * and the Voices centre, so the order of the steps matters. The seams let a caller replace the way
 * the welcome window closes and the key list that is compared.
 */
#include "app/shell/selftest/windows_stretch.hpp"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>

#include "app/runtime/preferences.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_entry.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/askvesk/askvesk_window_controller.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/selftest/self_test.hpp"
#include "app/shell/settings/destinations_settings.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/settings/status_banner.hpp"
#include "app/shell/snapshot/snapshot.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/string_catalogue.hpp"
#include "app/shell/popover/status_window.hpp"
#include "app/shell/ui/frame_autosave.hpp"
#include "app/shell/ui/window_helpers.hpp"
#include "app/shell/updates/voices.hpp"
#include "app/shell/welcome_window.hpp"
#include "platform/desktop/notifier.hpp"

#ifndef BRANTEL_SOURCE_DIR
// Without a definition from the build, the key list path is relative to the directory the process
// was started in.
#define BRANTEL_SOURCE_DIR "."
#endif

namespace Brantel {

using BrantelRuntime::Task;
using SelfTestChecks::check;

namespace SelfTestWindows {

namespace {

// Windows are looked up by these titles, so they must change together with the titles the windows
// set. A check that expects a window to be gone would otherwise pass without proving anything.
const QString kWelcomeTitle = QStringLiteral("Welcome to Brantel");
const QString kStatusTitle = QStringLiteral("Brantel");

using Snapshot::visibleWindowTitled;

// The policy's raw value as the platform numbers it: regular 0, accessory 1, prohibited 2.
int policyRaw() {
    using brantel_platform::Presence;
    brantel_platform::ActivationPolicy* policy = DockPresence::policy();
    // No policy gives -1, which lies outside 0 to 2, so a check that expects 0 or 1 fails and its
    // detail reads "policy is -1".
    if (policy == nullptr) return -1;
    switch (policy->current()) {
        case Presence::regular:
            return 0;
        case Presence::accessory:
            return 1;
        case Presence::prohibited:
            return 2;
    }
    // Reached only for a value outside the three enumerators. The switch has no default, so a
    // compiler that warns about unhandled enumerators points here when one is added.
    return -1;
}

std::string policyDetail() { return "policy is " + std::to_string(policyRaw()); }

std::string quoted(const QString& s) { return "\"" + s.toStdString() + "\""; }

// The identifiers the update notices carry, as a recording notification centre sees them: the
// category Voices registers with its one action, and the notice it posts with its category.
void voiceIdentifiers() {
    // The recorder lives on this function's stack while Voices is pointed at it, so the earlier
    // centre must be put back before the function returns.
    brantel_platform::FakeNotifier recorder;
    brantel_platform::Notifier* before = Voices::setCenterForTesting(&recorder);
    const bool suppressed = Voices::suppressDeliveriesForTesting;
    // Deliveries are let through only while the recorder is in place. The restore below runs in
    // reverse order, suppression first and centre second, so the earlier centre is never paired
    // with the false set here.
    Voices::suppressDeliveriesForTesting = false;
    Voices::armCategories();
    Voices::updateReady(QStringLiteral("1.0"));
    Voices::suppressDeliveriesForTesting = suppressed;
    Voices::setCenterForTesting(before);
    // A set folds repeats. One category and one notice bring four strings (category, action,
    // notice identifier, notice category), and these must reduce to the two sanctioned names.
    std::set<QString> seen;
    std::string read;
    for (const auto& [category, action] : recorder.categories) {
        seen.insert(category), seen.insert(action);
        read += " category " + quoted(category) + " with action " + quoted(action) + ";";
    }
    for (const auto& notice : recorder.posted) {
        seen.insert(notice.identifier), seen.insert(notice.category);
        read += " notice " + quoted(notice.identifier) + " of " + quoted(notice.category) + ";";
    }
    const std::set<QString> sanctioned{QStringLiteral("brantel.update-ready"),
                                       QStringLiteral("brantel.install-update")};
    // The sizes are checked apart from the names because a second identical category or notice
    // would leave the set unchanged and go unnoticed.
    check("Voices holds exactly the two sanctioned identifiers",
          recorder.categories.size() == 1 && recorder.posted.size() == 1 && seen == sanctioned,
          "read:" + (read.empty() ? std::string(" nothing") : read));
}

// A seam, when set, replaces the real close completely. Otherwise the top-level window around the
// active controller is closed, and with no controller nothing happens.
void closeWelcome() {
    if (seams().closeWelcome) {
        seams().closeWelcome();
        return;
    }
    if (QWidget* controller = WelcomeWindow::activeController()) controller->window()->close();
}

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The first source that is set wins: the seam, then the environment variable, then the source
// tree. A variable that is set but empty counts as unset.
std::filesystem::path keyListPath() {
    if (!seams().keyList.empty()) return seams().keyList;
    if (const char* env = std::getenv("BRANTEL_SELFTEST_STRING_KEYS"); env != nullptr && *env)
        return env;
    return std::filesystem::path(BRANTEL_SOURCE_DIR) / "tests/data/selftest/app-string-keys.txt";
}

// Waits (at most a second) until the window server shows `w` and its frame has settled (the same
// at two looks 0.05 s apart), so that the frame read is the one the window keeps.
Task<void> untilShown(QWidget* w) {
    // Starts as a null rectangle, which a shown window's frame does not equal, so at least one
    // wait passes before a frame can count as settled. Running out of tries looks the same to the
    // caller as success, so the checks that follow decide. The widget must outlive the waits,
    // since it is read again after each one.
    QRect last;
    for (int i = 0; i < 20 && w != nullptr; ++i) {
        const bool exposed = w->windowHandle() != nullptr && w->windowHandle()->isExposed();
        if (exposed && w->frameGeometry() == last) break;
        last = w->frameGeometry();
        co_await SelfTestRun::wait(0.05);
    }
}

// `welcomeFrame` is set to the name the welcome window's frame is kept under while it is open.
Task<void> welcomeAndDock(std::shared_ptr<AppModel> model, QString& welcomeFrame) {
    // The stretch starts from the menu-bar-only state: windows the earlier stretches left open
    // (the settings window of the shortcut audit) are closed first.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (DockPresence::countsAsTitled(w)) w->close();
    // Gives the closes time to take effect before the policy is worked out again from the windows
    // still open.
    co_await SelfTestRun::wait(0.2);
    DockPresence::update();
    // presentOnce refuses once the dismissal is recorded, so the flag has to be cleared for the
    // first presentation to count as a first run.
    Lifecycle::resetForTesting();
    check("welcome flag starts clear after reset", !Lifecycle::welcomeDismissed());
    WelcomeWindow::presentOnce(model);
    check("welcome window presents on first run", visibleWindowTitled(kWelcomeTitle) != nullptr);
    closeWelcome();
    co_await SelfTestRun::wait(0.2);
    // Nothing here sets the flag directly: the check shows that closing the window is what records
    // it. A closeWelcome seam must therefore have the same effect.
    check("dismissing records the flag (never returns)", Lifecycle::welcomeDismissed());
    WelcomeWindow::presentOnce(model);
    check("a second present is refused after dismissal",
          visibleWindowTitled(kWelcomeTitle) == nullptr);
    // There may be no active window, or a different one. The check below fails only when the
    // active window is the welcome window.
    QWidget* key = QApplication::activeWindow();
    check("the app returns to menu-bar-only (no key window)",
          key == nullptr || key->windowTitle() != kWelcomeTitle);
    check("Dock presence rests at .accessory with no window", policyRaw() == 1, policyDetail());
    // The dismissal recorded above would make the next presentOnce refuse, and no window would be
    // there to flip the policy.
    Lifecycle::resetForTesting();
    WelcomeWindow::presentOnce(model);
    DockPresence::update();
    check("Dock presence flips to .regular while a window is open", policyRaw() == 0,
          policyDetail());
    // The name is taken while the window is still open. If there is no controller the string stays
    // empty, and the frame check in tablesAndSearch then fails with "it keeps" followed by empty
    // quotes.
    if (QWidget* controller = WelcomeWindow::activeController())
        welcomeFrame = FrameAutosave::nameOf(controller->window());
    closeWelcome();
    co_await SelfTestRun::wait(0.3);
    DockPresence::update();
    check("Dock presence returns to .accessory when the last window closes", policyRaw() == 1,
          policyDetail());
    voiceIdentifiers();
}

void delegateAnswers() {
    check("close hides the app instead of quitting (delegate)",
          !QApplication::quitOnLastWindowClosed(),
          "applicationShouldTerminateAfterLastWindowClosed must answer false");
    // A delegate of its own, built from empty arguments, answers the question here. Only the
    // status item reached through AppRoot belongs to the running application.
    AppDelegate delegate({}, AppDelegate::Steps{}, AppDelegate::Ports{});
    // The argument false stands for "no visible windows", the case in which a click on the Dock
    // icon should bring something back.
    const bool reopen = delegate.applicationShouldHandleReopen(false);
    check("reopen with no windows returns the popover", reopen,
          "applicationShouldHandleReopen must answer true and show the popover");
    // The reopen call may have opened the popover, so it is closed before the later groups read
    // which window is active. A run without a status item or popover skips this.
    if (AppRoot::statusBar != nullptr && AppRoot::statusBar->popover() != nullptr)
        AppRoot::statusBar->popover()->close();
}

Task<void> deepLinksAndDefaults(std::shared_ptr<AppModel> model,
                                BrantelRuntime::Preferences& prefs) {
    check("per-section deep links parse their hosts",
          DeepLink::parse("brantel://destinations") == AppCommand::destinations &&
              DeepLink::parse("brantel://durability") == AppCommand::durability,
          "the section links must answer their documented hosts");
    // The tab is first set to a different pane, so finding destinations afterwards can only be the
    // command's work and not a leftover value.
    model->setSettingsTab(SettingsTab::durability);
    AppCommands::perform(AppCommand::destinations, model);
    // Opening and activating a window takes turns of the event loop. Reading the active window
    // straight after the command could still find none.
    co_await SelfTestRun::wait(0.6);
    check("the pane deep link pins last-pane before opening",
          model->settingsTab() == SettingsTab::destinations,
          "openDestinations must pin settingsTab to destinations");
    QWidget* key = QApplication::activeWindow();
    check("the pane deep link raises the Settings window", key != nullptr && key->isVisible(),
          "openDestinations must leave the Settings window open and key");
    check("the float window has its own deep link",
          DeepLink::parse("brantel://status-window") == AppCommand::statusWindow,
          "status-window must answer its documented host");
    // The tab is stored as its raw text and parsed back. A missing key would become an empty
    // string, so the check also covers a write that never arrived.
    prefs.setString(kSettingsTabKey, qs(rawValue(SettingsTab::durability)));
    const auto stored = prefs.string(kSettingsTabKey).value_or(QString());
    check("the last pane round-trips through defaults",
          settingsTabFromRaw(stored.toStdString()) == SettingsTab::durability,
          "settings.tab must hold the last pane");
    // Writes both keys and then builds a new store over the same preferences, so the values
    // returned come from what was written and not from a store that was already alive. The pair
    // holds float first and open-at-launch second.
    auto windowChoices = [&](bool on) {
        prefs.setBoolean(kWindowFloatKey, on);
        prefs.setBoolean(kWindowOpenAtLaunchKey, on);
        WindowStateStore store(prefs);
        return std::pair{store.floating(), store.openAtLaunch()};
    };
    const auto off = windowChoices(false);
    check("the window choices default off", !off.first && !off.second,
          std::string("float=") + (off.first ? "true" : "false") +
              " openAtLaunch=" + (off.second ? "true" : "false") +
              " \u2014 both must read false");
    const auto on = windowChoices(true);
    check("a chosen window choice round-trips", on.first && on.second,
          "both keys must read back true after being set");
    // Leaves both choices off in the scratch file, so the true values written for the round trip
    // do not outlast it.
    windowChoices(false);
}

Task<void> statusWindow(std::shared_ptr<AppModel> model) {
    StatusWindow::present(model);
    co_await SelfTestRun::wait(0.2);
    // The frame is remembered below, so it has to be the settled one. A window manager may still
    // move or resize a window just after it is shown, and the later comparison is exact.
    co_await untilShown(StatusWindow::window());
    check("the status window stages the glance", visibleWindowTitled(kStatusTitle) != nullptr);
    // Stays empty when there is no window, which makes the frame check fail outright instead of
    // comparing two default rectangles and passing.
    std::optional<QRect> remembered;
    if (QWidget* w = StatusWindow::window()) remembered = w->frameGeometry();
    StatusWindow::close();
    co_await SelfTestRun::wait(0.3);
    check("closing the status window hides it, the app keeps running",
          visibleWindowTitled(kStatusTitle) == nullptr && QCoreApplication::instance() != nullptr,
          "close-hides must hold for the glance window too");
    StatusWindow::present(model);
    co_await SelfTestRun::wait(0.2);
    co_await untilShown(StatusWindow::window());
    // The pointer is fetched anew after the second present, because the earlier one need not refer
    // to the same window. The title is compared as well as the frame for that reason.
    QWidget* again = StatusWindow::window();
    check("the status window frame autosaves across closes",
          remembered && again != nullptr && again->windowTitle() == kStatusTitle &&
              again->frameGeometry() == *remembered,
          "frame must persist under BrantelStatusWindow");
    StatusWindow::close();
}

// The name the assistant window's frame is kept under, read from the window itself (opened for
// the reading and closed again).
QString assistantFrame(std::shared_ptr<AppModel> model) {
    // Remembers whether the window was there already, so that only a window opened by this
    // function is closed again. The frame name is read before that close, while the widget is
    // known to exist.
    const bool wasOpen = AskVeskWindowController::window() != nullptr;
    AskVeskWindowController::present(std::move(model));
    QWidget* window = AskVeskWindowController::window();
    const QString name = FrameAutosave::nameOf(window);
    if (window != nullptr && !wasOpen) window->close();
    return name;
}

void tablesAndSearch(BrantelRuntime::Preferences& prefs, const QString& welcomeFrame,
                     std::shared_ptr<AppModel> model) {
    DestinationsColumnState hidden;
    hidden.table.hidden = {0};  // the "Storage" column
    prefs.setString(DestinationsColumnState::kKey, QString::fromUtf8(hidden.toJson()));
    // The path under test is {0} to JSON, to the preferences string, and back through load. The
    // key is removed straight afterwards, since loaded already holds its own result.
    const DestinationsColumnState loaded = DestinationsColumnState::load(prefs);
    prefs.remove(DestinationsColumnState::kKey);
    const auto& h = loaded.table.hidden;
    check("the table column state round-trips through defaults",
          std::find(h.begin(), h.end(), 0) != h.end(),
          "the hidden column must survive encode-persist-load");
    check("the welcome window owns its autosave frame",
          welcomeFrame == QStringLiteral("BrantelWelcomeWindow"),
          "the once-only window must keep its own frame identity; it keeps " +
              quoted(welcomeFrame));
    const QString assistant = assistantFrame(std::move(model));
    check("the ask-vesk window owns its autosave frame",
          assistant == QStringLiteral("BrantelAskVeskWindow"),
          "the assistant window must keep its own frame identity; it keeps " + quoted(assistant));
    // Looks for the pane anywhere in the results, so the order in which the search lists panes
    // does not matter.
    auto finds = [](const char* query, SettingsTab tab) {
        const auto panes = SettingsView::panes(QString::fromUtf8(query));
        return std::find(panes.begin(), panes.end(), tab) != panes.end();
    };
    // The two ends of the search are covered too: an empty query must return as many panes as
    // there are tabs, and a nonsense word must return none. A new tab needs a keyword line added
    // here by hand.
    check("the settings search finds every pane by its keywords",
          SettingsView::panes(QString()).size() == kAllSettingsTabs.size() &&
              finds("bucket", SettingsTab::destinations) &&
              finds("accent", SettingsTab::appearance) && finds("update", SettingsTab::about) &&
              finds("menu bar", SettingsTab::presence) &&
              SettingsView::panes(QStringLiteral("zqxjv")).empty(),
          "one keyword per pane must land on its pane and nothing else");
}

void degradedBanner() {
    // The trouble is staged in a separate model, so the model shared by the other groups keeps its
    // state.
    auto offline = Snapshot::makeOfflineModel();
    offline->load(SnapshotSeed::Case::daemonTrouble);
    check("the degraded states are named, not silent",
          StatusBanner::cause(*offline, SettingsTab::destinations) == StatusBanner::Cause::daemon,
          "engine trouble must name itself on every pane");
}

}  // namespace

// Changes only the preferences it is given and leaves them at icon and action. Of the
// application's own objects, the status item and the shared store, it only reads.
void presence(BrantelRuntime::Preferences& prefs) {
    using Mode = PresenceStore::Mode;
    using Detail = PresenceStore::ReadoutDetail;
    // The status item's label as the desktop reads it: the strip window's accessible name, or
    // the tray icon's tooltip ("Brantel backup: <phase>").
    {
        const QString label = QStringLiteral("Brantel backup");
        const StatusBarController* bar = AppRoot::statusBar;
        // Begins true only if the status item has at least one surface. Each surface found can
        // then only turn it false, so where a strip and a tray icon both exist, both must carry
        // the label.
        bool holds = bar != nullptr && (bar->strip() != nullptr || bar->tray() != nullptr);
        std::string read = bar == nullptr ? "the application has no status item"
                           : holds        ? "read"
                                          : "the status item has no surface";
        if (bar != nullptr && bar->strip() != nullptr) {
            const QString name = bar->strip()->accessibleName();
            holds = holds && name == label;
            read += " the strip's accessible name " + quoted(name);
        }
        if (bar != nullptr && bar->tray() != nullptr) {
            const QString tip = bar->tray()->toolTip();
            holds = holds && tip.startsWith(label + QStringLiteral(": "));
            read += " the tray icon's tooltip " + quoted(tip);
        }
        check("the menu bar mark reads Brantel backup", holds, read);
    }
    prefs.setString(kPresenceModeKey, qs(PresenceStore::rawValue(Mode::readout)));
    prefs.setString(kPresenceDetailKey, qs(PresenceStore::rawValue(Detail::never)));
    {
        // The store is built after the two writes, so it has to take both values from the
        // preferences.
        PresenceStore store(prefs);
        check("the presence prefs round-trip through defaults",
              store.mode() == Mode::readout && store.readoutDetail() == Detail::never,
              "saved " + std::string(PresenceStore::rawValue(store.mode())) + "/" +
                  std::string(PresenceStore::rawValue(store.readoutDetail())) +
                  " after readout/never was written");
    }
    // Puts the scratch file at icon and action, the same pair the last check below expects of the
    // shared store.
    prefs.setString(kPresenceModeKey, qs(PresenceStore::rawValue(Mode::icon)));
    prefs.setString(kPresenceDetailKey, qs(PresenceStore::rawValue(Detail::action)));
    // The words the readout shows in each phase, under both settings.
    {
        using Case = BackupPhase::Case;
        bool holds = true;
        std::string wrong;
        // For backingUp, for example, the never setting must give an empty word and the action
        // setting must give that phase's pill title. For upToDate both must be empty. Mismatches
        // are collected instead of stopping the loop, so one failing phase does not hide another.
        for (Case c : {Case::upToDate, Case::backingUp, Case::failed, Case::notConnected}) {
            BackupPhase phase;
            phase.c = c;
            const QString never = StatusBarController::readoutWord(phase, Detail::never);
            const QString needed = StatusBarController::readoutWord(phase, Detail::action);
            const QString expected = c == Case::upToDate ? QString() : phase.pillTitle();
            if (!never.isEmpty() || needed != expected) {
                holds = false;
                wrong += " " + quoted(phase.pillTitle()) + " gives " + quoted(never) + "/" +
                         quoted(needed) + ";";
            }
        }
        check("readout words follow the detail setting", holds,
              "never must give nothing for every phase; while-needed gives the word for "
              "backingUp, notConnected and failed, and nothing for the steady upToDate (never/"
              "while-needed):" +
                  wrong);
    }
    // The application's own store, which a self-test run keeps over its scratch preferences.
    PresenceStore& shared = PresenceStore::shared();
    check("the presence defaults back to the shipping state",
          shared.mode() == Mode::icon && shared.readoutDetail() == Detail::action);
}

// One object, built on first use and shared by the whole process. A value set through the
// reference stays in force until it is set back.
Seams& seams() {
    static Seams s;
    return s;
}

std::filesystem::path scratchPreferences() {
    const char* store = std::getenv("APP_STORE");
    // An empty APP_STORE counts as unset. The suffix is joined as text and not as a path
    // component, so "/tmp/run" gives "/tmp/run-preferences.ini", a sibling of the store and not a
    // file inside it.
    const std::string base = store != nullptr && *store ? store : "/tmp/brantel-selftest-store";
    return base + "-preferences.ini";
}

KeySet keySet(const std::filesystem::path& file) {
    KeySet out;
    std::error_code ec;
    // With an error code the lookup does not throw. A lookup that fails for another reason also
    // gives false here, and so yields the same empty result as an absent file.
    if (!std::filesystem::exists(file, ec)) return out;
    std::ifstream in(file);
    if (!in) {
        out.error = "cannot read " + file.string();
        return out;
    }
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the newline, so a list with Windows line ends would keep "\r" on
        // each key and match nothing. A line holding just "\r" becomes empty here and is skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.keys.insert(line);
    }
    // The normal end of a file sets eof and fail but not bad, so this picks out real read errors.
    // The keys read up to that point stay in the set, which is why callers must look at error
    // first.
    if (in.bad()) out.error = "cannot read " + file.string();
    return out;
}

std::string differenceDetail(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::vector<std::string> diff;
    // The algorithm needs sorted input, which std::set guarantees. For {a, b} and {b, c} it gives
    // a and c, without saying which side each came from.
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                  std::back_inserter(diff));
    std::string text = "difference: [";
    // Only the first six are printed, to keep the detail short. Equal sets print "difference: []".
    for (size_t i = 0; i < diff.size() && i < 6; ++i) {
        if (i > 0) text += ", ";
        text += "\"" + diff[i] + "\"";
    }
    return text + "]";
}

void copyRule() {
    const KeySet list = keySet(keyListPath());
    const char* name = "the shipped string keys match main's exactly (copy rule)";
    // A list that could not be read is reported with its own reason. Comparing it anyway would
    // show the unread keys as differences in the catalogue.
    if (!list.error.empty()) {
        check(name, false, list.error);
        return;
    }
    const std::set<std::string> shipped = StringCatalogue::keys();
    // Equality works in both directions: a key missing from the catalogue and a key missing from
    // the list each fail the check.
    check(name, shipped == list.keys, differenceDetail(shipped, list.keys));
}

}  // namespace SelfTestWindows

Task<void> SelfTestStretches::windowsAndPresence(SelfTestContext& context) {
    using namespace SelfTestWindows;
    // The copied pointer keeps the model alive across every suspension of this coroutine.
    std::shared_ptr<AppModel> model = context.model;
    // Every write of this stretch, and every read-back, goes to the scratch file.
    BrantelRuntime::Preferences prefs(QString::fromStdString(scratchPreferences().string()));
    // Lives in this coroutine's frame, so the reference given to welcomeAndDock stays valid while
    // that group is suspended. It has its value only once that group has finished, so
    // tablesAndSearch must come later.
    QString welcomeFrame;
    co_await welcomeAndDock(model, welcomeFrame);
    presence(prefs);
    delegateAnswers();
    co_await deepLinksAndDefaults(model, prefs);
    co_await statusWindow(model);
    tablesAndSearch(prefs, welcomeFrame, model);
    degradedBanner();
    copyRule();
}

}  // namespace Brantel
