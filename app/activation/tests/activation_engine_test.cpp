#include "app/activation/activation_engine.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "app/activation/host_steps.hpp"
#include "app/activation/seed_mount.hpp"
#include "app/activation/tests/scratch_root.hpp"
#include "base/wire.hpp"
#include "platform/smb_mount.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace BrantelActivation;
using brantel_test::TempDir;
using Kind = ActivationFailure::Kind;
namespace fs = std::filesystem;

// A runner that answers from a script and records every command it was given.
class ScriptedRunner : public CommandRunner {
  public:
    using Script = std::function<RunOutcome(const CommandSpec&)>;
    explicit ScriptedRunner(Script script) : script_(std::move(script)) {}
    using CommandRunner::run;
    // Records before answering, so a command that the script fails still appears. calls and
    // timeouts grow together, and the same index in both belongs to the same command.
    RunOutcome run(const CommandSpec& spec, double timeout) override {
        calls.push_back(spec);
        timeouts.push_back(timeout);
        return script_(spec);
    }
    // The tool's name followed by its arguments, one string per call.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            // Without a slash rfind gives npos, and adding 1 wraps to 0, so a bare name is kept
            // whole. "/bin/umount" with "-f" and "/p" becomes "umount -f /p".
            std::string line = c.executable.substr(c.executable.rfind('/') + 1);
            for (const auto& a : c.arguments) line += " " + a;
            out.push_back(line);
        }
        return out;
    }
    std::vector<CommandSpec> calls;
    std::vector<double> timeouts;

  private:
    Script script_;
};

// A run that finished, whatever its status: a non-zero status here is the tool's own answer, not a
// runner error or a timeout.
RunOutcome ok(int status = 0, std::string output = {}) {
    return CommandResult{status, std::move(output), false};
}

// Accepts every read and write, so failures seen in these tests come from elsewhere. writes counts
// replaced lists only; switching AutoBackup on does not raise it. An empty autoBackup stands for a
// preference with no value.
class MemoryStore : public DestinationPreferencesStore {
  public:
    brantel_engine::Result<std::vector<Plist>, Error> loadDestinations() override {
        return entries;
    }
    brantel_engine::Result<void, Error> storeDestinations(const std::vector<Plist>& e) override {
        entries = e;
        ++writes;
        return {};
    }
    bool autoBackupIsSet() override { return autoBackup.has_value(); }
    void setAutoBackup(bool v) override { autoBackup = v; }
    std::vector<Plist> entries;
    std::optional<bool> autoBackup;
    int writes = 0;
};

const char* kSecret = "s3cret-Pa55";

// The secret is optional so that a test can pass none at all or an empty one. The other values
// must agree with kListing, or the engine will not find its destination there.
ActivationRequest request(std::optional<std::string> secret = std::string(kSecret)) {
    ActivationRequest r;
    r.port = 1445;
    r.share = "BrantelTM";
    r.user = "timemachine";
    r.secret = std::move(secret);
    return r;
}

// What the scripted tmutil prints once the destination is listed. The user, port and share are
// those of request().
const std::string kListing =
    "ID : X\nKind : Network\nURL : smb://timemachine@127.0.0.1:1445/BrantelTM";

// An engine over a scripted runner and stand-in operations, its folders in a scratch root.
struct Rig {
    TempDir dir;
    // How many destination reads answer "not listed" before the destination is listed; -1
    // never lists.
    int unlistedReads = 1;
    // Counts every tmutil call, including the one made before any step; unlistedReads and
    // firstReadFault are measured against it.
    int reads = 0;
    // How the first destination read goes wrong: 0 not at all, 1 a non-zero status, 2 the tool
    // cannot start.
    int firstReadFault = 0;
    int killallStatus = 0;
    // The first killall call (counted from 1) that answers killallStatus; earlier ones answer 0.
    int killallFailsFrom = 1;
    // killall calls (counted from 1) that time out.
    std::vector<int> killallTimeouts;
    int killalls = 0;
    std::string killallOutput;
    int plainUnmountStatus = 0;
    std::vector<int32_t> sessionStatuses;  // one per session mount; 0 after the list ends
    int32_t rootStatus = 0;
    bool readable = true;
    // The waits the engine asked for, in order. They are recorded instead of slept, so the tests
    // run at full speed and can compare exact lengths.
    std::vector<double> pauses;
    std::vector<std::string> passwords;
    int sessionMounts = 0;
    int rootMounts = 0;
    // The folders a seed mount is rooted at now, as the mount table would list them.
    std::set<std::string> mounted;
    // Mounts, looks for a seed mount and unmounts, in order ("mount P", "query P", "umount P").
    std::vector<std::string> events;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<ScriptedRunner> runner;
    std::unique_ptr<ActivationEngine> engine;

