// This test binary started again as a peer process, with extra environment entries that name its
// role (the role's code runs from a static initialiser, before any test, and exits). Waiting has
// an optional bound, so a peer that hangs fails its test instead of the whole run.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ConnectKit::test {

class SelfPeer {
  public:
    // `env`: entries "NAME=value" added to this process's environment.
    explicit SelfPeer(const std::vector<std::string>& env) {
        std::vector<std::string> all;
        for (char** e = environ; *e; ++e) all.emplace_back(*e);
        all.insert(all.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& s : all) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        char* argv[] = {self.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~SelfPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    SelfPeer(const SelfPeer&) = delete;
    SelfPeer& operator=(const SelfPeer&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status (128 + the signal for a killed peer), or -1 when there is no peer.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return statusOf(status);
    }
    // The same, or nothing when the peer is still running after `bound`; it is then killed.
    std::optional<int> waitAtMost(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return statusOf(status);
            }
            if (r < 0) return -1;
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                (void)wait();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

  private:
    static int statusOf(int status) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid_ = -1;
};

}  // namespace ConnectKit::test
