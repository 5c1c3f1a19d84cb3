// The loopback transport against a raw peer socket.
#include "app/kit/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/listeners.hpp"
#include "tests/support/scripted_server.hpp"

namespace BrantelKit::Socket {
namespace {

using Kind = SocketError::Kind;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 whose accepted peer the test drives by hand.
class Peer {
  public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname()
    // reads it back. Tests running side by side therefore never contend for a fixed port.
    Peer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_, 4);
    }
    // peer_ is -1 until accept() succeeds and again after closePeer(), so the accepted descriptor
    // is closed here only while this object still holds it.
    ~Peer() {
        if (peer_ >= 0) ::close(peer_);
        ::close(listen_);
    }
    int port() const { return port_; }
    // Blocks until a connection is queued. The returned descriptor stays owned by this object: a
    // test may send and receive on it but must close it through closePeer().
    int accept() { return peer_ = ::accept(listen_, nullptr, nullptr); }
    void closePeer() {
        ::close(peer_);
        // Without the reset the destructor would close the same number again, which by then could
        // belong to another descriptor.
        peer_ = -1;
    }

  private:
    int listen_ = -1, peer_ = -1, port_ = 0;
};

// Refused connections and unusable port numbers must all come back as cannotOpen. 70000 matters
// because cutting it to 16 bits would give 4464, a valid port, and hide the mistake.
TEST(Socket, OpenFailures) {
    struct Case {
        std::string host;
        int64_t port;
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.1", brantel_test::closed_port()},
                                           {"::1", brantel_test::closed_port()},
                                           {"127.0.0.1", 0},
                                           {"127.0.0.1", 70000}}) {
        auto h = open(c.host, c.port);
        ASSERT_FALSE(h.ok()) << c.host << ":" << c.port;
        EXPECT_EQ(h.error().kind, Kind::cannotOpen);
    }
}

// A connect with a deadline: done at once when the peer listens; given up at the deadline when
// the peer's queue is full and the kernel drops the handshake (without one it would retry for
// minutes).
TEST(Socket, ConnectDeadline) {
    Peer peer;
    // Opening before accepting works on one thread because the kernel completes the handshake for
    // a listening socket while the connection waits in its queue.
    auto h = open("127.0.0.1", peer.port(), Clock::now() + 1s);
    ASSERT_TRUE(h.ok());
    EXPECT_GE(peer.accept(), 0);

    const brantel_test::FullListener full;
    const auto start = Clock::now();
    auto refused = open("127.0.0.1", full.port(), start + 300ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::cannotOpen);
    // The 300 ms deadline leaves 700 ms of slack for a slow machine, yet an open that ignored the
    // deadline would still fail here.
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Socket, ReadsChunksAndEndOfStream) {
    Peer peer;
    auto h = open("127.0.0.1", peer.port());
    ASSERT_TRUE(h.ok());
    const int fd = peer.accept();
    const std::string big(100000, 'x');
    // Nothing reads yet, so all 100000 bytes must fit in the kernel's socket buffers; a much
    // larger block would hang this single-threaded test.
    ASSERT_EQ(::send(fd, big.data(), big.size(), 0), ssize_t(big.size()));
    peer.closePeer();

    size_t total = 0;
    int chunks = 0;
    for (;;) {
        auto r = h->read(Clock::now() + 5s);
        ASSERT_TRUE(r.ok());
        // A successful read without a value means end of stream, which is why a chunk that is
        // present must not be empty.
        if (!r.value()) break;
        EXPECT_LE(r.value()->size(), kChunkBytes);
        EXPECT_FALSE(r.value()->empty());
        total += r.value()->size();
        ++chunks;
    }
    EXPECT_EQ(total, big.size());
    // Only a lower bound, since TCP keeps no message boundaries and a read may return less than a
    // full chunk.
    EXPECT_GE(chunks, 2);
}

TEST(Socket, DeadlinesTimeOut) {
    Peer peer;
    auto h = open("127.0.0.1", peer.port());
    ASSERT_TRUE(h.ok());
    peer.accept();
    // The peer is connected but silent, so the deadline alone decides. One that has already passed
    // must time out as well, not wait without end.
    auto past = h->read(Clock::now() - 1s);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().kind, Kind::timedOut);
    auto soon = h->read(Clock::now() + 50ms);
    ASSERT_FALSE(soon.ok());
    EXPECT_EQ(soon.error().kind, Kind::timedOut);
}

TEST(Socket, WritesAndClosing) {
    Peer peer;
    auto h = open("127.0.0.1", peer.port());
    ASSERT_TRUE(h.ok());
    const int fd = peer.accept();
    // An empty write succeeds and puts nothing on the wire.
    EXPECT_TRUE(h->write({}).ok());
    const std::string hello = "hello";
    ASSERT_TRUE(
        h->write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())).ok());
    char buf[16] = {};
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 5);

    // Writing to a peer that has gone yields `lost` (and no SIGPIPE) once the system knows.
    peer.closePeer();
    const std::vector<uint8_t> block(65536, 1);
    bool lost = false;
    // The first writes after the close can still succeed, because they only fill the local send
    // buffer until the peer's reset arrives. The cap of 200 blocks of 64 KiB, 12.5 MiB in all,
    // keeps a missing error from looping forever.
    for (int i = 0; i < 200 && !lost; ++i) {
        auto w = h->write(block);
        if (!w.ok()) {
            EXPECT_EQ(w.error().kind, Kind::lost);
            lost = true;
        }
    }
    EXPECT_TRUE(lost);

    h->close();
    EXPECT_TRUE(h->closed());
    // Closing twice must be harmless, and a write after it reports the same kind as a vanished
    // peer.
    h->close();
    auto after = h->write(block);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind, Kind::lost);
}

}  // namespace
}  // namespace BrantelKit::Socket
