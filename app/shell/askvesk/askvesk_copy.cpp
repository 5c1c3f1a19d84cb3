/*
 * Holds the assistant's English texts in one constant table and turns a key into the text to show.
 * A lookup passes the table and the key to the shared localization function, so the header's named
 * accessors and a direct text() call take the same path. The table is fixed at compile time, so
 * nothing has to be set up first.
 */
#include "app/shell/askvesk/askvesk_copy.hpp"

#include <array>

namespace Brantel {
namespace {

// The size is part of the type: a 21st entry without raising 20 does not compile, while removing
// one without lowering it leaves a default entry at the end.
constexpr std::array<BrantelKit::Strings::Entry, 20> kAskVeskTable{{
    {"askvesk.askPlaceholder", "Ask your backups\u2026"},
    {"askvesk.askButton", "Ask"},
    {"askvesk.useStrongerModel", "Use a stronger model"},
    {"askvesk.findPlaceholder", "Find files by name\u2026"},
    {"askvesk.findButton", "Find"},
    {"askvesk.openButton", "Open"},
    {"askvesk.notFound", "Not found in your backups."},
    {"askvesk.foundPrefix", "Found in your backups:"},
    {"askvesk.refusedAsAsked", "That search can't run as asked."},
    {"askvesk.moreMatches", "More matches exist; showing the closest."},
    {"askvesk.openInTimeMachine", "Open in Time Machine"},
    {"askvesk.consentLine", "Your file names and this question leave your Mac."},
    {"askvesk.fallbackCopy",
     "The on-device model isn't available right now, so Ask Vesk is showing plain search "
     "instead."},
    {"askvesk.cloudLaneNotSet",
     "The stronger-model lane isn't set up on this Mac yet, so your question stayed here. Ask "
     "again and the on-device model answers."},
    {"askvesk.answerFailed",
     "Couldn't answer on this Mac. Try again \u2014 or use the find field in this window."},
    {"askvesk.unexpectedAnswer", "The engine answered something unexpected."},
    {"askvesk.engineUnreachable",
     "Couldn't reach the engine. Check Brantel is running, then try again."},
    {"askvesk.sampleQuestion", "Which backups hold my report?"},
    {"askvesk.aboutCopy",
     "Ask about your backups in plain words. Answers come from your Mac: names, dates and "
     "snapshots from your backup history, read by the model on this Mac."},
    {"askvesk.emptyTitle", "Ask Vesk"},
}};

}  // namespace

BrantelKit::Strings::Table AskVeskCopy::table() {
    // The array has static storage, so a result that only views it stays valid.
    return kAskVeskTable;
}

std::string AskVeskCopy::text(std::string_view key) {
    return BrantelKit::Strings::localized(kAskVeskTable, key);
}

}  // namespace Brantel
