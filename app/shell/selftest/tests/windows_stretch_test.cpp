// The windows, presence and settings stretch in process: the copy rule against the repository's
// key list, the status item's label read from its surface, and a welcome window that stays open
// after its close request (with the checks that read the notices' identifiers, the readout words
// and the windows' frames).
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "app/runtime/preferences.hpp"
#include "app/runtime/task.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/selftest/self_test.hpp"
#include "app/shell/selftest/windows_stretch.hpp"
#include "app/shell/snapshot/snapshot.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/string_catalogue.hpp"
#include "app/shell/welcome_window.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace Brantel {
namespace {

namespace fs = std::filesystem;

// Built from the source directory, so the test finds the list whatever directory it is started in.
const fs::path kKeyList = fs::path(BRANTEL_SOURCE_DIR) / "tests/data/selftest/app-string-keys.txt";

// The check lines one call prints.
template <class F>
std::vector<std::string> checkLines(F&& f) {
    // The callable has to do all its printing before it returns. One that starts a task must
    // therefore also wait for it inside, as the welcome test does.
    testing::internal::CaptureStdout();
    f();
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);)
        if (l.rfind("PASS ", 0) == 0 || l.rfind("FAIL ", 0) == 0) lines.push_back(l);
    // Only passes and failures are kept; a SKIP line or other output is dropped and doesn't count
    // towards the size of the result.
    return lines;
}

TEST(SelfTestCopyRule, TheRepositoryKeyListIsTheCatalogue) {
    // A change to a string table updates tests/data/selftest/app-string-keys.txt with it.
    const auto list = SelfTestWindows::keySet(kKeyList);
    // An unreadable list is stopped here, so it doesn't show up below as a difference in every
    // key.
    ASSERT_TRUE(list.error.empty());
    EXPECT_EQ(list.keys, StringCatalogue::keys())
        << SelfTestWindows::differenceDetail(list.keys, StringCatalogue::keys());
    EXPECT_TRUE(StringCatalogue::keys().count("adoption.failed.other-mac-busy"));
}

// First the comparison itself, then the check that uses it, pointed at a matching list and at one
// with a key too many.
TEST(SelfTestCopyRule, DifferencesAndMissingLists) {
    // Keys found on only one side are listed, whichever side it is: b is in both, so a, c and d
    // remain, in sorted order.
    EXPECT_EQ(SelfTestWindows::differenceDetail({"a", "b", "c"}, {"b", "d"}),
              "difference: [\"a\", \"c\", \"d\"]");
    // Seven keys differ but six are named: the list is cut there without a hint that more follow.
    EXPECT_EQ(SelfTestWindows::differenceDetail({"1", "2", "3", "4", "5", "6", "7"}, {}),
              "difference: [\"1\", \"2\", \"3\", \"4\", \"5\", \"6\"]");
    const auto missing = SelfTestWindows::keySet("/nonexistent/keys.txt");
    // A file that doesn't exist gives no keys and no error text either, so an empty error alone
    // doesn't prove that a list was read.
    EXPECT_TRUE(missing.keys.empty());
    EXPECT_TRUE(missing.error.empty());

    QTemporaryDir dir;
    const fs::path extra = dir.path().toStdString() + "/keys.txt";
    // The extra key goes into a copy, so the repository's own list stays untouched.
    fs::copy_file(kKeyList, extra);
    // The stream is a temporary and closes at the end of this statement, so the key is in the file
    // before the check reads it.
    std::ofstream(extra, std::ios::app) << "zz.one-extra-key\n";
    SelfTestWindows::seams().keyList = kKeyList;
    EXPECT_EQ(checkLines([] { SelfTestWindows::copyRule(); }),
              std::vector<std::string>{
                  "PASS the shipped string keys match main's exactly (copy rule)"});
    SelfTestWindows::seams().keyList = extra;
    EXPECT_EQ(checkLines([] { SelfTestWindows::copyRule(); }),
              std::vector<std::string>{"FAIL the shipped string keys match main's exactly (copy "
                                       "rule): difference: [\"zz.one-extra-key\"]"});
    // The seam is shared by the process, and the path in it points into a directory that is
    // removed when this test ends.
    SelfTestWindows::seams().keyList.clear();
}

TEST(SelfTestWindowsStretch, TheShippingStateIsReadFromTheApplicationsStore) {
    // The stretch puts its scratch file back to the shipping state itself: only the store the
    // menu bar follows tells whether the presence is as shipped.
    using Mode = PresenceStore::Mode;
    using Detail = PresenceStore::ReadoutDetail;
    QTemporaryDir dir;
    // This file is handed to the presence checks, while the modes below are set on the shared
    // store. The result follows the shared store, which is what the test proves.
    BrantelRuntime::Preferences prefs(dir.filePath("scratch-preferences.ini"));
    PresenceStore& shared = PresenceStore::shared();
    // Mode and detail are read first and put back at the end, because other tests in this process
    // use the same store.
    const Mode mode = shared.mode();
    const Detail detail = shared.readoutDetail();
    const std::string name = "the presence defaults back to the shipping state";
    // Runs the complete presence stretch and picks the one line by its name. The fallback text
    // makes a check that never ran fail the comparison visibly.
    auto check13 = [&] {
        for (const auto& line : checkLines([&] { SelfTestWindows::presence(prefs); }))
            if (line.find(name) != std::string::npos) return line;
        return std::string("(no line)");
    };
    // The shipping state is the icon mode together with the action detail. Each part is wrong once
    // while the other is right, and both cases must fail; only the full pair passes.
    shared.setMode(Mode::readout);
    shared.setReadoutDetail(Detail::action);
    EXPECT_EQ(check13(), "FAIL " + name);
    shared.setMode(Mode::icon);
    shared.setReadoutDetail(Detail::never);
    EXPECT_EQ(check13(), "FAIL " + name);
    shared.setReadoutDetail(Detail::action);
    EXPECT_EQ(check13(), "PASS " + name);
    shared.setMode(mode);
    shared.setReadoutDetail(detail);
}

