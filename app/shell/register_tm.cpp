/*
 * Handles a launch mode in which the process answers one request read from a descriptor and then
 * exits with a status. runIfRequested() looks for the switch, reads and checks the whole input,
 * and lets parse() recognise the request before runTmutil() starts the tool. The input only
 * selects a target; its text does not become part of the command line.
 */
#include "app/shell/register_tm.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/activation/host_steps.hpp"
#include "base/wire.hpp"
#include "platform/process.hpp"

namespace Brantel::RegisterTM {
namespace {

std::optional<std::string>& toolOverride() {
    static std::optional<std::string> path;
    return path;
}

// Reads `fd` to its end; none on a read error.
std::optional<std::string> readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            // A signal arrived before any data did; nothing is lost by reading again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && whitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && whitespace(s.back())) s.remove_suffix(1);
    return s;
}

// The query's exit status, with its output and errors on our own streams; 64 when it cannot run.
int runTmutil(const std::vector<std::string>& args) {
    BrantelActivation::CommandSpec spec = BrantelActivation::HostCommands::destinationInfo();
    if (toolOverride()) spec.executable = *toolOverride();
    spec.arguments = args;
    brantel_platform::process::Options options;
    options.capture_out = false;
    options.capture_err = false;
    // Text still buffered here would otherwise come out after the child's own output.
    std::fflush(stdout);
    auto outcome = brantel_platform::process::run(spec.executable, spec.arguments, options);
    if (!outcome.ok()) return kUsage;
    const auto& o = outcome.value();
    // The shell's convention for death by signal: signal 9 gives 137.
    if (o.signal != 0) return 128 + o.signal;
    return o.exit_status;
}

}  // namespace

void setToolPathForTesting(std::optional<std::string> path) {
    toolOverride() = std::move(path);
}

// Empty lines are dropped, so "\ninfo\n" matches, while "info\ninfo" leaves two lines and gives
// none. Lines are compared exactly; surrounding blanks are the caller's to trim.
std::optional<Target> parse(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end > start) lines.push_back(text.substr(start, end - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (lines.size() == 1 && lines[0] == "info") return Target::info;
    return std::nullopt;
}

std::optional<int> runIfRequested(const std::vector<std::string>& args, int input_fd) {
    if (std::find(args.begin(), args.end(), kSwitch) == args.end()) return std::nullopt;
    const auto input = readAll(input_fd);
    // A read error, invalid UTF-8 and blank input all count as a missing request.
    if (!input || !brantel_engine::wire::valid_utf8(*input) || trim(*input).empty()) {
        std::fputs(kNeedsRequest, stderr);
        return kUsage;
    }
    const auto target = parse(trim(*input));
    if (!target) {
        std::fputs(kUnknownRequest, stderr);
        return kUsage;
    }
    return runTmutil({"destinationinfo"});
}

}  // namespace Brantel::RegisterTM
