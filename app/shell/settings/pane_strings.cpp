/*
 * Holds the English texts of the panes and the removal flow in one constant table, and resolves
 * keys against it. Both paneText() overloads pass that same table to the runtime's lookup; one
 * returns the text for a key, the other also fills in numbered placeholders. A new text therefore
 * needs just a table entry and a call with exactly the same key.
 */
#include "app/shell/settings/pane_strings.hpp"
#include "app/shell/string_catalogue.hpp"

#include "app/runtime/strings.hpp"

namespace Brantel {
namespace {

// Each entry pairs a key with its English text. Most keys are dotted, but a few short labels such
// as "On this Mac" are their own key, so rewording one of those labels must leave the key alone or
// change its callers too. Placeholders are numbered from 0 and may repeat:
// "removal.left.daemon-unit" uses {0} twice, so one path serves both the sentence and the command.
// Several removal texts place values inside shell commands, so their numbering must match the
// order in which callers pass them.
constexpr BrantelKit::Strings::Entry kPaneTable[] = {
    // About.
    {"about.brantel", "Brantel"},
    {"about.version", "Version {0} ({1})"},
    {"about.time-machine-pointed-at-storage", "Time Machine, pointed at storage you own."},
    {"about.install-update-and-restart", "Install Update and Restart"},
    {"about.update-automatically", "Update Automatically"},
    {"about.no-thanks", "No Thanks"},
    {"about.check-for-updates-automatically", "Check for updates automatically"},
    {"On this Mac", "On this Mac"},
    {"about.open-brantel-at-login", "Open Brantel at login"},
    {"about.login-item.failed",
     "Brantel couldn't change the login item. Check System Settings › General › Login Items, "
     "then try again."},
    // Removal.
    {"removal.remove-button", "Remove Brantel from this Mac…"},
    {"removal.dialog-title", "Remove Brantel from this Mac?"},
    {"removal.dialog-message",
     "This stops and removes the backup daemon and its login item, and quits Brantel. Then drag "
     "Brantel from Applications to the Trash. Your backups in your own storage bucket are not "
     "deleted."},
    {"removal.confirm", "Remove Brantel"},
    {"removal.cancel", "Cancel"},
    {"removal.step.unmounting", "Unmounting the backup destination…"},
    {"removal.step.components", "Removing Brantel's system components…"},
    {"removal.step.login-item", "Removing the login item…"},
    {"removal.quit", "Quitting — now drag Brantel from Applications to the Trash."},
    {"removal.kept",
     "Left on purpose: the data root ({0}) with its local copies and backup index, and your "
     "connected storage accounts, whose keys stay live at their providers and in your keyring. To "
     "revoke them first, use Disconnect in the connect panel before removing Brantel."},
    {"removal.incomplete",
     "Brantel could not remove everything. These items are still in place; remove them by hand:"},
    {"removal.quit-button", "Quit"},
    {"removal.left.daemon-serving",
     "The backup daemon still answers on {0}. Stop it: sudo systemctl disable --now "
     "brantel-daemon.service"},
    {"removal.left.daemon-executable",
     "The backup daemon is still installed at {0}. Remove it: sudo rm -rf {1}"},
    {"removal.left.daemon-unit",
     "The backup daemon's service unit is still at {0}. Remove it: sudo systemctl disable --now "
     "brantel-daemon.service; sudo rm {0}"},
    {"removal.left.helper-executable",
     "The setup helper is still installed at {0}. Remove it: sudo rm {0}"},
    {"removal.left.helper-unit",
     "The setup helper's unit is still at {0}. Remove it: sudo systemctl disable --now {1}; sudo "
     "rm {0}"},
    {"removal.left.helper-socket",
     "The setup helper's socket is still at {0}. Remove it: sudo rm {0}"},
    {"removal.left.login-item",
     "Brantel still opens at login ({0}). Remove that file, or turn it off in your desktop's "
     "startup applications."},
    // Appearance.
    {"appearance.accent.system", "System"},
    {"appearance.accent.brass", "Brantel brass"},
    {"Accent", "Accent"},
    {"appearance.accent", "Accent"},
    {"appearance.accent.help.brass", "Always Brantel brass, whatever your Mac's accent."},
    {"appearance.accent.help.system",
     "Follows the accent you chose for your Mac. Brass shows while your accent is Multicolour."},
    {"window.section.window", "Window"},
    {"window.footer",
     "Both are off until you turn them on. The status window shows the same readings as the menu "
     "bar popover; closing any window keeps Brantel running."},
    {"window.float.toggle", "Show a floating status window"},
    {"window.open-at-launch.toggle", "Open Settings when Brantel opens"},
    {"appearance.open-time-machine-settings", "Open Time Machine Settings"},
    {"appearance.preview-of-the-accent-on", "Preview of the accent on Brantel's popover"},
    // Menu Bar.
    {"presence.section.presence", "Presence"},
    {"presence.footer",
     "The icon is the mark alone. The readout adds the backup phase beside it. Figures still live "
     "in the menu, never on the bar."},
    {"presence.picker.mode", "Menu bar item"},
    {"presence.picker.detail", "Show the phase word"},
    {"presence.section.preview", "Preview"},
    {"presence.section.setup", "Setup"},
    {"presence.preview.a11y", "Menu bar preview"},
    {"presence.setup.preparing", "Preparing setup…"},
    {"presence.setup.waiting",
     "macOS is asking for the setup password — approve it once and setup continues on its own."},
};

}  // namespace

// Gives code outside this file access to the table. The array has static storage, so it exists for
// the whole run of the program.
BrantelKit::Strings::Table paneStringTable() { return kPaneTable; }

// For texts without placeholders; an entry containing {0} needs the overload that takes values.
QString paneText(std::string_view key) {
    return BrantelRuntime::localized(kPaneTable, key);
}

// Values go by position, the first for {0} and the second for {1}. With "about.version", the
// values "2.1" and "45" give "Version 2.1 (45)". In "removal.left.daemon-executable" the first is
// the path reported and the second the path in the rm command, so swapping them would change what
// the user is told to delete.
QString paneText(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kPaneTable, key, values);
}

}  // namespace Brantel
