// Running one of our tools as root after the user's approval: pkexec, standing in for the
// platform's authorization prompt. pkexec starts the tool with a clean environment; its own exit
// statuses are 126 (the user dismissed the dialog) and 127 (not authorized, or no authentication
// agent to ask with).
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace brantel_platform::privilege {

inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr int kDismissed = 126;
inline constexpr int kNotAuthorized = 127;

// Whether `pkexec` is a root-owned set-user-id executable (so it can raise the tool at all).
bool available(const std::string& pkexec);

struct Outcome {
    int status = -1;     // the exit status; -1 when a signal ended it
    std::string output;  // standard output and standard error together
};

struct Error {
    std::string text;
};

// Runs `tool` with `args` through `pkexec` and waits for it (the prompt may take as long as the
// user needs). The arguments are visible to every local user: nothing secret may be among them.
brantel_engine::Result<Outcome, Error> run_as_root(const std::string& pkexec,
                                                   const std::string& tool,
                                                   const std::vector<std::string>& args);

}  // namespace brantel_platform::privilege
