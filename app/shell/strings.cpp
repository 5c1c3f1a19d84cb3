#include "app/shell/strings.hpp"
#include "app/shell/string_catalogue.hpp"

#include <array>

#include "app/runtime/strings.hpp"

namespace Brantel {
namespace {

constexpr std::array<BrantelKit::Strings::Entry, 11> kShellTable{{
    {"popover.note.cant-reach",
     "Time Machine can't reach {0} right now. Check the Mac's internet connection, then try "
     "again."},
    {"popover.note.first-backup-ready", "Ready for the first backup"},
    {"popover.note.next-backup-ready", "Ready for the next backup"},
    {"app.menubar.a11y", "Brantel backup"},
    {"presence.mode.icon", "Icon"},
    {"presence.mode.readout", "Icon with readout"},
    {"presence.detail.action", "While backing up or failing"},
    {"presence.detail.always", "Always"},
    {"presence.detail.never", "Never"},
    {"app.strip.title", "Brantel"},
    // The adoption refused because the history is still in use elsewhere.
    {"adoption.failed.other-mac-busy", "Another Mac is still backing up to that history."},
}};

}  // namespace

BrantelKit::Strings::Table shellStringTable() {
    return kShellTable;
}

QString text(std::string_view key) {
    return BrantelRuntime::localized(kShellTable, key);
}

QString text(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kShellTable, key, values);
}

}  // namespace Brantel