    fs::path sessionPoint() const { return dir.path() / "run/session/tm-seed"; }
    fs::path rootPoint() const { return dir.path() / "run/helper/root-seed"; }

    // Builds the scripted tools first and the engine last, since the engine takes the runner and
    // the finished configuration. Tests change the fault fields after construction; this works
    // because the callbacks read them through this at call time.
    Rig() {
        runner = std::make_shared<ScriptedRunner>([this](const CommandSpec& spec) -> RunOutcome {
            const auto name = spec.executable.substr(spec.executable.rfind('/') + 1);
            if (name == "tmutil") {
                ++reads;
                // Prints the full listing although the status is 1, so a test can show that the
                // status outweighs the output.
                if (reads == 1 && firstReadFault == 1) return ok(1, kListing);
                if (reads == 1 && firstReadFault == 2)
                    return Err{RunnerError{RunnerError::Kind::cannotStart, "no such file"}};
                // With unlistedReads at 1 the first read is empty and the second lists the share;
                // with 0 the first read already does. The sign test keeps -1 from ever listing.
                const bool listed = unlistedReads >= 0 && reads > unlistedReads;
                return ok(0, listed ? kListing : "");
            }
            if (name == "killall") {
                ++killalls;
                // Timeouts are looked at before killallFailsFrom and killallStatus, so a call
                // named here times out whatever those two say.
                for (int t : killallTimeouts)
                    if (t == killalls) return CommandResult{-1, "", true};
                if (killalls < killallFailsFrom) return ok();
                return ok(killallStatus, killallOutput);
            }
            if (name == "umount") {
                // A plain unmount carries just the path, a forced one "-f" and the path. Counting
                // arguments therefore lets plainUnmountStatus fail the first kind while the second
                // succeeds. The path is last in both.
                const int status = spec.arguments.size() == 1 ? plainUnmountStatus : 0;
                events.push_back("umount " + spec.arguments.back());
                // A failed unmount leaves the folder in the set, so a later query still finds the
                // seed mount.
                if (status == 0) mounted.erase(spec.arguments.back());
                return ok(status);
            }
            return ok();
        });
        ActivationEngine::Config c;
        // The markers folder is not created here; AlreadyListedDestinationChangesNothing relies on
        // its absence to show that nothing was written.
        c.markersPath = (dir.path() / "markers/serverMarkers.plist").string();
        c.mountPoint = sessionPoint().string();
        c.rootMountPoint = rootPoint().string();
        c.localHostName = [] { return std::optional<std::string>("office-mac"); };
        c.pause = [this](double s) { pauses.push_back(s); };
        c.mountIsReadable = [this](const std::string&) { return readable; };
        // Logs each look at the mount table, because released() must tell a run that checked again
        // from one that merely left nothing behind.
        c.isSeedMount = [this](const std::string& path) {
            events.push_back("query " + path);
            return mounted.count(path) > 0;
        };
        c.store = store;
        c.volumeFacts = [](const std::string&) { return TMAlias::Facts{7, 8, 9}; };
        c.newDestinationID = [] { return TMDestinationRegistrar::UUID{}; };
        c.storeBackupPassword = [this](const std::string& a, const std::string& s,
                                       const std::string& sh, const std::string& secret) {
            passwords.push_back(a + "|" + s + "|" + sh + "|" + secret);
            return 0;
        };
        // The expectations inside the callback check host, port, mount point and user in every
        // test that gets as far as the session mount.
        c.sessionSeed = [this](const std::string&, const std::string& host, uint16_t port,
                               const std::string&, const std::string&, const std::string& point,
                               uint32_t uid) {
            EXPECT_EQ(host, "127.0.0.1");
            EXPECT_EQ(port, 1445);
            EXPECT_EQ(point, sessionPoint().string());
            EXPECT_EQ(uid, 501u);
            // Takes the count before it is raised as the index, so the first mount reads element 0
            // and mounts beyond the list answer 0. {32} therefore means one failure followed by
            // success.
            const size_t i = static_cast<size_t>(sessionMounts++);
            const int32_t status = i < sessionStatuses.size() ? sessionStatuses[i] : 0;
            // Logged for a failed mount too, so released() can check the cleanup after an attempt
            // that mounted nothing.
            events.push_back("mount " + point);
            if (status == 0) mounted.insert(point);
            return status;
        };
        c.rootGssSeed = [this](const std::string&, const std::string&, uint16_t, const std::string&,
                               const std::string&, const std::string& point) {
            EXPECT_EQ(point, rootPoint().string());
            ++rootMounts;
            events.push_back("mount " + point);
            // As with the session mount, only success enters the folder in the set; the engine
            // must then unmount it through the scripted umount.
            if (rootStatus == 0) mounted.insert(point);
            return rootStatus;
        };
        engine = std::make_unique<ActivationEngine>(runner, std::move(c));
    }

