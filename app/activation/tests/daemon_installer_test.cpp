/*
 * Drives the daemon installer through whole installs, refusals and removal inside a scratch root,
 * with real file and keychain tools but scripted answers for code signing and the service manager.
 * Each install goes from the fixture through the runner, which records the command and then
 * answers it or runs it. A scripted restart spawns the installed binary, and its pid feeds the
 * next "show" answer, so the installer sees a live process. The count of random draws tells a full
 * install, which makes a new secret, from one that kept what was there. Fixture tests need root
 * and are skipped without it.
 */
#include "app/activation/daemon_installer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "app/activation/helper_service.hpp"
#include "app/activation/tests/scratch_root.hpp"
#include "platform/keychain_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace BrantelActivation;
using brantel_test::slurp;
using brantel_test::spit;
using BrantelActivationTest::ScratchRoot;
namespace fs = std::filesystem;
namespace keychain = brantel_platform::keychain_client;

// Neither path exists, so these tools work only through the scripted runner; starting one as a
// real program would fail.
const std::string kFakeCodesign = "/nonexistent/fake/codesign";
const std::string kFakeSystemctl = "/nonexistent/fake/systemctl";
const std::string kBuiltKeychainTool = BRANTEL_SECURITY_TOOL_FOR_TEST;

// One recorded command. The input is empty for a plain run and set, even to an empty string, when
// the command was started with standard input.
struct Call {
    CommandSpec spec;
    std::optional<std::string> input;
};

// Runs the real tools (install, sha256sum, the keychain tool) and answers for code signing and
// the service manager as a test asks, recording every call.
class ScriptedRunner : public CommandRunner {
  public:
    // The environment goes to the real process runner, which is how the keychain tool learns its
    // scratch store.
    explicit ScriptedRunner(std::map<std::string, std::string> env) : real_(std::move(env)) {}

    using CommandRunner::run;
    // Both overrides end in the same answer method, so a command is recorded the same way with or
    // without standard input.
    RunOutcome run(const CommandSpec& spec, double timeout) override {
        return answer(spec, std::nullopt, timeout);
    }
    RunOutcome runWithStdin(const CommandSpec& spec, const std::string& input,
                            double timeout) override {
        return answer(spec, input, timeout);
    }

    // Gives the argument lists for one executable in call order, so a test can compare the whole
    // sequence while ignoring calls to other tools.
    std::vector<std::vector<std::string>> callsOf(const std::string& exe) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls)
            if (c.spec.executable == exe) out.push_back(c.spec.arguments);
        return out;
    }

    std::vector<Call> calls;
    // Reported as the TeamIdentifier of whatever is inspected. The default is the team the
    // installer expects; another value leads to a refusal.
    std::string team = "7KQ4MZW9PL";
    bool signedByNobody = false;
    CommandResult verify{0, "", false};
    CommandResult reload{0, "", false};
    // Runs while the restart command is being answered, before the installer can ask for the
    // state. Left empty, a restart still reports success but changes no process.
    std::function<void()> onRestart;
    pid_t running = 0;  // the service's main process; 0 when it is not running

  private:
    RunOutcome answer(const CommandSpec& spec, const std::optional<std::string>& input,
                      double timeout) {
        // Recorded before the answer is chosen, so commands that are made to fail are counted too.
        calls.push_back({spec, input});
        const auto& args = spec.arguments;
        if (spec.executable == kFakeCodesign) {
            // The first argument separates the two uses: a verify gets the scripted result, and
            // anything else gets a description of the last argument as a signed file.
            if (args.at(0) == "--verify") return verify;
            std::string out = "Executable=" + args.back() + "\nIdentifier=brantel-daemon\n";
            // With no signer the line is left out rather than left blank, which the installer
            // reports as signed by 'nobody'.
            if (!signedByNobody) out += "TeamIdentifier=" + team + "\n";
            return CommandResult{0, out, false};
        }
        if (spec.executable == kFakeSystemctl) {
            if (args.at(0) == "daemon-reload") return reload;
            if (args.at(0) == "restart" && onRestart) onRestart();
            // The state follows the recorded pid: 0 reads as a failed unit, and a pid such as 1234
            // reads as active and running with MainPID=1234.
            if (args.at(0) == "show") {
                if (running == 0)
                    return CommandResult{0, "ActiveState=failed\nSubState=failed\nMainPID=0",
                                         false};
                return CommandResult{
                    0, "ActiveState=active\nSubState=running\nMainPID=" + std::to_string(running),
                    false};
            }
            // Other service commands, such as stop, disable and enable, succeed without doing
            // anything, so stopping the unit here does not end the spawned process.
            return CommandResult{0, "", false};
        }
        // Everything else runs for real and changes files on disk, so the paths in the config must
        // stay under the scratch root.
        return input ? real_.runWithStdin(spec, *input, timeout) : real_.run(spec, timeout);
    }

    ProcessRunner real_;
};

