// The browser sign-in's redirect listener: a tiny HTTP/1.1 server on 127.0.0.1 port 18796 that
// listens only while one sign-in is in flight, answers loopback peers only, and hands the query of
// the request on "/oauth/<provider path name>/callback" to the waiting sign-in.
//
// State changes (`start`, `awaitCallback`'s registration, `route`, `finish`, `stop`) happen one at
// a time under the listener's lock. Connections are accepted and read on the flow's own thread,
// one poll loop over the listening socket, a wake-up descriptor and every open connection, apart
// from the state operations: each connection has 5 seconds in all to bring its request head, so a
// client that trickles bytes holds neither the listener nor another connection. The flow's end
// wakes the loop: it stops accepting at once and ends, with its thread and descriptors, once the
// connections it had accepted are answered or out of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ConnectKit {

class LoopbackServer {
  public:
    static constexpr std::string_view host = "127.0.0.1";
    static constexpr std::uint16_t port = 18796;
    static constexpr int backlog = 4;
    static constexpr std::chrono::seconds connectionDeadline{5};
    static constexpr int maxReads = 32;
    static constexpr std::size_t readSize = 4096;

    enum class State { listening, buffered, idle, finished };

    struct Callback {
        std::string providerPathName;
        std::map<std::string, std::string> query;
        bool operator==(const Callback&) const = default;
    };
    enum class Failure { busy, cannotBind, timeout, cancelled };
    enum class StartError { busy, cannotBind };

    struct Answer {
        int status;
        std::string_view body;
    };

    static const std::string_view notFoundPage;  // 251 bytes
    static const std::string_view signedInPage;  // 401 bytes

    LoopbackServer();
    // Ends the flow; waits only for the loops of earlier flows, which stop at once.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    brantel_engine::Result<void, StartError> start(std::string expectedPathName);
    // Blocks until the matching request's callback, the end of `timeout` on the boot clock
    // (`timeout`), or `stop` (`cancelled`). Without a flow it fails with `cancelled` at once; a
    // second wait while one is pending fails with `busy` and leaves the first in place.
    brantel_engine::Result<Callback, Failure> awaitCallback(std::chrono::nanoseconds timeout);
    // Ends the flow with `cancelled`: the port is free when it returns.
    void stop();

    State state() const;
    // How often the accept loops' waits have returned over the listener's life; nothing before
    // the first.
    std::optional<std::int64_t> acceptLoopParks() const;

    // One request target against the current state (the state change included).
    Answer route(std::string_view target);

    static std::map<std::string, std::string> parseQuery(std::string_view target);
    // "+" as a space, then percent-escapes undone; the part unchanged when a "%" is malformed or
    // the bytes are not UTF-8.
    static std::string decode(std::string_view part);
    // The whole answer: status line, head and body.
    static std::string response(const Answer& answer);
    // The request target of a complete head, or nothing when the head is not UTF-8 or its first
    // line has fewer than two pieces.
    static std::optional<std::string> requestTarget(std::string_view head);

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace ConnectKit
