#include "tests/support/listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brantel_test {

int bound_loopback_socket(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

std::uint16_t closed_port() {
    int port = 0;
    ::close(bound_loopback_socket(&port));
    return static_cast<std::uint16_t>(port);
}

SilentListener::SilentListener() {
    fd_ = bound_loopback_socket(&port_);
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
}

SilentListener::~SilentListener() {
    ::close(fd_);
}

FullListener::FullListener() {
    listen_fd_ = bound_loopback_socket(&port_);
    if (::listen(listen_fd_, 0) != 0) throw std::runtime_error("listen");
    // Connect until a handshake is left unanswered: the queue is then full.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        queued_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) break;
    }
}

FullListener::~FullListener() {
    for (const int fd : queued_) ::close(fd);
    ::close(listen_fd_);
}

}  // namespace brantel_test
