#include "app/shell/strings.hpp"
#include "app/shell/string_catalogue.hpp"

#include <array>

#include "app/runtime/strings.hpp"

namespace Brantel {
namespace {

constexpr std::array<BrantelKit::Strings::Entry, 26> kShellTable{{
    {"popover.note.cant-reach",
     "Time Machine can't reach {0} right now. Check the Mac's internet connection, then try "
     "again."},
    {"popover.note.first-backup-ready", "Ready for the first backup"},
    {"popover.note.next-backup-ready", "Ready for the next backup"},
    // Pill titles, keyed by their own English.
    {"Up to date", "Up to date"},
    {"Backing up", "Backing up"},
    {"Backup failed", "Backup failed"},
    {"Not connected", "Not connected"},
    // Reading labels, keyed by their own English.
    {"Last backup", "Last backup"},
    {"Size", "Size"},
    {"Storage", "Storage"},
    {"Space used", "Space used"},
    {"app.menubar.a11y", "Brantel backup"},
    {"presence.mode.icon", "Icon"},
    {"presence.mode.readout", "Icon with readout"},
    {"presence.detail.action", "While backing up or failing"},
    {"presence.detail.always", "Always"},
    {"presence.detail.never", "Never"},
    {"app.strip.title", "Brantel"},
    // The UI kit's components.
    {"components.backup-progress", "Backup progress"},
    {"dest.cancel", "Cancel"},
    {"dest.stop-using-it", "Stop using it"},
    {"dest.used-no-budget", "{0} used"},
    {"dest.used-of-budget", "{0} used of {1} budget"},
    // The daemon has not learned the usage yet (it sends no figure).
    {"dest.usage-unknown", "Usage not known yet"},
    {"dest.usage-unknown-of-budget", "Usage not known yet · {0} budget"},
    // The adoption refused because the history is still in use elsewhere.
    {"adoption.failed.other-mac-busy", "Another Mac is still backing up to that history."},
}};

}  // namespace

BrantelKit::Strings::Table shellStringTable() { return kShellTable; }

QString text(std::string_view key) {
    return BrantelRuntime::localized(kShellTable, key);
}

QString text(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kShellTable, key, values);
}

}  // namespace Brantel