// Uses lstat, so a symbolic link is described itself and not its target. On failure the test is
// marked failed and a zeroed struct comes back.
struct stat statOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

class DaemonInstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns before the runner is made, yet TearDown still runs; that is why
        // stopDaemon checks the runner pointer first.
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
        config.prefix = root / "usr/local/libexec/brantel";
        config.unitDir = root / "etc/systemd/system";
        config.environmentFile = root / "etc/brantel/daemon.env";
        config.dataRoot = root / "var/db/brantel";
        config.logPath = root / "var/log/brantel.log";
        config.rotationPath = root / "etc/logrotate.d/brantel";
        config.helperUnitPath = root / "etc/systemd/system/com.brantel.helper.service";
        config.helperBinaryPath = root / "usr/local/libexec/brantel-helper/com.brantel.helper";
        config.tools.setPath(HostTool::codesign, kFakeCodesign);
        config.tools.setPath(HostTool::systemctl, kFakeSystemctl);
        config.trace = [this](const std::string& line) { traced.push_back(line); };
        // Predictable random bytes: the first draw is all 0x41, the second all 0x42, so secrets
        // differ between installs and can be worked out in advance. The counter rises even when
        // the draw is told to fail.
        config.random = [this](size_t n) -> std::optional<std::string> {
            ++draws;
            if (randomFails) return std::nullopt;
            return std::string(n, static_cast<char>(0x40 + draws));
        };
        // The keychain folder must be closed to group and others; a later test opens it to 0750
        // and expects the tool to refuse its store.
        fs::create_directories(root / "keychain");
        ::chmod((root / "keychain").c_str(), 0700);
        runner = std::make_unique<ScriptedRunner>(std::map<std::string, std::string>{
            {"BRANTEL_KEYCHAIN_DIR", (root / "keychain").string()}});
        // The service stand-in runs the installed daemon (here a copy of sleep) on restart.
        runner->onRestart = [this] { startInstalledDaemon(); };

        // Lays out the app bundle that the installer takes its payload from. The copy of sleep
        // serves as a harmless daemon that stays alive when given a number of seconds.
        fs::create_directories(resources());
        fs::copy_file("/usr/bin/sleep", resources() / "brantel-daemon");
        fs::copy_file(kBuiltKeychainTool, resources() / "brantel-security");
        request.port = 445;
        request.share = "BrantelTM";
        request.user = "timemachine";
        request.appBundlePath = (root / "Applications/Brantel.app").string();
    }

    void TearDown() override { stopDaemon(); }

    fs::path resources() const { return root / "Applications/Brantel.app/Contents/Resources"; }

    void startInstalledDaemon() {
        // The earlier process goes first, since its pid is about to be overwritten and could then
        // no longer be killed or reaped.
        stopDaemon();
        // The argument array points into this string, so it has to live until the spawn call
        // returns.
        const std::string exe = DaemonInstaller(config).installedDaemon();
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("60"), nullptr};
        char* envp[] = {nullptr};
        // Sleeping 60 seconds keeps the process alive through a state check, yet it ends by itself
        // if it is never killed. If the spawn fails, the recorded pid stays 0 and the next "show"
        // reports a failed unit.
        pid_t pid = 0;
        if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp) == 0)
            runner->running = pid;
    }

    void stopDaemon() {
        // The pid must be above 0, because kill with pid 0 would signal the test's own process
        // group. Waiting afterwards reaps the child, so no zombie is left behind.
        if (runner && runner->running > 0) {
            ::kill(runner->running, SIGKILL);
            ::waitpid(runner->running, nullptr, 0);
            runner->running = 0;
        }
    }

    // A fresh installer for each call means that anything a second install knows comes from disk,
    // the keychain and the runner. User id 65534 is the desktop user, which the environment file
    // later names as "nobody".
    brantel_engine::Result<std::optional<std::string>, ActivationFailure> install() {
        return DaemonInstaller(config).install(request, *runner, 65534);
    }

    // Installs and expects a daemonInstall failure whose detail begins with the given text, then
    // returns the full detail for closer checks. It also requires the stage folder to be gone, so
    // each refusal is checked for leftovers. If the install succeeds, the test fails and the
    // result is empty.
    std::string expectFailure(const std::string& detailStart) {
        auto r = install();
        EXPECT_FALSE(r.ok());
        if (r.ok()) return {};
        EXPECT_EQ(r.error().kind, ActivationFailure::Kind::daemonInstall);
        EXPECT_EQ(r.error().detail.rfind(detailStart, 0), 0u) << r.error().detail;
        EXPECT_FALSE(fs::exists(DaemonInstaller(config).stageFolder()));
        return r.error().detail;
    }

    // Reads a password back with the keychain tool through a separate runner, so the lookup does
    // not show up in the recorded calls. A missing row and a failed tool both give an empty
    // result.
    std::optional<std::string> storedRow(bool internet) {
        ProcessRunner real(std::map<std::string, std::string>{
            {"BRANTEL_KEYCHAIN_DIR", (root / "keychain").string()}});
        auto args = internet ? keychain::find_internet_args(request.user, "127.0.0.1", "smb ",
                                                            config.systemKeychain)
                             : keychain::find_generic_args(request.user, config.label,
                                                           config.systemKeychain);
        // Only the internet lookup needs the option added here, and it goes in just before the
        // last argument.
        if (internet) args.insert(args.end() - 1, "-w");
        auto r = real.run({kBuiltKeychainTool, args}, 10);
        if (!r.ok() || r->status != 0) return std::nullopt;
        return r->output;
    }

    // Declared first and so destroyed last: the folder outlives the runner and the config that
    // refer to paths in it.
    ScratchRoot root;
    DaemonInstaller::Config config;
    std::unique_ptr<ScriptedRunner> runner;
    ActivationRequest request;
    std::vector<std::string> traced;
    // Draws made so far, failed ones included; an unchanged count means no new secret was made.
    int draws = 0;
    bool randomFails = false;
};

