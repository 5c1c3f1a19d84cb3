// The byte transport under the control client: one blocking TCP connection to the daemon's control
// interface, one request written, the answer read in chunks against a deadline, then closed. No
// reuse, no TLS, no buffering beyond one receive buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace BrantelKit::Socket {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Largest chunk one read returns.
inline constexpr size_t kChunkBytes = 65536;
// Deadline of a read that is given none.
inline constexpr std::chrono::seconds kDefaultReadWait{10};

struct SocketError {
    enum class Kind : uint8_t {
        cannotOpen,  // resolution, socket creation or connect failed
        lost,        // a send or receive failed, or the peer stopped accepting bytes
        timedOut,    // the read deadline passed
    };
    Kind kind;

    std::string text() const;
    bool operator==(const SocketError&) const = default;
};

template <class T>
using Result = brantel_engine::Result<T, SocketError>;

// Owns one connected stream socket; the descriptor is closed by close() or when the handle goes.
// A handle serves one request of one caller, so its calls need no lock of their own.
class Handle {
  public:
    explicit Handle(int fd) : fd_(fd) {}
    Handle(Handle&& other) noexcept : fd_(other.fd_), closed_(other.closed_) {
        other.closed_ = true;
    }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    // Sends every byte in order; an empty buffer sends nothing.
    Result<void> write(std::span<const uint8_t> bytes);
    // The next chunk (1 to 64 KiB), or nothing when the peer has closed its side. Without a
    // deadline the read waits at most kDefaultReadWait.
    Result<std::optional<std::vector<uint8_t>>> read(std::optional<Deadline> deadline);
    // Closes the descriptor once; later calls do nothing.
    void close();

    int fd() const { return fd_; }
    bool closed() const { return closed_; }

  private:
    int fd_;
    bool closed_ = false;
};

// Resolves `host` (IPv4, or IPv6 when it holds ":") and connects to the first address. Without a
// deadline the connect blocks as long as the system lets it; with one, a connect still pending
// at the deadline gives cannotOpen.
Result<Handle> open(const std::string& host, int64_t port,
                    std::optional<Deadline> deadline = std::nullopt);

}  // namespace BrantelKit::Socket
