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
#include <list>
#include <mutex>
#include <unordered_map>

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
constexpr std::chrono::milliseconds kDrainDeadline{1000};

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

// Reads and drops what the peer still sends, until its end, the cap or a short pause.
awaitable<void> drain(tcp::socket& socket, asio::steady_timer& deadline) {
    deadline.expires_after(kDrainDeadline);
    std::array<char, http::kReadBuffer> buffer;
    std::uint64_t total = 0;
    while (total <= http::kBodyCap) {
        auto r = co_await (socket.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable)) ||
                           deadline.async_wait(as_tuple(use_awaitable)));
        if (r.index() == 1) co_return;
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return;
        total += n;
    }
}

// The serving slots: at most kMaxConnections requests past their token check at once.
class Slots {
  public:
    // Releases its slot when it goes.
    class Held {
      public:
        explicit Held(std::shared_ptr<Slots> s) : slots_(std::move(s)) {}
        Held(Held&& o) noexcept : slots_(std::move(o.slots_)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (slots_) slots_->live_.fetch_sub(1, std::memory_order_acq_rel);
        }

      private:
        std::shared_ptr<Slots> slots_;
    };

    bool try_take() {
        auto n = live_.load(std::memory_order_acquire);
        while (n < kMaxConnections)
            if (live_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }

  private:
    std::atomic<std::size_t> live_{0};
};

// Waits for a free serving slot.
awaitable<Slots::Held> take_slot(std::shared_ptr<Slots> slots) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!slots->try_take()) {
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(as_tuple(use_awaitable));
    }
    co_return Slots::Held(std::move(slots));
}

// Connections still sending their request head, oldest first; shared by the accept loop and every
// connection task, each on its own strand, so it lives behind its own mutex. At the cap the
// oldest is closed on its own strand; its task then finds itself gone when it leaves.
class PendingHeads {
  public:
    using Id = std::uint64_t;

    Id admit(std::shared_ptr<tcp::socket> socket) {
        std::shared_ptr<tcp::socket> evicted;
        Id id;
        {
            std::lock_guard lock(mu_);
            if (order_.size() >= kMaxPendingHeads) {
                evicted = std::move(order_.front().second);
                where_.erase(order_.front().first);
                order_.pop_front();
            }
            id = next_++;
            order_.emplace_back(id, std::move(socket));
            where_[id] = std::prev(order_.end());
        }
        if (evicted) {
            asio::post(evicted->get_executor(), [evicted] {
                std::error_code ignored;
                evicted->close(ignored);
            });
        }
        return id;
    }

    // The head is read (or the connection failed): false when the connection was evicted.
    bool leave(Id id) {
        std::lock_guard lock(mu_);
        auto it = where_.find(id);
        if (it == where_.end()) return false;
        order_.erase(it->second);
        where_.erase(it);
        return true;
    }

  private:
    std::mutex mu_;
    std::list<std::pair<Id, std::shared_ptr<tcp::socket>>> order_;
    std::unordered_map<Id, std::list<std::pair<Id, std::shared_ptr<tcp::socket>>>::iterator>
        where_;
    Id next_ = 0;
};

// Leaves the pending heads when the head reading ends, however it ends.
struct PendingEntry {
    PendingHeads& heads;
    PendingHeads::Id id;
    bool left = false;
    bool leave() {
        left = true;
        return heads.leave(id);
    }
    ~PendingEntry() {
        if (!left) heads.leave(id);
    }
};

