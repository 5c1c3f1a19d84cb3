/*
 * Runs small real programs through ProcessRunner and compares the exit status, trimmed output and
 * time-out flag that come back. Helpers unwrap the outcome, wrap a shell script as a command and
 * read from /proc whether a process has ended. The time-out tests retry with a longer limit until
 * the script has reported that it is ready, so a slow machine does not decide the result. A
 * recording runner covers what the CommandRunner base class does by itself, and the last test
 * needs root because it runs commands as other users.
 */
#include "app/activation/command_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/activation/host_steps.hpp"

namespace {

using namespace BrantelActivation;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A runner error is recorded as a non-fatal failure, and a default result is returned so that the
// caller's remaining checks still run.
CommandResult ran(RunOutcome outcome) {
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().text);
    return outcome.ok() ? *outcome : CommandResult{};
}

CommandSpec sh(std::string script) {
    return {"/bin/sh", {"-c", std::move(script)}};
}

// Whether the process is gone (or only a zombie waiting for its new parent).
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain ")", so the search starts from
    // the end. In "12 (a) b) Z 1" the last ")" is followed by a space and then the state letter,
    // hence the offset of 2.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ProcessRunnerTest, ChildSeesExactlyPathAndLocale) {
    ::setenv("BRANTEL_PASSWORD", "must-not-leak", 1);
    ::setenv("BRANTEL_KEYCHAIN_DIR", "/var/tmp/not-passed", 1);
    ProcessRunner runner;
    auto r = ran(runner.run({"/usr/bin/env", {}}, 10));
    ::unsetenv("BRANTEL_PASSWORD");
    ::unsetenv("BRANTEL_KEYCHAIN_DIR");
    EXPECT_EQ(r.status, 0);
    // Comparing the whole output means that one more inherited variable, such as the two set
    // above, fails the test.
    EXPECT_EQ(r.output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C");

    ProcessRunner withTestVariables(std::map<std::string, std::string>{{"STANDIN_STATUS", "3"}});
    auto t = ran(withTestVariables.run({"/usr/bin/env", {}}, 10));
    EXPECT_EQ(t.output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\nSTANDIN_STATUS=3");
}

TEST(ProcessRunnerTest, GivenBytesArriveExactlyThenEndOfFile) {
    std::string bytes;
    // The values i * 2 + 11 run from 11 to 209 and are all odd, so none is 10, the line feed. The
    // one at i = 40 would be 91 and is replaced by a zero byte, which would cut the input short if
    // it were handled as a C string.
    for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i == 40 ? 0 : i * 2 + 11);
    ASSERT_EQ(bytes.find('\n'), std::string::npos);  // no line end anywhere

    std::ostringstream want;
    for (unsigned char c : bytes) want << ' ' << std::hex << (c < 16 ? "0" : "") << int(c);

    ProcessRunner runner;
    // -w100 puts all 100 bytes on one output line and -v stops od from folding repeated lines, so
    // the dump can be compared as one string.
    const CommandSpec od{"/usr/bin/od", {"-An", "-v", "-tx1", "-w100"}};
    auto r = ran(runner.runWithStdin(od, bytes, 10));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    // od starts the line with a space, which the runner trims, so the leading space of the
    // expected text is dropped too.
    EXPECT_EQ(r.output, want.str().substr(1));

    // Through the shared entry with optional bytes, on the interface.
    CommandRunner& shared = runner;
    auto viaShared = ran(shared.run(od, std::optional<std::string>(bytes), 10));
    EXPECT_EQ(viaShared.output, r.output);
}

TEST(ProcessRunnerTest, WithoutBytesTheChildReadsEndOfFileAtOnce) {
    ProcessRunner runner;
    // cat ends only at end of file: an input left open would show here as a time-out after 20
    // seconds.
    auto r = ran(runner.run({"/bin/cat", {}}, 20));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.output, "");
    CommandRunner& shared = runner;
    EXPECT_EQ(ran(shared.run(sh("wc -c"), std::nullopt, 20)).output, "0");
}

TEST(ProcessRunnerTest, LargeOutputNeitherBlocksNorIsKeptWhole) {
    ProcessRunner runner;
    // One mebibyte is more than a pipe holds by default, so the child can finish only if its
    // output is read while it runs.
    auto r = ran(runner.run(sh("head -c 1048576 /dev/zero | tr '\\0' a; echo done >&2"), 30));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_GE(r.output.size(), ProcessRunner::kOutputKept);
    EXPECT_LE(r.output.size(), 2 * ProcessRunner::kOutputKept);
    // The "done" written after the letters must be absent, which shows that the kept part comes
    // from the start of the output.
    EXPECT_EQ(r.output.find_first_not_of('a'), std::string::npos);
}

TEST(ProcessRunnerTest, ChildIgnoringTerminationIsKilledTwoSecondsLater) {
    ProcessRunner runner;
    // A shell stopped before it set its trap (a busy machine) did not ignore the termination:
    // again with a longer time-out, until it says it waits.
    CommandResult r;
    double timeout = 0.3, took = 0;
    // The limits tried are 0.3, 1.2, 4.8, 19.2 and 76.8 seconds. On break, timeout still holds the
    // limit of the run being judged, and the duration checks below depend on that.
    for (; timeout < 100; timeout *= 4) {
        const auto start = Clock::now();
        // The echo comes after the trap, so reading "waiting" proves that the shell was already
        // ignoring SIGTERM.
        r = ran(runner.run(sh("trap '' TERM; echo waiting; while :; do sleep 1; done"), timeout));
        took = secondsSince(start);
        if (r.output == "waiting") break;
    }
    EXPECT_TRUE(r.timedOut);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.output, "waiting");
    // With a limit of 0.3 the call must take at least 2.3 and less than 6.3 seconds: the limit,
    // the two-second grace before SIGKILL, and some slack.
    EXPECT_GE(took, timeout + 2.0);
    EXPECT_LT(took, timeout + 6.0);
}