    std::vector<ActivationStep> progress;
    // The default user 501 is the one the session mount callback expects; a test that passes
    // another must fail before that step.
    Result<ActivationResult, ActivationFailure> activate(const ActivationRequest& r = request(),
                                                         uint32_t uid = 501) {
        return engine->activate(r, uid, [this](ActivationStep s) { progress.push_back(s); });
    }
    // Whether, after the last session seed mount, the run looked for a seed mount at its folder
    // again and none is left there.
    bool released() const {
        const std::string point = sessionPoint().string();
        // Searches from the newest event backwards. The range up to the mount found holds just the
        // later events, so a query in it was made after the last mount. "mount P, query P, umount
        // P" gives true. Without any session mount the answer is false, which some tests use to
        // show that the run never got that far.
        auto mount = std::find(events.rbegin(), events.rend(), "mount " + point);
        if (mount == events.rend()) return false;
        const bool lookedAgain = std::find(events.rbegin(), mount, "query " + point) != mount;
        return lookedAgain && mounted.count(point) == 0;
    }
};

// Compared as a whole with both the result and the progress calls, so the order counts as well as
// the steps.
const std::vector<ActivationStep> kFiveSteps{
    ActivationStep::serverMarkers, ActivationStep::restartNetAuth, ActivationStep::rootGssSeed,
    ActivationStep::seedMount, ActivationStep::registerDestination};

// The plain successful run: the first read lists nothing, all five steps run, and the second read
// finds the destination. It also checks what the steps leave behind: one entry, AutoBackup on, one
// password, and both mount folders with their modes.
TEST(ActivationEngineTest, RegistersWithFiveStepsAndReleasesTheSeedMount) {
    Rig rig;
    auto result = rig.activate();
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result->outcome, ActivationResult::Outcome::registered);
    EXPECT_EQ(result->stepsRun, kFiveSteps);
    EXPECT_EQ(rig.progress, kFiveSteps);
    EXPECT_EQ(result->markersAdded, (std::vector<std::string>{"127.0.0.1", "office-mac"}));
    ASSERT_EQ(rig.store->entries.size(), 1u);
    EXPECT_EQ(rig.store->autoBackup, true);
    EXPECT_EQ(rig.passwords, (std::vector<std::string>{"timemachine|127.0.0.1|BrantelTM|" +
                                                       std::string(kSecret)}));
    EXPECT_TRUE(rig.released());
    // The root seed mount is unmounted within its step.
    const auto lines = rig.runner->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "umount " + rig.rootPoint().string()),
              lines.end());
    // The helper's own folders: root's (or the test user's), writable by nobody else.
    for (const auto& p : {rig.rootPoint(), rig.sessionPoint(), rig.rootPoint().parent_path()}) {
        // lstat does not follow links, so a symbolic link in place of a folder would fail the
        // directory test instead of passing through its target.
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // 022 selects the write bits of group and others.
        EXPECT_EQ(st.st_mode & 022, 0u) << p;
    }
    struct stat st {};
    ::lstat(rig.rootPoint().c_str(), &st);
    // The mask 07777 also covers the set-id and sticky bits, so this demands exactly 0700 with
    // none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ::lstat(rig.sessionPoint().c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ActivationEngineTest, AlreadyListedDestinationChangesNothing) {
    Rig rig;
    rig.unlistedReads = 0;
    auto result = rig.activate();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->outcome, ActivationResult::Outcome::alreadyActive);
    EXPECT_TRUE(result->stepsRun.empty());
    EXPECT_TRUE(rig.progress.empty());
    // The whole command list is compared, so the single read is proved to be the only command the
    // run issued.
    EXPECT_EQ(rig.runner->lines(), std::vector<std::string>{"tmutil destinationinfo"});
    EXPECT_FALSE(fs::exists(rig.dir.path() / "markers"));
    EXPECT_EQ(rig.store->writes, 0);
}

