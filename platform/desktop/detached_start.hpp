// Starting a program that outlives this process (a new session, not our child), and the request
// to start this executable again once the application has ended and let go of its instance lock.
#pragma once

#include <string>
#include <vector>

namespace brantel_platform {

// Starts `program` (an absolute path) with `args`, detached; false when it could not be started.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// The running executable's absolute path ("" when it cannot be read).
std::string selfExecutable();

// Asks for this executable to be started again after the application ends.
void requestRelaunch();
bool relaunchRequested();

}  // namespace brantel_platform
