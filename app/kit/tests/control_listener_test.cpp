// The control client sends its token (and any keys in a body) only to a listener of the daemon's
// account: another program holding the port gets nothing, and the call fails with a sentence
// that says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/kit/control_client.hpp"

namespace BrantelKit {
namespace {

TEST(ControlClientListener, AForeignListenerIsSentNothing) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    // This process holds the port; the daemon's account is another one.
    const std::string other = std::to_string(::getuid() == 65534 ? 0 : 65534);
    ::setenv("BRANTEL_DAEMON_ACCOUNT", other.c_str(), 1);
    ControlClient client("127.0.0.1", port);
    auto status = client.status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), ControlError::foreignListener());
    EXPECT_NE(status.error().userAdvice().find("Another program"), std::string::npos);
    ControlWire::Credentials keys{"AKID", "a-secret-key"};
    EXPECT_EQ(client.putDestination({"d", ControlWire::Provider::s3, "http://127.0.0.1:9", "b", "tm", {}}, keys)
                  .error(),
              ControlError::foreignListener());
    EXPECT_FALSE(client.health());

    // What reached the listener: connections, never a byte.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        const int c = ::accept(fd, nullptr, nullptr);
        ASSERT_GE(c, 0);
        char buf[64];
        EXPECT_LE(::recv(c, buf, sizeof buf, MSG_DONTWAIT), 0);
        ::close(c);
    }

    ::unsetenv("BRANTEL_DAEMON_ACCOUNT");
    ::close(fd);
}

}  // namespace
}  // namespace BrantelKit
