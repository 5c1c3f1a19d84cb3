/*
 * Starts a program without a shell, feeds it optional input, gathers its output and reports how it
 * ended. run() prepares pipes and spawn attributes, then a single poll loop moves input, output,
 * the exit notice and deadlines along together, so no stream can stall another. Fd holders own the
 * descriptors, and closing one is how the loop records that a stream is finished. After a timeout
 * the loop climbs from SIGTERM to SIGKILL to giving up. Reaping happens in the loop, after it, or
 * on a detached thread.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace brantel_platform::process {
namespace {

using brantel_engine::Err;

// Sole owner of one descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, the second time perhaps hitting an unrelated file.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Gives the raw slot without closing what it holds, so the holder must be empty or its
    // descriptor leaks.
    int* out() { return &fd_; }

  private:
    int fd_ = -1;
};

// O_CLOEXEC keeps both ends out of programs started meanwhile by other threads; the dup2 copies
// made for the child do not carry the flag. On failure errno is left for the caller to report.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_end.out() = fds[0];
    *write_end.out() = fds[1];
    return true;
}

// SIGPIPE is held back on this thread while we feed the child, so a tool that exits without
// reading its input makes our write fail with EPIPE instead of ending the daemon.
class SigpipeHold {
  public:
    SigpipeHold() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        // Remembers whether a SIGPIPE was already waiting, so that the destructor does not swallow
        // one that our writes did not cause.
        sigpending(&pending_before_);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeHold() {
        if (!sigismember(&pending_before_, SIGPIPE)) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            timespec zero{0, 0};
            // The zero timeout takes a pending SIGPIPE without waiting. This must come before the
            // old mask is restored, which could otherwise deliver it.
            while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t old_{};
    sigset_t pending_before_{};
};

std::vector<std::string> child_environment() {
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    for (const char* name : kPassedVariables) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

}  // namespace

std::string RunError::text() const {
    std::string base;
    switch (kind) {
        case Kind::NotAbsolute:
            return "tool path is not absolute";
        case Kind::SpawnFailed:
            base = "cannot start tool";
            break;
        case Kind::PipeFailed:
            base = "cannot create pipe";
            break;
        case Kind::IoFailed:
            base = "tool i/o failed";
            break;
        case Kind::WaitFailed:
            base = "cannot wait for tool";
            break;
    }
    // With ENOENT from the spawn, for example, the text becomes "cannot start tool: No such file
    // or directory".
    if (os_error != 0) base += std::string(": ") + std::strerror(os_error);
    return base;
}

brantel_engine::Result<Outcome, RunError> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const Options& options) {
    if (program.empty() || program.front() != '/')
        return Err{RunError{RunError::Kind::NotAbsolute}};

    // Merging implies capturing and overrides capture_err: both streams share one pipe, and
    // outcome.err stays empty.
    const bool capture_out = options.capture_out || options.merge_output;
    const bool capture_err = options.capture_err && !options.merge_output;
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (options.input && !make_pipe(in_r, in_w))
        return Err{RunError{RunError::Kind::PipeFailed, errno}};
    if (capture_out && !make_pipe(out_r, out_w))
        return Err{RunError{RunError::Kind::PipeFailed, errno}};
    if (capture_err && !make_pipe(err_r, err_w))
        return Err{RunError{RunError::Kind::PipeFailed, errno}};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture_out) posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    if (options.merge_output)
        posix_spawn_file_actions_adddup2(&actions, out_w.get(), 2);
    else if (capture_err)
        posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    // Nothing else of ours (sockets, files, the log) reaches the tool.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    // Blocked and ignored signals survive an exec, so the child gets an empty mask and the default
    // SIGPIPE action whatever this thread has set.
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
        // Group 0 means a new group numbered like the child's pid, which is why signal_tool can
        // reach the whole group through -pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // envp points into these strings, so env_text has to outlive the spawn call.
    auto env_text = options.environment ? *options.environment : child_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Err{RunError{RunError::Kind::SpawnFailed, rc}};
    // Our copies of the child's ends must go: while out_w or err_w stayed open here, reading would
    // never reach end of file.
    in_r.reset();
    out_w.reset();
    err_w.reset();

    // Tells when the tool ends without polling; where the kernel lacks it, a short tick does.
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    using Clock = std::chrono::steady_clock;
    // Each passed deadline moves one step on. With a timeout of 5 s and a grace of 2 s, SIGTERM
    // goes out at 5 s, SIGKILL at 7 s, and the wait is given up at 9 s.
    enum class Phase { Running, Terminating, Killing, GaveUp };
    Phase phase = Phase::Running;
    std::optional<Clock::time_point> phase_deadline;
    if (options.timeout) phase_deadline = Clock::now() + *options.timeout;
    std::optional<Clock::time_point> drain_until;
    bool ended = false;
    int status = 0;
    int io_error = 0;
    int wait_error = 0;

    auto signal_tool = [&](int sig) { ::kill(options.own_process_group ? -pid : pid, sig); };

    // Sees the end without reaping, so that the tool's id (and its group's) stays ours while the
    // rest of a stopped group is swept away.
    auto look_for_end = [&]() {
        // Zeroed because WNOHANG reports success even when nothing has ended; si_pid then stays 0
        // and the check below returns.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) return;
            wait_error = errno;
            ended = true;
            return;
        }
        if (info.si_pid != pid) return;
        // Sweeps the group only after a timeout; when the tool ends by itself, its background
        // children are left running.
        if (phase != Phase::Running && options.own_process_group) ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                wait_error = errno;
                break;
            }
        }
        ended = true;
        exit_fd.reset();
        in_w.reset();
        // A surviving descendant may hold the output pipes open indefinitely, so reading on after
        // the end has a time limit.
        drain_until = Clock::now() + options.drain_bound;
    };

    Outcome outcome;
    {
        SigpipeHold hold;
        std::size_t written = 0;
        const std::string empty;
        const std::string& input = options.input ? *options.input : empty;
        // Closing at once gives the tool its end of file. A zero-length write would never reach
        // the branch that closes the pipe.
        if (options.input && input.empty()) in_w.reset();
        // A blocking write of input larger than the pipe could hang while the tool itself blocks
        // on output we are not reading.
        if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
        for (;;) {
            const auto now = Clock::now();
            // The tool's end alone is not enough: output still in the pipes is read until both are
            // closed, unless waiting failed.
            if (ended && (wait_error != 0 || (out_r.get() < 0 && err_r.get() < 0))) break;
            if (drain_until && now >= *drain_until) break;

            if (!ended && phase_deadline && now >= *phase_deadline) {
                switch (phase) {
                    case Phase::Running:
                        outcome.timed_out = true;
                        signal_tool(SIGTERM);
                        phase = Phase::Terminating;
                        phase_deadline = now + options.grace;
                        break;
                    case Phase::Terminating:
                        signal_tool(SIGKILL);
                        phase = Phase::Killing;
                        phase_deadline = now + options.grace;
                        break;
                    case Phase::Killing:
                        // Not even SIGKILL ended it (a tool stuck in the kernel): collect what
                        // output there is and leave it to a reaper of its own.
                        phase = Phase::GaveUp;
                        phase_deadline.reset();
                        outcome.still_running = true;
                        in_w.reset();
                        drain_until = now + options.drain_bound;
                        break;
                    case Phase::GaveUp:
                        break;
                }
                continue;
            }

            pollfd fds[4];
            int n = 0;
            int idx_in = -1, idx_out = -1, idx_err = -1, idx_exit = -1;
            // Closed streams are left out and their index stays -1, which the handlers below take
            // as nothing to do.
            if (in_w.get() >= 0) fds[idx_in = n++] = {in_w.get(), POLLOUT, 0};
            if (out_r.get() >= 0) fds[idx_out = n++] = {out_r.get(), POLLIN, 0};
            if (err_r.get() >= 0) fds[idx_err = n++] = {err_r.get(), POLLIN, 0};
            if (!ended && exit_fd.get() >= 0) fds[idx_exit = n++] = {exit_fd.get(), POLLIN, 0};

            std::optional<Clock::time_point> wake;
            auto earliest = [&](std::optional<Clock::time_point> t) {
                if (t && (!wake || *t < *wake)) wake = t;
            };
            if (!ended) earliest(phase_deadline);
            earliest(drain_until);
            int wait_ms = -1;
            if (wake) {
                // Rounding up avoids spinning: 0.4 ms left becomes 1 ms, not 0. Waits above 60 s
                // are cut and simply resumed on the next pass, so 90 s is slept as 60 and then 30.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
                wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
            }
            // Without an exit descriptor the loop must look for the end itself: a wait of -1 or
            // 250 becomes 10 ms, while 4 stays 4.
            if (!ended && phase != Phase::GaveUp && exit_fd.get() < 0)
                wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

            if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
                if (errno == EINTR) continue;
                io_error = errno;
                break;
            }
            if (idx_in >= 0 && fds[idx_in].revents) {
                ssize_t w = ::write(in_w.get(), input.data() + written, input.size() - written);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                    if (written == input.size()) in_w.reset();
                } else if (w < 0 && errno == EPIPE && options.input_may_go_unread) {
                    // The caller accepted that input may be ignored, so a closed reader just ends
                    // the feeding. Otherwise EPIPE falls to the next branch and is reported once
                    // the tool is done.
                    in_w.reset();
                } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                    io_error = errno;
                    in_w.reset();
                }
            }
            auto drain = [&](Fd& fd, int idx, std::string& sink) {
                if (idx < 0 || !fds[idx].revents) return;
                char buf[16384];
                ssize_t r = ::read(fd.get(), buf, sizeof buf);
                if (r > 0) {
                    // Reading continues past the cap so that the tool never blocks on a full pipe;
                    // the surplus is dropped. The test precedes the append, so with a cap of 16384
                    // and 10000 bytes held, a further 16384 still go in whole.
                    if (sink.size() < options.output_cap)
                        sink.append(buf, static_cast<std::size_t>(r));
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    fd.reset();
                }
            };
            drain(out_r, idx_out, outcome.out);
            drain(err_r, idx_err, outcome.err);
            // Checked after the drains, either on notice from the exit descriptor or, lacking one,
            // on every pass.
            if (!ended && phase != Phase::GaveUp &&
                (exit_fd.get() < 0 || (idx_exit >= 0 && fds[idx_exit].revents)))
                look_for_end();
        }
    }

    if (!ended) {
        if (outcome.still_running) {
            // The status will never be read by us; a thread of its own keeps it from lingering
            // as a zombie once it does end.
            std::thread([pid] {
                int ignored = 0;
                while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } else {
            // Only a failed poll leaves the loop early: stop the tool rather than leave it.
            signal_tool(SIGKILL);
            // SIGKILL makes this wait short in normal cases, and it reaps the child; the status is
            // unused because io_error is returned below.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Either error discards the collected output, and a wait failure takes precedence. A timeout
    // is no error: it arrives as an Outcome with timed_out set.
    if (wait_error != 0) return Err{RunError{RunError::Kind::WaitFailed, wait_error}};
    if (io_error != 0) return Err{RunError{RunError::Kind::IoFailed, io_error}};
    // For a tool still running there is no status to decode, so exit_status and signal keep their
    // initial values.
    if (ended) {
        if (WIFEXITED(status)) {
            outcome.exit_status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            outcome.signal = WTERMSIG(status);
        }
    }
    return outcome;
}

}  // namespace brantel_platform::process
