#include "daemon/control/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "daemon/control/http.hpp"
#include "daemon/control/router.hpp"
#include "engine/log.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::control {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace log = brantel_engine::log;

constexpr std::string_view kTarget = "brantel_daemon::control";

bool out_of_descriptors(const std::error_code& ec) {
    return (ec.category() == asio::error::get_system_category() ||
            ec.category() == std::system_category()) &&
           (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Writes the answer, then shuts down the sending direction; failures end the connection quietly.
awaitable<void> answer(tcp::socket& socket, std::uint16_t status, std::string_view body) {
    const std::string head = http::response_head(status, body.size());
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                           asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(socket, bufs, as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return;
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Releases a connection slot when a connection task ends.
struct Slot {
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> l) : live(std::move(l)) {}
    Slot(Slot&& o) noexcept : live(std::move(o.live)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    std::shared_ptr<std::atomic<std::size_t>> live;
    ~Slot() {
        if (live) live->fetch_sub(1, std::memory_order_acq_rel);
    }
};

}  // namespace

namespace {
// One connection's task; its slot is released when the task ends.
awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer, StatePtr state,
                                asio::thread_pool& blocking, Slot slot) {
    (void)slot;
    co_await serve_connection(std::move(socket), peer, std::move(state), blocking);
}
}  // namespace

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string control_addr() {
    const char* v = std::getenv(kAddressVariable);
    if (v == nullptr) return std::string(kDefaultAddress);
    std::string_view text(v);
    if (brantel_engine::wire::utf8_lossy(text) != text) return std::string(kDefaultAddress);
    return std::string(text);
}

brantel_engine::Result<Listener, IoError> bind_on(asio::io_context& io, std::string_view address) {
    using brantel_engine::Err;
    const IoError unresolved{std::make_error_code(std::errc::invalid_argument),
                             "could not resolve to any address"};
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Err{unresolved};
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    std::vector<tcp::endpoint> candidates;
    std::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        char* end = nullptr;
        const unsigned long p = std::strtoul(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || p > 65535) return Err{unresolved};
        candidates.emplace_back(literal, static_cast<unsigned short>(p));
    } else {
        tcp::resolver resolver(io);
        auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
        if (!ec)
            for (const auto& r : results) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) return Err{unresolved};

    std::error_code last;
    for (const auto& ep : candidates) {
        auto acceptor = std::make_shared<tcp::acceptor>(io);
        acceptor->open(ep.protocol(), last);
        if (last) continue;
        acceptor->set_option(tcp::acceptor::reuse_address(true), last);
        if (last) continue;
        acceptor->bind(ep, last);
        if (last) continue;
        acceptor->listen(kBacklog, last);
        if (last) continue;
        auto local = acceptor->local_endpoint(last);
        if (last) return Err{IoError{last, {}}};
        return Listener{std::move(acceptor), local};
    }
    return Err{IoError{last, {}}};
}

brantel_engine::Result<tcp::endpoint, IoError> start(brantel_engine::server::Runtime& runtime,
                                                     const StatePtr& state) {
    const std::string address = control_addr();
    auto listener = bind_on(runtime.io(), address);
    if (!listener) {
        log::emit(
            log::Level::error, kTarget,
            "brantel: control API not started on " + address + ": " + listener.error().text());
        return brantel_engine::Err{listener.error()};
    }
    auto shutdown = state->with([](ControlState& s) { return s.shutdown; });
    const auto local = listener->local;
    asio::co_spawn(runtime.io(), serve_on(*listener, state, shutdown, runtime.blocking()),
                   [](std::exception_ptr e, brantel_engine::Result<void, IoError> r) {
                       if (e)
                           log::emit(log::Level::warn, kTarget,
                                     "brantel: control API stopped: internal error");
                       else if (!r)
                           log::emit(log::Level::warn, kTarget,
                                     "brantel: control API stopped: " + r.error().text());
                   });
    log::emit(log::Level::info, kTarget, "brantel: control API on " + endpoint_text(local));
    return local;
}

awaitable<brantel_engine::Result<void, IoError>> serve_on(
    Listener listener, StatePtr state,
    std::shared_ptr<brantel_engine::server::ShutdownSignal> shutdown, asio::thread_pool& blocking) {
    auto& io = static_cast<asio::io_context&>(listener.acceptor->get_executor().context());
    auto strand = asio::make_strand(io);
    co_await asio::post(asio::bind_executor(strand, use_awaitable));

    auto acceptor = listener.acceptor;
    shutdown->on_trigger([acceptor, strand] {
        asio::post(strand, [acceptor] {
            std::error_code ignored;
            acceptor->close(ignored);
        });
    });

    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    asio::steady_timer pause(strand);
    auto backoff = kDescriptorBackoffFirst;
    for (;;) {
        // At the cap, further peers wait in the listen queue until a connection ends.
        while (live->load(std::memory_order_acquire) >= kMaxConnections && !shutdown->triggered()) {
            pause.expires_after(std::chrono::milliseconds(20));
            co_await pause.async_wait(as_tuple(use_awaitable));
        }
        if (shutdown->triggered()) break;

        tcp::socket socket(asio::make_strand(io));
        auto [ec] = co_await acceptor->async_accept(socket, as_tuple(use_awaitable));
        if (!ec) {
            backoff = kDescriptorBackoffFirst;
            std::error_code pec;
            auto peer = socket.remote_endpoint(pec);
            live->fetch_add(1, std::memory_order_acq_rel);
            auto executor = socket.get_executor();
            // Named arguments only: a temporary passed by value to a coroutine is destroyed twice
            // by the compiler this system is built with.
            Slot slot(live);
            asio::co_spawn(
                executor,
                connection_task(std::move(socket), peer, state, blocking, std::move(slot)),
                asio::detached);
            continue;
        }
        if (shutdown->triggered()) break;
        if (brantel_engine::server::is_transient_accept_error(ec)) {
            log::emit(log::Level::warn, kTarget,
                      "brantel: control API transient accept error: " + ec.message());
            // Out of descriptors: retrying at once would only spin; wait for some to free up.
            if (out_of_descriptors(ec)) {
                pause.expires_after(backoff);
                co_await pause.async_wait(as_tuple(use_awaitable));
                backoff = std::min(backoff * 2, kDescriptorBackoffMost);
            }
            continue;
        }
        std::error_code ignored;
        acceptor->close(ignored);
        co_return brantel_engine::Err{IoError{ec, {}}};
    }
    std::error_code ignored;
    acceptor->close(ignored);
    co_return brantel_engine::Result<void, IoError>{};
}

awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer, StatePtr state,
                                 asio::thread_pool& blocking) {
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(kHeadDeadline);

    // The head: read until a blank line, the peer's end, or more than the cap.
    std::string bytes;
    std::array<char, http::kReadBuffer> buffer;
    std::uint64_t total = 0;
    std::optional<std::size_t> end;
    for (;;) {
        auto r = co_await (socket.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable)) ||
                           deadline.async_wait(as_tuple(use_awaitable)));
        if (r.index() == 1) co_return;  // the head deadline passed
        auto [ec, n] = std::get<0>(r);
        if (ec == asio::error::eof) break;
        if (ec) co_return;
        total += n;
        bytes.append(buffer.data(), n);
        end = http::head_end(bytes);
        if (end || total > http::kHeadCap) break;
    }
    if ((!end && total > http::kHeadCap) || (end && *end > http::kHeadCap)) {
        co_await answer(socket, 431, http::kHeadTooLargeBody);
        co_return;
    }
    const std::size_t split = end.value_or(bytes.size());
    const std::string head =
        brantel_engine::wire::utf8_lossy(std::string_view(bytes).substr(0, split));
    std::string body_bytes = bytes.substr(split);
    const auto line = http::request_line(head);

    // The body: at most the cap, read with its own deadline.
    const std::uint64_t length = http::content_length(head);
    if (length > http::kBodyCap || body_bytes.size() > http::kBodyCap) {
        co_await answer(socket, 413, http::kBodyTooLargeBody);
        co_return;
    }
    if (body_bytes.size() < length) {
        const std::size_t have = body_bytes.size();
        body_bytes.resize(static_cast<std::size_t>(length));
        deadline.expires_after(kBodyDeadline);
        auto r =
            co_await (asio::async_read(
                          socket, asio::buffer(body_bytes.data() + have, body_bytes.size() - have),
                          as_tuple(use_awaitable)) ||
                      deadline.async_wait(as_tuple(use_awaitable)));
        if (r.index() == 1) co_return;
        auto [ec, n] = std::get<0>(r);
        (void)n;
        if (ec) co_return;
    }

    // The token: every request but GET /health presents it.
    const bool exempt = line.method == "GET" && line.path == "/health";
    if (!exempt) {
        auto presented = http::header(head, http::kTokenHeader).value_or(std::string_view());
        auto expected = control_token(state).value_or(std::string());
        if (!http::token_admits(presented, expected)) {
            log::emit(log::Level::warn, kTarget,
                      "brantel: refusing mutating control call from " + endpoint_text(peer) +
                          " without the loopback token");
            co_await answer(socket, 403, http::kForbiddenBody);
            co_return;
        }
    }

    const std::string method(line.method), path(line.path);
    const std::string body = brantel_engine::wire::utf8_lossy(body_bytes);
    Answer a = co_await route(method, path, body, state, blocking);
    co_await answer(socket, a.status, a.body);
}

}  // namespace brantel_daemon::control
