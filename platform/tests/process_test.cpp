#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

namespace {

using brantel_platform::process::Options;
using brantel_platform::process::run;
using brantel_platform::process::RunError;

TEST(Process, FeedsInputAndCapturesBothStreams) {
    Options opts;
    opts.input = std::string("line one\nline two\n");
    auto r = run("/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, opts);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->exit_status, 3);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out, "line one\nline two\n");
    EXPECT_EQ(r->err, "oops\n");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
    Options opts;
    opts.input = std::string(1 << 20, 'x');
    auto r = run("/bin/sh", {"-c", "cat; cat /dev/null"}, opts);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.size(), std::size_t{1} << 20);
}

TEST(Process, RefusesRelativeProgramAndReportsMissingOne) {
    auto rel = run("sh", {"-c", "true"});
    ASSERT_FALSE(rel.ok());
    EXPECT_EQ(rel.error().kind, RunError::Kind::NotAbsolute);
    auto missing = run("/nonexistent/tool", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, RunError::Kind::SpawnFailed);
}

TEST(Process, ChildSeesOnlyTheFixedEnvironment) {
    ::setenv("BRANTEL_PASSWORD", "must-not-leak", 1);
    ::setenv("BRANTEL_KEYCHAIN_DIR", "/var/tmp/somewhere", 1);
    auto r = run("/usr/bin/env", {});
    ::unsetenv("BRANTEL_PASSWORD");
    ::unsetenv("BRANTEL_KEYCHAIN_DIR");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.find("must-not-leak"), std::string::npos);
    EXPECT_NE(r->out.find("BRANTEL_KEYCHAIN_DIR=/var/tmp/somewhere"), std::string::npos);
    EXPECT_NE(r->out.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos);
}

TEST(Process, ToolThatIgnoresItsInputIsNotFatal) {
    Options opts;
    opts.input = std::string(1 << 20, 'y');
    auto r = run("/bin/true", {}, opts);
    // Either the tool ended before reading (our write failed) or it read nothing: no SIGPIPE.
    if (r.ok())
        EXPECT_EQ(r->exit_status, 0);
    else
        EXPECT_EQ(r.error().kind, RunError::Kind::IoFailed);
}

TEST(Process, ReportsTheEndingSignal) {
    auto r = run("/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->signal, SIGTERM);
    EXPECT_FALSE(r->success());
}

}  // namespace

namespace {

TEST(Process, TimeOutEscalatesAndExactEnvironmentReplacesOurs) {
    Options opts;
    opts.timeout = std::chrono::milliseconds(100);
    opts.grace = std::chrono::milliseconds(200);
    opts.merge_output = true;
    opts.environment = std::vector<std::string>{"ONLY=this"};
    // The tool must ignore SIGTERM before the time-out sends it: a shell that a busy machine has
    // not yet brought to its trap ends by that SIGTERM instead. Such a run is told by its ending
    // (a shell whose trap is set cannot end by SIGTERM) and run again with twice the time-out.
    auto attempt = [&] {
        return run("/bin/sh", {"-c", "trap '' TERM; echo $ONLY; echo \"[$HOME]\" >&2; sleep 5"}, opts);
    };
    auto r = attempt();
    for (int again = 0; again < 8 && r.ok() && r->signal == SIGTERM; ++again) {
        *opts.timeout *= 2;
        r = attempt();
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_EQ(r->out, "this\n[]\n");
    EXPECT_EQ(r->err, "");
}

}  // namespace
