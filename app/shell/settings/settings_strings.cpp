/*
 * Holds the settings window's texts as one constant table of keys and English strings, and answers
 * lookups from it. Both settingsText overloads pass this table and the caller's key to the
 * runtime, which returns the finished QString, so the sidebar, the search and the status banner
 * deal in keys only. settingsStringTable hands out the same table whole, so both routes see the
 * same entries. The table is fixed at compile time, so a lookup needs no set-up before it.
 */
#include "app/shell/settings/settings_strings.hpp"
#include "app/shell/string_catalogue.hpp"

#include "app/runtime/strings.hpp"

namespace Brantel {
namespace {

// Each entry is a key, then its English text. Keys are matched from other files: the titles and
// keyword keys in kSettingsTabInfo, and literals such as "settings.banner.daemon.title", have to
// be renamed together with their entry. Where a text is its own key, rewording touches only the
// second string. {0} and {1} are the places for values, counted from zero. SettingsView::panes
// searches a keyword text as one run of characters, so word order counts: "status item" finds the
// Menu Bar pane, while "item status" finds none.
constexpr BrantelKit::Strings::Entry kSettingsTable[] = {
    // Pane titles and search keywords.
    {"Destinations", "Destinations"},
    {"Durability", "Durability"},
    {"Appearance", "Appearance"},
    {"Menu Bar", "Menu Bar"},
    {"About", "About"},
    {"settings.search.destinations", "bucket storage budget s3 r2 change storage"},
    {"settings.search.durability", "durable acked verified durability log integrity"},
    {"settings.search.appearance", "accent theme brass color colour"},
    {"settings.search.presence", "menu bar icon readout status item presence"},
    {"settings.search.about", "version update updates check for updates automatic"},
    {"settings.search", "Search settings"},
    {"settings.search.clear", "Clear search"},
    {"settings.search.no-results", "No Results for \u201c{0}\u201d"},
    {"settings.search.no-results.description", "Check the spelling or try a new search."},
    {"settings.window.title", "Brantel Settings"},
    // The status banner.
    {"settings.banner.daemon.title", "Brantel can't reach its engine"},
    {"settings.banner.daemon.action", "Try again"},
    {"settings.banner.daemon.sentence",
     "Brantel's engine \u2014 the background part that does the backing up \u2014 isn't running, "
     "so "
     "nothing here can be checked."},
    // The destinations pane.
    {"dest.no-storage-yet", "No storage yet"},
    {"dest.pick-a-bucket-from-the",
     "Pick a bucket from the menu bar icon, and Time Machine gets a place to back up to."},
    {"dest.col.storage", "Storage"},
    {"dest.col.status", "Status"},
    {"dest.col.endpoint", "Endpoint"},
    {"dest.col.space-used", "Space used"},
    {"dest.col.actions", "Actions"},
    {"dest.destinationprovidertitle-destinationbucket", "{0} \u00b7 {1}"},
    {"dest.status.connected", "Connected"},
    {"dest.status.unreachable", "Unreachable"},
    {"dest.status.unknown", "Unknown"},
    {"dest.last-known",
     "Last known figures: Brantel can't reach its engine to check the bucket now."},
    {"dest.set-budget", "Set budget\u2026"},
    {"dest.change-budget", "Change budget\u2026"},
    {"dest.check-durability", "Check durability"},
    {"dest.remove", "Remove\u2026"},
    {"Stop backing up to %@?", "Stop backing up to {0}?"},
    {"Time Machine stops using this destination. The objects already in the bucket stay.",
     "Time Machine stops using this destination. The objects already in the bucket stay."},
    {"Previous backup history", "Previous backup history"},
    {"Advanced", "Advanced"},
    {"Control address", "Control address"},
    {"dest.127001-modelclientport", "127.0.0.1:{0}"},
    {"Time Machine account", "Time Machine account"},
    {"dest.removing-a-destination-stops-new",
     "Removing a destination stops new backups to it. The objects already in the bucket stay. "
     "The Time Machine account's password stays in the keychain; it is never shown here."},
    // The budget editor.
    {"dest.storage-budget-for-destinationbucket", "Storage budget for {0}"},
    {"dest.one-storage-budget-per-time",
     "One storage budget per Time Machine \u2014 one user account on one Mac. When Time Machine "
     "reaches this budget, it deletes its oldest backups to make room. Leave it empty for no "
     "budget."},
    {"dest.gib-eg-500", "GiB, e.g. 500"},
    {"dest.budget.unit", "GiB"},
    {"dest.cancel", "Cancel"},
    {"dest.set-budget-plain", "Set budget"},
    {"dest.budget.not-a-number", "Type a number of GiB, or leave it empty for no budget."},
    {"dest.budget.not-positive", "A budget must be more than 0 GiB."},
    {"dest.budget.too-large", "That budget is larger than any bucket can hold."},
    {"dest.budget.rounds-to-zero", "That budget is less than one byte."},
    // The previous-history row.
    {"dest.previous-backup-history-found", "Previous backup history found"},
    {"dest.this-mac-serves-its-previous", "This Mac serves its previous backup history"},
    {"Bound prefix", "Bound prefix"},
    {"Linked", "Linked"},
    {"dest.stop-serving-it", "Stop serving it\u2026"},
    {"Stop serving the previous backup history?", "Stop serving the previous backup history?"},
    {"This Mac starts a fresh history on its next start. The linked history's objects are never "
     "deleted; another Mac can adopt it later.",
     "This Mac starts a fresh history on its next start. The linked history's objects are never "
     "deleted; another Mac can adopt it later."},
    // The durability pane.
    {"Engine", "Engine"},
    {"Engine version", "Engine version"},
    {"Listener", "Listener"},
    {"Daemon uptime", "Daemon uptime"},
    {"durability.port-share", "port {0}, share {1}"},
    {"This session", "This session"},
    {"durability.durable-in-storage", "Durable in storage"},
    {"durability.acknowledged-to-time-machine", "Acknowledged to Time Machine"},
    {"durability.waiting-on-storage", "Waiting on storage"},
    {"durability.what-these-numbers-mean", "What these numbers mean"},
    {"durability.no-engine-readings-yet", "No engine readings yet"},
    {"durability.explainer.settled",
     "Brantel tells Time Machine a write is done only after the bucket holds it. Every "
     "acknowledged byte is already in the bucket."},
    {"durability.explainer.pending",
     "Brantel tells Time Machine a write is done only after the bucket holds it. {0} is written "
     "and waiting on the bucket right now."},
    {"durability.explainer.nor2",
     "Brantel tells Time Machine a write is done only after the bucket holds it. This daemon has "
     "no R2 backing configured: writes are acknowledged from local disk only and are not durable "
     "in cloud storage."},
};

}  // namespace

// Gives the whole table rather than one text. The entries have static storage, so they stay in
// place until the process ends.
BrantelKit::Strings::Table settingsStringTable() { return kSettingsTable; }

// For texts without places for values. A text holding {0} belongs with the overload below, which
// has the values to put there. The key is only read during the call, so a literal or a view from
// kSettingsTabInfo will do.
QString settingsText(std::string_view key) { return BrantelRuntime::localized(kSettingsTable, key); }

// Puts the values into the numbered places of the text: "durability.port-share" with {"445",
// "Backups"} gives "port 445, share Backups". The values are views, so the strings behind them
// must live until the call returns; a temporary made inside the argument list, such as the
// toStdString() in SettingsView::rebuildList, lives just long enough. The braces pick this
// overload even for a single value.
QString settingsText(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kSettingsTable, key, values);
}

}  // namespace Brantel
