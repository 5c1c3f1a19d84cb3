// The route table of the control interface: one admitted request (past the token check) becomes
// a status and a JSON body. Work that blocks (files, the keychain tool, the bucket, the index)
// runs on the pool for blocking work and is awaited without holding a worker thread; the state's
// lock is never held across it.
#pragma once

#include <asio/awaitable.hpp>
#include "engine/blocking_pool.hpp"

#include <string>
#include <string_view>

#include "daemon/control/answer.hpp"
#include "daemon/control/state.hpp"

namespace brantel_daemon::control {

inline constexpr std::string_view kRouteList =
    "the control API v1 serves GET /health, /status, /destinations, /adoption and POST "
    "/rotate-password, /adoption/confirm, /adoption/dismiss, /adoption/unbind, /tools, "
    "/index/refresh";
inline constexpr std::string_view kInterruptedRefusal =
    "the link check was interrupted before it finished; try again";
inline constexpr std::string_view kIndexUnavailableBody =
    R"({"error":"index_unavailable","detail":"backup index is not ready yet"})";

// Never fails towards its caller: every failure is an answer.
// The caller awaits it while the arguments live.
asio::awaitable<Answer> route(const std::string& method, const std::string& path,
                              const std::string& body, const StatePtr& state,
                              brantel_engine::BlockingPool& blocking);

}  // namespace brantel_daemon::control
