// Lifecycle: the application's state folder and the marker "welcome-dismissed" that records that
// the first-run welcome window has been dismissed. APP_STORE (non-empty) replaces the folder.
#pragma once

#include <filesystem>
#include <functional>

namespace Brantel {

enum class WelcomeLatch { unseen, showing, dismissed };

namespace Lifecycle {

inline constexpr const char* kWelcomeMarker = "welcome-dismissed";

// The state folder, created (0700, with its parents) before it is answered; a folder that
// cannot be made is answered all the same.
std::filesystem::path directory();
bool welcomeDismissed();
// Creates the empty marker when it is absent.
void recordWelcomeDismissed();
WelcomeLatch welcomeLatch();
// Removes the marker; a missing one is no failure.
void resetForTesting();
// Whether a welcome window is open; the welcome window installs it. Without it none is open.
void setWelcomeShowingProbe(std::function<bool()> probe);

}  // namespace Lifecycle
}  // namespace Brantel
