// The control server under pressure: slow peers without the token hold no serving slot, a bounded
// set of pending heads, a cap on requests served at once, and no spinning while the process is out
// of descriptors.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>

#include "daemon/control/tests/control_fixture.hpp"
#include "engine/log.hpp"

namespace brantel_control_test {
namespace {

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

// Sends one byte of a request head every second to each connection until stopped.
class Drip {
  public:
    explicit Drip(std::vector<int> fds) : fds_(std::move(fds)) {
        thread_ = std::thread([this] {
            const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            for (std::size_t i = 0; !stop_.load(); ++i) {
                for (int fd : fds_) ::send(fd, head.data() + i % head.size(), 1, MSG_NOSIGNAL);
                for (int t = 0; t < 10 && !stop_.load(); ++t)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Drip() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }

  private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string status_request() {
    return "GET /status HTTP/1.1\r\nX-Brantel-Token: " + std::string(kToken) + "\r\n\r\n";
}

TEST(ControlLimits, SlowPeersWithoutTheTokenHoldNoServingSlot) {
    // Peers that send their head a byte a second would have held every serving slot until the
    // head deadline; a good request must not wait for them, whether they are more than the
    // slots or more than half the pending heads.
    for (std::size_t slow : {std::size_t{64}, std::size_t{160}}) {
        ControlServer server;
        std::vector<int> fds;
        for (std::size_t i = 0; i < slow; ++i) {
            int fd = connect_loopback(server.port());
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        Drip drip(std::move(fds));
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            int good = connect_loopback(server.port());
            ASSERT_GE(good, 0);
            send_text(good, status_request());
            // Within the head deadline, which the slow peers' slots would have lasted.
            const auto bound = std::chrono::milliseconds(kHeadDeadline - std::chrono::seconds(1));
            EXPECT_EQ(status_within(good, static_cast<int>(bound.count())), 200)
                << slow << " slow peers, round " << round;
            ::close(good);
        }
    }
}

TEST(ControlLimits, TheOldestPendingHeadMakesRoomForANewConnection) {
    ControlServer server;
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> fds;
    for (std::size_t i = 0; i < kMaxPendingHeads; ++i) {
        int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    int newest = connect_loopback(server.port());
    ASSERT_GE(newest, 0);
    // The oldest is closed (its read ends) long before its head deadline would have closed it.
    EXPECT_EQ(status_within(fds.front(), 2000), -1);
    const bool before_deadline = std::chrono::steady_clock::now() - started < kHeadDeadline - std::chrono::seconds(1);
    // The newest is still served.
    send_text(newest, "GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_within(newest, 10000), 204);
    ::close(newest);
    for (int fd : fds) ::close(fd);
    if (!before_deadline) GTEST_SKIP() << "the machine was too slow to tell eviction from the deadline";
}

TEST(ControlLimits, RequestsPastTheTokenBeyondTheCapWaitForAFreeSlot) {
    // Every job of POST /tools blocks until released, and there are threads for more jobs than
    // slots: once 32 jobs have started, every slot is held.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    auto entered = std::make_shared<std::atomic<int>>(0);
    ControlServer server(
        StorageSummary{},
        [open, entered](ControlState& s) {
            s.hooks.tools = [open, entered](const StatePtr&, std::string_view) {
                ++*entered;
                open.wait();
                return Answer{200, "{}"};
            };
        },
        kMaxConnections + 8);
    std::vector<int> holding;
    const std::string tools = "POST /tools HTTP/1.1\r\nX-Brantel-Token: " + std::string(kToken) +
                              "\r\nContent-Length: 2\r\n\r\n{}";
    for (std::size_t i = 0; i <= kMaxConnections; ++i) {
        int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        send_text(fd, tools);
        holding.push_back(fd);
    }
    for (int i = 0; i < 1000 && entered->load() < static_cast<int>(kMaxConnections); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(entered->load(), static_cast<int>(kMaxConnections));
    // The request beyond the cap, and a health check, wait for a slot.
    int waiting = connect_loopback(server.port());
    ASSERT_GE(waiting, 0);
    send_text(waiting, "GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_within(waiting, 300), 0);
    EXPECT_EQ(entered->load(), static_cast<int>(kMaxConnections));
    gate->set_value();
    EXPECT_EQ(status_within(waiting, 10000), 204);
    for (int fd : holding) {
        EXPECT_EQ(status_within(fd, 10000), 200);
        ::close(fd);
    }
    EXPECT_EQ(entered->load(), static_cast<int>(kMaxConnections) + 1);
    ::close(waiting);
}

// Routes that take long hold none of the pool's own threads from the next request: /status is
// answered while more POST /index/refresh run (each held until released) than the pool has
// threads.
TEST(ControlLimits, StatusIsAnsweredWhileLongRoutesOutnumberTheThreads) {
    constexpr int kThreads = 2;
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    auto entered = std::make_shared<std::atomic<int>>(0);
    ControlServer server(
        StorageSummary{},
        [open, entered](ControlState& s) {
            s.hooks.index_refresh = [open, entered](const StatePtr&) {
                ++*entered;
                open.wait();
                return Answer{200, "{}"};
            };
        },
        kThreads);
    const std::string refresh = "POST /index/refresh HTTP/1.1\r\nX-Brantel-Token: " + std::string(kToken) +
                                "\r\nContent-Length: 0\r\n\r\n";
    std::vector<int> refreshing;
    for (int i = 0; i < kThreads + 2; ++i) {
        int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        send_text(fd, refresh);
        refreshing.push_back(fd);
    }
    for (int i = 0; i < 1000 && entered->load() < kThreads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(entered->load(), kThreads);
    int status = connect_loopback(server.port());
    ASSERT_GE(status, 0);
    send_text(status, "GET /status HTTP/1.1\r\nX-Brantel-Token: " + std::string(kToken) + "\r\n\r\n");
    const int answered = status_within(status, 60000);
    gate->set_value();
    EXPECT_EQ(answered, 200) << "0: no answer while the refreshes ran";
    for (int fd : refreshing) {
        EXPECT_EQ(status_within(fd, 10000), 200);
        ::close(fd);
    }
    EXPECT_EQ(entered->load(), kThreads + 2);
    ::close(status);
}

// Lowers the descriptor limit and fills every free descriptor below it; undone when it goes.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        int highest = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(e.path().filename().c_str()));
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest + 32);
        ::setrlimit(RLIMIT_NOFILE, &low);
        fill();
        // A descriptor the server was still closing (the connection it just answered) frees up
        // a moment later: take that one too.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fill();
    }
    void fill() {
        for (;;) {
            int fd = ::dup(0);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() { release(); }
    void release() {
        for (int fd : fillers_) ::close(fd);
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

  private:
    rlimit old_{};
    std::vector<int> fillers_;
};

TEST(ControlLimits, OutOfDescriptorsBacksOffInsteadOfSpinning) {
    ControlServer server;
    {
        // One answered request first, so the server has finished its own start-up file work
        // (which opens and closes descriptors) before the table is filled.
        int warm = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in w{};
        w.sin_family = AF_INET;
        w.sin_port = htons(server.port());
        w.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(warm, reinterpret_cast<sockaddr*>(&w), sizeof w), 0);
        send_text(warm, "GET /health HTTP/1.1\r\n\r\n");
        ASSERT_EQ(status_within(warm, 10000), 204);
        ::close(warm);
    }
    int client = ::socket(AF_INET, SOCK_STREAM, 0);  // made while descriptors are still free
    ASSERT_GE(client, 0);
    brantel_engine::log::CaptureForTest logs;
    DescriptorsExhausted exhausted;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send_text(client, "GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_within(client, 500), 0);
    exhausted.release();
    EXPECT_EQ(status_within(client, 10000), 204);
    ::close(client);

    std::size_t warnings = 0;
    for (const auto& line : logs.lines())
        if (line.find("brantel: control API transient accept error: ") != std::string::npos)
            ++warnings;
    // A loop that retried at once would have logged thousands of these in half a second.
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 20u);
}

}  // namespace
}  // namespace brantel_control_test
