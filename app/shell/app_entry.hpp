// The application's entry: the launch modes that end the process before any user interface
// exists, the launch wiring of the tray application in its fixed order, reopen, deep links from
// later launches, and termination (the helper's bounded release, then the self-test's status).
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/activation_policy.hpp"

namespace brantel_platform {
class DesktopSettings;
class UpdateFramework;
}

namespace Brantel {

class AppModel;
class StatusBarController;

// The launch modes, tried in this order: "--register-tm", a lone "brantel" link (handed to the
// running instance; never read as a command), the command-line mode, "--glyph-audit",
// "--helper-proof". Each is a seam so tests can record which ran.
struct LaunchModes {
    std::function<std::optional<int>(const std::vector<std::string>&)> registerTM;
    std::function<std::optional<int>(const std::vector<std::string>&)> agentCLI;
    std::function<int()> glyphAudit;
    std::function<int()> helperProof;
    static LaunchModes production();
};

struct LaunchDecision {
    std::optional<int> exitStatus;   // a mode ran: exit with this, no interface made
    std::optional<std::string> link;  // the launch's only argument is a "brantel" link
};

LaunchDecision tryLaunchModes(const std::vector<std::string>& args, const LaunchModes& modes);

// The instance's message for a later launch: the link it was given, else "reopen".
inline constexpr const char* kReopenLine = "reopen";

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    // The launch wiring's steps, in the order they run; production fills them with the real
    // parts and the seams of launch_hooks.hpp, tests with recorders.
    struct Steps {
        std::function<bool()> snapshotRequested;
        std::function<void()> snapshotRun;
        // Under "--selftest", first: what the run sets up before the model and the status item.
        std::function<void()> prepareSelfTest;
        std::function<std::shared_ptr<AppModel>()> makeModel;
        std::function<StatusBarController*(std::shared_ptr<AppModel>)> makeStatusBar;
        std::function<void()> armDockPresence;
        std::function<void(std::shared_ptr<AppModel>)> openAgentSocket;
        std::function<void()> makeProbeDelegate;
        std::function<brantel_platform::UpdateFramework*()> makeUpdater;
        std::function<void()> armNotifications;
        std::function<void(std::shared_ptr<AppModel>)> presentWelcome;
        std::function<bool()> floatAtLaunch;
        std::function<void(std::shared_ptr<AppModel>)> presentStatusWindow;
        std::function<bool()> openSettingsAtLaunch;
        std::function<void()> openSettings;
        std::function<void()> checkReleasePolicy;
        std::function<void()> runUpdateCheck;
        std::function<void(const std::vector<std::string>&, std::shared_ptr<AppModel>)> selfTest;
    };
    struct Ports {
        brantel_platform::ActivationPolicy* policy = nullptr;
        // The helper's release of its seed mount, waited for at most the given seconds (the
        // setup engine's join by default).
        std::function<void(double deadline)> joinRelease;
        std::function<void(int)> exit;  // the process exit (tests record it)
    };

    static constexpr double kReleaseDeadlineSeconds = 6.0;

    AppDelegate(std::vector<std::string> args, Steps steps, Ports ports,
                QObject* parent = nullptr);

    // The production steps over the given desktop settings (the status item draws with them).
    static Steps productionSteps(brantel_platform::DesktopSettings& desktop);

    void applicationDidFinishLaunching();
    // Reopen: with no visible window the popover opens. Answers true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // The helper's release (6-second bound), then under "--selftest" the self-test's status.
    void applicationWillTerminate();
    // A line from a later launch: "reopen", or a link that names a command.
    void handleInstanceLine(const QString& line);
    // A link given to this launch: performed once the wiring has run.
    void setPendingLink(std::optional<std::string> link) { pendingLink_ = std::move(link); }

    bool launched() const { return launched_; }

  signals:
    void commandPerformed(QString raw);

  private:
    std::vector<std::string> args_;
    Steps steps_;
    Ports ports_;
    std::optional<std::string> pendingLink_;
    bool launched_ = false;
    bool terminated_ = false;
};

// SIGTERM and SIGINT become the application's quit, so logging out ends it through the same
// termination path as "Quit Brantel".
void quitOnTerminationSignals();

}  // namespace Brantel