// The first read fails, once with a status of 1 and once by not starting, and the second lists the
// share. In the first case the failed read did print the listing, so the outcome registered, not
// alreadyActive, shows that its output was not believed.
TEST(ActivationEngineTest, AFailedFirstReadGoesOnAsUnlisted) {
    for (int fault : {1, 2}) {
        Rig rig;
        rig.firstReadFault = fault;
        rig.unlistedReads = 1;
        auto result = rig.activate();
        ASSERT_TRUE(result.ok()) << fault;
        EXPECT_EQ(result->outcome, ActivationResult::Outcome::registered);
        EXPECT_EQ(result->stepsRun, kFiveSteps);
    }
}

TEST(ActivationEngineTest, IsRegisteredOnlyWhenTheListingNamesTheShare) {
    Rig listed;
    listed.unlistedReads = 0;
    EXPECT_TRUE(listed.engine->isRegistered(request()));
    // Only the share name differs from the listing, so this shows that a destination on the same
    // host, port and user is not enough.
    auto otherShare = request();
    otherShare.share = "Other";
    EXPECT_FALSE(listed.engine->isRegistered(otherShare));
    Rig never;
    never.unlistedReads = -1;
    EXPECT_FALSE(never.engine->isRegistered(request()));
    for (int fault : {1, 2}) {
        Rig failing;
        // With 0 the first read would list the share, so the false answer below comes from the
        // fault alone.
        failing.unlistedReads = 0;
        failing.firstReadFault = fault;
        EXPECT_FALSE(failing.engine->isRegistered(request())) << fault;
    }
}

// User 0 counts as having no login session, and a share name with a slash is not valid. An empty
// command list shows that both are refused before the destination is even read.
TEST(ActivationEngineTest, RefusedRequestsFailBeforeAnyStep) {
    Rig rig;
    auto noSession = rig.activate(request(), 0);
    ASSERT_FALSE(noSession.ok());
    EXPECT_EQ(noSession.error(),
              ActivationFailure(Kind::invalidRequest, "no login session to run in"));
    auto bad = request();
    bad.share = "a/b";
    auto invalid = rig.activate(bad);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().kind, Kind::invalidRequest);
    EXPECT_TRUE(rig.runner->calls.empty());
    EXPECT_TRUE(rig.progress.empty());
}

// Status 1 from killall is accepted and the run completes. Status 2 stops it, and the failure
// detail is cut from the tool's output: of 400 characters the last 300 remain, which are exactly
// the letters z.
TEST(ActivationEngineTest, KillallStatusOneSucceedsAndStatusTwoFailsWithTheOutputsTail) {
    {
        Rig rig;
        rig.killallStatus = 1;
        ASSERT_TRUE(rig.activate().ok());
        // 1.5 seconds after the restart; listed at the first read after the write.
        EXPECT_EQ(rig.pauses, (std::vector<double>{1.5}));
    }
    Rig rig;
    rig.killallStatus = 2;
    rig.killallOutput = std::string(100, 'a') + std::string(300, 'z');
    auto result = rig.activate();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ActivationFailure(Kind::netAuthRestart, std::string(300, 'z')));
    // The restart comes before both mounts, so neither was tried; released() is false because no
    // session mount was ever logged.
    EXPECT_EQ(rig.rootMounts, 0);
    EXPECT_FALSE(rig.released());
}

