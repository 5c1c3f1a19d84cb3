// The application's entry: launch-mode order, the registration query route, the launch wiring's
// order, termination, Dock presence, the application commands and links, and the release check's
// alerts, all against recording seams and the desktop fakes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>

#include "app/activation/helper_connection.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_entry.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/register_tm.hpp"
#include "app/shell/release_check.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/desktop/desktop_ports.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/update_framework.hpp"
#include "platform/desktop/workspace.hpp"

namespace brantel_shell_test {
namespace {

using namespace Brantel;
using brantel_platform::Presence;
using Args = std::vector<std::string>;

// ---- Launch modes -------------------------------------------------------------------------

struct ModeRecorder {
    // The names of the modes that took the launch; a mode that declines leaves no trace here.
    std::vector<std::string> ran;
    // Each mode returns its own number, 10 to 13, so the exit status alone tells which one ran.
    // The first two look at the arguments themselves and decline with nullopt; the last two get no
    // arguments, so their switches must have been matched before the call. The lambdas hold this,
    // so the recorder has to outlive them.
    LaunchModes modes() {
        return {[this](const Args& a) -> std::optional<int> {
                    if (!hasSwitch(a, "--register-tm")) return std::nullopt;
                    ran.push_back("register-tm");
                    return 10;
                },
                [this](const Args& a) -> std::optional<int> {
                    // "status" stands for a command of the command line.
                    if (a.size() < 2 || (a[1] != "status" && a[1] != "--help")) return std::nullopt;
                    ran.push_back("cli");
                    return 11;
                },
                [this] {
                    ran.push_back("glyph-audit");
                    return 12;
                },
                [this] {
                    ran.push_back("helper-proof");
                    return 13;
                }};
    }
};

// Fixes the precedence when several modes are asked for at once: the registration query, then the
// command line, then the glyph audit, then the helper proof. The order of the arguments does not
// matter to it, as the row with "--helper-proof" before "--glyph-audit" shows. A link is passed on
// when no mode took the launch.
TEST(LaunchModes, OrderTable) {
    struct Case {
        Args args;
        // Empty means that no mode took the launch and the normal start goes on.
        std::optional<int> status;
        std::vector<std::string> ran;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {{"brantel"}, std::nullopt, {}, std::nullopt},
        {{"brantel", "--register-tm"}, 10, {"register-tm"}, std::nullopt},
        {{"brantel", "status", "--glyph-audit", "--register-tm"}, 10, {"register-tm"}, {}},
        {{"brantel", "brantel://settings", "--register-tm"}, 10, {"register-tm"}, {}},
        {{"brantel", "status", "--glyph-audit", "--helper-proof", "--selftest"}, 11, {"cli"}, {}},
        {{"brantel", "--help", "--glyph-audit"}, 11, {"cli"}, {}},
        {{"brantel", "--helper-proof", "--glyph-audit"}, 12, {"glyph-audit"}, {}},
        {{"brantel", "-x", "--helper-proof"}, 13, {"helper-proof"}, {}},
        {{"brantel", "--selftest"}, std::nullopt, {}, std::nullopt},
        // A lone link is handed to the instance, never read as a command.
        {{"brantel", "brantel://status"}, std::nullopt, {}, "brantel://status"},
        {{"brantel", "BRANTEL://quit"}, std::nullopt, {}, "BRANTEL://quit"},
        {{"brantel", "brantel://settings", "--glyph-audit"}, 12, {"glyph-audit"}, {}},
        // The executable's own path counts as an argument.
        {{"--glyph-audit"}, 12, {"glyph-audit"}, {}},
    };
    for (const auto& c : cases) {
        // A new recorder for each row, so that a mode run for an earlier row cannot show up.
        ModeRecorder r;
        const auto d = tryLaunchModes(c.args, r.modes());
        EXPECT_EQ(d.exitStatus, c.status) << c.args.back();
        EXPECT_EQ(r.ran, c.ran) << c.args.back();
        EXPECT_EQ(d.link, c.link) << c.args.back();
    }
}

// ---- The registration query route ---------------------------------------------------------

class RegisterRoute : public ::testing::Test {
  protected:
    // Puts a small script in the tool's place. It echoes its arguments, writes a line to standard
    // error and exits with 3, so a test can see what was passed and that both streams and the
    // status come through unchanged.
    void SetUp() override {
        tool = dir.path().toStdString() + "/query";
        // The temporary stream is closed at the end of the statement, so the script is complete
        // before it is made executable and run.
        std::ofstream(tool) << "#!/bin/sh\necho \"listing $*\"\necho \"to stderr\" >&2\nexit 3\n";
        ::chmod(tool.c_str(), 0755);
        RegisterTM::setToolPathForTesting(tool);
    }
    // The path override is static and would otherwise reach into later tests.
    void TearDown() override { RegisterTM::setToolPathForTesting(std::nullopt); }

