// The control interface's server: where it listens (control_addr), the listening socket
// (bind_on), the accept loop (serve_on) and the exchange on one connection (serve_connection):
// read and bound the request, check the token, route it, write the one answer, close.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include "engine/blocking_pool.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/control/state.hpp"
#include "base/result.hpp"
#include "engine/smb/server.hpp"

namespace brantel_daemon::control {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:4280";
inline constexpr const char* kAddressVariable = "BRANTEL_CONTROL_ADDR";
inline constexpr int kBacklog = 128;
// A request head must be complete this soon after the connection is accepted.
inline constexpr std::chrono::seconds kHeadDeadline{5};
inline constexpr std::chrono::seconds kBodyDeadline{30};
// Connections still sending their head; when one more arrives, the oldest of them is closed.
// They hold none of the serving slots below.
inline constexpr std::size_t kMaxPendingHeads = 256;
// Requests served at once, counted from the moment their token checked (GET /health needs
// none); further ones wait for a slot.
inline constexpr std::size_t kMaxConnections = 32;
// Pauses of the accept loop while the process or the system is out of descriptors.
inline constexpr std::chrono::milliseconds kDescriptorBackoffFirst{50};
inline constexpr std::chrono::milliseconds kDescriptorBackoffMost{1000};

using brantel_engine::server::IoError;

// BRANTEL_CONTROL_ADDR when set and valid UTF-8 (even empty), else "127.0.0.1:4280".
std::string control_addr();

struct Listener {
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    asio::ip::tcp::endpoint local;  // the real port when port 0 was asked for
};

// "host:port" ("[v6]:port" for IPv6): a literal address is used directly, a name is resolved;
// the first address that binds and listens is used.
brantel_engine::Result<Listener, IoError> bind_on(asio::io_context& io, std::string_view address);

// The accept loop: returns success when `shutdown` fires, or the accept error that ended it.
// Each connection runs as its own task; blocking route work runs on `blocking`. The loop runs on
// a strand of its own, which the shutdown's closing of the acceptor shares.
asio::awaitable<brantel_engine::Result<void, IoError>> serve_on(
    Listener listener, StatePtr state,
    std::shared_ptr<brantel_engine::server::ShutdownSignal> shutdown, brantel_engine::BlockingPool& blocking);

// Serving start-up's step for the control interface: binds control_addr() on the runtime and
// spawns the accept loop on it with the state's shutdown notification; the routes' blocking work
// runs on the runtime's pool kept apart (Runtime::apart), never behind SMB commands. On success
// it logs "brantel: control API on {}" and gives the bound address; a loop that later ends with an
// error logs "brantel: control API stopped: {}". On failure it logs "brantel: control API not
// started on {}: {}" and gives the error; SMB serving goes on without the control interface.
brantel_engine::Result<asio::ip::tcp::endpoint, IoError> start(
    brantel_engine::server::Runtime& runtime, const StatePtr& state);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

}  // namespace brantel_daemon::control
