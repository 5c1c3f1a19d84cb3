// Raw client sockets for the redirect listener's tests, all on the loopback range.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/connect/loopback_server.hpp"

namespace ConnectKit::test {

// A connection to the listener's port, from `from` (another loopback address) when given.
inline int connectToListener(const char* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(LoopbackServer::port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Everything the listener sends until it closes (empty when it closes without an answer).
inline std::string readToEnd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// Sends `head` on a new connection and returns the whole answer.
inline std::string requestListener(const std::string& head) {
    const int fd = connectToListener();
    if (fd < 0) return "no connection";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer = readToEnd(fd);
    ::close(fd);
    return answer;
}

inline std::size_t entriesIn(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Waits (bounded) until this process has at most `threads` threads and `fds` descriptors.
inline bool settlesTo(std::size_t threads, std::size_t fds) {
    for (int i = 0; i < 300; ++i) {
        if (entriesIn("/proc/self/task") <= threads && entriesIn("/proc/self/fd") <= fds)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace ConnectKit::test
