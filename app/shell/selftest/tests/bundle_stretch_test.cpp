// The bundle stretch's checks fail where they should: the engine payload and the Cloudflare id
// with their SKIP switches, the notification text at 20 and 21 characters, the localized tables
// with the missing ones named, and the About line pinned under screenshot mode (skipped, never
// passed, by a build without an update feed), and the assistant's name read from the popover's
// row and the window it opens.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/askvesk/askvesk_window_controller.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/selftest/bundle_stretch.hpp"
#include "app/shell/selftest/self_test.hpp"
#include "app/shell/snapshot/snapshot.hpp"

namespace Brantel {
namespace {

namespace fs = std::filesystem;
using SelfTestBundle::Outcome;

// The line that recording `outcome` prints.
std::string recorded(const Outcome& outcome) {
    // The capture wraps just the one record call, so the returned text holds that outcome's line
    // and nothing printed before it. gtest allows one stdout capture at a time, so a caller must
    // not have its own capture open here.
    testing::internal::CaptureStdout();
    SelfTestBundle::record(outcome);
    // Taking the captured text also ends the capture. Only newlines at the very end are stripped,
    // so a line break inside the text would stay and fail the comparison.
    std::string line = testing::internal::GetCapturedStdout();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// For the payload the first argument is the switch and the second is whether the payload is there.
// The check holds when the two disagree: (false, true) and (true, false) pass, while (true, true)
// fails because the switch claims a build without a payload.
TEST(SelfTestBundleStretch, PayloadAndClientIDWithTheirSwitches) {
    const std::string payload = "bundle carries the engine payload (one-unit updates)";
    // The id check changes its name with the case. With the switch on it prints the refused name
    // for a present id and the absent name for an empty one; with the switch off both results use
    // the embedded name.
    const std::string cfRefused = "Cloudflare one-click id: SKIP marker refused (id present)";
    const std::string cfAbsent = "Cloudflare one-click id: SKIP (absent by request)";
    const std::string cfEmbedded = "the Cloudflare one-click id is embedded as build config";
    struct Row {
        const char* what;
        Outcome outcome;
        std::string line;
    };
    // The outcomes are computed while this table is built, but nothing is printed until the loop
    // records them one by one.
    const std::vector<Row> rows{
        {"payload there", SelfTestBundle::enginePayload(false, true), "PASS " + payload},
        {"payload missing", SelfTestBundle::enginePayload(false, false), "FAIL " + payload},
        {"payload there although the switch says the build has none",
         SelfTestBundle::enginePayload(true, true), "FAIL " + payload},
        {"no payload, as the switch says", SelfTestBundle::enginePayload(true, false),
         "PASS " + payload},
        {"switch on, id present", SelfTestBundle::cloudflareClientID(true, "cf-id"),
         "FAIL " + cfRefused +
             ": BRANTEL_SELFTEST_SKIP_CF_ID=1 but the bundle carries a CF id \u2014 run the "
             "real check instead"},
        {"switch on, no id", SelfTestBundle::cloudflareClientID(true, ""), "PASS " + cfAbsent},
        {"no switch, no id", SelfTestBundle::cloudflareClientID(false, ""),
         "FAIL " + cfEmbedded +
             ": BRANTEL_CF_CLIENT_ID missing from this bundle's Info.plist \u2014 build with "
             "make-release/build which inject it"},
        {"no switch, id", SelfTestBundle::cloudflareClientID(false, "cf-id"), "PASS " + cfEmbedded},
    };
    // The whole line is compared, so a detail added to a passing line or missing from a failing
    // one shows up here, with the row's description beside it.
    for (const Row& r : rows) EXPECT_EQ(recorded(r.outcome), r.line) << r.what;
    // The skip variant that passes still names its switch.
    EXPECT_EQ(SelfTestBundle::enginePayload(true, false)
                  .detail.rfind("SKIP named: BRANTEL_SELFTEST_SKIP_DAEMON_PAYLOAD=1", 0),
              0u);
}

// The text has to be longer than 20 characters, so 20 is the last length that fails and 21 the
// first that passes.
TEST(SelfTestBundleStretch, NotificationTextOfTwentyCharactersFails) {
    const std::string name = "the notification usage description is stamped into the bundle";
    // The parentheses matter: with braces, std::string{20, 'x'} would be a two-character string
    // holding the character with code 20 and an x.
    const std::string twenty(20, 'x'), twentyOne(21, 'x');
    std::string twentyAccented;  // 20 characters in 40 bytes
    // U+00E9 takes two bytes in UTF-8, so a check that counted bytes would see 40 here and wrongly
    // accept the text.
    for (int i = 0; i < 20; ++i) twentyAccented += "\u00e9";
    EXPECT_EQ(recorded(SelfTestBundle::notificationUsage(twentyOne)), "PASS " + name);
    EXPECT_EQ(
        recorded(SelfTestBundle::notificationUsage(twenty)),
        "FAIL " + name + ": NSUserNotificationsUsageDescription missing or too short: " + twenty);
    // 20 accented characters fail although they fill 40 bytes; the added exclamation mark below
    // makes 21 characters in 41 bytes, which passes.
    EXPECT_FALSE(SelfTestBundle::notificationUsage(twentyAccented).holds);
    EXPECT_TRUE(SelfTestBundle::notificationUsage(twentyAccented + "!").holds);
    // An empty text fails like a short one. The detail then ends in a colon and a space, which
    // recorded() keeps because it strips newlines only.
    EXPECT_EQ(recorded(SelfTestBundle::notificationUsage("")),
              "FAIL " + name + ": NSUserNotificationsUsageDescription missing or too short: ");
}

// One bundle tree is damaged step by step, so each expectation builds on the removals made before
// it.
TEST(SelfTestBundleStretch, MissingTablesAreNamedInOrder) {
    const std::string name = "AppShortcuts and InfoPlist tables ship for fr/es/de";
    // The directory and what is in it are removed when this object goes out of scope, so it has to
    // outlive the last check that reads the tree.
    QTemporaryDir dir;
    const fs::path bundle = dir.path().toStdString();
    for (const char* localization : {"fr", "es", "de"}) {
        const fs::path folder =
            bundle / "Contents/Resources" / (std::string(localization) + ".lproj");
        // The first round also creates Contents and Resources above the language folder.
        fs::create_directories(folder);
        // Two tables in three languages give six files. Each stream is a temporary that closes at
        // the end of its statement, so the contents are on disk before the check looks.
        for (const char* table : {"AppShortcuts", "InfoPlist"})
            std::ofstream(folder / (std::string(table) + ".strings")) << "\"k\" = \"v\";\n";
    }
    EXPECT_EQ(recorded(SelfTestBundle::localizedTables(bundle.string())), "PASS " + name);
    fs::remove(bundle / "Contents/Resources/es.lproj/AppShortcuts.strings");
    EXPECT_EQ(recorded(SelfTestBundle::localizedTables(bundle.string())),
              "FAIL " + name + ": missing main-bundle lproj tables: es/AppShortcuts.strings");
    // A folder where a table should be is no table.
    fs::remove(bundle / "Contents/Resources/de.lproj/InfoPlist.strings");
    // The file of the same name had to go first, since a path can't be both. A check that asked
    // only whether the path exists would accept this folder.
    fs::create_directory(bundle / "Contents/Resources/de.lproj/InfoPlist.strings");
    // The Spanish table is still missing from the step before, so two names appear: languages in
    // the order fr, es, de, not the order of removal.
    EXPECT_EQ(SelfTestBundle::localizedTables(bundle.string()).detail,
              "missing main-bundle lproj tables: es/AppShortcuts.strings, de/InfoPlist.strings");
    // An empty bundle path finds no table and reports all six, with AppShortcuts before InfoPlist
    // within each language.
    EXPECT_EQ(SelfTestBundle::localizedTables("").detail,
              "missing main-bundle lproj tables: fr/AppShortcuts.strings, fr/InfoPlist.strings, "
              "es/AppShortcuts.strings, es/InfoPlist.strings, de/AppShortcuts.strings, "
              "de/InfoPlist.strings");
}

// The first argument says whether the build has an update feed, the second is the About line as
// shown. With a feed only the manual wording passes.
TEST(SelfTestBundleStretch, ThePinnedAboutLineIsSkippedNeverPassedWithoutAFeed) {
    const std::string name = "about line is pinned manual under snapshot mode";
    const QString manual = QString::fromUtf8(
        "Updates: from updates.example, checked when you ask (Check for Updates\u2026), or turn "
        "on automatic below.");
    const QString automatic = "Updates: automatic, from updates.example.";
    const QString unwired =
        "Updates: this build doesn't check for updates (no signed update feed is wired).";
    EXPECT_EQ(recorded(SelfTestBundle::pinnedManualLine(true, manual)), "PASS " + name);
    EXPECT_EQ(recorded(SelfTestBundle::pinnedManualLine(true, automatic)),
              "FAIL " + name +
                  ": a capture must never render the automatic branch from a live update default");
    // With a feed, the unwired wording is a failure and does not earn the skip. Only the start of
    // the line is compared, so its detail may change freely.
    EXPECT_EQ(recorded(SelfTestBundle::pinnedManualLine(true, unwired)).rfind("FAIL ", 0), 0u);
    // Without a feed: a SKIP line with its reason, counted neither as a pass nor as a failure.
    const int64_t count = SelfTestChecks::count(), failures = SelfTestChecks::failures();
    // The counters run on across the process, so they were read just before this call and are
    // compared with those values, not with zero.
    EXPECT_EQ(recorded(SelfTestBundle::pinnedManualLine(false, unwired)),
              "SKIP " + name +
                  ": this build wires no update feed, so it has no manual line to pin (the About "
                  "line is the unwired one: " +
                  unwired.toStdString() + ")");
    EXPECT_EQ(SelfTestChecks::count(), count);
    EXPECT_EQ(SelfTestChecks::failures(), failures);
}

// The check needs both names: the row's own text and the title of the window that the row opens.
TEST(SelfTestBundleStretch, TheAssistantsNameIsReadFromTheRowAndTheWindowItOpens) {
    const std::string name = "the popover row and window carry the Ask Vesk name";
    const auto model = Snapshot::makeOfflineModel();
    // The hook is shared by the whole process, so it is cleared first in case something has
    // already registered it. The row still has its text, but no window follows, and the detail
    // says so.
    PopoverHooks::presentAssistant = nullptr;  // the row opens nothing
    EXPECT_EQ(recorded(SelfTestBundle::assistantName(model)),
              "FAIL " + name +
                  ": the naming ruling is one string source per surface; the row reads \"Ask "
                  "Vesk\u2026\" and the window \"(no window)\"");
    // Registration fills the hook cleared above, so the same model now leads from the row to a
    // real window.
    AskVeskWindowController::registerInPopover();
    EXPECT_EQ(recorded(SelfTestBundle::assistantName(model)), "PASS " + name);
    // Reading the name opens the window for real; if it stayed open, it would still be there for
    // whatever runs next.
    EXPECT_EQ(AskVeskWindowController::window(), nullptr);  // closed again after the reading
    PopoverHooks::presentAssistant = nullptr;
}

}  // namespace
}  // namespace Brantel
