// Starting a program that outlives this process (a new session, not our child), and the request
// to start a program (an installed update's executable) once the application has ended and let go
// of its instance lock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace brantel_platform {

// Starts `program` (an absolute path) with `args`, detached; false when it could not be started.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// Starts `program` (an absolute path) with `args` in a session of its own, with the current
// environment, standard input, output and error on /dev/null and no other descriptor of ours.
// It stays our child so that the caller can tell whether it ended at once (`startedExit`); the
// caller either reaps it that way or hands it to `reapWhenDone`, so no zombie is left. The error
// is the system's error number of the failed fork or exec.
brantel_engine::Result<pid_t, int> startInSession(const std::string& program,
                                                  const std::vector<std::string>& args);
// The wait status of a child started so, once it has ended (it is then reaped); none while it
// runs.
std::optional<int> startedExit(pid_t child);
// Reaps the child whenever it ends, from a thread of its own.
void reapWhenDone(pid_t child);

// The running executable's absolute path ("" when it cannot be read).
std::string selfExecutable();

// Asks for `program` (an absolute path) to be started once the application has ended and let go
// of its instance lock; `notStarted` runs then instead when it cannot be started.
void requestRelaunch(std::string program, std::function<void()> notStarted = {});
// The program asked for, if any.
std::optional<std::string> relaunchRequested();
// Starts the program asked for, if any (the application's entry calls it as the process ends).
void relaunchIfRequested();

}  // namespace brantel_platform