TEST(SelfTestWindowsStretch, TheMarkIsReadFromTheStatusItem) {
    QTemporaryDir dir;
    BrantelRuntime::Preferences prefs(dir.filePath("scratch-preferences.ini"));
    const std::string name = "the menu bar mark reads Brantel backup";
    auto check10 = [&] {
        for (const auto& line : checkLines([&] { SelfTestWindows::presence(prefs); }))
            if (line.find(name) != std::string::npos) return line;
        return std::string("(no line)");
    };
    // Without a status item the check fails with a reason; it neither skips nor passes on a
    // default label.
    EXPECT_EQ(check10(), "FAIL " + name + ": the application has no status item");
    // The store and the desktop settings are declared before the controller that receives them, so
    // they are destroyed after it.
    PresenceStore presence(prefs);
    brantel_platform::FakeDesktopSettings desktop;
    StatusBarController controller(Snapshot::makeOfflineModel(), presence, desktop);
    // This is a plain pointer to a local object. It is cleared right after the reading and before
    // the expectation, so it never points to a controller that is gone.
    AppRoot::statusBar = &controller;
    const std::string line = check10();
    AppRoot::statusBar = nullptr;
    EXPECT_EQ(line, "PASS " + name);
}

// The failures must stay with the checks that depend on the window closing; the rest of the
// stretch has to run to its end and report as usual.
TEST(SelfTestWindowsStretch, AWelcomeWindowThatStaysOpenFailsChecksThreeToFive) {
    ::setenv("APP_STORE", (QDir::tempPath() + "/brantel-windows-stretch-store").toUtf8().constData(), 1);
    SelfTestWindows::seams().closeWelcome = [] {};  // the close request is ignored
    SelfTestContext context{Snapshot::makeOfflineModel(), false};
    bool done = false;
    // The wait is inside the captured call because the checks print while the event loop runs, not
    // when the task is spawned.
    const auto lines = checkLines([&] {
        // The context and the flag are passed as parameters, not captured, because the coroutine
        // outlives the lambda object that started it.
        BrantelRuntime::spawn([](SelfTestContext& c, bool& d) -> BrantelRuntime::Task<void> {
            co_await SelfTestStretches::windowsAndPresence(c);
            d = true;
        }(context, done));
        (void)QTest::qWaitFor([&] { return done; }, 20000);
    });
    // The seam is cleared and the window closed by hand, since the stretch could not close it.
    // Both happen before the first assertion, so a failed run leaves neither to later tests.
    SelfTestWindows::seams().closeWelcome = nullptr;
    if (QWidget* w = WelcomeWindow::activeController()) w->window()->close();
    ::unsetenv("APP_STORE");
    ASSERT_TRUE(done);
    // 31 lines that pass or fail; skipped checks are not among them. A check added to or removed
    // from the stretch changes this number.
    EXPECT_EQ(lines.size(), 31u);
    // Whole lines are compared, so a failing check that gained a detail would no longer match.
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("FAIL dismissing records the flag (never returns)"));
    EXPECT_TRUE(has("FAIL a second present is refused after dismissal"));
    EXPECT_TRUE(has("FAIL the app returns to menu-bar-only (no key window)"));
    EXPECT_TRUE(has("PASS welcome window presents on first run"));
    EXPECT_TRUE(has("PASS the degraded states are named, not silent"));
    EXPECT_TRUE(has("PASS the settings search finds every pane by its keywords"));
    EXPECT_TRUE(has("PASS the presence prefs round-trip through defaults"));
    EXPECT_TRUE(has("PASS a chosen window choice round-trips"));
    // Read from what they name; this process has no status item to read.
    std::string run;
    // Joins all the lines into one text, so a failed expectation below shows the complete run.
    for (const auto& line : lines) run += "\n" + line;
    EXPECT_TRUE(has("PASS Voices holds exactly the two sanctioned identifiers")) << run;
    EXPECT_TRUE(has("PASS readout words follow the detail setting")) << run;
    EXPECT_TRUE(has("PASS the welcome window owns its autosave frame")) << run;
    EXPECT_TRUE(has("PASS the ask-vesk window owns its autosave frame")) << run;
    EXPECT_TRUE(
        has("FAIL the menu bar mark reads Brantel backup: the application has no status item"))
        << run;
}

}  // namespace
}  // namespace Brantel