TEST_F(DaemonInstallerTest, FullInstallPlacesEverythingInOrder) {
    auto r = install();
    ASSERT_TRUE(r.ok()) << r.error().detail;
    const std::string secret(64, '\0');
    ASSERT_TRUE(r->has_value());
    // 32 bytes of 0x41 become "41" repeated 32 times, a secret of 64 characters.
    EXPECT_EQ(**r, DaemonInstaller::hex(std::string(32, 0x41)));
    EXPECT_EQ(draws, 1);

    const std::string payload = (resources() / "brantel-daemon").string();
    // The exact list fixes the order of steps: the signature is checked on the staged copy before
    // the binary is placed, and both keychain rows exist before the job is loaded, so the daemon
    // never starts without its secret.
    EXPECT_EQ(traced, (std::vector<std::string>{
                          "install: begin",
                          "install: payload at " + payload,
                          "install: prefix ready",
                          "install: team verified (strict verify on the staged copy)",
                          "install: binary placed",
                          "install: data root ready",
                          "install: generic row stored",
                          "install: internet row stored",
                          "install: secret stored for timemachine",
                          "install: job plist written",
                          "install: log ready",
                          "install: newsyslog written",
                          "load: bootout+bootstrap com.brantel.daemon",
                          "install: job loaded",
                          "install: done",
                      }));

    const DaemonInstaller installer(config);
    const struct {
        fs::path path;
        mode_t mode;
    } places[] = {
        {config.prefix, 0755},
        {installer.installedDaemon(), 0755},
        {installer.installedKeychainTool(), 0755},
        {config.dataRoot, 0750},
        {installer.unitPath(), 0644},
        {config.environmentFile, 0600},
        {fs::path(config.environmentFile).parent_path(), 0700},
        {config.logPath, 0640},
        {config.rotationPath, 0644},
    };
    // Masking with 07777 also catches stray setuid, setgid or sticky bits, not just wrong
    // permissions. Because links are not followed, a link in place of one of these paths would
    // fail as well.
    for (const auto& p : places) {
        auto st = statOf(p.path);
        EXPECT_EQ(st.st_mode & 07777, p.mode) << p.path;
        EXPECT_EQ(st.st_uid, 0u) << p.path;
        EXPECT_EQ(st.st_gid, 0u) << p.path;
    }
    EXPECT_TRUE(fs::is_directory(fs::path(config.dataRoot) / "volumes"));
    EXPECT_TRUE(fs::is_directory(fs::path(config.dataRoot) / "r2"));
    EXPECT_FALSE(fs::exists(installer.stageFolder()));
    EXPECT_EQ(slurp(installer.installedDaemon()), slurp("/usr/bin/sleep"));

    const auto env = slurp(config.environmentFile);
    // The line breaks on both sides make this match a whole line, not the tail of a longer
    // variable name.
    EXPECT_NE(env.find("\nBRANTEL_USER=\"timemachine\"\n"), std::string::npos);
    EXPECT_NE(env.find("\nBRANTEL_DESKTOP_USER=\"nobody\"\n"), std::string::npos);
    const auto unit = slurp(installer.unitPath());
    EXPECT_NE(unit.find("ExecStart=" + installer.installedDaemon() + "\n"), std::string::npos);
    EXPECT_NE(unit.find("StandardOutput=append:" + config.logPath + "\n"), std::string::npos);

    // Both rows must hold the same secret that the install returned.
    EXPECT_EQ(storedRow(false), **r);
    EXPECT_EQ(storedRow(true), **r);

    // The secret went only to the keychain tool's standard input: the generic row first.
    std::vector<std::string> inputs;
    for (const auto& c : runner->calls) {
        for (const auto& a : c.spec.arguments) EXPECT_EQ(a.find(**r), std::string::npos) << a;
        if (c.input) inputs.push_back(*c.input);
    }
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(
        inputs[0].rfind("add-generic-password -U -a 'timemachine' -s 'com.brantel.daemon'", 0), 0u);
    EXPECT_EQ(
        inputs[1].rfind("add-internet-password -U -a 'timemachine' -s '127.0.0.1' -r 'smb '", 0),
        0u);
    for (const auto& line : traced) EXPECT_EQ(line.find(**r), std::string::npos);
    EXPECT_EQ(env.find(**r), std::string::npos);
    EXPECT_EQ(unit.find(**r), std::string::npos);

    // The old unit is stopped and disabled before the new one is loaded, and the state is asked
    // for exactly once, after the restart.
    EXPECT_EQ(
        runner->callsOf(kFakeSystemctl),
        (std::vector<std::vector<std::string>>{
            {"stop", "brantel-daemon.service"},
            {"disable", "brantel-daemon.service"},
            {"daemon-reload"},
            {"enable", "brantel-daemon.service"},
            {"restart", "brantel-daemon.service"},
            {"show", "brantel-daemon.service", "--property=ActiveState", "--property=SubState",
                   "--property=MainPID"},
        }));
    const auto codesign = runner->callsOf(kFakeCodesign);
    ASSERT_EQ(codesign.size(), 4u);
    // The first signing call must be the strict verify, aimed at the staged copy and not at the
    // bundle, which its owner could still change. The requirement ties the signature to both the
    // identifier and the team.
    EXPECT_EQ(codesign[0],
              (std::vector<std::string>{"--verify", "--strict",
                                        "-R=anchor apple generic and identifier \"brantel-daemon\" "
                                        "and certificate leaf[subject.OU] = \"7KQ4MZW9PL\"",
                                        installer.stageFolder() + "/brantel-daemon"}));
}

