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
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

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

// A child of the test that reports a process id once it is ready, then waits until the test lets
// it go, and ends with the status its body answers.
class WaitingChild {
  public:
    explicit WaitingChild(const std::function<int(WaitingChild&)>& body) {
        if (::pipe(ready_) != 0 || ::pipe(go_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready_[0]);
            ::close(go_[1]);
            ::_exit(body(*this));
        }
        ::close(ready_[1]);
        ::close(go_[0]);
    }
    ~WaitingChild() { (void)release(); }

    // In the child.
    void report(pid_t pid) { (void)!::write(ready_[1], &pid, sizeof pid); }
    void waitForRelease() {
        char c = 0;
        (void)!::read(go_[0], &c, 1);
    }

    pid_t pid() const { return pid_; }

    // What the child reported; none when it ended (or never started) first.
    std::optional<pid_t> reported() {
        pid_t pid = 0;
        if (pid_ <= 0 || ::read(ready_[0], &pid, sizeof pid) != sizeof pid) return std::nullopt;
        return pid;
    }
    // Lets the child go and answers its wait status (-1 when there is none).
    int release() {
        if (pid_ <= 0) return -1;
        ::close(go_[1]);
        ::close(ready_[0]);
        int status = 0;
        ::waitpid(std::exchange(pid_, 0), &status, 0);
        return status;
    }

  private:
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A tracer attached to a thread other than the main one is seen too: a process may call from any
// of its threads.
TEST(HelperIpcTest, ATracerOfAnyThreadIsNamed) {
    WaitingChild child([](WaitingChild& self) {
        std::thread worker([&self] {
            self.report(static_cast<pid_t>(::gettid()));
            for (;;) ::pause();
        });
        worker.detach();
        self.waitForRelease();
        return 0;
    });
    const auto tid = child.reported();
    ASSERT_TRUE(tid);
    const pid_t pid = child.pid();
    ASSERT_NE(pid, *tid);
    auto seen = ipc::exposure_of(pid, ::getuid());
    ASSERT_TRUE(seen.ok()) << seen.error().text;
    EXPECT_EQ(seen->tracer, 0);

    ASSERT_EQ(::ptrace(PTRACE_SEIZE, *tid, nullptr, nullptr), 0) << std::strerror(errno);
    seen = ipc::exposure_of(pid, ::getuid());
    // The traced thread ends with its process; as its tracer, this process reaps it.
    ::kill(pid, SIGKILL);
    ::waitpid(*tid, nullptr, __WALL);
    (void)child.release();
    ASSERT_TRUE(seen.ok()) << seen.error().text;
    EXPECT_EQ(seen->tracer, ::getpid());
}

// A process of an ordinary user may be attached to by its user's other processes unless it is
// not dumpable; one of root's by root alone. The guard nests and gives the flag back.
TEST(HelperIpcTest, NotDumpableClosesTheProcessToItsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read another user's process";
    EXPECT_FALSE(ipc::exposure_of(::getpid(), 0)->attachable);
    for (bool guarded : {false, true}) {
        SCOPED_TRACE(guarded ? "guarded" : "plain");
        WaitingChild child([guarded](WaitingChild& self) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                return 2;
            // As a program that user started is (the change of user made this one not dumpable).
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            if (guarded) {
                ipc::NotDumpable outer;
                { ipc::NotDumpable inner; }
                self.report(::getpid());
                self.waitForRelease();
            } else {
                self.report(::getpid());
                self.waitForRelease();
            }
            return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 ? 0 : 1;
        });
        auto pid = child.reported();
        ASSERT_TRUE(pid);
        auto seen = ipc::exposure_of(*pid, 65534);
        const int status = child.release();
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
        WaitingChild child([&row](WaitingChild& self) {
            if (::unshare(row.flags) != 0) return 3;
            if (row.flags & CLONE_NEWPID) {
                const pid_t inner = ::fork();
                if (inner == 0) {
                    self.waitForRelease();
                    ::_exit(0);
                }
                self.report(inner);
                ::waitpid(inner, nullptr, 0);
                return 0;
            }
            ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
            self.report(::getpid());
            self.waitForRelease();
            return 0;
        });
        const auto pid = child.reported();
        std::optional<std::string> why;
        bool attachable = false;
        if (pid) {
            why = ipc::foreign_namespace(*pid);
            if (auto seen = ipc::exposure_of(*pid, ::geteuid()); seen.ok()) attachable = seen->attachable;
        }
        const int status = child.release();
        if (!pid && WIFEXITED(status) && WEXITSTATUS(status) == 3) {
            std::cout << "[ SKIPPED ] " << row.name << ": this system does not let the test unshare it\n";
            continue;
        }
        ASSERT_TRUE(pid) << status;
        EXPECT_EQ(why, row.why);
        if ((row.flags & CLONE_NEWUSER) && ::geteuid() == 0) {
            EXPECT_TRUE(attachable);
        }
    }
}

}  // namespace
