/*
 * Keeps the English sentences shown during setup in a constant table and hands that table out
 * through one function. The lookup helpers in the header pass it to the shared catalogue code
 * together with a key, so a key renamed here must also be renamed wherever it is looked up. The
 * keys are grouped by prefix into failures, steps, and the texts shown before and after setup.
 */
#include "app/activation/strings.hpp"

#include <array>

namespace BrantelActivation {
namespace {

using BrantelKit::Strings::Entry;

// The size is written out and must follow the number of entries: one entry too many does not
// compile, while one too few compiles and leaves an empty entry at the end. The maker address is
// joined to its neighbours as an adjacent literal, so it must be defined as a quoted string, and
// the blank before it belongs to the preceding piece. The two sentences with {0} need a value and
// so belong with formatted, not localized.
constexpr std::array<Entry, 24> kTable{{
    {"activation.fail.invalidrequest",
     "Brantel could not read its own engine settings. Quit and reopen Brantel, then try again."},
    {"activation.fail.markers", "macOS would not accept this Mac's network entry. Try again."},
    {"activation.fail.netauth", "macOS network sign-in did not restart. Try again."},
    {"activation.fail.rootgss",
     "macOS would not sign this Mac in to Brantel's engine. Make sure the engine shows as "
     "running above, then try again."},
    {"activation.fail.seedmount",
     "macOS could not reach Brantel's engine on this Mac. Make sure the engine shows as running "
     "above, then try again."},
    {"activation.fail.registration",
     "Time Machine did not accept the Brantel destination. Try again."},
    {"activation.fail.daemoninstall",
     "Brantel could not set up its engine on this Mac. Try again, or reinstall Brantel "
     "from " BRANTEL_MAKER_ADDRESS "."},
    {"activation.fail.helperunavailable", "Brantel's setup helper did not answer. Try again."},
    {"activation.fail.approval",
     "Setup needs your Mac password once. Press Activate to try again."},
    {"activation.fail.helpernotbundled",
     "This copy of Brantel is missing its setup helper. Reinstall Brantel "
     "from " BRANTEL_MAKER_ADDRESS ", then open it again."},
    {"activation.fail.unsupported",
     "This build of Brantel is not signed for Time Machine setup. Install the release build "
     "from " BRANTEL_MAKER_ADDRESS "."},
    {"activation.fail.enginenotready",
     "Brantel's engine is not ready yet, or it is an older version that cannot be set up from the "
     "app. Update Brantel, then try again."},
    {"activation.fail.busy", "Setup is already running. Wait for it to finish."},
    {"activation.fail.otheraccount",
     "This computer's Brantel setup belongs to another account ({0}). Sign in as that account, "
     "or ask an administrator to remove Brantel's setup first."},
    {"activation.fail.callerrefused",
     "Brantel's setup helper will not work with Brantel as it runs now: {0}. Quit Brantel, open "
     "it again the usual way, and try again."},
    {"activation.step.engine", "Setting up Brantel's engine"},
    {"activation.step.markers", "Letting macOS know this Mac"},
    {"activation.step.netauth", "Refreshing macOS network sign-in"},
    {"activation.step.rootgss", "Signing this Mac in to Brantel"},
    {"activation.step.seedmount", "Checking the connection to Brantel"},
    {"activation.step.registerdestination", "Adding Brantel to Time Machine"},
    {"activation.needed.line",
     "macOS asks for your approval once. Brantel then adds itself to Time Machine \u2014 no "
     "further steps."},
    {"activation.done.headline", "Brantel is in Time Machine"},
    {"activation.done.line",
     "Time Machine does the rest \u2014 the first backup starts on its own."},
}};

}  // namespace

// The array has static storage, so a result that refers to it stays valid for the whole run.
BrantelKit::Strings::Table stringTable() {
    return kTable;
}

}  // namespace BrantelActivation