TEST_F(DaemonInstallerTest, SamePayloadWhileRunningKeepsEverything) {
    auto first = install();
    ASSERT_TRUE(first.ok()) << first.error().detail;
    const DaemonInstaller installer(config);
    const std::vector<fs::path> kept{
        installer.installedDaemon(), installer.installedKeychainTool(),
        installer.unitPath(),        config.environmentFile,
        config.rotationPath,         root / "keychain/System.keychain"};
    // Taken before the second install, so the comparison below shows whether any of these files
    // was touched.
    std::vector<struct stat> before;
    for (const auto& p : kept) before.push_back(statOf(p));
    const pid_t daemon = runner->running;
    // Cleared so that the counts below cover the second install alone.
    runner->calls.clear();
    traced.clear();

    auto again = install();
    ASSERT_TRUE(again.ok()) << again.error().detail;
    EXPECT_EQ(*again, *first);
    // No second draw: the returned secret was read back, not made anew.
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(runner->running, daemon);
    for (size_t i = 0; i < kept.size(); ++i) {
        auto st = statOf(kept[i]);
        // A file replaced by rename gets a new inode number, and one rewritten in place gets a new
        // modification time, so together the two checks catch either kind of write.
        EXPECT_EQ(st.st_ino, before[i].st_ino) << kept[i];
        EXPECT_EQ(st.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << kept[i];
    }
    EXPECT_EQ(traced.back(), "install: already current");
    // What the helper activates with: the password kept for the account, and no other's.
    EXPECT_EQ(installer.storedSecret(request.user, *runner), **first);
    EXPECT_EQ(installer.storedSecret("someone-else", *runner), std::nullopt);
    // The stage folder was made for the check and is gone again.
    EXPECT_EQ(runner->callsOf(kFakeCodesign).size(), 4u);
    EXPECT_FALSE(fs::exists(installer.stageFolder()));
    // A running, current daemon may be asked for its state but not stopped, reloaded or restarted.
    for (const auto& args : runner->callsOf(kFakeSystemctl)) EXPECT_EQ(args.at(0), "show");
}

// The one port the helper activates is the one the installed daemon listens on.
TEST(DaemonInstallerPort, IsTheListenAddresssPort) {
    // Only 1 to 65535 counts as a port. 65536 would wrap to 0 in 16 bits, so it has to be refused
    // and not narrowed; port 0, an empty or absent port and trailing letters give no value either.
    // The bracketed address shows that colons inside it are not taken for the port separator.
    const std::pair<const char*, std::optional<uint16_t>> rows[] = {
        {"127.0.0.1:445", 445},
        {"127.0.0.1:4450", 4450},
        {"[::1]:65535", 65535},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:44x", std::nullopt},
    };
    for (const auto& [address, port] : rows) {
        DaemonInstaller::Config config;
        config.listenAddress = address;
        EXPECT_EQ(DaemonInstaller(config).servedPort(), port) << address;
    }
}

// Three separate reasons for a full install, run one after another on the same root. Each one must
// raise the draw count by one, from 1 after the first install to 4 at the end.
TEST_F(DaemonInstallerTest, ChangedPayloadStoppedJobOrReplacedExecutableMakeFullInstall) {
    auto first = install();
    ASSERT_TRUE(first.ok()) << first.error().detail;

    // Another build: the same program with other bytes.
    spit(resources() / "brantel-daemon", slurp("/usr/bin/sleep") + "build 2");
    auto changed = install();
    ASSERT_TRUE(changed.ok()) << changed.error().detail;
    EXPECT_EQ(draws, 2);
    EXPECT_NE(*changed, *first);
    // A new secret has to replace both rows; a stale one would leave the daemon and its clients
    // with different passwords.
    EXPECT_EQ(storedRow(false), **changed);
    EXPECT_EQ(storedRow(true), **changed);

    // The files are still current here; only the missing process, reported as MainPID=0, forces
    // the install.
    stopDaemon();
    ASSERT_TRUE(install().ok());
    EXPECT_EQ(draws, 3);

    // The running process still executes a file that has since been replaced: not current.
    const DaemonInstaller installer(config);
    // Copying and renaming puts a new file with the same bytes at the same path. Comparing
    // contents would find no difference, so the installer has to compare the file the process
    // executes.
    const auto fresh = installer.installedDaemon() + ".new";
    fs::copy_file(installer.installedDaemon(), fresh);
    fs::rename(fresh, installer.installedDaemon());
    runner->onRestart = nullptr;  // keep the old process as the service's main process
    auto replaced = install();
    ASSERT_TRUE(replaced.ok()) << replaced.error().detail;
    EXPECT_EQ(draws, 4);
}

// Each refusal happens before a secret is drawn, which the zero count at the end confirms. The
// cases share one fixture, so each undoes its change before the next.
TEST_F(DaemonInstallerTest, Refusals) {
    // No bundle named: nothing but the first trace line.
    request.appBundlePath.reset();
    auto none = install();
    // A request without a bundle is a success with no secret, not a failure, and no command is run
    // for it.
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(traced, std::vector<std::string>{"install: begin"});
    EXPECT_TRUE(runner->calls.empty());
    request.appBundlePath = (root / "Applications/Brantel.app").string();

    fs::remove(resources() / "brantel-daemon");
    EXPECT_EQ(expectFailure("no engine payload inside "),
              "no engine payload inside " + *request.appBundlePath);
    // The payload is looked for before any folder is made, so this refusal leaves no prefix
    // behind.
    EXPECT_FALSE(fs::exists(config.prefix));
    fs::copy_file("/usr/bin/sleep", resources() / "brantel-daemon");

    // The verify answer still reports success here, so this refusal comes from the team name
    // alone.
    runner->team = "OTHERTEAM1";
    EXPECT_EQ(expectFailure("engine payload signed by"),
              "engine payload signed by 'OTHERTEAM1', expected team 7KQ4MZW9PL \u2014 refusing to "
              "install it");
    runner->signedByNobody = true;
    EXPECT_EQ(expectFailure("engine payload signed by"),
              "engine payload signed by 'nobody', expected team 7KQ4MZW9PL \u2014 refusing to "
              "install it");
    runner->signedByNobody = false;
    runner->team = "7KQ4MZW9PL";

    // The tool's own message must reach the caller, wrapped in parentheses.
    runner->verify = CommandResult{
        1, "brantel-daemon: invalid signature (code or signature have been modified)", false};
    EXPECT_EQ(expectFailure("engine payload failed signature verification ("),
              "engine payload failed signature verification (brantel-daemon: invalid signature "
              "(code or signature have been modified))");
    runner->verify = CommandResult{0, "", false};
    EXPECT_EQ(draws, 0);
}

// The payload swapped after the bundle was looked at and before it is copied (the caller names
// the bundle and may change it at any moment): a FIFO, a link to a device and a sparse file over
// the bound are each refused at once with a staging failure, and the helper's gate is free again
// for the next call.
TEST_F(DaemonInstallerTest, ASwappedPayloadIsRefusedAtOnceAndTheGateIsFreed) {
    const fs::path payload = resources() / "brantel-daemon";
    // Each row holds a swap and the exact detail it must lead to. ELOOP is what open reports when
    // told not to follow a link, so that row shows the device was never opened.
    const struct {
        const char* name;
        std::function<void()> swap;
        std::string detail;
    } table[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(payload.c_str(), 0644), 0); },
         payload.string() + " is not a regular file"},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", payload); },
         payload.string() + ": " + std::strerror(ELOOP)},
        {"a sparse file over the bound",
         [&] {
             brantel_test::spit(payload, "");
             // 512 << 20 is 536870912 bytes, and one more makes it the smallest size over the
             // bound. Resizing an empty file leaves a hole, so hardly any disk space is used.
             fs::resize_file(payload, (off_t{512} << 20) + 1);
         },
         payload.string() + " is larger than 512 MiB"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Undoes the previous row's swap. Removing a link deletes the link and leaves the device
        // alone.
        fs::remove(payload);
        fs::copy_file("/usr/bin/sleep", payload);
        // The trace callback serves as the hook for the swap: this line comes after the payload
        // was found and before it is staged, and the callback runs inside the install, so the
        // timing does not depend on a race. It replaces the fixture's recorder, so nothing is
        // added to the traced lines here.
        config.trace = [&](const std::string& line) {
            if (line == "install: prefix ready") {
                fs::remove(payload);
                row.swap();
            }
        };
        BrantelHelperService::Parts parts;
        parts.install = [this](const ActivationRequest& r, uint32_t uid) {
            return DaemonInstaller(config).install(r, *runner, uid);
        };
        parts.activate = [](const ActivationRequest&, uint32_t, const ActivationEngine::Progress&)
            -> brantel_engine::Result<ActivationResult, ActivationFailure> {
            ADD_FAILURE() << "the engine ran after a refused install";
            return ActivationResult{};
        };
        parts.enginePort = []() -> std::optional<uint16_t> { return 445; };
        parts.release = []() -> brantel_engine::Result<void, ActivationFailure> { return {}; };
        BrantelHelperService service(parts, "51", [](const std::string&) {});

        const auto start = std::chrono::steady_clock::now();
        // Runs on its own thread so that an install stuck on the FIFO can be noticed instead of
        // hanging the test.
        auto call = std::async(std::launch::async, [&] {
            std::string answer;
            service.activate(encode(request), {65534, {}},
                             [&](const std::string& data) { answer = data; });
            return answer;
        });
        if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The result is still collected below, so a stuck thread must be woken first. Opening
            // the FIFO for writing without blocking succeeds only if a reader is there; otherwise
            // it fails at once and there is nothing to close.
            ADD_FAILURE() << "the install still runs after 20 seconds";
            // A reader blocked on the FIFO goes on once a writer came and went.
            int w = ::open(payload.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
        const auto reply = decode<ActivationReply>(call.get());
        // Tighter than the 20 second wait above: an install that finishes on its own after 10
        // seconds still counts as too slow.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        ASSERT_TRUE(reply.ok());
        ASSERT_TRUE(reply->failure);
        EXPECT_EQ(reply->failure->kind, ActivationFailure::Kind::daemonInstall);
        EXPECT_EQ(reply->failure->detail, "staging: " + row.detail);
        EXPECT_FALSE(fs::exists(DaemonInstaller(config).stageFolder()));
        // A release that succeeds right after the refusal shows that the failed call did not keep
        // the gate.
        std::string released;
        service.release("", [&](const std::string& data) { released = data; });
        EXPECT_EQ(released, encode(ReleaseReply{true, std::nullopt}));
    }
}

