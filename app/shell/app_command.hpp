// AppCommand: the application's user-level actions, reached from the application menu, deep
// links ("brantel://settings"), the agent and the self-test. DeepLink reads a link into a
// command; SettingsOpener brings the settings window forward; AppCommands is the application
// menu (the tray icon's context menu, and the settings window's menu bar once it has one).
#pragma once

#include <QKeyEvent>
#include <QMenu>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace Brantel {

class AppModel;

enum class AppCommand {
    show,
    settings,
    changeStorage,
    timeMachine,
    checkUpdates,
    quit,
    destinations,
    durability,
    statusWindow,
};

inline constexpr std::array<AppCommand, 9> kAllAppCommands{
    AppCommand::show,         AppCommand::settings, AppCommand::changeStorage,
    AppCommand::timeMachine,  AppCommand::checkUpdates, AppCommand::quit,
    AppCommand::destinations, AppCommand::durability,   AppCommand::statusWindow,
};

std::string_view rawValue(AppCommand command);

namespace AppCommands {
// The case whose raw value equals `link` exactly; none otherwise.
std::optional<AppCommand> from(std::string_view link);
// Runs `command` against `model`; reports nothing.
void perform(AppCommand command, const std::shared_ptr<AppModel>& model);
// While set, perform hands each command here instead of running it: a test sees what a control
// asks for without windows opening or the application quitting.
inline std::function<void(AppCommand)> performedForTest;
// Opens the system's Time Machine settings; false when this system has none.
bool openTimeMachine();

// The application menu: Settings…, the update items, Show Brantel, Change Storage…, Open Time
// Machine Settings…, Open Destinations…, Open Durability…, Show Status Window and Quit Brantel.
// Its update items are enabled only with an updater (checked each time the menu shows).
QMenu* makeMenu(QWidget* parent = nullptr);
// The application's one menu (the tray icon's context menu), made on first use.
QMenu* mainMenu();
// Runs the enabled item of `menu` (or of its submenus) whose shortcut `key` presses; false when
// none answers.
bool performKeyEquivalent(QMenu& menu, const QKeyEvent& key);
}  // namespace AppCommands

namespace DeepLink {
// The command a "brantel" link names (scheme in any letter case, the command as its host; path,
// query and fragment ignored); none for any other link.
std::optional<AppCommand> parse(const QString& url);
// Whether `text` is a "brantel" link at all (a launch argument that is one is never a command).
bool isLink(std::string_view text);
}  // namespace DeepLink

namespace SettingsOpener {
// Brings the application forward and opens the settings window; returns at once. The Dock
// presence is updated now and once more 0.2 seconds later, when the new window shows.
void open();
inline constexpr int kSecondUpdateMs = 200;
}  // namespace SettingsOpener

}  // namespace Brantel
