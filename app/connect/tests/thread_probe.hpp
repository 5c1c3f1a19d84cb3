// What a thread of this process is blocked in, read from /proc: the number of the system call it
// waits in (for example SYS_flock or SYS_futex), so a test can tell a wait on the file lock from a
// wait on a mutex without timing anything.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace ConnectKit::test {

inline pid_t currentThreadID() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The system call thread `tid` of this process is in, or -1 while it runs in user space.
inline long systemCallOf(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(f >> first) || first == "running") return -1;
    try {
        return std::stol(first);
    } catch (...) {
        return -1;
    }
}

// Waits (bounded by a generous limit, so a broken build fails instead of hanging) until thread
// `tid` sits in system call `number`.
inline bool waitsInSystemCall(pid_t tid, long number) {
    for (int i = 0; i < 2000; ++i) {
        if (tid > 0 && systemCallOf(tid) == number) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace ConnectKit::test
