// The updater's wiring (make, feedWired, the About line), the update-check probe's answers, and
// the signed-feed framework against a scripted fetch: the newest release above the running build,
// length and Ed25519 signature checks, the private updates folder, install and the report of the
// next process.
#include <sys/stat.h>

#include <QTest>
#include <map>

#include "app/shell/app_root.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/tests/update_test_support.hpp"
#include "app/shell/updates/feed_framework_factory.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/updater.hpp"
#include "app/shell/updates/voices.hpp"
#include "platform/desktop/detached_start.hpp"
#include "platform/desktop/feed_update_framework.hpp"
#include "tests/support/scripted_server.hpp"

namespace brantel_shell_test {
namespace {

using brantel_platform::FeedUpdateFramework;
using brantel_platform::UpdateChoice;
using Brantel::Updater::Settings;

// The feed that the wired settings name and expect. It is https and has a host of its own, which
// the About lines show without the path.
const std::string kFeed = "https://updates.example.com/appcast.xml";

// Runs the updater's wiring against a fake framework, so no test here fetches a feed. The factory
// hands out the fixture's own fake and records the delegate it was given, and the tests then
// compare the calls logged by the fake with the settings they passed in.
class UpdaterTest : public ShellFixture {
  protected:
    // Both of these are static and would carry over into the next test, so they are cleared before
    // the base fixture goes down.
    void TearDown() override {
        Brantel::AppRoot::updaterController = nullptr;
        Brantel::UpdateCheck::retained.reset();
        ShellFixture::TearDown();
    }
    brantel_platform::FakeUpdateFramework fake;
    // The returned factory captures the fixture and returns a pointer to its member, so neither
    // the factory nor the pointer may be used after the test ends. The user driver argument is
    // ignored.
    brantel_platform::UpdateFrameworkFactory factory() {
        return [this](brantel_platform::UpdateUserDriver&, brantel_platform::UpdateDelegate* d) {
            delegate = d;
            return &fake;
        };
    }
    // Null until the factory has run. After that it is whatever delegate the updater passed, not
    // owned here.
    brantel_platform::UpdateDelegate* delegate = nullptr;
};

TEST_F(UpdaterTest, UnwiredSettingsMakeNoUpdater_TheUnwiredAboutLine) {
    // Each entry is the feed the bundle names, the key, and the feed the build expects. Each
    // breaks one condition. In the third the two feeds agree and the key is present, so plain http
    // alone is what refuses it.
    const std::vector<Settings> unwired{
        {std::nullopt, "KEY", kFeed},                            // the feed key missing
        {"https://other.example.com/appcast.xml", "KEY", kFeed},  // a different feed
        {"http://updates.example.com/appcast.xml", "KEY", "http://updates.example.com/appcast.xml"},
        {kFeed, "   ", kFeed},                                   // a blank key
        {kFeed, std::nullopt, kFeed},
    };
    Brantel::UpdateVoice voice(*prefs);
    // Automatic updates are switched on so that the result below comes from the missing wiring and
    // not from the preference.
    voice.setAutomaticUpdates(true);
    for (const Settings& s : unwired) {
        EXPECT_EQ(Brantel::Updater::make(s, voice, factory()), nullptr);
        EXPECT_FALSE(Brantel::Updater::feedWired(s));
        for (bool snapshot : {false, true})
            EXPECT_EQ(Brantel::Updater::aboutLine(snapshot, s, voice),
                      "Updates: this build doesn't check for updates (no signed update feed is "
                      "wired).");
    }
    // The fake would log a start, so an empty log shows that unwired settings are turned down
    // before the framework is started.
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(UpdaterTest, WiredSettingsStartTheUpdater_AutomaticFromTheVoice_AboutLines) {
    const Settings wired{kFeed, "KEY", kFeed};
    Brantel::UpdateVoice voice(*prefs);
    voice.setAutomaticUpdates(true);
    // The probe is put in place before make runs, because the pointer check below expects that
    // same object to be handed to the framework as its delegate.
    Brantel::UpdateCheck::retained = std::make_unique<Brantel::UpdateCheck::ProbeDelegate>();
    EXPECT_EQ(Brantel::Updater::make(wired, voice, factory()), &fake);
    // The order matters: the framework is started first, and only then told about automatic
    // checks.
    EXPECT_EQ(fake.calls, (std::vector<QString>{"start", "automatic:on"}));
    EXPECT_EQ(delegate, Brantel::UpdateCheck::retained.get());
    EXPECT_NE(Brantel::AppRoot::driver, nullptr);
    EXPECT_TRUE(Brantel::Updater::feedWired(wired));
    EXPECT_EQ(Brantel::Updater::aboutLine(false, wired, voice),
              "Updates: automatic, from updates.example.com. Brantel 1.0 includes every update.");
    // The voice still has automatic updates on, so the first argument alone moves the text from
    // "automatic" to "checked when you ask".
    EXPECT_EQ(Brantel::Updater::aboutLine(true, wired, voice),
              "Updates: from updates.example.com, checked when you ask (Check for Updates\u2026), "
              "or turn on automatic below.");
    // A failed start leaves no updater.
    fake.startSucceeds = false;
    EXPECT_EQ(Brantel::Updater::make(wired, voice, factory()), nullptr);
}

TEST_F(UpdaterTest, TheBundlesFeedIsCheckedAgainstTheBuildsOwnConstant) {
    BrantelKit::BuildInfo::Values values;
    values.updateKey = "KEY";
    values.expectedUpdateFeed = kFeed;
    // The key is present and both feeds are https, so only the mismatch between them leaves this
    // unwired. Setting the same address below is enough to wire it.
    values.updateFeed = "https://elsewhere.example.com/appcast.xml";  // the bundle names another
    EXPECT_FALSE(Brantel::Updater::feedWired(Brantel::Updater::settingsOf(values)));
    values.updateFeed = kFeed;
    EXPECT_TRUE(Brantel::Updater::feedWired(Brantel::Updater::settingsOf(values)));
    values.expectedUpdateFeed.clear();  // a build that expects no feed takes none
    EXPECT_FALSE(Brantel::Updater::feedWired(Brantel::Updater::settingsOf(values)));
}

// ---- The signed feed framework ------------------------------------------------------------

struct RecordingDelegate final : brantel_platform::UpdateDelegate {
    // One entry for each callback in order of arrival, so a test can check the sequence as well as
    // the outcome.
    std::vector<std::string> log;
    void foundValidUpdate(const brantel_platform::UpdateItem& i) override {
        log.push_back("found " + i.title.toStdString());
    }
    void didNotFindUpdate() override { log.push_back("none"); }
    void cycleFinished(const std::optional<brantel_platform::UpdateError>& e) override {
        // A cycle that ends in an error logs its code and no "finished", so a failed check leaves
        // one entry, where a completed one leaves its result and then "finished".
        log.push_back(e ? "error " + std::to_string(e->code) : "finished");
    }
};

// Runs the real feed framework with its fetch replaced by a table of answers keyed by URL. A test
// fills in the table, starts the framework, asks for a check and waits for the driver's or
// delegate's log to reach the expected entry. Files go to a temporary folder that is removed with
// the fixture.
class FeedFrameworkTest : public ::testing::Test {
  protected:
    // Builds a feed with two releases, the older one first, so taking the first entry would be
    // wrong. With the default running build of 120, build 110 is too old and 124 is the update.
    // The values are pasted into the XML unescaped, so they must not contain quotes or ampersands.
    std::string feedWith(const std::string& archiveURL, const std::string& signature,
                         std::size_t length) {
        return "<updates>"
               "<release><version>1.1</version><build>110</build><title>Old</title>"
               "<archive url='https://127.0.0.1/old.tar' length='3' signature='x'/></release>"
               "<release><version>1.2.4</version><build>124</build><title>Brantel 1.2.4</title>"
               "<archive url='" + archiveURL + "' length='" + std::to_string(length) +
               "' signature='" + signature + "'/></release></updates>";
    }
    // Calls within one test give the same feed URL, key and folder, so tests also use config() to
    // look those up. The callbacks capture the fixture, so a framework must not outlive it.
    FeedUpdateFramework::Config config(std::int64_t build = 120) {
        FeedUpdateFramework::Config c;
        c.feedURL = "https://127.0.0.1:8443/appcast.xml";
        c.publicKey = key.publicKey();
        c.runningBuild = build;
        c.updatesFolder = std::filesystem::path(dir.path().toStdString()) / "updates";
        c.fetch = [this](const std::string& url, const FeedUpdateFramework::Bounds& bounds,
                         const FeedUpdateFramework::Sink& sink)
            -> std::optional<FeedUpdateFramework::Answer> {
            // Recorded before the lookup, so requests that get no answer are counted too.
            fetched.push_back(url);
            auto it = answers.find(url);
            // A URL missing from the table acts as an unreachable server, which differs from an
            // answer with an error status.
            if (it == answers.end()) return std::nullopt;
            return asTheTransportGives(it->second, bounds.bodyCap, sink);
        };
        c.quit = [this] { ++quits; };
        return c;
    }
    // Keeps the event loop running while it polls, which queued callbacks need, and returns false
    // after 5 seconds.
    bool waitFor(std::function<bool()> done) { return QTest::qWaitFor(done, 5000); }
    std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code overload, a folder that was never created gives an empty list
        // instead of throwing.
        for (auto& e : std::filesystem::directory_iterator(config().updatesFolder, ec))
            names.push_back(e.path().filename().string());
        return names;
    }

    QTemporaryDir dir;
    // One key pair per test: the configuration carries its public half, so only signatures made
    // with this key can pass.
    TestKey key;
    std::map<std::string, FeedUpdateFramework::Answer> answers;
    std::vector<std::string> fetched;
    int quits = 0;
    const std::string archive = "archive bytes of release 1.2.4";
    const std::string archiveURL = "https://127.0.0.1:8443/Brantel-1.2.4.tar";
};

TEST_F(FeedFrameworkTest, FeedDocumentsRead_BadOnesRefused) {
    const auto good = brantel_platform::parseUpdateFeed(
        QByteArray::fromStdString(feedWith(archiveURL, "c2ln", 5)));
    ASSERT_TRUE(good);
    // The parser keeps releases older than the running build. Choosing among them comes later, in
    // the framework.
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[1].version, "1.2.4");
    EXPECT_EQ((*good)[1].build, 124);
    EXPECT_EQ((*good)[1].length, 5);
    // A feed with no releases is valid and gives an empty list, while an unreadable one gives no
    // value at all. The framework reports the first as no update and the second must not be
    // mistaken for it.
    EXPECT_TRUE(brantel_platform::parseUpdateFeed("<updates/>")->empty());
    for (const char* bad : {"", "<feed/>", "<updates><release><version>1</version></release></updates>",
                            "<updates><release><version>1</version><build>x</build>"
                            "<archive url='https://a/b' length='1'/></release></updates>",
                            "<updates><release>"})
        EXPECT_FALSE(brantel_platform::parseUpdateFeed(bad)) << bad;
}

TEST_F(FeedFrameworkTest, SignedArchive_DownloadedPrivately_Ready) {
    answers[config().feedURL] = {200, feedWith(archiveURL, key.sign(archive).toStdString(),
                                               archive.size())};
    answers[archiveURL] = {200, archive};
    RecordingDriver driver;
    // With this off, the cycle stops at "ready", so the downloaded archive is still in the folder
    // for the permission checks below.
    driver.installReady = false;
    FeedUpdateFramework framework(config(), driver, nullptr);
    ASSERT_TRUE(framework.start());
    framework.checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return !driver.log.empty() && driver.log.back() == "ready"; }))
        << driver.log.back();
    EXPECT_EQ(driver.log,
              (std::vector<std::string>{"permission", "checking", "found 1.2.4", "download", "ready"}));
    EXPECT_EQ(driver.found.title, "Brantel 1.2.4");
    const auto folder = config().updatesFolder;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask keeps the nine permission bits. The folder is open to its owner alone, and the
    // archive inside may be read and written by the owner but not executed.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "Brantel-1.2.4.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FeedFrameworkTest, TamperedOtherKeyShortOrPlainHttpArchivesEndTheCycleWithNothingKept) {
    // A second key pair whose public half the framework is never given, so its signatures are well
    // formed but do not match.
    TestKey other;
    struct Case {
        std::string name, url, served, signature;
        std::size_t length;
        int code;
    };
    const std::string good = key.sign(archive).toStdString();
    // Each case breaks one thing. The tampered archive differs in its last character and keeps its
    // length of 30 bytes, so only the signature can catch it. The short one serves 29 bytes where
    // the feed says 30 and fails as a download, not as unsigned. The http one has the right bytes,
    // length and signature, so its scheme alone fails it.
    const std::vector<Case> cases{
        {"tampered", archiveURL, "archive bytes of release 1.2.5", good, archive.size(),
         FeedUpdateFramework::archiveUnsigned},
        {"other key", archiveURL, archive, other.sign(archive).toStdString(), archive.size(),
         FeedUpdateFramework::archiveUnsigned},
        {"short", archiveURL, archive.substr(1), good, archive.size(),
         FeedUpdateFramework::archiveFailed},
        {"http", "http://127.0.0.1:8080/Brantel-1.2.4.tar", archive, good, archive.size(),
         FeedUpdateFramework::archiveFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, an archive from the previous case could still be served.
        answers.clear();
        answers[config().feedURL] = {200, feedWith(c.url, c.signature, c.length)};
        answers[c.url] = {200, c.served};
        RecordingDriver driver;
        FeedUpdateFramework framework(config(), driver, nullptr);
        framework.start();
        framework.checkForUpdates();
        // Searching from position 0 only makes this a "starts with" test, as the entry carries
        // more text after "failed". Reading the last entry relies on start() having logged
        // "permission".
        ASSERT_TRUE(waitFor([&] { return driver.log.back().rfind("failed", 0) == 0; }));
        EXPECT_EQ(driver.error.code, c.code);
        EXPECT_EQ(std::count(driver.log.begin(), driver.log.end(), "ready"), 0);
        EXPECT_TRUE(folderEntries().empty());
    }
}