TEST(ActivationEngineTest, SeedMountRetriedOnceAfterAnotherRestart) {
    Rig rig;
    // The first session mount fails with 32, and the second runs past the list and succeeds. The
    // two killall calls are the restart step and the extra restart before the retry, which adds no
    // further step to the progress.
    rig.sessionStatuses = {32};
    auto result = rig.activate();
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result->stepsRun, kFiveSteps);
    EXPECT_EQ(rig.progress, kFiveSteps);
    EXPECT_EQ(rig.killalls, 2);
    EXPECT_EQ(rig.sessionMounts, 2);

    Rig twice;
    // Both attempts fail with different statuses, so the detail shows that the last one is
    // reported.
    twice.sessionStatuses = {32, 5};
    auto failed = twice.activate();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              ActivationFailure(Kind::seedMount, "NetFS seed mount failed with status 5"));
    EXPECT_TRUE(twice.released());

    Rig unlisted;
    // The mount succeeds but cannot be read, so there is a real entry in the set and released()
    // holds only if the engine unmounted it.
    unlisted.readable = false;
    auto notListing = unlisted.activate();
    ASSERT_FALSE(notListing.ok());
    EXPECT_EQ(notListing.error(),
              ActivationFailure(Kind::seedMount, "the seed mount did not list"));
    EXPECT_TRUE(unlisted.released());
}

TEST(ActivationEngineTest, KillallTimingOutDuringTheRetryFailsAndReleases) {
    Rig rig;
    rig.sessionStatuses = {32};
    // The second killall is the one between the two session mounts. It times out, so the retry
    // never happens and the count of session mounts stays at 1.
    rig.killallTimeouts = {2};
    auto result = rig.activate();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ActivationFailure(Kind::netAuthRestart, "timed out: killall"));
    EXPECT_TRUE(rig.released());
    EXPECT_EQ(rig.sessionMounts, 1);
}

TEST(ActivationEngineTest, VerificationReadsThreeTimesWithOneSecondPauses) {
    Rig rig;
    // Reads 1 to 3 list nothing and read 4, the third after the write, succeeds. That leaves two
    // pauses of one second after the 1.5 seconds that follow the restart.
    rig.unlistedReads = 3;  // the read at the start, then two after the write
    auto result = rig.activate();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->outcome, ActivationResult::Outcome::registered);
    EXPECT_EQ(rig.pauses, (std::vector<double>{1.5, 1.0, 1.0}));

    Rig never;
    never.unlistedReads = -1;
    auto failed = never.activate();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(
        failed.error(),
        ActivationFailure(Kind::registration,
                          "not listed after write: smb://timemachine@127.0.0.1:1445/BrantelTM"));
    // One read at the start and three after the write: the engine gives up after the third instead
    // of waiting on.
    EXPECT_EQ(never.reads, 4);
    EXPECT_TRUE(never.released());
}

TEST(ActivationEngineTest, RootSeedFailuresAndAMissingSecret) {
    Rig rig;
    rig.rootStatus = 32;
    auto failed = rig.activate();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              ActivationFailure(Kind::rootGssSeed, "root GSS seed mount failed with status 32"));
    // A failed root mount ends the run before the session mount, so there is no session folder to
    // release.
    EXPECT_EQ(rig.sessionMounts, 0);
    EXPECT_FALSE(rig.released());

    // A missing and an empty secret give the same failure. The zero counts show that it is found
    // before the mounter is called, and that no password is stored.
    for (auto secret : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Rig none;
        auto result = none.activate(request(secret));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(),
                  ActivationFailure(Kind::rootGssSeed, "no SMB secret in the activation request"));
        EXPECT_EQ(none.rootMounts, 0);
        EXPECT_EQ(none.sessionMounts, 0);
        EXPECT_TRUE(none.passwords.empty());
    }
}

