#include "app/activation/activation_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/activation/host_steps.hpp"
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
    RunOutcome run(const CommandSpec& spec, double timeout) override {
        calls.push_back(spec);
        timeouts.push_back(timeout);
        return script_(spec);
    }
    // The tool's name followed by its arguments, one string per call.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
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

RunOutcome ok(int status = 0, std::string output = {}) {
    return CommandResult{status, std::move(output), false};
}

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

ActivationRequest request(std::optional<std::string> secret = std::string(kSecret)) {
    ActivationRequest r;
    r.port = 1445;
    r.share = "BrantelTM";
    r.user = "timemachine";
    r.secret = std::move(secret);
    return r;
}

const std::string kListing =
    "ID : X\nKind : Network\nURL : smb://timemachine@127.0.0.1:1445/BrantelTM";

// An engine over a scripted runner and stand-in operations, its folders in a scratch root.
struct Rig {
    TempDir dir;
    // How many destination reads answer "not listed" before the destination is listed; -1
    // never lists.
    int unlistedReads = 1;
    int reads = 0;
    // How the first destination read goes wrong: 0 not at all, 1 a non-zero status, 2 the tool
    // cannot start.
    int firstReadFault = 0;
    int killallStatus = 0;
    // killall calls (counted from 1) that time out.
    std::vector<int> killallTimeouts;
    int killalls = 0;
    std::string killallOutput;
    int plainUnmountStatus = 0;
    std::vector<int32_t> sessionStatuses;  // one per session mount; 0 after the list ends
    int32_t rootStatus = 0;
    bool readable = true;
    std::vector<double> pauses;
    std::vector<std::string> passwords;
    int sessionMounts = 0;
    int rootMounts = 0;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<ScriptedRunner> runner;
    std::unique_ptr<ActivationEngine> engine;

    fs::path sessionPoint() const { return dir.path() / "run/session/tm-seed"; }
    fs::path rootPoint() const { return dir.path() / "run/helper/root-seed"; }

    Rig() {
        runner = std::make_shared<ScriptedRunner>([this](const CommandSpec& spec) -> RunOutcome {
            const auto name = spec.executable.substr(spec.executable.rfind('/') + 1);
            if (name == "tmutil") {
                ++reads;
                if (reads == 1 && firstReadFault == 1) return ok(1, kListing);
                if (reads == 1 && firstReadFault == 2)
                    return Err{RunnerError{RunnerError::Kind::cannotStart, "no such file"}};
                const bool listed = unlistedReads >= 0 && reads > unlistedReads;
                return ok(0, listed ? kListing : "");
            }
            if (name == "killall") {
                ++killalls;
                for (int t : killallTimeouts)
                    if (t == killalls) return CommandResult{-1, "", true};
                return ok(killallStatus, killallOutput);
            }
            if (name == "umount") return ok(spec.arguments.size() == 1 ? plainUnmountStatus : 0);
            return ok();
        });
        ActivationEngine::Config c;
        c.markersPath = (dir.path() / "markers/serverMarkers.plist").string();
        c.mountPoint = sessionPoint().string();
        c.rootMountPoint = rootPoint().string();
        c.localHostName = [] { return std::optional<std::string>("office-mac"); };
        c.pause = [this](double s) { pauses.push_back(s); };
        c.mountIsReadable = [this](const std::string&) { return readable; };
        c.store = store;
        c.volumeFacts = [](const std::string&) { return TMAlias::Facts{7, 8, 9}; };
        c.newDestinationID = [] { return TMDestinationRegistrar::UUID{}; };
        c.storeBackupPassword = [this](const std::string& a, const std::string& s,
                                       const std::string& sh, const std::string& secret) {
            passwords.push_back(a + "|" + s + "|" + sh + "|" + secret);
            return 0;
        };
        c.sessionSeed = [this](const std::string&, const std::string& host, uint16_t port,
                               const std::string&, const std::string&, const std::string& point,
                               uint32_t uid) {
            EXPECT_EQ(host, "127.0.0.1");
            EXPECT_EQ(port, 1445);
            EXPECT_EQ(point, sessionPoint().string());
            EXPECT_EQ(uid, 501u);
            const size_t i = static_cast<size_t>(sessionMounts++);
            return i < sessionStatuses.size() ? sessionStatuses[i] : 0;
        };
        c.rootGssSeed = [this](const std::string&, const std::string&, uint16_t, const std::string&,
                               const std::string&, const std::string& point) {
            EXPECT_EQ(point, rootPoint().string());
            ++rootMounts;
            return rootStatus;
        };
        engine = std::make_unique<ActivationEngine>(runner, std::move(c));
    }

    std::vector<ActivationStep> progress;
    Result<ActivationResult, ActivationFailure> activate(const ActivationRequest& r = request(),
                                                         uint32_t uid = 501) {
        return engine->activate(r, uid, [this](ActivationStep s) { progress.push_back(s); });
    }
    // Whether the run ended with an unmount of the session mount point.
    bool released() const {
        const auto lines = runner->lines();
        return !lines.empty() && lines.back().find("umount") == 0 &&
               lines.back().find(sessionPoint().string()) != std::string::npos;
    }
};