TEST_F(FeedFrameworkTest, DownloadIsBoundedByItsProgress_NotItsLength) {
    // The production fetch against a scripted server (plain HTTP on loopback standing in for the
    // TLS layer), with a 2-second stall bound: an archive trickling in over longer than that
    // arrives; one that stops for longer than that fails.
    using brantel_test::ScriptedServer;
    // The header promises the full length at once, so a body that arrives in pieces is known to be
    // incomplete until the last one.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(archive.size()) + "\r\nConnection: close\r\n\r\n";
    ScriptedServer::Reply slow;
    slow.writes.push_back(head);
    // The 30 bytes go out in ten pieces of 3, which with the header makes eleven writes.
    for (std::size_t at = 0; at < archive.size(); at += 3) slow.writes.push_back(archive.substr(at, 3));
    slow.pause = std::chrono::milliseconds(500);  // about 5 s in all, never 2 s without a byte
    ScriptedServer::Reply stalled;
    // The full archive would come in the end, but the 3-second pause between pieces is longer than
    // the 2-second bound, so the download has to give up first.
    stalled.writes = {head, archive.substr(0, 10), archive.substr(10)};
    stalled.pause = std::chrono::milliseconds(3000);
    struct Case {
        const char* name;
        ScriptedServer::Reply reply;
        bool arrives;
    };
    for (const Case& c : {Case{"slow", slow, true}, Case{"stalled", stalled, false}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.push(c.reply);
        answers.clear();
        answers[config().feedURL] = {200, feedWith(archiveURL, key.sign(archive).toStdString(),
                                                   archive.size())};
        auto cfg = config();
        cfg.downloadStall = std::chrono::seconds(2);
        const auto plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/archive.tar";
        std::optional<FeedUpdateFramework::Bounds> archiveBounds;
        // The feed must name an https archive, since a plain http one is refused. The swap to the
        // loopback server is therefore made inside the fetch, below that check. Other requests
        // still go to the table of answers.
        cfg.fetch = [&, inner = cfg.fetch, real = Brantel::feedFetch({})](
                        const std::string& url, const FeedUpdateFramework::Bounds& bounds,
                        const FeedUpdateFramework::Sink& sink) {
            if (url != archiveURL) return inner(url, bounds, sink);
            archiveBounds = bounds;
            return real(plain, bounds, sink);
        };
        RecordingDriver driver;
        driver.installReady = false;
        FeedUpdateFramework framework(cfg, driver, nullptr);
        framework.start();
        framework.checkForUpdates();
        // The slow archive alone takes about 5 seconds, which is all that waitFor allows, so this
        // wait has a longer limit.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return driver.log.back() == "ready" || driver.log.back().rfind("failed", 0) == 0;
            },
            30000));
        EXPECT_EQ(driver.log.back() == "ready", c.arrives) << driver.log.back();
        // The archive's request has the stall bound alone: no bound on the whole request, which
        // an archive on a slow line (an hour of progress) would outlast.
        ASSERT_TRUE(archiveBounds.has_value());
        EXPECT_EQ(archiveBounds->stall, std::chrono::milliseconds(std::chrono::seconds(2)));
        EXPECT_EQ(archiveBounds->whole, std::chrono::milliseconds::zero());
        if (!c.arrives) {
            EXPECT_EQ(driver.error.code, FeedUpdateFramework::archiveFailed);
            EXPECT_TRUE(folderEntries().empty());
        }
    }
}

