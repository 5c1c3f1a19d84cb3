// Running a helper tool as root: always by absolute path (never through PATH), with a fixed small
// environment, no inherited descriptors, secrets only on standard input, and standard output and
// standard error captured. A tool's arguments are visible to every local user in the process
// table, so nothing secret may ever be passed as one.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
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
    int exit_status = -1;        // the tool's exit status; -1 when a signal ended it
    int signal = 0;              // the ending signal, 0 when it exited
    std::string out;             // standard output (with merge_output, both streams; empty when not
                                 // captured)
    std::string err;             // standard error (empty when not captured or merged)
    bool timed_out = false;      // the time-out passed and the tool was stopped
    bool still_running = false;  // the tool outlived the forced kill; no status is known
    bool success() const { return !timed_out && !still_running && signal == 0 && exit_status == 0; }
};

struct Options {
    std::optional<std::string> input;  // written to standard input, then closed; else /dev/null
    bool capture_out = true;           // false: standard output is left to our own
    bool capture_err = true;
    // Standard error joins standard output in one pipe (the order of their lines is kept).
    bool merge_output = false;
    // The tool's exact environment ("NAME=value" entries); without it, the fixed PATH and locale
    // plus the passed variables below.
    std::optional<std::vector<std::string>> environment;
    // Without one the tool is waited for as long as it runs. With one, a tool still running when
    // it passes is sent SIGTERM, then SIGKILL after `grace`, and given `grace` once more.
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds grace{2000};
    // Once the tool has ended, its output is read for at most this long: a descendant that keeps
    // the pipe open cannot hold the call.
    std::chrono::milliseconds drain_bound{2000};
    // Bytes kept of each captured stream; a read that starts below the cap is kept whole, the
    // rest is read and dropped so the tool never blocks on a full pipe.
    std::size_t output_cap = std::numeric_limits<std::size_t>::max();
    // The tool starts a process group of its own; the time-out's signals go to the whole group.
    bool own_process_group = false;
    // A tool that ends without reading all of its input is not an error (its status tells).
    bool input_may_go_unread = false;
};

// Environment variables that a tool inherits from us (when set) besides the fixed PATH and locale;
// the keychain tool's store folder is the only one, so tests can point it at a temporary folder.
inline constexpr const char* kPassedVariables[] = {"BRANTEL_KEYCHAIN_DIR"};

// Runs `program` (an absolute path) with `args` (the program name excluded) and waits for it.
brantel_engine::Result<Outcome, RunError> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const Options& options = {});

}  // namespace brantel_platform::process