TEST(ActivationEngineTest, ReleaseUnmountsOnlyASeedMountAndForcesOnce) {
    Rig rig;
    // Neither the folder nor a mount exists yet; release must cope with that and run no command.
    rig.engine->release();
    EXPECT_TRUE(rig.runner->calls.empty());

    // The folder without a seed mount in it: nothing to unmount.
    ASSERT_TRUE(brantel_platform::smb_mount::prepare(rig.sessionPoint(), 0755, 0755).ok());
    rig.engine->release();
    EXPECT_TRUE(rig.runner->calls.empty());

    const auto p = rig.sessionPoint().string();
    // Entering the path in the set is enough to make it look mounted. The plain unmount then
    // answers 1, and the forced one, which the script lets succeed, takes the entry out again.
    rig.mounted.insert(p);
    rig.plainUnmountStatus = 1;
    rig.engine->release();
    EXPECT_EQ(rig.runner->lines(), (std::vector<std::string>{"umount " + p, "umount -f " + p}));
    // The forced attempt gets its own 15 seconds, not what the first one left over.
    EXPECT_EQ(rig.runner->timeouts, (std::vector<double>{15, 15}));
    EXPECT_EQ(rig.mounted.count(p), 0u);
}

// A link or a foreign folder planted on the road to a mount point is refused by the step, and
// nothing is mounted or unmounted through it.
TEST(ActivationEngineTest, PlantedLinksAndForeignFoldersAreRefused) {
    struct Case {
        const char* name;
        bool root;    // plant on the root seed mount's road, else the session mount's
        bool parent;  // plant at the parent, else at the mount point itself
        bool link;    // a symbolic link, else a folder of another user
    };
    // The four link cases come first on purpose of order: the two foreign folders need root, and a
    // skip ends the whole test, so without root the links have been checked by then.
    const Case cases[] = {
        {"root point link", true, false, true},     {"root parent link", true, true, true},
        {"session point link", false, false, true}, {"session parent link", false, true, true},
        {"root parent foreign", true, true, false}, {"session point foreign", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const fs::path target = rig.dir.path() / "target";
        fs::create_directories(target);
        const fs::path point = c.root ? rig.rootPoint() : rig.sessionPoint();
        const fs::path planted = c.parent ? point.parent_path() : point;
        // Creates the road only down to the planted item, leaving that place free for the link or
        // the foreign folder.
        fs::create_directories(planted.parent_path());
        if (c.link) {
            fs::create_directory_symlink(target, planted);
        } else {
            if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
            fs::create_directory(planted);
            ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        }
        // The road is planted before the engine runs, so the step that prepares the mount point is
        // the one that meets it.
        auto result = rig.activate();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.root ? Kind::rootGssSeed : Kind::seedMount);
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(result.error().detail.rfind("mount point: ", 0), 0u) << result.error().detail;
        // The root seed mount runs before the session step. With the session road planted it has
        // therefore already run once; with its own road planted it must not run at all.
        EXPECT_EQ(rig.rootMounts, 0 + (c.root ? 0 : 1));
        EXPECT_EQ(rig.sessionMounts, 0);
        // The root seed's own unmount is allowed in the session cases, so only unmounts that name
        // the planted mount point are faults.
        for (const auto& line : rig.runner->lines()) {
            if (line.find("umount") == 0) {
                EXPECT_EQ(line.find(point.string()), std::string::npos) << line;
            }
        }
        // Anything created through a followed link would show up in the target folder.
        EXPECT_TRUE(fs::is_empty(target));
        // With a seed mount left at the session folder, the release unmounts it only through a
        // road of root's: a link on the session mount's own road keeps it from doing so, while
        // a folder of another user at the mount point is what a mount with an owner option
        // looks like, and a planted root seed road does not concern it.
        if (c.root) {
            // In the root cases the run stopped before the session folder was made, so it is made
            // here to give release something to unmount.
            ASSERT_TRUE(brantel_platform::smb_mount::prepare(rig.sessionPoint(), 0755, 0755).ok());
        }
        rig.mounted.insert(rig.sessionPoint().string());
        // Drops the commands of the activation, so the comparison below sees the release alone.
        rig.runner->calls.clear();
        rig.engine->release();
        const bool refused = !c.root && (c.link || c.parent);
        if (refused) {
            EXPECT_TRUE(rig.runner->calls.empty());
        } else {
            EXPECT_EQ(rig.runner->lines(),
                      std::vector<std::string>{"umount " + rig.sessionPoint().string()});
        }
    }
}

