/*
 * Starts programs with fork and exec and learns through a close-on-exec pipe whether the exec
 * worked: a successful exec closes the write end and the starter reads end of file, a failed one
 * sends data first. startDetached forks twice and leaves no child behind, while startInSession
 * returns a child that startedExit or reapWhenDone must collect. A separate slot holds one
 * relaunch request, set while the application runs and emptied as it ends.
 */
#include "platform/desktop/detached_start.hpp"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>

namespace brantel_platform {
namespace {

// Asked for and read on the GUI thread only.
struct Relaunch {
    std::string program;
    std::function<void()> notStarted;
};
std::optional<Relaunch>& relaunch() {
    static std::optional<Relaunch> asked;
    return asked;
}

// The pointers borrow the strings' own storage, so program and args must outlive the result. The
// closing null is what execv takes as the end of the list.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty() || program.front() != '/') return false;
    // Built before the fork: in the child of a threaded process, allocating could wait forever for
    // a lock another thread held.
    std::vector<char*> argv = argvOf(program, args);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        // The middle process: a new session, then the program in a grandchild, then gone.
        ::close(pipeFds[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execv(program.c_str(), argv.data());
            const char failed = 1;  // exec failed: tell the starter through the pipe
            (void)!::write(pipeFds[1], &failed, 1);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(pipeFds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char failed = 0;
    ssize_t n;
    while ((n = ::read(pipeFds[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    ::close(pipeFds[0]);
    // A missing program still lets the middle process exit with 0, but the byte in the pipe makes
    // n 1 and the answer false; a failed second fork shows in the exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

brantel_engine::Result<pid_t, int> startInSession(const std::string& program,
                                                  const std::vector<std::string>& args) {
    if (program.empty() || program.front() != '/') return brantel_engine::Err{ENOENT};
    std::vector<char*> argv = argvOf(program, args);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return brantel_engine::Err{errno};
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved before the closes, which may change errno.
        const int error = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return brantel_engine::Err{error};
    }
    if (child == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing of ours but the error pipe (closed by exec) reaches the program.
        const unsigned keep = static_cast<unsigned>(pipeFds[1]);
        // With the pipe at 7 this closes 3 to 6, then 8 and up; at 3 the first range is empty.
        if (keep > 3) ::close_range(3, keep - 1, 0);
        ::close_range(keep + 1, ~0U, 0);
        ::execv(program.c_str(), argv.data());
        const int error = errno;
        (void)!::write(pipeFds[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    int error = 0;
    ssize_t n;
    while ((n = ::read(pipeFds[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(pipeFds[0]);
    // Data means exec failed, so the child is collected here and the caller gets no pid to reap.
    if (n > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return brantel_engine::Err{error != 0 ? error : EIO};
    }
    return child;
}

// Gives the raw wait status, to be read with WIFEXITED and the like. It also returns nothing if
// waitpid fails, for example once the child was already reaped.
std::optional<int> startedExit(pid_t child) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == child) return status;
    return std::nullopt;
}

void reapWhenDone(pid_t child) {
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::string selfExecutable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

void requestRelaunch(std::string program, std::function<void()> notStarted) {
    relaunch() = Relaunch{std::move(program), std::move(notStarted)};
}

std::optional<std::string> relaunchRequested() {
    if (!relaunch()) return std::nullopt;
    return relaunch()->program;
}

void relaunchIfRequested() {
    // Empties the slot first, so a second call starts nothing.
    auto asked = std::exchange(relaunch(), std::nullopt);
    if (!asked) return;
    if (!startDetached(asked->program, {}) && asked->notStarted) asked->notStarted();
}

}  // namespace brantel_platform