TEST_F(FeedFrameworkTest, InformationCheckReportsOnlyToTheDelegate) {
    RecordingDriver driver;
    RecordingDelegate delegate;
    FeedUpdateFramework framework(config(), driver, &delegate);
    framework.start();
    // Unreachable, an error status, no newer build, an update.
    framework.checkForUpdateInformation();
    // The counts to wait for follow from the delegate's log: the two failures add one entry each
    // (1, 2), and the two completed checks add two each (4, 6). Waiting each time lets a check end
    // before its answer is replaced.
    ASSERT_TRUE(waitFor([&] { return delegate.log.size() == 1; }));
    answers[config().feedURL] = {500, "oops"};
    framework.checkForUpdateInformation();
    ASSERT_TRUE(waitFor([&] { return delegate.log.size() == 2; }));
    answers[config().feedURL] = {200, "<updates/>"};
    framework.checkForUpdateInformation();
    ASSERT_TRUE(waitFor([&] { return delegate.log.size() == 4; }));
    answers[config().feedURL] = {200, feedWith(archiveURL, "c2ln", 3)};
    framework.checkForUpdateInformation();
    ASSERT_TRUE(waitFor([&] { return delegate.log.size() == 6; }));
    EXPECT_EQ(delegate.log, (std::vector<std::string>{"error 2", "error 3", "none", "finished",
                                                      "found Brantel 1.2.4", "finished"}));
    // The single entry comes from start(). None of the four checks shows the user anything, not
    // even the one that finds an update.
    EXPECT_EQ(driver.log, std::vector<std::string>{"permission"});
    // The last check names an archive but must not download it, which is also why its made-up
    // signature does no harm.
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), archiveURL), 0);
}

