// AppRoot: the process-wide roots of the running application.
#pragma once

#include <memory>

namespace brantel_platform {
class Alerts;
class DesktopSettings;
class UpdateFramework;
class Workspace;
}  // namespace brantel_platform

namespace Brantel {

class AppModel;
class StatusBarController;
class UpdateDriver;

namespace AppRoot {
// The one model of the running application (set at start-up).
inline std::shared_ptr<AppModel> model;
inline StatusBarController* statusBar = nullptr;
// The updater; none when this build is not wired to a signed update feed.
inline brantel_platform::UpdateFramework* updaterController = nullptr;
// The update framework's user driver, set by the updater when it is made.
inline UpdateDriver* driver = nullptr;
// The desktop ports the application's commands and launch alerts use (set at start-up).
inline brantel_platform::Workspace* workspace = nullptr;
inline brantel_platform::Alerts* alerts = nullptr;
inline brantel_platform::DesktopSettings* desktop = nullptr;

// Starts the release-policy check and returns at once (the launch alerts follow from it).
void checkReleasePolicy();
}  // namespace AppRoot

}  // namespace Brantel
