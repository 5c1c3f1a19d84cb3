/*
 * Takes a launch from its arguments to a running tray application and, later, to its exit.
 * tryLaunchModes yields an exit status, a link or neither. AppDelegate then calls its steps in a
 * fixed order and stores the model, the status item and the updater in AppRoot, where later reopen
 * requests and links find them. A link given to this launch is handled last, by the same method as
 * a line from a later launch. SIGTERM and SIGINT reach the event loop through a socket pair, and
 * the loop then quits.
 */
#include "app/shell/app_entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "app/kit/control_client.hpp"
#include "app/shell/askvesk/askvesk_window_controller.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/connect_panel_host.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/updates/update_hooks.hpp"
#include "app/shell/updates/updater.hpp"
#include "app/shell/updates/voices.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/settings/settings_window.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/popover/launch_screen.hpp"
#include "app/shell/ui/window_helpers.hpp"
#include "app/shell/activation/activation_card.hpp"
#include "app/shell/register_tm.hpp"
#include "app/shell/status_bar_controller.hpp"

namespace Brantel {

LaunchModes LaunchModes::production() {
    return {[](const std::vector<std::string>& args) { return RegisterTM::runIfRequested(args); },
            [](const std::vector<std::string>& args) { return AgentCLI::runIfRequested(args); },
            [] { return GlyphAudit::run(); }, [] { return HelperProof::run(); }};
}

// The first match wins. A mode that returns no status passes the arguments on, and a result with
// both fields empty means that nothing matched and the normal launch goes on.
LaunchDecision tryLaunchModes(const std::vector<std::string>& args, const LaunchModes& modes) {
    if (auto status = modes.registerTM(args)) return {status, std::nullopt};
    if (args.size() == 2 && DeepLink::isLink(args[1])) return {std::nullopt, args[1]};
    if (auto status = modes.agentCLI(args)) return {status, std::nullopt};
    if (hasSwitch(args, "--glyph-audit")) return {modes.glyphAudit(), std::nullopt};
    if (hasSwitch(args, "--helper-proof")) return {modes.helperProof(), std::nullopt};
    return {};
}

AppDelegate::AppDelegate(std::vector<std::string> args, Steps steps, Ports ports,
                         QObject* parent)
    : QObject(parent), args_(std::move(args)), steps_(std::move(steps)), ports_(std::move(ports)) {}

AppDelegate::Steps AppDelegate::productionSteps(brantel_platform::DesktopSettings& desktop) {
    Steps s;
    s.snapshotRequested = [] { return Snapshot::requested(); };
    s.snapshotRun = [] { Snapshot::run(); };
    s.prepareSelfTest = [] { SelfTestRoute::prepare(); };
    // The handlers are registered before AppModel::create, because create already starts the poll
    // loop.
    s.makeModel = [] {
        registerActivationCard();
        registerDestinationActions();
        registerConnectPanel();
        AskVeskWindowController::registerInPopover();
        auto model = AppModel::create(
            AppModel::Services::production(
                BrantelKit::ControlClient("127.0.0.1", BrantelKit::ControlClient::defaultPort())),
            productionConnections());
        LaunchScreen::install(*model);
        AdoptionSheet::installInPopover();
        SettingsScene::install(model);
        return model;
    };
    // The desktop settings are captured by reference, so they must outlive these steps and every
    // copy of them.
    s.makeStatusBar = [&desktop](std::shared_ptr<AppModel> model) {
        // Deleted by the entry once the event loop has ended, before the application object.
        return new StatusBarController(std::move(model), PresenceStore::shared(), desktop);
    };
    s.armDockPresence = [] { DockPresence::arm(); };
    // The model is stored before listening starts, so it is in place when a first request comes
    // in.
    s.openAgentSocket = [](std::shared_ptr<AppModel> model) {
        AgentRouter::model = std::move(model);
        AgentSocket::listen();
    };
    s.makeProbeDelegate = [] { UpdateCheck::makeProbeDelegate(); };
    s.makeUpdater = [] {
        registerUpdateHooks();
        return Updater::make();
    };
    s.armNotifications = [] {
        Voices::armCategories();
        VoiceDelegate::shared().install();
    };
    s.presentWelcome = [](std::shared_ptr<AppModel> model) { WelcomeWindow::presentOnce(model); };
    s.floatAtLaunch = [] { return WindowStateStore::shared().floating(); };
    s.presentStatusWindow = [](std::shared_ptr<AppModel> model) { StatusWindow::present(model); };
    s.openSettingsAtLaunch = [] { return WindowStateStore::shared().openAtLaunch(); };
    s.openSettings = [] { SettingsOpener::open(); };
    s.checkReleasePolicy = [] { AppRoot::checkReleasePolicy(); };
    s.runUpdateCheck = [] { UpdateCheck::run(); };
    s.selfTest = [](const std::vector<std::string>& args, std::shared_ptr<AppModel> model) {
        SelfTestRoute::runIfRequested(args, std::move(model));
    };
    return s;
}

// Only prepareSelfTest is checked for being set. The other steps on the chosen path must be
// filled, since calling an empty std::function throws std::bad_function_call.
void AppDelegate::applicationDidFinishLaunching() {
    using brantel_platform::Presence;
    if (launched_) return;
    // Set before the first step, so a nested or repeated call does nothing.
    launched_ = true;
    if (steps_.snapshotRequested()) {
        const char* audit = std::getenv("BRANTEL_AX_AUDIT");
        // Exactly "1" counts; an unset, empty or different value gives the prohibited presence.
        const bool accessory = audit != nullptr && std::string_view(audit) == "1";
        if (ports_.policy) ports_.policy->set(accessory ? Presence::accessory : Presence::prohibited);
        DockPresence::setPinnedBySnapshot(true);
        steps_.snapshotRun();
        // A snapshot launch ends here: no model, status item or agent socket is made by this
        // method, and a pending link is not performed.
        return;
    }
    if (ports_.policy) ports_.policy->set(Presence::accessory);
    if (hasSwitch(args_, "--selftest") && steps_.prepareSelfTest) steps_.prepareSelfTest();
    AppRoot::model = steps_.makeModel();
    AppRoot::statusBar = steps_.makeStatusBar(AppRoot::model);
    steps_.armDockPresence();
    steps_.openAgentSocket(AppRoot::model);
    const bool checkUpdates = hasSwitch(args_, "--check-updates");
    if (checkUpdates) steps_.makeProbeDelegate();
    AppRoot::updaterController = steps_.makeUpdater();
    steps_.armNotifications();
    // A self-test run skips these windows whatever the stored window state says.
    if (!hasSwitch(args_, "--selftest")) {
        steps_.presentWelcome(AppRoot::model);
        if (steps_.floatAtLaunch()) steps_.presentStatusWindow(AppRoot::model);
        if (steps_.openSettingsAtLaunch()) steps_.openSettings();
    }
    steps_.checkReleasePolicy();
    if (checkUpdates) steps_.runUpdateCheck();
    steps_.selfTest(args_, AppRoot::model);
    // Comes last because the command runs against AppRoot::model. The link is copied and cleared
    // first, so it is performed once; a link set after this point is not picked up.
    if (pendingLink_) {
        const QString link = QString::fromStdString(*pendingLink_);
        pendingLink_.reset();
        handleInstanceLine(link);
    }
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    // A reopen that arrives while there is no status item is still answered with true but opens
    // nothing.
    if (!hasVisibleWindows && AppRoot::statusBar != nullptr) AppRoot::statusBar->showPopover();
    return true;
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    // The release is waited for before the exit port is called, because nothing after a process
    // exit would run.
    if (ports_.joinRelease) ports_.joinRelease(kReleaseDeadlineSeconds);
    if (hasSwitch(args_, "--selftest") && ports_.exit) ports_.exit(SelfTestRoute::exitCode);
}

void AppDelegate::handleInstanceLine(const QString& line) {
    if (line == kReopenLine) {
        applicationShouldHandleReopen(DockPresence::anyWindowVisible());
        return;
    }
    // A link that names no command is ignored.
    if (const auto command = DeepLink::parse(line)) {
        AppCommands::perform(*command, AppRoot::model);
        // The length is passed along because a string_view need not end in a null byte.
        emit commandPerformed(QString::fromUtf8(rawValue(*command).data(),
                                                static_cast<qsizetype>(rawValue(*command).size())));
    }
}

namespace {
// The event loop reads index 0 and the signal handler writes index 1; -1 at index 0 means the pair
// has not been made.
int signalPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions. write is one and Qt's quit is not,
// so the handler just wakes the event loop.
void onTerminationSignal(int) {
    const char byte = 1;
    // Nothing to do about a full pipe: one byte already waiting is enough.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

// Needs the application object, which owns the notifier. Later calls do nothing once the pair
// exists; if it cannot be made, no handler is installed and both signals keep their former effect.
void quitOnTerminationSignals() {
    if (signalPipe[0] >= 0) return;
    // Non-blocking, so the handler cannot stall on a full buffer and the drain loop ends once
    // nothing is left to read. Close-on-exec keeps the descriptors out of programs started from
    // here.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char buf[16];
        // Empties the socket, or the notifier would fire again for the same bytes. Signals waiting
        // together cause one quit.
        while (::read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });
    // The handlers go in last, so a signal that reaches them finds the pair and its notifier
    // ready.
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace Brantel
