// Who owns a loopback control port: the account of the TCP socket that listens on it. The control
// token opens every control route, so a client sends it only when the port's listener belongs to
// the daemon's account; a program that took the port while the daemon was down gets nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace BrantelKit {

// The owner uids of the TCP sockets listening on `port` on `host` (a numeric IPv4 or IPv6
// address) or on a wildcard address, read from /proc/net/tcp and /proc/net/tcp6; nothing when no
// socket listens there or the tables cannot be read. Several listeners (a shared port) give the
// first uid when they all agree, else nothing.
std::optional<uid_t> listenerOwner(const std::string& host, int64_t port);

// The daemon's account: BRANTEL_DAEMON_ACCOUNT (a user name or a numeric uid; tests and
// development) when set and not empty, else root. Nothing when the setting names no account.
std::optional<uid_t> daemonAccount();

// Whether the listener on host:port belongs to the daemon's account.
bool listenerIsDaemon(const std::string& host, int64_t port);

}  // namespace BrantelKit
