/*
 * Holds the English texts of the application's entry under dotted keys and hands them out through
 * the runtime's string lookup. entryText() fetches one text, with or without values for its
 * placeholders, while entryStringTable() gives out the same table whole. desktopWorkspaceAnswers()
 * gathers the desktop's texts from this table and from the intents' dialogs.
 */
#include "app/shell/entry_strings.hpp"
#include "app/shell/string_catalogue.hpp"

#include <array>

#include "app/kit/strings.hpp"
#include "app/runtime/strings.hpp"
#include "app/shell/intents/app_intents.hpp"

namespace Brantel {
namespace {

// The size has to move with the entries: one too many does not compile, one too few leaves an
// empty entry at the end.
constexpr std::array<BrantelKit::Strings::Entry, 20> kEntryTable{{
    {"cmd.settings", "Settings\u2026"},
    {"cmd.updates", "Check for Updates\u2026"},
    {"about.check-for-updates-automatically", "Check for updates automatically"},
    {"cmd.show", "Show Brantel"},
    {"cmd.storage", "Change Storage\u2026"},
    {"cmd.timemachine", "Open Time Machine Settings\u2026"},
    {"cmd.destinations", "Open Destinations\u2026"},
    {"cmd.durability", "Open Durability\u2026"},
    {"cmd.float", "Show Status Window"},
    {"cmd.quit", "Quit Brantel"},
    {"app.update-required.title", "An update is required before Brantel can continue"},
    {"app.update-required.body",
     "This build ({0} b{1}) is below the minimum release ({2} b{3}). Download the current "
     "release from {4}."},
    {"app.recalled.title", "This Brantel build has been recalled"},
    {"app.recalled.body", "{0} Please install the current release from {1}."},
    {"app.recalled.download", "Download Brantel\u2026"},
    {"app.recalled.later", "Later"},
    // What the desktop says where this system has no Time Machine to open.
    {"app.workspace.no-backup-browser",
     "Time Machine isn't available on this system. The file is in this backup:"},
    {"app.workspace.backup-item", "Snapshot: {0}\nPath: {1}"},
    {"app.workspace.copy", "Copy"},
    {"app.workspace.done", "OK"},
}};

}  // namespace

BrantelKit::Strings::Table entryStringTable() { return kEntryTable; }

QString entryText(std::string_view key) {
    return BrantelRuntime::localized(kEntryTable, key);
}

QString entryText(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kEntryTable, key, values);
}

// The order must follow the fields of Answers. Passing "%1" and "%2" as the values turns {0} and
// {1} into Qt's own markers, "Snapshot: %1" and "Path: %2", which can be filled in later for a
// particular item.
brantel_platform::DesktopWorkspace::Answers desktopWorkspaceAnswers() {
    return {IntentTexts::text(IntentTexts::kTimeMachineUnavailableDialog),
            entryText("app.workspace.no-backup-browser"),
            entryText("app.workspace.backup-item", {"%1", "%2"}), entryText("app.workspace.copy"),
            entryText("app.workspace.done")};
}

}  // namespace Brantel
