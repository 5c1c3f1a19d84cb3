// The application's main actions for automation: nine intents without parameters, each acting on
// the running application on the GUI thread and answering one sentence, and the shortcut rows
// that offer them (a phrase with the application's name, a short title and a symbol). The
// desktop reaches them through the intent service on the session bus and through the launcher
// entry's actions (each runs the matching "brantel" link).
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "app/kit/strings.hpp"
#include "app/shell/app_command.hpp"

namespace Brantel {

enum class IntentKind {
    showBrantel,
    openSettings,
    openDestinations,
    openDurability,
    toggleStatusWindow,
    changeStorage,
    openTimeMachine,
    checkForUpdates,
    quitBrantel,
};

// One intent: its id (the intent's type name without "Intent"), its title, and the application
// command whose link the launcher entry's action runs.
struct AppIntentInfo {
    IntentKind kind;
    std::string_view id;
    std::string_view title;
    AppCommand command;
};

// The texts of the intents and shortcuts, each keyed by its English text (table "AppShortcuts");
// and the localized bundle information, keyed by the information key (table "InfoPlist").
namespace IntentTexts {
BrantelKit::Strings::Table appShortcutsTable();
BrantelKit::Strings::Table infoPlistTable();
QString text(std::string_view english);

inline constexpr std::string_view kShowBrantelDialog = "Brantel is showing at the menu bar.";
inline constexpr std::string_view kOpenSettingsDialog = "Brantel Settings is open.";
inline constexpr std::string_view kOpenDestinationsDialog = "Brantel's destinations pane is open.";
inline constexpr std::string_view kOpenDurabilityDialog = "Brantel's durability pane is open.";
inline constexpr std::string_view kStatusWindowShowingDialog = "Brantel's status window is showing.";
inline constexpr std::string_view kStatusWindowClosedDialog =
    "Brantel's status window is closed. The app keeps running.";
inline constexpr std::string_view kChangeStorageDialog = "Brantel's Change Storage flow is open.";
inline constexpr std::string_view kTimeMachineOpenDialog = "Time Machine Settings is open.";
// This desktop has no Time Machine settings to open: said plainly instead of claiming they did.
inline constexpr std::string_view kTimeMachineUnavailableDialog =
    "Time Machine Settings aren't available on this system.";
inline constexpr std::string_view kCheckingForUpdatesDialog = "Brantel is checking for updates.";
inline constexpr std::string_view kNoUpdaterDialog =
    "This build has no signed update feed wired, so it cannot check for updates.";
inline constexpr std::string_view kQuittingDialog = "Brantel is quitting.";
}  // namespace IntentTexts

namespace AppIntents {
// The nine intents in the order of their table.
const std::array<AppIntentInfo, 9>& all();
const AppIntentInfo& info(IntentKind kind);
// The intent with this id; none for any other text.
std::optional<IntentKind> from(std::string_view id);
// The ids joined with ", " in table order (named by the refusal of an unknown id).
QString knownIds();
QString title(IntentKind kind);

// Carries out the intent on the running application (GUI thread) and answers its dialog. The
// status bar and updater are optional: without them the matching action is skipped and the
// dialog still answered. Quitting only asks the application to end; the caller answers first.
QString perform(IntentKind kind);

// How "Change Brantel Storage" moves the popover to the connect screen: on the interface's one
// curve over its duration, or at once while the desktop asks for less motion.
struct Transition {
    int durationMs = 0;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // the curve's control points
    bool operator==(const Transition&) const = default;
};
std::optional<Transition> changeStorageTransition(bool animationsEnabled);
// The transition the last "Change Brantel Storage" used (none: it switched at once).
std::optional<Transition> lastChangeStorageTransition();
QString describe(const std::optional<Transition>& transition);
}  // namespace AppIntents

// A shortcut row: the phrase (with the application-name token where it has one), the short title
// and the symbol's name in the glyph table.
struct ShortcutRow {
    IntentKind intent;
    std::string_view phrase;
    std::string_view shortTitle;
    std::string_view systemImage;

    bool usesApplicationName() const;
    // The phrase with the token replaced by `displayName`, localized.
    QString spokenPhrase(const QString& displayName) const;
};

namespace BrantelShortcuts {
// The token the phrases carry in place of the application's name.
inline constexpr std::string_view kApplicationNameToken = "${applicationName}";
// The nine rows, in their fixed order; made afresh on every call.
std::vector<ShortcutRow> appShortcuts();
}  // namespace BrantelShortcuts

}  // namespace Brantel
