// Connect copy's English texts and the disconnect ledger's machine.
#include <gtest/gtest.h>

#include "app/connect/connect_copy.hpp"
#include "app/connect/connect_state.hpp"

namespace ConnectKit {
namespace {

// Pins the exact wording of the connect texts and the behaviour of the disconnect ledger, a list
// of lines held in a clean, partial or disconnecting state. Transitions are checked as a function
// from state and event to the next state. Stored forms are checked by reading strings into a state
// and writing them back. The two halves are linked: the ledger recognises its password lines by
// comparing stored strings with the copy texts, so a change of wording also changes how saved
// ledgers are read.
TEST(ConnectCopy, EnglishDefaults) {
    // Dashes are written as their UTF-8 bytes, E2 80 94, and the comparison is exact, so a plain
    // hyphen or a changed space fails.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {ConnectCopy::headline(), "Pick where your backups live."},
        {ConnectCopy::bucketClause(),
         "Your backups go in a storage bucket \xE2\x80\x94 a private folder on your provider's "
         "site."},
        {ConnectCopy::trustLine(),
         "Your provider password stays with your provider. Brantel keeps one key that works on "
         "your backup bucket only \xE2\x80\x94 in this Mac's keychain, never synced \xE2\x80\x94 "
         "and you can revoke it any time."},
        {ConnectCopy::oauthSentence(),
         "Brantel opens your browser, you approve access once, and your bucket is connected."},
        {ConnectCopy::advancedLine(), "Prefer access keys? Use them instead"},
        {ConnectCopy::useKeysButton(), "Use access keys"},
        {ConnectCopy::keysHelpLine(),
         "Access key and secret \xE2\x80\x94 two long passwords your provider gives you for this "
         "app."},
        {ConnectCopy::endpointHelp(),
         "Endpoint \xE2\x80\x94 the web address of your provider's storage."},
        {ConnectCopy::endpointLinkTitle(), "Find my endpoint"},
        {ConnectCopy::accessKeyHelp(),
         "Access key \xE2\x80\x94 copy this from your provider's page called API keys."},
        {ConnectCopy::keysLinkTitle(), "Open the API keys page"},
        {ConnectCopy::secretHelp(),
         "Secret \xE2\x80\x94 the second password, shown once when you create the access key."},
        {ConnectCopy::bucketHelp(), "The folder your backups will live in."},
        {ConnectCopy::regionHelp(), "Region \xE2\x80\x94 where your provider keeps your bucket."},
        {ConnectCopy::waitLine(),
         "One-click sign-in isn't available for this provider yet \xE2\x80\x94 your keys work "
         "today."},
        {ConnectCopy::passwordRotatedLine(), "Brantel changed this Mac's backup password."},
        {ConnectCopy::passwordRotationFailedLine(),
         "Brantel couldn't change this Mac's backup password yet \xE2\x80\x94 the old one still "
         "works for now. Click Try again and Brantel will change it for you."},
        {ConnectCopy::retryRotationButton(), "Try again"},
        {std::string(ConnectCopy::legacyRotationFailedLine),
         "The backup password could not be rotated \xE2\x80\x94 run `brantel-daemon "
         "rotate-password` to rotate it."},
        {ConnectCopy::signInButton(Provider::r2), "Sign in with Cloudflare R2"},
        {ConnectCopy::signInButton(Provider::other), "Sign in with Other S3-compatible"},
    };
    // The left side is a std::string, so this compares characters and not pointers.
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

using Line = ConnectState::LedgerLine;
using State = ConnectState::LedgerState;
using Event = ConnectState::LedgerEvent;

// Starting a disconnect carries the present lines along, and finishing or retrying settles the
// state: clean when no lines remain, partial otherwise. An empty partial state is never an
// expected result.
TEST(Ledger, Transitions) {
    // Two steps with different text, so the cases can tell a line already in the ledger from a new
    // one.
    const Line a = Line::manualStep("Delete key A in the console.");
    const Line b = Line::manualStep("Delete key B in the console.");
    const Line failed = Line::rotationFailed();
    const Line rotated = Line::rotated();
    struct Case {
        const char* name;
        State from;
        Event event;
        State expected;
    };
    // A finish checks its lines only against those already held, not against each other: {a}
    // finished with {a, b} gives {a, b}, but clean finished with {b, b} keeps both. A sweep
    // appends without any check. For a retry, the first flag decides whether the outcome counts at
    // all: {failed, a} with (true, true) drops the failed line and adds the rotated one at the
    // end, giving {a, rotated}, while (false, true) changes nothing even though a failed line is
    // there. Confirming clean discards whatever is left, a failed rotation included.
    const std::vector<Case> cases = {
        {"start parks the lines", State::partial({a}), Event::disconnectStarted(),
         State::disconnecting({a})},
        {"start from clean", State::clean(), Event::disconnectStarted(), State::disconnecting({})},
        {"clean stays clean", State::clean(), Event::disconnectFinished({}), State::clean()},
        {"empty disconnect settles clean", State::disconnecting({}), Event::disconnectFinished({}),
         State::clean()},
        {"parked lines settle partial", State::disconnecting({a}), Event::disconnectFinished({}),
         State::partial({a})},
        {"finish adds only new lines", State::partial({a}), Event::disconnectFinished({a, b}),
         State::partial({a, b})},
        {"finish with a known line", State::partial({a}), Event::disconnectFinished({a}),
         State::partial({a})},
        {"a new line twice is kept twice", State::clean(), Event::disconnectFinished({b, b}),
         State::partial({b, b})},
        {"sweep does not de-duplicate", State::partial({a}), Event::sweepFound({a}),
         State::partial({a, a})},
        {"empty sweep on clean", State::clean(), Event::sweepFound({}), State::clean()},
        {"retry succeeded", State::partial({failed, a}), Event::tryAgain(true, true),
         State::partial({a, rotated})},
        {"retry failed", State::partial({failed, a}), Event::tryAgain(true, false),
         State::partial({failed, a})},
        {"no failed line present", State::partial({failed, a}), Event::tryAgain(false, true),
         State::partial({failed, a})},
        {"retry on clean", State::clean(), Event::tryAgain(true, true), State::partial({rotated})},
        {"retry ends a disconnect", State::disconnecting({}), Event::tryAgain(false, false),
         State::clean()},
        {"confirmed clean", State::disconnecting({a, failed}), Event::confirmedClean(),
         State::clean()},
    };
    for (const auto& c : cases) EXPECT_EQ(State::transition(c.from, c.event), c.expected) << c.name;
}

// Reading turns known texts into their line kinds and treats other text as a manual step.
TEST(Ledger, PersistedForms) {
    const std::string failedText = ConnectCopy::passwordRotationFailedLine();
    const std::string rotatedText = ConnectCopy::passwordRotatedLine();
    // An earlier wording of the failed-rotation line that may still sit in a stored ledger. It is
    // accepted on reading but does not come back on writing.
    const std::string legacy(ConnectCopy::legacyRotationFailedLine);
    const std::string step = "Delete key A in the console.";
    struct Case {
        const char* name;
        std::vector<std::string> stored;
        State expected;
        // What a write after the read should produce; it differs from stored only where the legacy
        // text was present.
        std::vector<std::string> storedAgain;
    };
    // The legacy line is taken out and a failed-rotation line is added at the end, unless one is
    // already there. So {step, legacy, rotated} becomes {step, rotated, failed}, while {failed,
    // legacy, step} becomes just {failed, step}. Without legacy text, order and repeats survive,
    // as the step stored twice shows. A password line saved in another language matches no current
    // text, so it stays a manual step and is written back unchanged.
    const std::vector<Case> cases = {
        {"empty", {}, State::clean(), {}},
        {"legacy alone", {legacy}, State::partial({Line::rotationFailed()}), {failedText}},
        {"legacy beside the current line",
         {failedText, legacy, step},
         State::partial({Line::rotationFailed(), Line::manualStep(step)}),
         {failedText, step}},
        {"step, legacy, rotated",
         {step, legacy, rotatedText},
         State::partial({Line::manualStep(step), Line::rotated(), Line::rotationFailed()}),
         {step, rotatedText, failedText}},
        {"other language reads as steps",
         {"Brantel a chang\xC3\xA9 le mot de passe."},
         State::partial({Line::manualStep("Brantel a chang\xC3\xA9 le mot de passe.")}),
         {"Brantel a chang\xC3\xA9 le mot de passe."}},
        {"round trip without legacy",
         {rotatedText, step, failedText, step},
         State::partial({Line::rotated(), Line::manualStep(step), Line::rotationFailed(),
                         Line::manualStep(step)}),
         {rotatedText, step, failedText, step}},
    };
    for (const auto& c : cases) {
        const State s = State::fromPersisted(c.stored);
        EXPECT_EQ(s, c.expected) << c.name;
        // persistedLines() returns an optional, and comparing it with a plain vector also requires
        // that it holds a value.
        EXPECT_EQ(s.persistedLines(), c.storedAgain) << c.name;
        EXPECT_EQ(s.parkedLines(), c.expected.lines) << c.name;
    }
    // A disconnect in progress has no stored form, so the answer is no value. That differs from
    // the empty list a clean state gives below, which is a real ledger with nothing in it.
    EXPECT_EQ(State::disconnecting({Line::rotated()}).persistedLines(), std::nullopt);
    // The lines are still reachable here while the disconnect runs, so they are not lost by having
    // no stored form.
    EXPECT_EQ(State::disconnecting({Line::rotated()}).parkedLines(), std::vector{Line::rotated()});
    EXPECT_EQ(State::clean().persistedLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ConnectKit
