// Who owns a listening control port, read from the kernel's socket tables, and the daemon's
// account setting.
#include "app/kit/listener_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace BrantelKit {
namespace {

// A listening socket of this process on `address` (IPv4 or IPv6) at a free port; -1 when the
// system has no such address.
int listenOn(const char* address, int* port) {
    // The storage type has room for either family. Zeroing it leaves the port at 0, which makes
    // bind pick a free one.
    sockaddr_storage s{};
    socklen_t len = 0;
    int family = AF_INET;
    // inet_pton returns 1 just for valid IPv4 text, so "::1" falls through to the IPv6 branch.
    if (::inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        reinterpret_cast<sockaddr_in*>(&s)->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&s);
        a6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &a6->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The checks run in order and stop at the first failure, so the descriptor is closed here only
    // if it was opened.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    // The caller owns the descriptor and has to close it; until then the port stays taken.
    return fd;
}

TEST(ListenerOwner, ReadsTheListenersAccount) {
    int port = 0;
    const int v4 = listenOn("127.0.0.1", &port);
    ASSERT_GE(v4, 0);
    EXPECT_EQ(listenerOwner("127.0.0.1", port), ::getuid());
    EXPECT_EQ(listenerOwner("127.0.0.2", port), std::nullopt);  // another address
    ::close(v4);
    EXPECT_EQ(listenerOwner("127.0.0.1", port), std::nullopt);  // nobody listens any more

    const int any = listenOn("0.0.0.0", &port);
    ASSERT_GE(any, 0);
    EXPECT_EQ(listenerOwner("127.0.0.1", port), ::getuid());
    ::close(any);

    const int v6 = listenOn("::1", &port);
    // A system without IPv6 loopback skips this part instead of failing.
    if (v6 >= 0) {
        EXPECT_EQ(listenerOwner("::1", port), ::getuid());
        EXPECT_EQ(listenerOwner("127.0.0.1", port), std::nullopt);
        ::close(v6);
    }
    EXPECT_EQ(listenerOwner("localhost", 4280), std::nullopt);  // numeric addresses only
}

TEST(ListenerOwner, DaemonAccountSetting) {
    ::unsetenv("BRANTEL_DAEMON_ACCOUNT");
    // Unset and empty both mean account 0; a number is taken as a uid, and a name such as root is
    // looked up.
    EXPECT_EQ(daemonAccount(), uid_t(0));
    ::setenv("BRANTEL_DAEMON_ACCOUNT", "", 1);
    EXPECT_EQ(daemonAccount(), uid_t(0));
    ::setenv("BRANTEL_DAEMON_ACCOUNT", "1234", 1);
    EXPECT_EQ(daemonAccount(), uid_t(1234));
    ::setenv("BRANTEL_DAEMON_ACCOUNT", "root", 1);
    EXPECT_EQ(daemonAccount(), uid_t(0));
    ::setenv("BRANTEL_DAEMON_ACCOUNT", "no-such-account-here", 1);
    // An unknown name gives no account at all. Falling back to 0 would hide a mistyped setting.
    EXPECT_EQ(daemonAccount(), std::nullopt);

    int port = 0;
    const int fd = listenOn("127.0.0.1", &port);
    ASSERT_GE(fd, 0);
    // The setting still names the account that does not exist, so no listener can match. Once it
    // holds this process's uid, the same socket passes.
    EXPECT_FALSE(listenerIsDaemon("127.0.0.1", port));
    ::setenv("BRANTEL_DAEMON_ACCOUNT", std::to_string(::getuid()).c_str(), 1);
    EXPECT_TRUE(listenerIsDaemon("127.0.0.1", port));
    ::close(fd);
    ::unsetenv("BRANTEL_DAEMON_ACCOUNT");
}

}  // namespace
}  // namespace BrantelKit
