/*
 * Holds the update texts in one constant table and looks them up by key, either as they stand or
 * with values put into their placeholders. Other code reaches the texts through the two lookup
 * functions, while the whole table can also be handed out at once.
 */
#include "app/shell/updates/update_strings.hpp"
#include "app/shell/string_catalogue.hpp"

#include <array>

#include "app/kit/strings.hpp"
#include "app/runtime/strings.hpp"

namespace Brantel {
namespace {

// The size is spelled out: an extra entry without raising it fails to compile, and a removed one
// leaves an empty entry at the end.
constexpr std::array<BrantelKit::Strings::Entry, 15> kUpdateTable{{
    {"update.ready", "Version {0} is ready to install."},
    {"update.downloading", "Downloading update\u2026"},
    {"update.checking", "Checking for updates\u2026"},
    {"update.installing", "Installing\u2026"},
    {"about.update.offer",
     "Keep Brantel updated automatically? Updates download quietly and ask before restarting."},
    {"update.ask.title", "Install update and restart?"},
    {"update.ask.body",
     "Brantel restarts to finish the install. Backups keep their schedule; Time Machine is not "
     "interrupted."},
    {"update.ask.install", "Install and Restart"},
    {"update.ask.notnow", "Not Now"},
    {"updates.about.unwired",
     "Updates: this build doesn't check for updates (no signed update feed is wired)."},
    {"updates.about.automatic",
     "Updates: automatic, from {0}. Brantel 1.0 includes every update."},
    {"updates.about.manual",
     "Updates: from {0}, checked when you ask (Check for Updates\u2026), or turn on automatic "
     "below."},
    {"notify.action.install", "Install and Restart"},
    {"notify.update.title", "Update ready"},
    {"notify.update.body", "Brantel {0} is downloaded. Install and restart when you're ready."},
}};

}  // namespace

BrantelKit::Strings::Table updateStringTable() { return kUpdateTable; }

QString updateText(std::string_view key) {
    return BrantelRuntime::localized(kUpdateTable, key);
}

// The first value replaces {0}: "update.ready" with "1.2" gives "Version 1.2 is ready to install."
// The values are views, so their strings must live until the call returns.
QString updateText(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kUpdateTable, key, values);
}

}  // namespace Brantel
