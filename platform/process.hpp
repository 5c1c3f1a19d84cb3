// Running a helper tool as root: always by absolute path (never through PATH), with a fixed small
// environment, no inherited descriptors, secrets only on standard input, and standard output and
// standard error captured. A tool's arguments are visible to every local user in the process
// table, so nothing secret may ever be passed as one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace brantel_platform::process {

struct RunError {
    enum class Kind { NotAbsolute, SpawnFailed, PipeFailed, IoFailed, WaitFailed };
    Kind kind;
    int os_error = 0;  // errno where one applies
    std::string text() const;
};

struct Outcome {
    int exit_status = -1;  // the tool's exit status; -1 when a signal ended it
    int signal = 0;        // the ending signal, 0 when it exited
    std::string out;       // standard output (empty when not captured)
    std::string err;       // standard error (empty when not captured)
    bool success() const { return signal == 0 && exit_status == 0; }
};

struct Options {
    std::optional<std::string> input;  // written to standard input, then closed; else /dev/null
    bool capture_out = true;           // false: standard output is left to our own
    bool capture_err = true;
};

// Environment variables that a tool inherits from us (when set) besides the fixed PATH and locale;
// the keychain tool's store folder is the only one, so tests can point it at a temporary folder.
inline constexpr const char* kPassedVariables[] = {"BRANTEL_KEYCHAIN_DIR"};

// Runs `program` (an absolute path) with `args` (the program name excluded) and waits for it.
brantel_engine::Result<Outcome, RunError> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const Options& options = {});

}  // namespace brantel_platform::process
