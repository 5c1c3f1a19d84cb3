// Loopback sockets the tests point clients at: a port nothing listens on, listeners whose
// connections are never answered, and one whose queue is full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brantel_test {

// A TCP socket bound to 127.0.0.1 on a free port (not listening yet); its port in `port`.
int bound_loopback_socket(int* port);

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t closed_port();

// A listening socket on 127.0.0.1 whose connections wait in the kernel's backlog and are never
// answered: an exchange with it ends only by its time-out or its cancellation.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A listener on 127.0.0.1 that takes every connection and never sends a byte (a bucket that takes
// connections and never answers), counting the connections it took.
class SilentBucket {
  public:
    SilentBucket();
    ~SilentBucket();
    SilentBucket(const SilentBucket&) = delete;
    SilentBucket& operator=(const SilentBucket&) = delete;
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections();
    // Until `count` connections were taken; false when `within` passes first.
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds within);
    // Every connection taken, and every one taken from now on, is closed at once (so a call
    // that still waits ends, and so do its further attempts).
    void drop_all();

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> taken_;
    bool dropping_ = false;
    std::thread taker_;
};

// A listener on 127.0.0.1 that never accepts, its queue filled: the kernel drops every further
// handshake, so a connect to it waits until its caller gives up.
class FullListener {
  public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    int port() const { return port_; }

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::vector<int> queued_;
};

}  // namespace brantel_test