    // Runs the route with `input` on standard input; captures our standard output and error.
    struct Run {
        // Empty when the arguments do not ask for the route at all, which is different from a
        // refusal with 64.
        std::optional<int> status;
        std::string out, err;
    };
    // Written in binary, because some inputs are deliberately not valid text and must arrive byte
    // for byte.
    Run run(const std::string& input, Args args = {"brantel", "--register-tm"}) {
        const std::string in = dir.path().toStdString() + "/in";
        std::ofstream(in, std::ios::binary) << input;
        return runWith(in, args);
    }
    // Swaps file descriptors 1 and 2 rather than the C++ streams, because the tool is another
    // process and writes to the descriptors it inherits. The input goes in as a descriptor
    // argument, so the test's own standard input is not touched.
    Run runWith(const std::string& inputPath, const Args& args) {
        const std::string out = dir.path().toStdString() + "/out";
        const std::string err = dir.path().toStdString() + "/err";
        // Text still buffered from earlier would otherwise be written into the capture files.
        std::fflush(stdout);
        std::fflush(stderr);
        // Copies of the real descriptors, put back after the run; without them the rest of the
        // test output would be lost in the files.
        const int savedOut = ::dup(1), savedErr = ::dup(2);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        const int inFd = ::open(inputPath.c_str(), O_RDONLY);
        Run r;
        r.status = RegisterTM::runIfRequested(args, inFd);
        ::close(inFd);
        // Must come before the descriptors are put back, or text buffered during the run would go
        // to the real output and be missing from the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut, 1);
        ::dup2(savedErr, 2);
        ::close(o);
        ::close(e);
        ::close(savedOut);
        ::close(savedErr);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    static std::string slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    QTemporaryDir dir;
    std::string tool;
};

// Exactly one request is accepted, "info" in lower case, with blanks and empty lines around it
// ignored. For anything else the status is 64 and the tool is not started.
TEST_F(RegisterRoute, StandardInputTable) {
    // Two refusals are kept apart: one for input that holds no readable request, one for a
    // readable request that is not known.
    const std::string needs = RegisterTM::kNeedsRequest;
    const std::string unknown = RegisterTM::kUnknownRequest;
    struct Case {
        std::string input;
        int status;
        std::string err;
        bool ranTool;
    };
    // The last two rows are not valid UTF-8: 0xff never occurs in it, and c0 af is an overlong
    // form. They count as no request, even though "info" stands next to the bad bytes. The status
    // 3 in the first rows is the tool's own.
    const Case cases[] = {
        {"info", 3, "to stderr\n", true},
        {"info\n", 3, "to stderr\n", true},
        {"  info\n\n\n", 3, "to stderr\n", true},
        {"\n\ninfo  \n", 3, "to stderr\n", true},
        {"info\ninfo\n", 64, unknown, false},
        {"INFO", 64, unknown, false},
        {"list", 64, unknown, false},
        {"", 64, needs, false},
        {" \n\t\n", 64, needs, false},
        {std::string("info\xff\n"), 64, needs, false},
        {std::string("\xc0\xafinfo"), 64, needs, false},
    };
    for (const auto& c : cases) {
        const auto r = run(c.input);
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
        // The tool receives the fixed argument "destinationinfo"; the text from standard input is
        // not passed on.
        EXPECT_EQ(r.out, c.ranTool ? "listing destinationinfo\n" : "") << c.input;
    }
}

// The null device ends at once and so reads as an empty request. The switch counts at any
// position, but only as a whole argument: "--register-tmx" leaves the status empty.
TEST_F(RegisterRoute, NullDeviceSwitchAnywhereAndMissingTool) {
    auto r = runWith("/dev/null", {"brantel", "--other", "--register-tm", "ignored"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, RegisterTM::kNeedsRequest);
    EXPECT_FALSE(run("info", {"brantel", "--register-tmx"}).status);

    // A tool that cannot be started gives 64 as well, but without a message on either stream.
    RegisterTM::setToolPathForTesting(dir.path().toStdString() + "/missing");
    r = run("info");
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// The same rules on the parser alone, without a process or descriptors.
TEST(RegisterRouteParse, Table) {
    EXPECT_EQ(RegisterTM::parse("info"), RegisterTM::Target::info);
    EXPECT_EQ(RegisterTM::parse("\n\ninfo\n"), RegisterTM::Target::info);
    EXPECT_FALSE(RegisterTM::parse("info\ninfo"));
    EXPECT_FALSE(RegisterTM::parse("Info"));
    EXPECT_FALSE(RegisterTM::parse(""));
}

// ---- Launch wiring and termination --------------------------------------------------------

class Wiring : public ShellFixture {
  protected:
    // These are process-wide, so they are cleared after each test. The model is let go before the
    // base fixture is taken down.
    void TearDown() override {
        DockPresence::resetForTesting();
        DockPresence::setPolicy(nullptr);
        AppRoot::model.reset();
        AppRoot::statusBar = nullptr;
        AppRoot::updaterController = nullptr;
        ::unsetenv("BRANTEL_AX_AUDIT");
        ShellFixture::TearDown();
    }

    // Every launch step appends its name to ran, so a test can compare the whole order at once.
    // Apart from the test model nothing real is built: no status item, socket or window.
    AppDelegate::Steps recordingSteps() {
        AppDelegate::Steps s;
        // Builds a step that does nothing but record. It keeps the bare pointer to the name, which
        // is fine for the string literals used here.
        auto note = [this](const char* name) { return [this, name] { ran.push_back(name); }; };
        // Reads the member when the step runs, so a test can set it at any time before launch().
        s.snapshotRequested = [this] { return snapshot; };
        s.snapshotRun = note("snapshot");
        s.makeModel = [this] {
            ran.push_back("model");
            return testModel(false);
        };
        // A null status bar is a valid result: the launch goes on with the steps after it.
        s.makeStatusBar = [this](std::shared_ptr<AppModel>) -> StatusBarController* {
            ran.push_back("status-item");
            return nullptr;
        };
        s.armDockPresence = note("dock");
        // Records a different name unless the model passed in is the one in AppRoot, so the order
        // check also proves that the model was published before the socket opened.
        s.openAgentSocket = [this](std::shared_ptr<AppModel> m) {
            ran.push_back(m == AppRoot::model ? "agent-socket" : "agent-socket(other model)");
        };
        s.makeProbeDelegate = note("probe-delegate");
        s.makeUpdater = [this]() -> brantel_platform::UpdateFramework* {
            ran.push_back("updater");
            return updater;
        };
        s.armNotifications = note("notifications");
        s.presentWelcome = [this](std::shared_ptr<AppModel>) { ran.push_back("welcome"); };
        // This and openSettingsAtLaunch say yes, so a missing window step in a test comes from the
        // launch mode and not from a preference.
        s.floatAtLaunch = [] { return true; };
        s.presentStatusWindow = [this](std::shared_ptr<AppModel>) { ran.push_back("status-window"); };
        s.openSettingsAtLaunch = [] { return true; };
        s.openSettings = note("settings");
        s.checkReleasePolicy = note("release-check");
        s.runUpdateCheck = note("update-check");
        s.selfTest = [this](const Args&, std::shared_ptr<AppModel>) { ran.push_back("self-test"); };
        return s;
    }
    // Runs one start with its own delegate and returns the names recorded. The record is cleared
    // first, so a test may launch more than once.
    std::vector<std::string> launch(Args args) {
        ran.clear();
        // The last argument holds the activation policy, the wait for the release and the exit
        // call. The exit is only recorded, as a real one would end the test program.
        AppDelegate d(std::move(args), recordingSteps(), {&policy, join, [this](int s) {
                                                              exited = s;
                                                          }});
        d.applicationDidFinishLaunching();
        return ran;
    }

    std::vector<std::string> ran;
    bool snapshot = false;
    // Null unless a test sets it, which is the case of a build without an updater.
    brantel_platform::UpdateFramework* updater = nullptr;
    brantel_platform::FakeActivationPolicy policy;
    int releases = 0;
    double releaseDeadline = 0;
    // Notes the deadline it is given and returns at once, so these tests do not wait.
    std::function<void(double)> join = [this](double deadline) {
        ++releases;
        releaseDeadline = deadline;
    };
    std::optional<int> exited;
};

// The full order of a plain start. The model comes first because later steps receive it. Neither
// the probe delegate nor the update check appears, as both belong to "--check-updates".
TEST_F(Wiring, NormalStartInOrder) {
    EXPECT_EQ(launch({"brantel"}),
              (std::vector<std::string>{"model", "status-item", "dock", "agent-socket", "updater",
                                        "notifications", "welcome", "status-window", "settings",
                                        "release-check", "self-test"}));
    // One change only: the start sets the accessory policy once.
    EXPECT_EQ(policy.changes, std::vector<Presence>{Presence::accessory});
    EXPECT_FALSE(DockPresence::pinnedBySnapshot());
}

// In a self-test the welcome, status and settings windows are left out although the steps ask for
// them; the rest keeps its order. At termination the release is waited for and the process exits
// with the self-test's code.
TEST_F(Wiring, SelfTestOpensNoWindowsAndExitsWithItsCodeAfterTheRelease) {
    EXPECT_EQ(launch({"brantel", "--selftest"}),
              (std::vector<std::string>{"model", "status-item", "dock", "agent-socket", "updater",
                                        "notifications", "release-check", "self-test"}));
    AppDelegate d({"brantel", "--selftest"}, recordingSteps(),
                  {&policy, join, [this](int s) { exited = s; }});
    // A static value, set back to 0 below so that later tests do not see the 5.
    SelfTestRoute::exitCode = 5;
    d.applicationWillTerminate();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(releaseDeadline, 6.0);
    EXPECT_EQ(exited, 5);
    SelfTestRoute::exitCode = 0;

    // Without "--selftest" termination goes on normally.
    exited.reset();
    // The counter goes on from the first delegate, so 2 means that a normal termination waits for
    // the release too. It just does not call the exit.
    AppDelegate plain({"brantel"}, recordingSteps(), {&policy, join, [this](int s) {
                                                          exited = s;
                                                      }});
    plain.applicationWillTerminate();
    EXPECT_FALSE(exited);
    EXPECT_EQ(releases, 2);
}

// Snapshot mode runs its one step and none of the others, then holds the activation policy fixed.
// The policy depends on BRANTEL_AX_AUDIT: exactly "1" gives accessory, while "0", "yes" and an
// unset variable give prohibited.
TEST_F(Wiring, SnapshotModeMakesNothingAndPinsThePolicy) {
    snapshot = true;
    // The cast gives the null entry the same type as the strings; a bare nullptr would keep the
    // list's type from being deduced.
    for (const char* audit : {"1", "0", "yes", static_cast<const char*>(nullptr)}) {
        // The pin is static and survives from the round before, so without this the check below
        // would pass even if the launch had not pinned anything.
        DockPresence::setPinnedBySnapshot(false);
        policy.changes.clear();
        if (audit) ::setenv("BRANTEL_AX_AUDIT", audit, 1);
        else ::unsetenv("BRANTEL_AX_AUDIT");
        EXPECT_EQ(launch({"brantel"}), std::vector<std::string>{"snapshot"});
        const Presence wanted =
            audit && std::string(audit) == "1" ? Presence::accessory : Presence::prohibited;
        EXPECT_EQ(policy.changes, std::vector<Presence>{wanted}) << (audit ? audit : "unset");
        EXPECT_TRUE(DockPresence::pinnedBySnapshot());
        // The window rule never changes it while pinned.
        DockPresence::setPolicy(&policy);
        // A visible titled window would normally switch the policy to regular. The count staying
        // at 1 shows that the pin holds.
        QWidget titled;
        titled.show();
        DockPresence::update();
        EXPECT_EQ(policy.changes.size(), 1u);
    }
}

// Shows the two steps added by the switch and their places: the probe delegate before the updater
// is made, the update check after the release check. A null updater does not skip the check.
TEST_F(Wiring, CheckUpdatesWithoutAnUpdaterStillProbes) {
    EXPECT_EQ(launch({"brantel", "--check-updates"}),
              (std::vector<std::string>{"model", "status-item", "dock", "agent-socket",
                                        "probe-delegate", "updater", "notifications", "welcome",
                                        "status-window", "settings", "release-check",
                                        "update-check", "self-test"}));
    EXPECT_EQ(AppRoot::updaterController, nullptr);
}

// A release that never answers, for the setup engine's join: it waits until told to end.
struct SilentRelease {
    // Guards answer and releases, which are touched from the test and from the release's thread.
    std::mutex mu;
    std::condition_variable cv;
    bool answer = false;
    int releases = 0;
    // Waits with a predicate, so a spurious wake-up does not end it, and an end() that came first
    // is not missed.
    void wait() {
        std::unique_lock lock(mu);
        ++releases;
        cv.wait(lock, [this] { return answer; });
    }
    // Sets the flag under the lock and notifies after giving it up, so the woken thread does not
    // run straight into a held mutex.
    void end() {
        {
            std::lock_guard lock(mu);
            answer = true;
        }
        cv.notify_all();
    }
};

// Uses the real wait with a release that does not answer, then with one that answers at once: the
// first must be cut off at six seconds, the second must not use up that time.
TEST(Termination, ReleaseWaitIsBoundedBySixSeconds) {
    namespace Terminate = BrantelActivation::ActivationTerminate;
    using clock = std::chrono::steady_clock;
    // Kept for the life of the process: the release's thread holds it.
    auto* silent = new SilentRelease;
    // The release hook is global. It has to be put back at the end, since the second one below
    // refers to a local of this test.
    const auto saved = Terminate::release;
    Terminate::release = [silent] { silent->wait(); };
    AppDelegate d({"brantel"}, {}, {nullptr, Terminate::joinOnTerminateRelease, {}});
    auto start = clock::now();
    d.applicationWillTerminate();
    const auto waited = clock::now() - start;
    // The window around 6 s allows a little timer slack below and 1.5 s of scheduling delay above
    // on a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(5900));
    EXPECT_LT(waited, std::chrono::milliseconds(7500));
    silent->end();  // lets the release's thread end

    int prompt = 0;
    Terminate::release = [&prompt] { ++prompt; };
    AppDelegate quick({"brantel"}, {}, {nullptr, Terminate::joinOnTerminateRelease, {}});
    start = clock::now();
    quick.applicationWillTerminate();
    // Well under the six seconds: the wait ends when the release does, not at the deadline.
    EXPECT_LT(clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(prompt, 1);
    Terminate::release = saved;
}

// ---- Dock presence ------------------------------------------------------------------------

class Dock : public ::testing::Test {
  protected:
    // The state is static, so each test starts from a clean, unpinned and unarmed one with its own
    // recording policy.
    void SetUp() override {
        DockPresence::resetForTesting();
        DockPresence::setPolicy(&policy);
    }
    void TearDown() override {
        DockPresence::resetForTesting();
        DockPresence::setPolicy(nullptr);
    }
    brantel_platform::FakeActivationPolicy policy;
};

// The policy follows the visible windows that have a title bar: regular while at least one is
// open, accessory when the last one is gone. Popups, frameless windows and tool panels do not
// count. A change is recorded only when the policy really differs.
TEST_F(Dock, TitledWindowsDecide) {
    DockPresence::arm();
    DockPresence::arm();  // registers once
    EXPECT_TRUE(policy.changes.empty());  // accessory already in force: not set again

    QWidget popover(nullptr, Qt::Popup);
    popover.show();
    QWidget frameless(nullptr, Qt::FramelessWindowHint);
    frameless.show();
    QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    panel.show();
    // Delivers the window events still waiting, so that the empty record below means "seen and
    // ignored" and not "not seen yet".
    QApplication::processEvents();
    EXPECT_TRUE(policy.changes.empty());
    EXPECT_FALSE(DockPresence::anyWindowVisible());

    QWidget settings;
    settings.setWindowTitle("Settings");
    settings.show();  // the observer sees it without an update() call
    EXPECT_EQ(policy.changes, std::vector<Presence>{Presence::regular});
    // A second titled window, to show that closing one of two is not enough.
    QDialog dialog;
    dialog.show();
    EXPECT_EQ(policy.changes.size(), 1u);  // already regular: set once

    // The dialog closes while the settings window is still open, which must add nothing; the
    // switch back belongs to the second close. Otherwise the record below would hold more than two
    // changes.
    dialog.close();
    settings.close();
    EXPECT_EQ(policy.changes, (std::vector<Presence>{Presence::regular, Presence::accessory}));
    EXPECT_EQ(policy.current(), Presence::accessory);
}

// Two ways in which a window changes nothing by itself. Unarmed, there is no observer and update()
// has to be called; pinned, even update() and arming have no effect.
TEST_F(Dock, PinnedNothingChangesAndUnarmedOnlyUpdateActs) {
    QWidget w;
    w.show();
    EXPECT_TRUE(policy.changes.empty());  // not armed: no observer
    DockPresence::update();
    EXPECT_EQ(policy.changes, std::vector<Presence>{Presence::regular});
    // From here on the only titled window goes away, which would call for accessory. The count
    // staying at 1 shows the pin wins over that.
    DockPresence::setPinnedBySnapshot(true);
    w.close();
    DockPresence::update();
    DockPresence::arm();
    EXPECT_EQ(policy.changes.size(), 1u);
}

// ---- Commands and links -------------------------------------------------------------------

class Commands : public ShellFixture {
  protected:
    // Commands find the status bar, the workspace and the updater through AppRoot, so these have
    // to be set before a command is performed.
    void SetUp() override {
        model = testModel(false);
        AppRoot::model = model;
        AppRoot::workspace = &workspace;
        DockPresence::setPolicy(&policy);
        statusBar = std::make_unique<StatusBarController>(model, presence(), desktop);
        AppRoot::statusBar = statusBar.get();
    }
    // The pointer in AppRoot goes before the controller it points to. The opener is dropped as
    // well, because the tests register lambdas that refer to their own locals.
    void TearDown() override {
        AppRoot::statusBar = nullptr;
        statusBar.reset();
        AppRoot::model.reset();
        AppRoot::workspace = nullptr;
        AppRoot::updaterController = nullptr;
        DockPresence::setPolicy(nullptr);
        SettingsWindow::registerOpener({});
        ShellFixture::TearDown();
    }
    // Made at the first call and the same store afterwards, so the status bar and a test see one
    // state.
    PresenceStore& presence() {
        if (!presence_) presence_ = std::make_unique<PresenceStore>(*prefs);
        return *presence_;
    }
    std::shared_ptr<AppModel> model;
    brantel_platform::FakeWorkspace workspace;
    brantel_platform::FakeActivationPolicy policy;
    brantel_platform::FakeDesktopSettings desktop;
    std::unique_ptr<PresenceStore> presence_;
    std::unique_ptr<StatusBarController> statusBar;
};

// Performs the commands one after the other on the same model and status bar. The popover is
// toggled shut after each command that opened it, since the next check needs to start from a
// closed one.
TEST_F(Commands, EveryCase) {
    AppCommands::perform(AppCommand::show, model);
    EXPECT_TRUE(statusBar->popoverShown());
    statusBar->togglePopover();
    drain();

    // Change storage, already on the connect screen: nobody is told of a change.
    model->setPopover(PopoverScreen::connect);
    // Counts the signal and not just the value, because setting the screen it already has must not
    // notify anybody.
    int screenChanges = 0;
    QObject::connect(&model->popover, &BrantelRuntime::ObservableSignal::changed,
                     [&] { ++screenChanges; });
    AppCommands::perform(AppCommand::changeStorage, model);
    EXPECT_EQ(screenChanges, 0);
    EXPECT_TRUE(statusBar->popoverShown());
    statusBar->togglePopover();
    model->setPopover(PopoverScreen::running);
    // Going to the running screen above has fired the signal itself, so the count starts again at
    // zero.
    screenChanges = 0;
    AppCommands::perform(AppCommand::changeStorage, model);
    EXPECT_EQ(model->popover(), PopoverScreen::connect);
    EXPECT_EQ(screenChanges, 1);
    statusBar->togglePopover();

    AppCommands::perform(AppCommand::timeMachine, model);
    EXPECT_EQ(workspace.calls, std::vector<QString>{"backup-settings"});

    // No updater: a beep and nothing else.
    workspace.calls.clear();
    AppCommands::perform(AppCommand::checkUpdates, model);
    EXPECT_EQ(workspace.calls, std::vector<QString>{"beep"});
    brantel_platform::FakeUpdateFramework updater;
    AppRoot::updaterController = &updater;
    AppCommands::perform(AppCommand::checkUpdates, model);
    EXPECT_EQ(updater.calls, std::vector<QString>{"check"});
    // Still the one beep from before: with an updater present the workspace is not called.
    EXPECT_EQ(workspace.calls.size(), 1u);

    // Settings and the two panes: the pane is set first, then the opener runs.
    std::vector<SettingsTab> opened;
    // Notes the pane at the moment the opener runs. If a command opened the window first and chose
    // the pane afterwards, the record would show the pane before it.
    SettingsWindow::registerOpener([&] { opened.push_back(model->settingsTab()); });
    // The plain settings command leaves the chosen pane alone, so the first entry must be "about".
    model->setSettingsTab(SettingsTab::about);
    AppCommands::perform(AppCommand::settings, model);
    AppCommands::perform(AppCommand::durability, model);
    AppCommands::perform(AppCommand::destinations, model);
    EXPECT_EQ(opened, (std::vector<SettingsTab>{SettingsTab::about, SettingsTab::durability,
                                                SettingsTab::destinations}));
    // One activation for each of the three openings.
    EXPECT_EQ(policy.activations, 3);

    // (Quit is run end to end, where it ends the application through its termination path.)
    // The status window toggles: shown, then closed the way its close button closes it.
    AppCommands::perform(AppCommand::statusWindow, model);
    EXPECT_TRUE(StatusWindow::isVisible());
    AppCommands::perform(AppCommand::statusWindow, model);
    EXPECT_FALSE(StatusWindow::isVisible());
}

// This desktop has no Time Machine settings: the application's own workspace says so on screen,
// whichever road asks for them.
TEST_F(Commands, TimeMachineSettingsAnswerOnScreen) {
    // The application's real workspace in place of the recording one, because the test is about
    // what the user gets to see.
    ProductionWorkspace desktop;
    AppRoot::workspace = &desktop.workspace;
    std::unique_ptr<QMenu> menu(AppCommands::makeMenu());
    // Looked up by its title and not by position, so the test does not depend on the menu's order.
    QAction* menuRow = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Open Time Machine Settings\u2026") menuRow = a;
    ASSERT_NE(menuRow, nullptr);
    AppDelegate delegate(
        {"brantel"}, {},
        {nullptr, BrantelActivation::ActivationTerminate::joinOnTerminateRelease, {}});
    // Each road starts the same action through a different entry point, and each must end in the
    // same alert. The direct call also returns false, since no settings were opened.
    const std::vector<std::pair<const char*, std::function<void()>>> roads = {
        {"the application menu", [&] { menuRow->trigger(); }},
        {"a link, as a launcher action sends it",
         [&] { delegate.handleInstanceLine("brantel://time-machine"); }},
        {"the command", [&] { EXPECT_FALSE(AppCommands::openTimeMachine()); }},
    };
    for (const auto& [road, ask] : roads) {
        SCOPED_TRACE(road);
        ask();
        EXPECT_TRUE(closesAlertSaying("Time Machine Settings aren't available on this system."));
    }
}

// The settings window may appear some time after its opener returns, so one update of the Dock
// presence at once would miss it. The window here shows after 50 ms: the first update finds
// nothing, the second one, after kSecondUpdateMs, finds it and switches to regular.
TEST_F(Commands, SettingsOpenerUpdatesDockPresenceTwice) {
    QWidget settings;
    SettingsWindow::registerOpener([&] { QTimer::singleShot(50, &settings, [&] { settings.show(); }); });
    AppCommands::perform(AppCommand::settings, model);
    EXPECT_TRUE(policy.changes.empty());  // the window is not there yet
    // Waits past the second update, with 100 ms to spare.
    QTest::qWait(SettingsOpener::kSecondUpdateMs + 100);
    EXPECT_EQ(policy.changes, std::vector<Presence>{Presence::regular});
}

TEST_F(Commands, MenuTitlesShortcutsAndUpdateItems) {
    std::unique_ptr<QMenu> menu(AppCommands::makeMenu());
    QStringList titles;
    QStringList shortcuts;
    for (QAction* a : menu->actions()) {
        // Separators are left out of the titles but still count in actions(). "Show Brantel" is
        // therefore title 3 but action 4 below, after the separator that follows the first three
        // entries.
        if (a->isSeparator()) continue;
        titles << a->text();
        if (!a->shortcut().isEmpty()) shortcuts << a->text() + "=" + a->shortcut().toString();
    }
    EXPECT_EQ(titles, (QStringList{"Settings\u2026", "Check for Updates\u2026",
                                   "Check for updates automatically", "Show Brantel",
                                   "Change Storage\u2026", "Open Time Machine Settings\u2026",
                                   "Open Destinations\u2026", "Open Durability\u2026",
                                   "Show Status Window", "Quit Brantel"}));
    EXPECT_EQ(shortcuts, (QStringList{"Settings\u2026=Ctrl+,", "Show Brantel=Ctrl+Shift+1",
                                      "Quit Brantel=Ctrl+Q"}));
    // Without an updater neither update entry can be used.
    EXPECT_FALSE(menu->actions()[1]->isEnabled());
    EXPECT_FALSE(menu->actions()[2]->isEnabled());
    brantel_platform::FakeUpdateFramework updater;
    AppRoot::updaterController = &updater;
    // The entries look for the updater again each time the menu is about to open, so one set after
    // the menu was built is found. The signal is sent by hand because the menu is not shown here.
    emit menu->aboutToShow();
    EXPECT_TRUE(menu->actions()[1]->isEnabled());
    menu->actions()[1]->trigger();
    EXPECT_EQ(updater.calls, std::vector<QString>{"check"});
    // Show Brantel opens the popover.
    menu->actions()[4]->trigger();
    EXPECT_TRUE(statusBar->popoverShown());
    statusBar->togglePopover();

    // The shortcuts work from any window of the application.
    int opened = 0;
    SettingsWindow::registerOpener([&] { ++opened; });
    QWidget window;
    window.show();
    // Qt matches shortcuts against the active window, and the platform may not activate it in
    // time, so it is also set directly.
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(opened, 1);
    QTest::keyClick(&window, Qt::Key_1, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(statusBar->popoverShown());
}

// Each command's raw value leads back to the same command. The match is exact: upper case, spaces
// around the word and underscores in place of hyphens are refused.
TEST(Links, FromRawValue) {
    for (AppCommand c : kAllAppCommands) EXPECT_EQ(AppCommands::from(rawValue(c)), c);
    for (const char* s : {"Settings", " settings", "change_storage", "", "status_window", "show "})
        EXPECT_FALSE(AppCommands::from(s)) << s;
}

TEST(Links, DeepLinkParse) {
    struct Case {
        const char* url;
        std::optional<AppCommand> command;
    };
    const Case cases[] = {
        {"brantel://settings", AppCommand::settings},
        {"BRANTEL://settings", AppCommand::settings},
        {"BrAnTeL://settings/some/path?q=1#frag", AppCommand::settings},
        {"brantel://status-window", AppCommand::statusWindow},
        {"brantel://change%2Dstorage", AppCommand::changeStorage},
        {"brantel://user@quit", AppCommand::quit},
        {"brantel://SETTINGS", std::nullopt},
        {"brantel://", std::nullopt},
        {"brantel:settings", std::nullopt},
        {"brantel:///settings", std::nullopt},
        {"https://settings", std::nullopt},
        {"settings", std::nullopt},
        {"brantel://nothing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DeepLink::parse(c.url), c.command) << c.url;
    // Looks at the scheme and not at the command, so a link with an unknown command is still a
    // link and not a command-line word.
    EXPECT_TRUE(DeepLink::isLink("Brantel://x"));
    EXPECT_FALSE(DeepLink::isLink("status"));
}

// Lines sent by a second start of the program: "reopen" shows the popover unless a titled window
// is already visible, and a link performs its command. Lines that are neither do nothing.
TEST_F(Commands, InstanceLinesReopenAndLinks) {
    AppDelegate d({"brantel"}, {}, {});
    d.handleInstanceLine("reopen");
    EXPECT_TRUE(statusBar->popoverShown());
    statusBar->togglePopover();
    model->setPopover(PopoverScreen::running);
    d.handleInstanceLine("brantel://change-storage");
    EXPECT_EQ(model->popover(), PopoverScreen::connect);
    EXPECT_TRUE(statusBar->popoverShown());
    statusBar->togglePopover();
    // A titled window is visible: reopen leaves the popover closed.
    QWidget w;
    w.show();
    d.handleInstanceLine("reopen");
    EXPECT_FALSE(statusBar->popoverShown());
    d.handleInstanceLine("brantel://unknown");
    d.handleInstanceLine("garbage");
    EXPECT_FALSE(statusBar->popoverShown());
}

// ---- Release check ------------------------------------------------------------------------

TEST(ReleaseAlerts, RecallAndFloor) {
    using BrantelKit::ReleasePolicy;
    using Presentation = ReleasePolicy::LaunchPresentation;
    BrantelKit::BuildInfo::Values build;
    build.version = "1.4";
    // The sign is dropped when the build is shown: "+7" appears as "b7" in the update text below.
    build.build = "+7";
    // The alert texts name the host alone, and the download opens "/download" below this address.
    build.productSite = "https://brantel.example";
    brantel_platform::FakeAlerts alerts;
    brantel_platform::FakeWorkspace workspace;
    int done = 0;
    // Every presentation has to report its end exactly once, whatever the answer was and even when
    // nothing is shown.
    const auto finished = [&] { ++done; };

    // The answers are button positions: 0 is the download and 1 is "Later", which opens nothing.
    alerts.answers = {1};  // "Later"
    // The feed's reason is put in front of the fixed sentence with its markup untouched.
    ReleaseCheck::present({Presentation::Kind::revoked, {}, "<b>Broken</b> build."}, build, alerts,
                          workspace, finished);
    ASSERT_EQ(alerts.asked.size(), 1u);
    EXPECT_EQ(alerts.asked[0].title, "This Brantel build has been recalled");
    EXPECT_EQ(alerts.asked[0].text,
              "<b>Broken</b> build. Please install the current release from brantel.example.");
    EXPECT_EQ(alerts.asked[0].buttons, (QStringList{"Download Brantel\u2026", "Later"}));
    EXPECT_TRUE(workspace.calls.empty());

    alerts.answers = {0};
    ReleaseCheck::present({Presentation::Kind::revoked, {}, "x"}, build, alerts, workspace,
                          finished);
    EXPECT_EQ(workspace.calls, std::vector<QString>{"open https://brantel.example/download"});

    // Both versions are named with their builds, so the user can compare 1.4 b7 with 2.0 b20.
    ReleaseCheck::present({Presentation::Kind::updateRequired, {"2.0", 20, true}, {}}, build,
                          alerts, workspace, finished);
    ASSERT_EQ(alerts.asked.size(), 3u);
    EXPECT_EQ(alerts.asked[2].title, "An update is required before Brantel can continue");
    EXPECT_EQ(alerts.asked[2].text,
              "This build (1.4 b7) is below the minimum release (2.0 b20). Download the current "
              "release from brantel.example.");
    // No buttons of its own are passed, so there is no "Later" to choose as in the recall.
    EXPECT_TRUE(alerts.asked[2].buttons.isEmpty());

    // An empty presentation asks nothing but still finishes: three alerts, four ends.
    ReleaseCheck::present({}, build, alerts, workspace, finished);
    EXPECT_EQ(alerts.asked.size(), 3u);
    EXPECT_EQ(done, 4);
}

// Without a product site there is no address to ask, so the check ends at once and fetches
// nothing. With one it reads "/feed.json" there and then presents the result.
TEST(ReleaseAlerts, CheckFetchesAndPresentsOrSendsNothingWithoutASite) {
    using BrantelKit::ReleasePolicy;
    brantel_platform::FakeAlerts alerts;
    brantel_platform::FakeWorkspace workspace;
    std::vector<std::string> fetched;
    // Answers with a minimum version of 9 that is marked as not critical, so the check has
    // something to read but nothing to show.
    const auto fetch = [&](const std::string& url) -> std::optional<ReleasePolicy::FeedAnswer> {
        fetched.push_back(url);
        return ReleasePolicy::FeedAnswer{
            200, R"({"recall":{"minimum_version":"9","minimum_build":1,"critical":false}})"};
    };
    bool finished = false;
    BrantelKit::BuildInfo::Values none;  // no product site
    ReleaseCheck::start({none, fetch, &alerts, &workspace, {}, [&] { finished = true; }});
    // Checked without waiting: this path finishes inside start() itself.
    EXPECT_TRUE(finished);
    EXPECT_TRUE(fetched.empty());

    BrantelKit::BuildInfo::Values site;
    site.productSite = "https://127.0.0.1:8443";
    finished = false;
    ReleaseCheck::start({site, fetch, &alerts, &workspace, {}, [&] { finished = true; }});
    // With a fetch the end comes later through the event loop, so the test has to keep it running.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 5000));
    EXPECT_EQ(fetched, std::vector<std::string>{"https://127.0.0.1:8443/feed.json"});
    EXPECT_TRUE(alerts.asked.empty());  // a floor that is not critical shows nothing
}

}  // namespace
}  // namespace brantel_shell_test

// ---- The recall alert as shown ------------------------------------------------------------

namespace brantel_shell_test {
namespace {

// The real message box: the feed's reason shows as written (markup included), with the
// application's icon, and "Download Brantel…" as the default answer. With BRANTEL_SCREENSHOTS
// set (the Xvfb run) the box is saved there as a picture.
TEST(RecallAlertShown, PlainTextDefaultButtonAndPicture) {
    ThemedApplication themed;
    // Any picture will do; it gives the box an icon, so an empty one below would mean it was not
    // passed on.
    QPixmap mark(64, 64);
    mark.fill(Qt::darkCyan);
    brantel_platform::MessageBoxAlerts alerts{QIcon(mark)};
    BrantelKit::BuildInfo::Values build;
    build.productSite = "https://brantel.example";
    const auto question = ReleaseCheck::recallAlert(build, "<b>Data loss</b> in <i>1.4</i>.");
    std::optional<int> answer;
    // The answer arrives through the callback once the box is closed, so the test can go on and
    // look at the open box.
    alerts.ask(question, [&](int b) { answer = b; });
    QMessageBox* box = nullptr;
    (void)QTest::qWaitFor([&] {
        // The box is not handed out, so it is searched for among the visible top-level windows
        // until it appears.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible()) box = m;
        return box != nullptr;
    }, 3000);
    // The checks after this use the pointer, so the test must stop here when no box came up.
    ASSERT_NE(box, nullptr);
    // The name Qt itself gives to the label with the informative text.
    auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(info, nullptr);
    // A label left to detect its format would take the tags for rich text and show "Data loss" in
    // bold. As plain text the tags stay visible, so the feed cannot style the alert.
    EXPECT_EQ(info->textFormat(), Qt::PlainText);
    EXPECT_EQ(info->text(), question.text);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_FALSE(box->iconPixmap().isNull());
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), "Download Brantel\u2026");
    if (const char* dir = std::getenv("BRANTEL_SCREENSHOTS")) {
        // Gives the box time to be drawn before the picture is taken.
        QTest::qWait(200);
        const QString path = QString(dir) + "/entry-recall-alert" + darkSuffix(box) + ".png";
        EXPECT_TRUE(box->grab().save(path));
    }
    // The keyboard's default answer is the download.
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 3000));
    // Position 0 is the download button, so Return chose the default button checked above.
    EXPECT_EQ(answer, 0);
}

}  // namespace
}  // namespace brantel_shell_test
