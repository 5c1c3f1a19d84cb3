/*
 * Holds the fixed texts for the activation card and the destination messages, and looks them up by
 * key for display. The whole table is also handed out for use in a larger catalogue.
 */
#include "app/shell/activation/guided_strings.hpp"
#include "app/shell/string_catalogue.hpp"

#include <array>

#include "app/runtime/strings.hpp"

namespace Brantel {
namespace {

// The size is part of the type: a tenth entry needs the 9 raised or it will not compile, while
// removing one without lowering it leaves an empty entry at the end.
constexpr std::array<BrantelKit::Strings::Entry, 9> kGuidedTable{{
    {"activation.needed.headline", "Add Brantel to Time Machine"},
    {"activation.activate", "Activate"},
    {"activation.try-again", "Try Again"},
    {"activation.progress.gettingready", "Getting ready"},
    {"activation.progress.password", "Waiting for your Mac password"},
    {"dest.verify-not-durable", "Not durable. The bucket answered without confirming a write."},
    {"dest.one-bucket",
     "Brantel backs up to one bucket at a time. Remove the current destination in Settings first."},
    {"dest.remove-fixed",
     "This destination is set by the engine's configuration and can't be removed here."},
    {"dest.budget-kept",
     "The engine kept the storage budget. Update Brantel, then remove the budget again."},
}};

}  // namespace

BrantelKit::Strings::Table guidedStringTable() { return kGuidedTable; }

QString guidedText(std::string_view key) {
    return BrantelRuntime::localized(kGuidedTable, key);
}

}  // namespace Brantel
