// AppRoot: the process-wide roots of the running application.
#pragma once

#include <memory>

namespace Brantel {

class AppModel;
class StatusBarController;

namespace AppRoot {
// The one model of the running application (set at start-up).
inline std::shared_ptr<AppModel> model;
inline StatusBarController* statusBar = nullptr;
}  // namespace AppRoot

}  // namespace Brantel