// One exchange on an accepted connection: the head (as a pending connection, within the head
// deadline), the token, then the body and the route (holding a serving slot).
awaitable<void> serve_connection(std::shared_ptr<tcp::socket> socket, tcp::endpoint peer,
                                 StatePtr state, brantel_engine::BlockingPool& blocking,
                                 std::shared_ptr<PendingHeads> heads,
                                 std::shared_ptr<Slots> slots) {
    PendingEntry pending{*heads, heads->admit(socket)};
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(kHeadDeadline);

    // The head: read until a blank line, the peer's end, or more than the cap.
    std::string bytes;
    std::array<char, http::kReadBuffer> buffer;
    std::uint64_t total = 0;
    std::optional<std::size_t> end;
    for (;;) {
        auto r = co_await (socket->async_read_some(asio::buffer(buffer), as_tuple(use_awaitable)) ||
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
    if (!pending.leave()) co_return;  // closed to make room for a newer connection
    if ((!end && total > http::kHeadCap) || (end && *end > http::kHeadCap)) {
        co_await answer(*socket, 431, http::kHeadTooLargeBody);
        co_return;
    }
    const std::size_t split = end.value_or(bytes.size());
    const std::string head =
        brantel_engine::wire::utf8_lossy(std::string_view(bytes).substr(0, split));
    std::string body_bytes = bytes.substr(split);
    const auto line = http::request_line(head);

    // The token: every request but GET /health presents it, before anything else is read.
    const bool exempt = line.method == "GET" && line.path == "/health";
    if (!exempt) {
        auto presented = http::header(head, http::kTokenHeader).value_or(std::string_view());
        auto expected = control_token(state).value_or(std::string());
        if (!http::token_admits(presented, expected)) {
            log::emit(log::Level::warn, kTarget,
                      "brantel: refusing mutating control call from " + endpoint_text(peer) +
                          " without the loopback token",
                      {}, log::Source::peer);
            co_await answer(*socket, 403, http::kForbiddenBody);
            // The body, unread, is taken in and dropped for a moment, so that closing with it
            // pending does not reset the connection before the peer reads the refusal.
            co_await drain(*socket, deadline);
            co_return;
        }
    }

    // The body: at most the cap, read with its own deadline.
    const std::uint64_t length = http::content_length(head);
    if (length > http::kBodyCap || body_bytes.size() > http::kBodyCap) {
        co_await answer(*socket, 413, http::kBodyTooLargeBody);
        co_return;
    }
    if (body_bytes.size() < length) {
        const std::size_t have = body_bytes.size();
        body_bytes.resize(static_cast<std::size_t>(length));
        deadline.expires_after(kBodyDeadline);
        auto r =
            co_await (asio::async_read(
                          *socket, asio::buffer(body_bytes.data() + have, body_bytes.size() - have),
                          as_tuple(use_awaitable)) ||
                      deadline.async_wait(as_tuple(use_awaitable)));
        if (r.index() == 1) co_return;
        auto [ec, n] = std::get<0>(r);
        (void)n;
        if (ec) co_return;
    }

    const Slots::Held slot = co_await take_slot(slots);
    const std::string method(line.method), path(line.path);
    const std::string body = brantel_engine::wire::utf8_lossy(body_bytes);
    Answer a = co_await route(method, path, body, state, blocking);
    co_await answer(*socket, a.status, a.body);
}

// The accept loop proper; runs on `strand`, as does the shutdown's closing of the acceptor.
awaitable<brantel_engine::Result<void, IoError>> accept_loop(
    std::shared_ptr<tcp::acceptor> acceptor, StatePtr state,
    std::shared_ptr<brantel_engine::server::ShutdownSignal> shutdown, brantel_engine::BlockingPool& blocking) {
    auto strand = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(acceptor->get_executor().context());
    shutdown->on_trigger([acceptor, strand] {
        asio::post(strand, [acceptor] {
            std::error_code ignored;
            acceptor->close(ignored);
        });
    });

    auto heads = std::make_shared<PendingHeads>();
    auto slots = std::make_shared<Slots>();
    asio::steady_timer pause(strand);
    auto backoff = kDescriptorBackoffFirst;
    for (;;) {
        if (shutdown->triggered()) break;
        auto socket = std::make_shared<tcp::socket>(asio::make_strand(io));
        auto [ec] = co_await acceptor->async_accept(*socket, as_tuple(use_awaitable));
        if (!ec) {
            backoff = kDescriptorBackoffFirst;
            std::error_code pec;
            auto peer = socket->remote_endpoint(pec);
            auto executor = socket->get_executor();
            // Named arguments only: a temporary passed by value to a coroutine is destroyed twice
            // by the compiler this system is built with.
            asio::co_spawn(executor,
                           serve_connection(socket, peer, state, blocking, heads, slots),
                           asio::detached);
            continue;
        }
        if (shutdown->triggered()) break;
        if (brantel_engine::server::is_transient_accept_error(ec)) {
            log::emit(log::Level::warn, kTarget,
                      "brantel: control API transient accept error: " + ec.message(), {},
                      log::Source::peer);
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
    // The routes' work runs on the pool kept apart from the SMB commands': the application's
    // reads are answered in their usual time however busy peers keep the other.
    asio::co_spawn(runtime.io(), serve_on(*listener, state, shutdown, runtime.apart()),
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
    std::shared_ptr<brantel_engine::server::ShutdownSignal> shutdown, brantel_engine::BlockingPool& blocking) {
    auto& io = static_cast<asio::io_context&>(listener.acceptor->get_executor().context());
    // The loop runs as a task of its own on a strand: an awaited operation resumes a coroutine
    // on the coroutine's own executor, so only a task spawned on the strand stays on it.
    auto strand = asio::make_strand(io);
    auto acceptor = listener.acceptor;
    auto loop = accept_loop(acceptor, state, shutdown, blocking);
    co_return co_await asio::co_spawn(strand, std::move(loop), use_awaitable);
}

}  // namespace brantel_daemon::control