// Tool output that echoes the secret: the failure detail names it only as "[secret]".
TEST(ActivationEngineTest, NoFailureDetailCarriesTheSecret) {
    const std::string echoed = std::string("NetAuthSysAgent: ") + kSecret + " refused";
    // The last row fixes the order of masking and cutting. The 295 letters and the 11-character
    // secret become 295 and 8 after masking, 303 in all, and the last 300 keep 292 letters and
    // "[secret]". Cutting first would leave 289 letters before the mask, and a shorter secret
    // could be cut in half and slip past it.
    const struct {
        const char* name;
        std::vector<int32_t> sessionStatuses;
        int killallFailsFrom;
        std::string output;
        std::string detail;
    } table[] = {
        {"the first restart", {}, 1, echoed, "NetAuthSysAgent: [secret] refused"},
        {"the restart of the retry", {32}, 2, echoed, "NetAuthSysAgent: [secret] refused"},
        {"at the end of a long output",
         {},
         1,
         std::string(295, 'x') + kSecret,
         std::string(292, 'x') + "[secret]"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.sessionStatuses = row.sessionStatuses;
        rig.killallStatus = 2;
        // A value of 2 lets the first restart pass, so together with a first session status of 32
        // the failure comes from the restart of the retry.
        rig.killallFailsFrom = row.killallFailsFrom;
        rig.killallOutput = row.output;
        auto result = rig.activate();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), ActivationFailure(Kind::netAuthRestart, row.detail));
        EXPECT_EQ(result.error().detail.find(kSecret), std::string::npos);
    }
    // The root mount reports a status and no output, so this covers a failure detail that is built
    // from the number.
    Rig root;
    root.rootStatus = 13;
    auto failed = root.activate();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().detail.find(kSecret), std::string::npos);
}

// A cut at 300 characters never falls inside a character: the detail is valid UTF-8 and the
// reply that carries it can be written.
TEST(ActivationEngineTest, TheOutputsTailIsCutAtACharacter) {
    Rig rig;
    rig.killallStatus = 2;
    std::string output = "a";
    // The output has 303 characters in 604 bytes: one "a", 301 two-byte letters and one "z". The
    // last 300 characters are 299 of those letters and the "z", which is 599 bytes, so the limit
    // counts characters. A cut at 300 bytes would fall inside a letter.
    for (int i = 0; i < 301; ++i) output += "\u00e9";  // two bytes each
    output += "z";
    rig.killallOutput = output;
    auto result = rig.activate();
    ASSERT_FALSE(result.ok());
    std::string expected;
    for (int i = 0; i < 299; ++i) expected += "\u00e9";
    expected += "z";
    EXPECT_EQ(result.error().detail, expected);
    EXPECT_TRUE(brantel_engine::wire::valid_utf8(result.error().detail));
    const auto reply = encode(ActivationReply(result.error()));
    EXPECT_NE(reply.find("\"kind\":\"netAuthRestart\""), std::string::npos) << reply;
}

}  // namespace

namespace {

// Reads settings from JSON and checks that each place reaches the engine's configuration. The
// defaults are checked as well, and so are values that must be refused: a bound of zero, a bound
// given as text, a relative path and a number in place of a path.
TEST(ActivationEngineTest, HelperConfigTakesItsPlacesFromTheSettings) {
    auto settings = HelperSettings::parse(
        R"({"timeMachinePreferencesPath":"/s/tm.plist","rootSeedMountPoint":"/s/root-seed",)"
        R"("sessionMountPoint":"/s/tm-seed","mountBound":2.5,"serverMarkersPath":"/s/m.plist"})");
    ASSERT_TRUE(settings.ok()) << settings.error().text;
    EXPECT_EQ(settings->mountBound, 2.5);
    auto runner = std::make_shared<ScriptedRunner>([](const CommandSpec&) { return ok(); });
    const auto config = ActivationEngine::Config::helper(*settings, runner);
    EXPECT_EQ(config.markersPath, "/s/m.plist");
    EXPECT_EQ(config.mountPoint, "/s/tm-seed");
    EXPECT_EQ(config.rootMountPoint, "/s/root-seed");
    // The configuration holds the base type, so the cast shows that the helper gets the
    // file-backed store; its path then proves which file it writes.
    auto store = std::dynamic_pointer_cast<TimeMachinePreferencesStore>(config.store);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->path(), "/s/tm.plist");

