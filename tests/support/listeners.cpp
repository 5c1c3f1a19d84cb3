/*
 * Opens loopback TCP sockets that refuse a client or leave it waiting, each in a different way.
 * Every listener binds through bound_loopback_socket and then differs in who accepts: nobody, a
 * background thread that keeps the connections unanswered, or nobody with the queue filled
 * beforehand. That thread and its callers share the taken descriptors and the dropping flag under
 * one mutex.
 */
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
    // Port 0 makes the kernel choose a free port, which getsockname reads back once the bind is
    // done.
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

SilentBucket::SilentBucket() {
    fd_ = bound_loopback_socket(&port_);
    if (::listen(fd_, 64) != 0) throw std::runtime_error("listen");
    taker_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms bound lets the loop notice stop_ even when no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mutex_);
            // Checked under the lock drop_all holds, so a connection is caught either by its sweep
            // or here. It is still recorded, to be counted and closed later.
            if (dropping_) ::shutdown(c, SHUT_RDWR);
            taken_.push_back(c);
            changed_.notify_all();
        }
    });
}

SilentBucket::~SilentBucket() {
    stop_ = true;
    // The thread uses fd_ and appends to taken_, so it must end before either is torn down; after
    // that taken_ needs no lock.
    taker_.join();
    for (const int c : taken_) ::close(c);
    ::close(fd_);
}

std::size_t SilentBucket::connections() {
    std::lock_guard lock(mutex_);
    return taken_.size();
}

bool SilentBucket::wait_for_connections(std::size_t count, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so connections taken before the call count too.
    return changed_.wait_for(lock, within, [&] { return taken_.size() >= count; });
}

void SilentBucket::drop_all() {
    std::lock_guard lock(mutex_);
    dropping_ = true;
    for (const int c : taken_) ::shutdown(c, SHUT_RDWR);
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
        // Kept open so that each connection holds its place in the queue.
        queued_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        // Zero means the handshake was still pending after 200 ms; any other result leads to
        // another attempt.
        if (::poll(&p, 1, 200) == 0) break;
    }
}

FullListener::~FullListener() {
    for (const int fd : queued_) ::close(fd);
    ::close(listen_fd_);
}

}  // namespace brantel_test