TEST_F(DaemonInstallerTest, FailuresAfterTheBinaryStep) {
    // A job that never reaches running: one check, after the restart.
    runner->onRestart = nullptr;
    // With no restart hook the pid stays 0, so the single state check reads a failed unit.
    EXPECT_EQ(expectFailure("the engine"), "the engine job did not reach running state");
    EXPECT_EQ(runner->callsOf(kFakeSystemctl).back().at(0), "show");
    // Stop, disable, daemon-reload, enable, restart and show make six; polling again would add a
    // seventh.
    EXPECT_EQ(runner->callsOf(kFakeSystemctl).size(), 6u);

    // The service manager does not run (a container): its message is the detail.
    runner->reload = CommandResult{
        1, "System has not been booted with systemd as init system (PID 1). Can't operate.", false};
    EXPECT_EQ(expectFailure("System has not been booted"),
              "System has not been booted with systemd as init system (PID 1). Can't operate.");
    runner->reload = CommandResult{0, "", false};

    // A keychain tool that refuses its store: the generic row fails first.
    ::chmod((root / "keychain").c_str(), 0750);
    // Cleared so that the failure line searched for below can only come from this install.
    traced.clear();
    const auto detail = expectFailure("keychain: ");
    EXPECT_GT(detail.size(), std::string("keychain: ").size());
    // "keychain: " is 10 characters long, so cutting them off leaves the tool's own message, which
    // the trace must repeat.
    EXPECT_NE(std::find(traced.begin(), traced.end(),
                        "install FAIL keychain generic: " + detail.substr(10)),
              traced.end());
    ::chmod((root / "keychain").c_str(), 0700);

    randomFails = true;
    EXPECT_EQ(expectFailure("no random bytes"), "no random bytes");
}

