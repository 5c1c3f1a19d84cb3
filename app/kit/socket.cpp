/*
 * Turns the system's socket calls into results: open resolves and connects, then hands the
 * descriptor to a Handle, whose write and read loop over partial sends, interrupted calls and
 * receive time-outs. Until that Handle exists the descriptor and the address list have no owner,
 * so the early returns in open release them by hand. Deadlines are points on the steady clock, so
 * a retry waits only for what is left.
 */
#include "app/kit/socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace BrantelKit::Socket {

using brantel_engine::Err;

std::string SocketError::text() const {
    switch (kind) {
        case Kind::cannotOpen:
            return "cannot open a connection";
        case Kind::lost:
            return "the connection was lost";
        case Kind::timedOut:
            return "timed out waiting for the answer";
    }
    return "socket error";
}

// The descriptor held so far is closed first, which is why self-assignment must be skipped: it
// would close the one being kept. Marking the source closed leaves a single owner.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        closed_ = other.closed_;
        other.closed_ = true;
    }
    return *this;
}

namespace {

// A non-blocking connect waited for until `deadline`; the socket is blocking again afterwards.
bool connectBefore(int fd, const sockaddr* address, socklen_t length, Deadline deadline) {
    // The flags are kept for restoring after the connect. The failure paths don't restore them, as
    // the caller then closes the descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return false;
        for (;;) {
            // Rounded up, so 0.4 ms left still polls for 1 ms; truncated to 0 it would end the
            // wait early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60'000)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;  // the loop's check of the deadline ends a time-out
            // A failed connect also makes the socket ready, so readiness alone proves nothing;
            // SO_ERROR holds the outcome.
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return false;
            break;
        }
    }
    // Handle::read needs a blocking socket: on a non-blocking one recv would return at once and
    // its loop would spin until the deadline.
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

Result<Handle> open(const std::string& host, int64_t port, std::optional<Deadline> deadline) {
    // A port outside the TCP range would otherwise be wrapped by the resolver into another port.
    if (port < 1 || port > 65535) return Err{SocketError{SocketError::Kind::cannotOpen}};
    addrinfo hints{};
    hints.ai_family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
        if (list) freeaddrinfo(list);
        return Err{SocketError{SocketError::Kind::cannotOpen}};
    }
    // Only the first address is tried: callers pass a numeric loopback address.
    const addrinfo* a = list;
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(list);
        return Err{SocketError{SocketError::Kind::cannotOpen}};
    }
    if (deadline) {
        // The address points into the list, so the list is freed only after the connect.
        const bool connected = connectBefore(fd, a->ai_addr, a->ai_addrlen, *deadline);
        freeaddrinfo(list);
        if (!connected) {
            ::close(fd);
            return Err{SocketError{SocketError::Kind::cannotOpen}};
        }
        return Handle(fd);
    }
    int rc;
    do {
        rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    freeaddrinfo(list);
    if (rc != 0) {
        ::close(fd);
        return Err{SocketError{SocketError::Kind::cannotOpen}};
    }
    return Handle(fd);
}

// A send may take only part of the buffer: if 65536 of 100000 bytes go out, the next call starts
// there with the other 34464. After an error, part of the request may already have been sent.
Result<void> Handle::write(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a peer that has gone yields an error here instead of SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return Err{SocketError{SocketError::Kind::lost}};
        }
    }
    return {};
}

Result<std::optional<std::vector<uint8_t>>> Handle::read(std::optional<Deadline> deadline) {
    // Fixed once before the loop, so interrupted calls can't extend the default wait.
    const Deadline until = deadline.value_or(Clock::now() + kDefaultReadWait);
    std::vector<uint8_t> buffer(kChunkBytes);
    for (;;) {
        const auto left = until - Clock::now();
        // Tested before receiving, so a deadline already past gives timedOut even when bytes are
        // waiting.
        if (left <= Clock::duration::zero()) return Err{SocketError{SocketError::Kind::timedOut}};
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeval tv{};
        tv.tv_sec = time_t(us / 1000000);
        tv.tv_usec = suseconds_t(us % 1000000);
        // A zero time-out means "wait for ever"; what is left of the deadline is never that.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n == 0) return std::optional<std::vector<uint8_t>>{};
        if (n > 0) {
            buffer.resize(size_t(n));
            return std::optional<std::vector<uint8_t>>{std::move(buffer)};
        }
        // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK; going round again lets the
        // deadline test decide whether time is really up.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Err{SocketError{SocketError::Kind::lost}};
    }
}

void Handle::close() {
    if (closed_) return;
    ::close(fd_);
    closed_ = true;
}

}  // namespace BrantelKit::Socket