TEST_F(FeedFrameworkTest, AutomaticChecksRunDailyOnlyWhileSwitchedOn_WithoutAUserCheck) {
    std::vector<std::function<void()>> wakes;
    std::vector<std::chrono::milliseconds> delays;
    auto c = config();
    // Stores the callback instead of waiting, so the test makes a day pass by calling it.
    c.schedule = [&](std::chrono::milliseconds d, std::function<void()> wake) {
        delays.push_back(d);
        wakes.push_back(std::move(wake));
    };
    answers[c.feedURL] = {200, "<updates/>"};
    RecordingDriver driver;
    FeedUpdateFramework framework(c, driver, nullptr);
    framework.start();
    framework.setAutomaticChecks(true);
    framework.setAutomaticChecks(true);  // already on: one timer
    ASSERT_EQ(wakes.size(), 1u);
    EXPECT_EQ(delays[0], std::chrono::hours(24));
    wakes[0]();
    ASSERT_TRUE(waitFor([&] { return driver.log.back() == "none"; }));
    EXPECT_EQ(driver.log, (std::vector<std::string>{"permission", "none"}));  // no "checking"
    // A wake sets up the next one itself, so the daily checks go on without another call to
    // setAutomaticChecks.
    ASSERT_EQ(wakes.size(), 2u);  // the next day's
    framework.setAutomaticChecks(false);
    // Switching off does not take back a wake that is already scheduled. It still fires, and must
    // then neither fetch nor schedule another.
    wakes[1]();
    // Something that should not happen cannot be waited for, so this gives a wrongly started check
    // time to show up in the counts.
    QTest::qWait(50);
    EXPECT_EQ(fetched.size(), 1u);
    EXPECT_EQ(wakes.size(), 2u);
}

TEST(DetachedStart, StartsAbsoluteProgramsOnly_ReportsOnesThatCannotRun) {
    QTemporaryDir dir;
    const std::string marker = dir.path().toStdString() + "/started";
    EXPECT_TRUE(brantel_platform::startDetached("/bin/sh", {"-c", "echo ok > " + marker}));
    // The program runs on its own after startDetached returns, so the file it writes has to be
    // polled for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(marker); }, 5000));
    // A shell would find "sh" through the search path. Here a name that is not an absolute path is
    // refused even though such a program exists.
    EXPECT_FALSE(brantel_platform::startDetached("sh", {"-c", "true"}));
    // The path is absolute but nothing is there, so the failure to run it must come back to the
    // caller as false.
    EXPECT_FALSE(brantel_platform::startDetached(dir.path().toStdString() + "/missing", {}));
    // The program's own path is absolute, as startDetached requires of what it is given.
    EXPECT_EQ(brantel_platform::selfExecutable().front(), '/');
}

}  // namespace
}  // namespace brantel_shell_test