const std::vector<ActivationStep> kFiveSteps{
    ActivationStep::serverMarkers, ActivationStep::restartNetAuth, ActivationStep::rootGssSeed,
    ActivationStep::seedMount, ActivationStep::registerDestination};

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
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 022, 0u) << p;
    }
    struct stat st {};
    ::lstat(rig.rootPoint().c_str(), &st);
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
    EXPECT_EQ(rig.runner->lines(), std::vector<std::string>{"tmutil destinationinfo"});
    EXPECT_FALSE(fs::exists(rig.dir.path() / "markers"));
    EXPECT_EQ(rig.store->writes, 0);
}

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
    auto otherShare = request();
    otherShare.share = "Other";
    EXPECT_FALSE(listed.engine->isRegistered(otherShare));
    Rig never;
    never.unlistedReads = -1;
    EXPECT_FALSE(never.engine->isRegistered(request()));
    for (int fault : {1, 2}) {
        Rig failing;
        failing.unlistedReads = 0;
        failing.firstReadFault = fault;
        EXPECT_FALSE(failing.engine->isRegistered(request())) << fault;
    }
}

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
    EXPECT_EQ(rig.rootMounts, 0);
    EXPECT_FALSE(rig.released());
}

TEST(ActivationEngineTest, SeedMountRetriedOnceAfterAnotherRestart) {
    Rig rig;
    rig.sessionStatuses = {32};
    auto result = rig.activate();
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result->stepsRun, kFiveSteps);
    EXPECT_EQ(rig.progress, kFiveSteps);
    EXPECT_EQ(rig.killalls, 2);
    EXPECT_EQ(rig.sessionMounts, 2);

    Rig twice;
    twice.sessionStatuses = {32, 5};
    auto failed = twice.activate();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              ActivationFailure(Kind::seedMount, "NetFS seed mount failed with status 5"));
    EXPECT_TRUE(twice.released());

    Rig unlisted;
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
    rig.killallTimeouts = {2};
    auto result = rig.activate();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ActivationFailure(Kind::netAuthRestart, "timed out: killall"));
    EXPECT_TRUE(rig.released());
    EXPECT_EQ(rig.sessionMounts, 1);
}

TEST(ActivationEngineTest, VerificationReadsThreeTimesWithOneSecondPauses) {
    Rig rig;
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
    EXPECT_EQ(rig.sessionMounts, 0);
    EXPECT_FALSE(rig.released());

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

TEST(ActivationEngineTest, ReleaseRunsNothingWithoutTheFolderAndForcesOnce) {
    Rig rig;
    rig.engine->release();
    EXPECT_TRUE(rig.runner->calls.empty());

    ASSERT_TRUE(brantel_platform::smb_mount::prepare(rig.sessionPoint(), 0755, 0755).ok());
    rig.plainUnmountStatus = 1;
    rig.engine->release();
    const auto p = rig.sessionPoint().string();
    EXPECT_EQ(rig.runner->lines(), (std::vector<std::string>{"umount " + p, "umount -f " + p}));
    EXPECT_EQ(rig.runner->timeouts, (std::vector<double>{15, 15}));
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
        fs::create_directories(planted.parent_path());
        if (c.link) {
            fs::create_directory_symlink(target, planted);
        } else {
            if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
            fs::create_directory(planted);
            ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        }
        auto result = rig.activate();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.root ? Kind::rootGssSeed : Kind::seedMount);
        EXPECT_EQ(result.error().detail.rfind("mount point: ", 0), 0u) << result.error().detail;
        EXPECT_EQ(rig.rootMounts, 0 + (c.root ? 0 : 1));
        EXPECT_EQ(rig.sessionMounts, 0);
        for (const auto& line : rig.runner->lines()) {
            if (line.find("umount") == 0) {
                EXPECT_EQ(line.find(point.string()), std::string::npos) << line;
            }
        }
        EXPECT_TRUE(fs::is_empty(target));
        // The release refuses the planted road too.
        rig.runner->calls.clear();
        rig.engine->release();
        EXPECT_TRUE(rig.runner->calls.empty() || c.root);
    }
}

TEST(ActivationEngineTest, NoFailureDetailCarriesTheSecret) {
    Rig rig;
    rig.killallStatus = 2;
    rig.killallOutput = "noise";
    auto a = rig.activate();
    Rig other;
    other.rootStatus = 13;
    auto b = other.activate();
    for (const auto* r : {&a, &b}) {
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().detail.find(kSecret), std::string::npos);
    }
}

}  // namespace

namespace {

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

TEST(ActivationEngineTest, ARefusedPasswordStoreIsNamedAndRegistrationGoesOn) {
    Rig rig;
    auto config = rig.engine->config();
    config.storeBackupPassword = [](const std::string&, const std::string&, const std::string&,
                                    const std::string&) { return 45; };
    ActivationEngine engine(rig.runner, config);
    testing::internal::CaptureStderr();
    auto result = engine.activate(request(), 501, {});
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result->outcome, ActivationResult::Outcome::registered);
    EXPECT_NE(err.find("brantel-helper: "), std::string::npos);
    EXPECT_NE(err.find("keychain tool status 45"), std::string::npos) << err;
    EXPECT_EQ(err.find(kSecret), std::string::npos);
}

}  // namespace