TEST_F(DaemonInstallerTest, RemovalTakesEverythingButDataAndLog) {
    ASSERT_TRUE(install().ok());
    // The installer under test does not place the helper, so its files are made by hand.
    fs::create_directories(fs::path(config.helperBinaryPath).parent_path());
    spit(config.helperBinaryPath, "helper");
    // The label line marks the unit as belonging to this product; removal relies on it below to
    // tell its own helper from a stranger's.
    spit(config.helperUnitPath, "[Unit]\nDescription=helper\nX-Brantel-Label=com.brantel.helper\n");
    const DaemonInstaller installer(config);
    runner->calls.clear();

    installer.removeComponents(*runner);
    // Looks at the path itself without following links, so a dangling link left behind would count
    // as still present.
    for (const auto& gone : {fs::path(installer.unitPath()), fs::path(config.environmentFile),
                             fs::path(config.prefix), fs::path(config.rotationPath),
                             fs::path(config.helperUnitPath),
                             fs::path(config.helperBinaryPath).parent_path()})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    EXPECT_TRUE(fs::exists(config.dataRoot));
    EXPECT_TRUE(fs::exists(config.logPath));
    EXPECT_EQ(storedRow(false), std::nullopt);
    EXPECT_EQ(storedRow(true), std::nullopt);
    // The helper is stopped last, and with --no-block the command returns without waiting for it
    // to end.
    EXPECT_EQ(runner->callsOf(kFakeSystemctl).back(),
              (std::vector<std::string>{"stop", "--no-block", "com.brantel.helper.service"}));

    // Nothing installed, and a helper that is not ours: every action runs, nothing fails.
    spit(config.helperUnitPath, "[Unit]\nDescription=someone else's helper\n");
    fs::create_directories(fs::path(config.helperBinaryPath).parent_path());
    spit(config.helperBinaryPath, "helper");
    runner->calls.clear();
    installer.removeComponents(*runner);
    // Without the label, the unit file stays and the helper is not stopped, but the binary at the
    // configured path is removed all the same.
    EXPECT_TRUE(fs::exists(config.helperUnitPath));
    EXPECT_FALSE(fs::exists(config.helperBinaryPath));
    EXPECT_EQ(runner->callsOf(kFakeSystemctl),
              (std::vector<std::vector<std::string>>{{"stop", "brantel-daemon.service"},
                                                     {"disable", "brantel-daemon.service"},
                                                     {"daemon-reload"}}));
}

}  // namespace
