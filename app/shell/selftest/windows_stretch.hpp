// The self-test's third stretch: the once-only welcome window and the Dock presence that follows
// open windows, the status item, the menu-bar presence preferences, the delegate's answers, the
// pane deep links, the window choices, the floating status window and its frame, the table's
// column state, the settings search, the degraded banner and the copy rule. Its own writes and
// read-backs of preferences go to a scratch file beside the test store, never the user's file.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "app/runtime/task.hpp"

namespace BrantelRuntime {
class Preferences;
}

namespace Brantel {

struct SelfTestContext;

namespace SelfTestWindows {

// What the stretch does to windows that tests may replace.
struct Seams {
    // Closes the welcome window the way its close button would.
    std::function<void()> closeWelcome;
    // The key list to compare the catalogue with (default: BRANTEL_SELFTEST_STRING_KEYS, else
    // the repository's test data).
    std::filesystem::path keyList;
};
Seams& seams();

// The scratch preferences file of a run: APP_STORE followed by "-preferences.ini".
std::filesystem::path scratchPreferences();

// The keys of a key list (one key a line, blank lines skipped); an empty set when the file does
// not exist; an error text when it cannot be read.
struct KeySet {
    std::set<std::string> keys;
    std::string error;
};
KeySet keySet(const std::filesystem::path& file);
// Check 31's detail for two key sets: "difference: [\"a\", \"b\"]" with the first six keys of the
// symmetric difference in sorted order.
std::string differenceDetail(const std::set<std::string>& a, const std::set<std::string>& b);
// Checks 10 to 13 alone: check 10 reads the application's status item (AppRoot::statusBar), the
// presence round trip writes to prefs, check 13 reads the application's own store.
void presence(BrantelRuntime::Preferences& prefs);
// Check 31 alone.
void copyRule();

}  // namespace SelfTestWindows

namespace SelfTestStretches {
BrantelRuntime::Task<void> windowsAndPresence(SelfTestContext& context);
}  // namespace SelfTestStretches

}  // namespace Brantel
