// A hermetic SMB listener for tests: the engine's server on 127.0.0.1 with a free port, its own
// runtime, torn down on destruction. RawClient speaks NetBIOS framing over a plain socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>

#include "engine/smb/server.hpp"
#include "engine/smb/tests/smb_test_support.hpp"

namespace brantel_test {

class ListenerFixture {
public:
    // `threads` I/O threads: past one, a connection's task may resume on another thread. The
    // blocking pool has two threads of its own and up to `stand_ins` more for waiting ones.
    explicit ListenerFixture(config::Config cfg = test_config(), unsigned threads = 2,
                             std::size_t stand_ins = BlockingPool::kStandIns)
        : runtime_(threads, 2, server::spawn_thread, stand_ins) {
        auto bound = server::Server::bind(runtime_.io(), "127.0.0.1:0", std::move(cfg));
        if (!bound.ok()) throw std::runtime_error("bind failed: " + bound.error().text());
        port_ = bound->local_endpoint().port();
        shutdown_ = std::make_shared<server::ShutdownSignal>();
        asio::co_spawn(runtime_.io(), server::Server::serve(std::move(*bound), shutdown_, runtime_.blocking()),
                       [this](std::exception_ptr, Result<void, server::IoError> r) { done_.set_value(r.ok()); });
    }
    ~ListenerFixture() { stop(); }

    std::uint16_t port() const { return port_; }

    // Triggers shutdown and waits for serve to return; true when it returned success.
    bool stop() {
        if (stopped_) return stopped_ok_;
        stopped_ = true;
        shutdown_->trigger();
        auto fut = done_.get_future();
        stopped_ok_ = fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready && fut.get();
        runtime_.stop();
        return stopped_ok_;
    }

private:
    server::Runtime runtime_;
    std::uint16_t port_ = 0;
    std::shared_ptr<server::ShutdownSignal> shutdown_;
    std::promise<bool> done_;
    bool stopped_ = false;
    bool stopped_ok_ = false;
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    void send_raw(wire::ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    static wire::Bytes framed(wire::ByteView payload, std::uint8_t type = 0) {
        wire::Bytes f{type, std::uint8_t(payload.size() >> 16), std::uint8_t(payload.size() >> 8),
                      std::uint8_t(payload.size())};
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    void send_frame(wire::ByteView payload) { send_raw(framed(payload)); }

    // The next frame's payload, or nothing when the peer closed or the wait ran out.
    std::optional<wire::Bytes> recv_frame(int timeout_ms = 5000) {
        std::uint8_t head[4];
        if (!read_exact(head, 4, timeout_ms)) return std::nullopt;
        const std::size_t len = (std::size_t(head[1]) << 16) | (std::size_t(head[2]) << 8) | head[3];
        wire::Bytes payload(len);
        if (len && !read_exact(payload.data(), len, timeout_ms)) return std::nullopt;
        return payload;
    }
    // True when the server closes the connection within the wait (EOF or reset).
    bool closed_within(int timeout_ms) {
        std::uint8_t b;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            auto n = ::recv(fd_, &b, 1, 0);
            if (n <= 0) return true;
        }
    }
    // True when nothing arrives and the connection stays open for the wait.
    bool silent_for(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

private:
    bool read_exact(std::uint8_t* out, std::size_t len, int timeout_ms) {
        std::size_t done = 0;
        while (done < len) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            auto n = ::recv(fd_, out + done, len - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
};

}  // namespace brantel_test