TEST(ProcessRunnerTest, StoppedCommandNeverReadsAsSuccess) {
    ProcessRunner runner;
    auto r = ran(runner.run(sh("sleep 30"), 0.2));
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    // The shell ends itself by a signal: the status has the same 128 + signal form, here 130, but
    // the time-out flag stays false.
    auto self = ran(runner.run(sh("kill -INT $$"), 10));
    EXPECT_FALSE(self.timedOut);
    EXPECT_EQ(self.status, 128 + SIGINT);
}

TEST(ProcessRunnerTest, GrandchildHoldingTheOutputDoesNotHoldTheCall) {
    ProcessRunner runner;
    // The grandchild keeps the output open for two minutes, within the call's time-out: a call
    // held by it would return only once it is gone, or past its time-out.
    auto r = ran(runner.run(sh("sleep 120 & echo $!"), 300));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    ASSERT_FALSE(r.output.empty());
    const pid_t grandchild = std::stoi(r.output);
    EXPECT_FALSE(gone(grandchild));
    if (!gone(grandchild)) ::kill(grandchild, SIGKILL);

    // On a time-out the whole group is stopped, descendants included. A shell stopped before it
    // started its sleeper (a busy machine) shows no number: again with a longer time-out.
    CommandResult t;
    for (double timeout = 0.3; timeout < 100 && t.output.empty(); timeout *= 4)
        t = ran(runner.run(sh("sleep 600 & echo $!; wait"), timeout));
    EXPECT_TRUE(t.timedOut);
    ASSERT_FALSE(t.output.empty());
    const pid_t sleeper = std::stoi(t.output);
    const auto start = Clock::now();
    // The sleeper is not a child of this test, so it cannot be waited for; its state is polled for
    // up to 60 seconds instead.
    while (!gone(sleeper) && secondsSince(start) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(sleeper));
    if (!gone(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(ProcessRunnerTest, OutputIsTrimmedAndDecodedLossily) {
    ProcessRunner runner;
    EXPECT_EQ(ran(runner.run(sh("printf '\\n  hello world \\t\\n\\n  \\r\\n'"), 10)).output,
              "hello world");
    // Octal 377 is the byte 0xFF, which is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
    // The expected literal is split because "\xBDb" would take the b as another hex digit.
    EXPECT_EQ(ran(runner.run(sh("printf 'a\\377b\\n'"), 10)).output,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(ran(runner.run(sh("echo out; echo err >&2"), 10)).output, "out\nerr");
}

TEST(ProcessRunnerTest, StartFailuresAreTheRunnersOnlyError) {
    ProcessRunner runner;
    auto missing = runner.run({"/nonexistent/tool", {}}, 5);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, RunnerError::Kind::cannotStart);
    // A bare "sh" is refused with its own error kind instead of being looked up on PATH.
    auto relative = runner.run({"sh", {"-c", "true"}}, 5);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().kind, RunnerError::Kind::notAbsolute);
    // A failing command is a result, not an error.
    EXPECT_EQ(ran(runner.run(sh("exit 7"), 5)).status, 7);
}

// A runner that only knows how to run without input.
class RecordingRunner : public CommandRunner {
  public:
    using CommandRunner::run;
    // Overriding this one overload would hide the base class's run with optional bytes; the
    // using-declaration above keeps it callable on this type.
    RunOutcome run(const CommandSpec& spec, double timeout) override {
        calls.push_back({spec, timeout});
        return CommandResult{0, "ran", false};
    }
    std::vector<std::pair<CommandSpec, double>> calls;
};

// All three forms must end up in the two-argument run, so three calls are recorded even though two
// of them were given bytes.
TEST(CommandRunnerTest, DefaultInputlessRunnerIgnoresTheBytes) {
    RecordingRunner runner;
    const CommandSpec spec{"/usr/bin/true", {"x"}};
    EXPECT_TRUE(runner.runWithStdin(spec, "secret\n", 4).ok());
    EXPECT_TRUE(runner.run(spec, std::optional<std::string>("secret\n"), 5).ok());
    EXPECT_TRUE(runner.run(spec, std::nullopt, 6).ok());
    ASSERT_EQ(runner.calls.size(), 3u);
    EXPECT_EQ(runner.calls[2].second, 6);
}

TEST(HostToolsTest, RealKillallFindsNoAgentAndSessionFormRunsAsTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    const std::string killall = HostTools{}.path(HostTool::killall);
    if (::access(killall.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs killall (psmisc) at " << killall;
    ProcessRunner runner;
    // No network-authentication agent exists here: killall answers "no such process".
    EXPECT_EQ(ran(runner.run(HostCommands::restartNetAuth(), 15)).status, 1);

    auto who = ran(runner.run(CommandSpec{"/usr/bin/id", {}}.inSession(65534), 15));
    EXPECT_EQ(who.status, 0) << who.output;
    // rfind with position 0 is a prefix test, since id goes on to print the group list.
    EXPECT_EQ(who.output.rfind("uid=65534(nobody) gid=65534(nogroup)", 0), 0u) << who.output;
    // No account is expected for this number. The command must fail through its status, because
    // ran() also reports a runner error as a failure.
    auto unknown = ran(runner.run(CommandSpec{"/usr/bin/id", {}}.inSession(4000123), 15));
    EXPECT_NE(unknown.status, 0);
}

}  // namespace