    const HelperSettings defaults;
    EXPECT_EQ(defaults.rootSeedMountPoint, "/run/brantel-helper/root-seed");
    EXPECT_EQ(defaults.sessionMountPoint, "/run/brantel-helper/tm-seed");
    EXPECT_EQ(defaults.mountBound, 60);
    for (const char* bad : {R"({"mountBound":0})", R"({"mountBound":"60"})",
                            R"({"sessionMountPoint":"run/x"})", R"({"rootSeedMountPoint":7})"})
        EXPECT_FALSE(HelperSettings::parse(bad).ok()) << bad;
}

}  // namespace

namespace {

// A password that cannot be stored does not fail the activation. The result has no place for it,
// so the test captures standard error, where the tool's status must appear and the secret must
// not.
TEST(ActivationEngineTest, ARefusedPasswordStoreIsNamedAndRegistrationGoesOn) {
    Rig rig;
    // A copy of the Rig's configuration with one operation replaced. The other callbacks still
    // write to the Rig, so it must live as long as the second engine.
    auto config = rig.engine->config();
    config.storeBackupPassword = [](const std::string&, const std::string&, const std::string&,
                                    const std::string&) { return 45; };
    ActivationEngine engine(rig.runner, config);
    testing::internal::CaptureStderr();
    // Passes an empty progress function, which the engine must accept without calling it.
    auto result = engine.activate(request(), 501, {});
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result->outcome, ActivationResult::Outcome::registered);
    EXPECT_NE(err.find("brantel-helper: "), std::string::npos);
    EXPECT_NE(err.find("keychain tool status 45"), std::string::npos) << err;
    EXPECT_EQ(err.find(kSecret), std::string::npos);
}

}  // namespace

namespace {

// The helper's own session seed mount with a mounter that honours the owner options as
// mount.cifs does (the mounted root is the session user's): released, mounted again in the same
// folder, released again, and nothing stays mounted.
TEST(ActivationEngineTest, ASessionSeedMountOfTheUserIsReleasedAndMountedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    BrantelActivationTest::ScratchRoot root;
    HelperSettings settings;
    settings.sessionMountPoint = root / "run/brantel-helper/tm-seed";
    settings.rootSeedMountPoint = root / "run/brantel-helper/root-seed";
    settings.tools.setPath(HostTool::mountCifs,
                           std::string(BRANTEL_ACTIVATION_TOOLS_DIR) + "/standin-mounter");
    settings.toolEnvironment = {{"STANDIN_MOUNT_SECRET", kSecret}};
    settings.mountBound = 30;
    auto runner = std::make_shared<ProcessRunner>(settings.toolEnvironment);
    const auto config = ActivationEngine::Config::helper(settings, runner);
    ActivationEngine engine(runner, config);
    // /bin/false stands in for this executable. If the direct mount fails, the fallback fails as
    // well, so a status of 0 below can come only from the direct mount.
    const std::string point = settings.sessionMountPoint.string();
    // The mount as the helper makes it; no child as the session user (which would be this test).
    const SeedMountContext context{runner.get(), settings.tools, settings.mountBound, "/bin/false"};
    // Unmounts even when an assertion leaves the test early. It is declared after the scratch root
    // and so destroyed before it, which takes the mount away before the folder beneath it goes.
    // The loop handles mounts stacked on one another, and MNT_DETACH works on a busy one too.
    struct Unmounter {
        std::string point;
        ~Unmounter() {
            while (brantel_platform::smb_mount::is_mounted(point))
                ::umount2(point.c_str(), MNT_DETACH);
        }
    } unmounter{point};

    // The second round shows that the folder left by a release is accepted as a mount point again.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(NetFSSeedMount::mount("timemachine", "127.0.0.1", 1445, "BrantelTM", kSecret,
                                        point, 65534, context),
                  0);
        struct stat st {};
        // Taken while mounted, so it describes the root of the mount and not the folder beneath
        // it, which belongs to root.
        ASSERT_EQ(::stat(point.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);  // the owner option was honoured
        EXPECT_TRUE(config.isSeedMount(point));
        EXPECT_TRUE(config.mountIsReadable(point));
        // Release has to unmount although the mounted root belongs to another user; the next line
        // asks the system itself rather than the engine.
        engine.release();
        EXPECT_FALSE(brantel_platform::smb_mount::is_mounted(point));
    }
}

}  // namespace
