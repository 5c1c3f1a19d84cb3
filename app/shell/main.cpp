// The `brantel` executable: the launch modes, then (as the one instance for its state folder) the
// tray application over the daemon's control interface.
#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/activation/helper_connection.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_entry.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/entry_strings.hpp"
#include "app/shell/intents/intent_service.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/popover/debug_lines.hpp"
#include "app/shell/snapshot/snapshot.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/string_catalogue.hpp"
#include "app/shell/ui/brand_logo.hpp"
#include "platform/desktop/desktop_ports.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/detached_start.hpp"
#include "platform/desktop/instance_channel.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace {

using namespace Brantel;

// Another launch holds the instance: hand it our line. It may still be starting up, so the
// socket is tried a few times within the read bound.
int forwardToInstance(const std::filesystem::path& folder, const std::string& line) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (brantel_platform::sendToInstance(folder, line) ==
            brantel_platform::SendOutcome::delivered)
            return 0;
        std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "brantel: Brantel is already running but did not answer\n");
    return 1;
}

// What a person sees, as lines for scripts: the tray's text, the popover's state and screen.
void printDebugLines(StatusBarController& statusBar, AppDelegate& delegate) {
    // The tooltip that the tray icon (or the strip window) carries, and the word it shows.
    auto tray = [&statusBar] {
        const QString tip = statusBar.tray()    ? statusBar.tray()->toolTip()
                            : statusBar.strip() ? statusBar.strip()->toolTip()
                                                : QString();
        std::printf("TRAY %s | WORD %s\n", tip.toUtf8().constData(),
                    statusBar.rendered().word.toUtf8().constData());
        std::fflush(stdout);
    };
    tray();
    QObject::connect(AppRoot::model.get(), &AppModel::phaseInputsChanged, &statusBar, tray);
    QObject::connect(&AppRoot::model->popoverVisible, &BrantelRuntime::ObservableSignal::changed,
                     &statusBar, [] {
                         std::printf("POPOVER %s\n",
                                     AppRoot::model->popoverVisible() ? "shown" : "closed");
                         std::printf("SCREEN %s\n", AppRoot::model->popover() ==
                                                             PopoverScreen::connect
                                                         ? "connect"
                                                         : "running");
                         std::fflush(stdout);
                     });
    DebugLines::watchWindows(&statusBar);
    QObject::connect(&delegate, &AppDelegate::commandPerformed, &statusBar, [](const QString& raw) {
        std::printf("COMMAND %s\n", raw.toUtf8().constData());
        std::fflush(stdout);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The setup helper refuses a caller that holds executable memory no file backs, as code
    // injected into it would be: regular expressions are matched without compiling them to
    // machine code.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    const std::vector<std::string> args(argv, argv + argc);
    // Every text from here on is in the current language where the application ships it.
    StringCatalogue::loadTranslations();
    // The launch modes run before any interface exists and end the process.
    const LaunchDecision decision = tryLaunchModes(args, LaunchModes::production());
    if (decision.exitStatus) std::exit(*decision.exitStatus);
    // The screenshot run works in a scratch store of its own, never in the user's.
    if (Snapshot::requested()) Snapshot::enterScratchStore();

    // One instance per state folder: a later launch hands its link (or "reopen") over and ends.
    const std::filesystem::path folder = Lifecycle::directory();
    auto lock = brantel_platform::InstanceLock::tryAcquire(folder);
    if (!lock) return forwardToInstance(folder, decision.link.value_or(kReopenLine));

    QApplication app(argc, argv);
    QApplication::setApplicationName("Brantel");
    QApplication::setApplicationDisplayName("Brantel");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(Brantel::BrandLogo::applicationIcon());
    if (Snapshot::requested()) Snapshot::forceDesktopSettings();

    brantel_platform::RecordingActivationPolicy policy;
    brantel_platform::MessageBoxAlerts alerts;
    brantel_platform::SystemPasteboard pasteboard;
    brantel_platform::DesktopWorkspace workspace(alerts, pasteboard, desktopWorkspaceAnswers());
    // The desktop's appearance from its portal, shared with the theme of every window.
    brantel_platform::DesktopSettings& desktop = brantel_platform::processDesktopSettings();
    AppRoot::workspace = &workspace;
    AppRoot::alerts = &alerts;
    AppRoot::desktop = &desktop;
    DockPresence::setPolicy(&policy);

    AppDelegate delegate(args, AppDelegate::productionSteps(desktop),
                         {&policy, BrantelActivation::ActivationTerminate::joinOnTerminateRelease,
                          [](int status) { std::exit(status); }});
    delegate.setPendingLink(decision.link);

    brantel_platform::InstanceServer instance;
    if (auto error = instance.listen(folder)) {
        std::fprintf(stderr, "brantel: later launches cannot reach this one (%s)\n",
                     *error == brantel_platform::InstanceServer::ListenError::notASocket
                         ? "a file that is not a socket holds instance.sock"
                         : "the instance socket could not be opened");
    }
    QObject::connect(&instance, &brantel_platform::InstanceServer::received, &delegate,
                     &AppDelegate::handleInstanceLine);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);
    quitOnTerminationSignals();

    QTimer::singleShot(0, &delegate, [&delegate] {
        delegate.applicationDidFinishLaunching();
        if (AppRoot::statusBar == nullptr) return;
        IntentService::startForApplication();
        AppRoot::statusBar->setTrayMenu(AppCommands::mainMenu());
        if (std::getenv("BRANTEL_DEBUG") != nullptr) printDebugLines(*AppRoot::statusBar, delegate);
    });
    const int status = QApplication::exec();
    instance.close();
    // The tray and its windows go while the application object still stands.
    delete AppRoot::statusBar;
    // An installed update asked for its executable to start: only now that the instance lock is
    // let go can the new process become the instance.
    lock.reset();
    brantel_platform::relaunchIfRequested();
    AppRoot::statusBar = nullptr;
    return status;
}
