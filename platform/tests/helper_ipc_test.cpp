#include "platform/helper_ipc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>

#include "tests/support/temp_dir.hpp"

namespace {

namespace ipc = brantel_platform::helper_ipc;

// What may steer a process, read from a child started with chosen loader variables (an empty one
// brings in nothing) and then traced by this process.
TEST(HelperIpcTest, ExposureNamesTheLoadersVariablesAndATracer) {
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleepPath, seconds, nullptr};
    char preload[] = "LD_PRELOAD=";
    char audit[] = "LD_AUDIT=/nonexistent/audit.so";
    char libraryPath[] = "LD_LIBRARY_PATH=/nonexistent";
    char other[] = "LD_BIND_NOW=1";
    char* envp[] = {preload, audit, libraryPath, other, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, sleepPath, &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    // The new program's environment is in place a moment after the spawn returns.
    for (int i = 0;
         i < 200 && brantel_test::slurp("/proc/" + std::to_string(child) + "/environ").empty(); ++i)
        ::usleep(10000);

    auto seen = ipc::exposure_of(child, ::getuid());
    ASSERT_TRUE(seen.ok()) << seen.error().text;
    EXPECT_EQ(seen->loaderVariables, (std::vector<std::string>{"LD_LIBRARY_PATH", "LD_AUDIT"}));
    EXPECT_EQ(seen->tracer, 0);

    ASSERT_EQ(::ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0) << std::strerror(errno);
    seen = ipc::exposure_of(child, ::getuid());
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen->tracer, ::getpid());

    EXPECT_FALSE(ipc::exposure_of(999999999, 0).ok());
}

// A process of an ordinary user may be attached to by its user's other processes unless it is
// not dumpable; one of root's by root alone. The guard nests and gives the flag back.
TEST(HelperIpcTest, NotDumpableClosesTheProcessToItsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read another user's process";
    EXPECT_FALSE(ipc::exposure_of(::getpid(), 0)->attachable);
    for (bool guarded : {false, true}) {
        SCOPED_TRACE(guarded ? "guarded" : "plain");
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            // As a program that user started is (the change of user made this one not dumpable).
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            char c = 0;
            if (guarded) {
                ipc::NotDumpable outer;
                { ipc::NotDumpable inner; }
                (void)!::write(ready[1], "x", 1);
                (void)!::read(go[0], &c, 1);
            } else {
                (void)!::write(ready[1], "x", 1);
                (void)!::read(go[0], &c, 1);
            }
            ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 ? 0 : 1);
        }
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        auto seen = ipc::exposure_of(child, 65534);
        (void)!::write(go[1], "x", 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
        ASSERT_TRUE(seen.ok()) << seen.error().text;
        EXPECT_EQ(seen->attachable, !guarded);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// A process in namespaces of its own is named for it, before anything else is judged: in a user
// namespace that leaves uid 0 unmapped a process that is not dumpable shows its files as root's,
// yet the namespace's owner may attach to it.
TEST(HelperIpcTest, ForeignNamespacesAreNamed) {
    EXPECT_EQ(ipc::foreign_namespace(::getpid()), std::nullopt);
    struct Row {
        const char* name;
        int flags;  // what the child unshares; CLONE_NEWPID puts its own child in the namespace
        bool needsRoot;
        const char* why;
    };
    const Row rows[] = {
        {"own user namespace", CLONE_NEWUSER, false, "it runs in a user namespace other than the helper's"},
        {"own pid namespace", CLONE_NEWPID, true, "it runs in a pid namespace other than the helper's"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) continue;
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            if (::unshare(row.flags) != 0) ::_exit(3);
            pid_t inner = ::getpid();
            if (row.flags & CLONE_NEWPID) {
                inner = ::fork();
                if (inner < 0) ::_exit(4);
                if (inner > 0) {
                    (void)!::write(ready[1], &inner, sizeof inner);
                    ::waitpid(inner, nullptr, 0);
                    ::_exit(0);
                }
            } else {
                ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
                (void)!::write(ready[1], &inner, sizeof inner);
            }
            char c = 0;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        pid_t inner = 0;
        const bool started = ::read(ready[0], &inner, sizeof inner) == sizeof inner;
        std::optional<std::string> why;
        bool attachable = false;
        if (started) {
            why = ipc::foreign_namespace(inner);
            if (auto seen = ipc::exposure_of(inner, ::geteuid()); seen.ok()) attachable = seen->attachable;
        }
        for (int fd : {ready[1], go[1]}) ::close(fd);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (int fd : {ready[0], go[0]}) ::close(fd);
        if (!started && WIFEXITED(status) && WEXITSTATUS(status) == 3) {
            std::cout << "[ SKIPPED ] " << row.name << ": this system does not let the test unshare it\n";
            continue;
        }
        ASSERT_TRUE(started) << status;
        EXPECT_EQ(why, row.why);
        if ((row.flags & CLONE_NEWUSER) && ::geteuid() == 0) {
            EXPECT_TRUE(attachable);
        }
    }
}

}  // namespace
