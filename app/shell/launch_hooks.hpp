// The launch's seams for the parts of the application that start with it but are built
// elsewhere: the command line, the diagnostic modes, the agent socket, the screenshot harness,
// the self-test, the updater and its check, user notifications, and the optional windows. Each
// answers "not requested" or does nothing until its part fills it in; the launch calls only
// these.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brantel_platform {
class UpdateFramework;
}

namespace Brantel {

class AppModel;

// True when one element of `args` (the executable path included) equals `flag`.
bool hasSwitch(const std::vector<std::string>& args, const char* flag);

namespace AgentCLI {
// The command-line mode: an exit status after running the command the arguments name (the first
// argument after the executable is a command, "--help", "-h" or "--version"); none otherwise.
std::optional<int> runIfRequested(const std::vector<std::string>& args);
}  // namespace AgentCLI

namespace GlyphAudit {
// The "--glyph-audit" mode; the status the process ends with.
int run();
}  // namespace GlyphAudit

namespace HelperProof {
// The "--helper-proof" mode: 0 passed, 1 failure, 2 approval needed, 3 protocol mismatch.
int run();
}  // namespace HelperProof

namespace AgentRouter {
// The model agent requests act on; set by the launch before the agent socket opens.
inline std::shared_ptr<AppModel> model;
}  // namespace AgentRouter

namespace AgentSocket {
// Binds the agent's socket and serves it; the application runs on without it when it cannot.
void listen();
}  // namespace AgentSocket

namespace Snapshot {
// True when the environment names APP_SNAPSHOT.
bool requested();
// The screenshot harness: takes the application over and ends the process.
void run();
}  // namespace Snapshot

namespace SelfTestRoute {
// The self-test's exit status, read at termination under "--selftest".
inline int exitCode = 0;
// Starts the scripted self-test when the arguments hold "--selftest".
void runIfRequested(const std::vector<std::string>& args, std::shared_ptr<AppModel> model);
// Before the status item is made in a self-test run: the menu-bar presence is kept in the run's
// scratch preferences, so the user's choice neither steers the run's checks nor is touched.
void prepare();
}  // namespace SelfTestRoute

namespace Updater {
// The updater, when this build is wired to its signed update feed; none otherwise.
brantel_platform::UpdateFramework* make();
}  // namespace Updater

namespace UpdateCheck {
// The "--check-updates" probe: its delegate (made before the updater) and its run.
void makeProbeDelegate();
void run();
}  // namespace UpdateCheck

namespace Voices {
// The notification category and the notification delegate.
void armCategories();
}  // namespace Voices

namespace WelcomeWindow {
// Shows the welcome window unless it is open already or its first-run marker exists.
void presentOnce(std::shared_ptr<AppModel> model);
}  // namespace WelcomeWindow

namespace StatusWindow {
// Showing: the panel exists and is visible.
bool isVisible();
// Shows the panel, or brings the open one forward.
void present(std::shared_ptr<AppModel> model);
// Closes the window the way its close button would.
void close();
}  // namespace StatusWindow

namespace SettingsWindow {
// The settings window's opener, registered by the settings window; none until then.
void registerOpener(std::function<void()> open);
bool open();
}  // namespace SettingsWindow

}  // namespace Brantel
