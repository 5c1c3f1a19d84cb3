// The one way the setup engine runs a host tool. A runner takes a command, a time-out and
// optionally bytes for standard input, and gives the exit status, the merged output and whether
// the command was stopped for running too long. A non-zero status is a result, not an error: the
// callers judge it. The only error is a command that could not be started.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/activation/command_spec.hpp"
#include "base/result.hpp"

namespace BrantelActivation {

struct CommandResult {
    // The exit status; a command ended by a signal reports 128 plus the signal, and one still
    // running after the forced kill reports -1, so a stopped command never reads as success.
    int32_t status = 0;
    // Standard output and standard error together, as UTF-8 with invalid sequences replaced,
    // white space and line ends trimmed at both ends.
    std::string output;
    bool timedOut = false;  // the command outlived its time-out and was stopped

    bool operator==(const CommandResult&) const = default;
};

// What of a tool's output a failure detail carries: its last `characters` UTF-8 characters (all
// of it when shorter), never cut inside a character, so the detail stays valid UTF-8 as the
// output is. Every occurrence of `secret` (when not empty) is replaced by "[secret]" first.
std::string outputTail(const std::string& output, size_t characters, std::string_view secret = {});

struct RunnerError {
    enum class Kind : uint8_t { notAbsolute, cannotStart };
    Kind kind = Kind::cannotStart;
    std::string text;
};

using RunOutcome = brantel_engine::Result<CommandResult, RunnerError>;

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;

    virtual RunOutcome run(const CommandSpec& spec, double timeout) = 0;
    // By default the command runs without standard input; runners that can feed it override.
    virtual RunOutcome runWithStdin(const CommandSpec& spec, const std::string& input,
                                    double timeout) {
        (void)input;
        return run(spec, timeout);
    }

    // With bytes the command reads them and then end of file; without, end of file at once.
    RunOutcome run(const CommandSpec& spec, const std::optional<std::string>& input,
                   double timeout) {
        return input ? runWithStdin(spec, *input, timeout) : run(spec, timeout);
    }
};

// Runs commands as child processes: by absolute path only, with exactly PATH and LC_ALL (plus
// the variables the helper settings name for tests) and nothing else of our environment, no
// inherited descriptors, standard input from the given bytes or the null device, one pipe for
// both output streams of which 16 KiB are kept, and a time-out after which the command's process
// group is sent SIGTERM, then SIGKILL 2 seconds later. A call returns at most 6 seconds after
// its time-out. Safe to use from several threads at once.
class ProcessRunner : public CommandRunner {
  public:
    static constexpr size_t kOutputKept = 16384;

    explicit ProcessRunner(std::map<std::string, std::string> toolEnvironment = {})
        : toolEnvironment_(std::move(toolEnvironment)) {}

    using CommandRunner::run;
    RunOutcome run(const CommandSpec& spec, double timeout) override;
    RunOutcome runWithStdin(const CommandSpec& spec, const std::string& input,
                            double timeout) override;

  private:
    RunOutcome execute(const CommandSpec& spec, const std::optional<std::string>& input,
                       double timeout);

    std::map<std::string, std::string> toolEnvironment_;
};

}  // namespace BrantelActivation
