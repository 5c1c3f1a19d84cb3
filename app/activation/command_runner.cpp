/*
 * Runs a tool by absolute path with a fixed base environment and a time limit, and turns what
 * happened into a CommandResult. Both public run methods go through execute, which returns an
 * error only when the tool could not be started; timeouts, signals and exit codes are results.
 * outputTail prepares such output for use in messages.
 */
#include "app/activation/command_runner.hpp"

#include <chrono>
#include <cmath>

#include "base/wire.hpp"
#include "platform/process.hpp"

namespace BrantelActivation {
namespace {

using brantel_engine::Err;
namespace process = brantel_platform::process;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(std::string text) {
    size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && isBlank(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

}  // namespace

// The secret is replaced before the text is cut; cutting first could leave the end of a secret
// that no longer matches.
std::string outputTail(const std::string& output, size_t characters, std::string_view secret) {
    std::string text = output;
    if (!secret.empty()) {
        constexpr std::string_view kShown = "[secret]";
        // The search resumes after the inserted marker, so a secret such as "e", which occurs in
        // the marker itself, cannot loop forever.
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kShown.size()))
            text.replace(at, secret.size(), kShown);
    }
    size_t count = 0;
    size_t at = text.size();
    while (at > 0 && count < characters) {
        --at;
        // UTF-8 continuation bytes are not counted, so the cut falls on a character's first byte:
        // one character of "aé" gives "é", both bytes.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++count;
    }
    return text.substr(at);
}

RunOutcome ProcessRunner::run(const CommandSpec& spec, double timeout) {
    return execute(spec, std::nullopt, timeout);
}

// An empty input is still passed on as input, unlike run, which passes none.
RunOutcome ProcessRunner::runWithStdin(const CommandSpec& spec, const std::string& input,
                                       double timeout) {
    return execute(spec, input, timeout);
}

RunOutcome ProcessRunner::execute(const CommandSpec& spec, const std::optional<std::string>& input,
                                  double timeout) {
    if (spec.executable.empty() || spec.executable.front() != '/')
        return Err{RunnerError{RunnerError::Kind::notAbsolute,
                               "not an absolute path: " + spec.executable}};

    process::Options options;
    options.input = input;
    options.input_may_go_unread = true;
    options.merge_output = true;
    options.output_cap = kOutputKept;
    options.own_process_group = true;
    options.environment =
        std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
    for (const auto& [name, value] : toolEnvironment_)
        options.environment->push_back(name + "=" + value);
    for (const auto& entry : spec.environment) options.environment->push_back(entry);
    // Zero, negative and non-finite limits become 0. The cap keeps the conversion to milliseconds
    // in range, and rounding up keeps a tiny limit from becoming 0: 0.0004 seconds gives 1 ms.
    const double seconds = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 1e7) : 0;
    options.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));

    auto ran = process::run(spec.executable, spec.arguments, options);
    if (!ran.ok()) {
        const auto kind = ran.error().kind == process::RunError::Kind::NotAbsolute
                              ? RunnerError::Kind::notAbsolute
                              : RunnerError::Kind::cannotStart;
        return Err{RunnerError{kind, spec.executable + ": " + ran.error().text()}};
    }
    const auto& outcome = *ran;
    // A process still running gets -1, and one ended by a signal gets 128 plus its number, so
    // signal 9 reads as 137.
    CommandResult result;
    result.timedOut = outcome.timed_out;
    if (outcome.still_running)
        result.status = -1;
    else if (outcome.signal != 0)
        result.status = 128 + outcome.signal;
    else
        result.status = outcome.exit_status;
    result.output = trimmed(brantel_engine::wire::utf8_lossy(outcome.out));
    return result;
}

}  // namespace BrantelActivation
