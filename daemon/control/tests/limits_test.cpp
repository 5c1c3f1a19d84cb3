// The accept loop under pressure: a cap on connections served at once, and no spinning while the
// process is out of descriptors.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include "daemon/control/tests/control_fixture.hpp"
#include "engine/log.hpp"

namespace brantel_control_test {
namespace {

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether an answer arrives on `fd` within `ms`; the answer's status.
int status_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    char buf[64];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 12) return -1;
    return std::atoi(std::string(buf + 9, 3).c_str());
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

TEST(ControlLimits, ConnectionsBeyondTheCapWaitForAFreeSlot) {
    ControlServer server;
    std::vector<int> silent;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // Connections are accepted in the order they arrived, so the silent ones take every slot.
    int waiting = connect_loopback(server.port());
    ASSERT_GE(waiting, 0);
    send_text(waiting, "GET /health HTTP/1.1\r\n\r\n");
    // Every slot is held by a silent peer: no answer can come yet.
    EXPECT_EQ(status_within(waiting, 300), 0);
    ::close(silent.back());
    silent.pop_back();
    EXPECT_EQ(status_within(waiting, 10000), 204);
    ::close(waiting);
    for (int fd : silent) ::close(fd);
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
