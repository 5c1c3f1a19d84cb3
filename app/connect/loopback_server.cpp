/*
 * Receives the redirect of one sign-in at a time on a loopback socket and carries its query from a
 * detached poll thread to the thread blocked in awaitCallback. The shared state sits in Core
 * behind one mutex, and each loop keeps Core alive through its own shared_ptr. A request passes
 * through serveReady, requestTarget, route and parseQuery; route then delivers the callback to a
 * registered waiter or holds it until one comes. A flow begins with start and ends in
 * finishLocked, which closes the socket and wakes the loops.
 */
#include "app/connect/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "platform/boot_clock_waiter.hpp"

namespace ConnectKit {

using brantel_engine::Err;
using Clock = std::chrono::steady_clock;

const std::string_view LoopbackServer::notFoundPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brantel</title></head>"
    "<body style=\"font-family:-apple-system,sans-serif;display:grid;place-content:center;"
    "height:100vh;margin:0\"><h1 style=\"font-size:18px\">Nothing to see here.</h1></body></html>";

const std::string_view LoopbackServer::signedInPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brantel</title></head>"
    "<body style=\"font-family:-apple-system,sans-serif;display:grid;place-content:center;"
    "height:100vh;margin:0;background:#f4f2ee;color:#16161c\"><div style=\"text-align:center;\">"
    "<h1 style=\"font-size:20px\">Signed in. You can close this tab.</h1>"
    "<p style=\"color:#7a5a22\">Brantel is finishing the connection.</p></div></body></html>";

struct LoopbackServer::Core {
    mutable std::mutex m;
    State state = State::idle;
    int listenFd = -1;
    std::uint64_t flow = 0;  // which flow's loop may accept on `listenFd`
    std::string expected;
    bool hasWaiter = false;
    // Set exactly while the state is buffered: the callback came before anyone waited for it.
    std::optional<Callback> held;
    // Filled only when a flow ends with a waiter registered; awaitCallback takes it out.
    std::optional<brantel_engine::Result<Callback, Failure>> delivered;
    // Points at a local of awaitCallback, which clears it under the lock before that local is
    // destroyed.
    brantel_platform::BootClockWaiter* waiterClock = nullptr;

    std::vector<int> wakes;  // one per live loop
    int loopsAlive = 0;
    bool dying = false;
    std::condition_variable loopsDone;
    std::atomic<std::int64_t> parks{0};

    // Call with `m` held. A loop removes and closes its descriptor under the same lock, so each
    // number in `wakes` is still open here.
    void wakeLoops() {
        const std::uint64_t one = 1;
        for (int fd : wakes) [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    }

    // The loop's poll may still hold the socket for a moment after `close`: shutting it down first
    // ends its listening at once, so the port is free when `finish` returns.
    void closeListener() {
        if (listenFd >= 0) {
            ::shutdown(listenFd, SHUT_RDWR);
            ::close(listenFd);
        }
        // Resetting the number keeps a later call from closing a descriptor that has since been
        // given to something else.
        listenFd = -1;
        wakeLoops();
    }

    // The flow ends with `result`; a waiter, if any, gets it.
    void finishLocked(brantel_engine::Result<Callback, Failure> result) {
        // Decided before the fields below are cleared. Once the state is finished, another call
        // delivers nothing, so the first result stays: a timeout reported just after a callback
        // does not replace the callback.
        const bool resume = state == State::listening && hasWaiter;
        if (state == State::listening || state == State::buffered) closeListener();
        held.reset();
        hasWaiter = false;
        state = State::finished;
        if (resume) {
            delivered = std::move(result);
            if (waiterClock) waiterClock->end();
        }
    }
};

namespace {

struct Connection {
    int fd;
    Clock::time_point deadline;
    std::string buffer;
    int reads = 0;
};

bool fromLoopback(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    return len >= sizeof peer && peer.sin_family == AF_INET &&
           peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Never blocks the loop: if the socket takes no more bytes, the rest of the answer is dropped.
// MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE that
// would end the process.
void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 1) return;
        sent += size_t(n);
    }
}

// Reads what one connection has ready. True when the connection is done (answered or dropped).
bool serveReady(LoopbackServer& server, Connection& c) {
    char buf[LoopbackServer::readSize];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    // Having nothing to read yet is not an end; the connection stays open for the next poll.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    // Zero means the peer closed its side. Like a real error, it ends the connection without an
    // answer.
    if (n < 1) return true;
    c.buffer.append(buf, size_t(n));
    ++c.reads;
    const size_t end = c.buffer.find("\r\n\r\n");
    // The head may arrive in several reads, so the whole buffer is searched each time. Without a
    // blank line by the 32nd read, the connection is dropped; at 4096 bytes a read, that bounds
    // the buffer to 131072 bytes.
    if (end == std::string::npos) return c.reads >= LoopbackServer::maxReads;
    const auto target = LoopbackServer::requestTarget(std::string_view(c.buffer).substr(0, end));
    if (target) sendAll(c.fd, LoopbackServer::response(server.route(*target)));
    return true;
}

// The loop of one flow. `server` is only used for `route`, which takes the core's lock; the
// core outlives every loop.
void acceptLoop(std::shared_ptr<LoopbackServer::Core> core, LoopbackServer* server,
                std::uint64_t flow, int wake) {
    std::vector<Connection> connections;
    for (;;) {
        int listenFd = -1;
        {
            std::lock_guard lock(core->m);
            // Destruction leaves at once and drops open connections, whereas an ordinary end of
            // the flow lets them finish first.
            if (core->dying) break;
            // A loop still serving the last connections of an older flow must not take over the
            // socket of a newer one, so the flow number has to match.
            if (core->flow == flow && (core->state == LoopbackServer::State::listening ||
                                       core->state == LoopbackServer::State::buffered))
                listenFd = core->listenFd;
        }
        // With no socket to accept on and no connection left, this flow's thread has nothing more
        // to do.
        if (listenFd < 0 && connections.empty()) break;

        // poll skips entries with a negative descriptor and reports no events for them, so the
        // listening slot can stay in place after the socket is closed.
        std::vector<pollfd> fds{{wake, POLLIN, 0}, {listenFd, POLLIN, 0}};
        auto soonest = Clock::time_point::max();
        for (const auto& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
            soonest = std::min(soonest, c.deadline);
        }
        int timeoutMs = -1;
        if (!connections.empty()) {
            // Rounded up: 0.4 ms left becomes a wait of 1 ms. Rounded down it would be 0, and the
            // loop would spin until the deadline. A deadline already past is raised to 0, because
            // a negative timeout makes poll wait without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now());
            timeoutMs = int(std::max<std::int64_t>(0, left.count()));
        }
        const int n = ::poll(fds.data(), fds.size(), timeoutMs);
        core->parks.fetch_add(1);
        if (n < 0 && errno != EINTR) break;

        if (fds[0].revents & POLLIN) {
            // Reading resets the eventfd's counter; left unread, it would make each later poll
            // return at once.
            std::uint64_t count = 0;
            [[maybe_unused]] auto r = ::read(wake, &count, sizeof count);
        }
        if (listenFd >= 0 && (fds[1].revents & POLLIN)) {
            int client = -1;
            {
                // Accept only while this flow still owns the socket: after `finish` the number
                // may already name another descriptor.
                std::lock_guard lock(core->m);
                if (core->flow == flow && core->listenFd == listenFd)
                    client = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            }
            if (client >= 0) {
                if (fromLoopback(client))
                    connections.push_back(
                        {client, Clock::now() + LoopbackServer::connectionDeadline, {}, 0});
                else
                    ::close(client);
            }
        }
        const auto now = Clock::now();
        std::vector<Connection> open;
        for (size_t i = 0; i < connections.size(); ++i) {
            auto& c = connections[i];
            const short ev = fds[i + 2].revents;
            bool done = false;
            if (ev & (POLLIN | POLLHUP | POLLERR)) done = serveReady(*server, c);
            if (!done && now >= c.deadline) done = true;
            if (done)
                ::close(c.fd);
            else
                open.push_back(std::move(c));
        }
        connections = std::move(open);
    }
    // Connections are left here only after a break for destruction or a failed poll; they close
    // unanswered.
    for (auto& c : connections) ::close(c.fd);
    {
        std::lock_guard lock(core->m);
        // Removal and close share one hold of the lock, so wakeLoops can't write to a number that
        // is closed or reused.
        std::erase(core->wakes, wake);
        ::close(wake);
        --core->loopsAlive;
    }
    // The destructor may already have returned by now; `core` still keeps the condition variable
    // alive.
    core->loopsDone.notify_all();
}

}  // namespace

LoopbackServer::LoopbackServer() : core_(std::make_shared<Core>()) {}

// Has to wait because the loops call route through a plain pointer to this object. The wait
// releases the lock, which each loop needs in order to leave.
LoopbackServer::~LoopbackServer() {
    std::unique_lock lock(core_->m);
    core_->finishLocked(Err{Failure::cancelled});
    core_->dying = true;
    core_->wakeLoops();
    core_->loopsDone.wait(lock, [&] { return core_->loopsAlive == 0; });
}

brantel_engine::Result<void, LoopbackServer::StartError> LoopbackServer::start(
    std::string expectedPathName) {
    std::lock_guard lock(core_->m);
    switch (core_->state) {
        case State::listening:
        case State::buffered:
            return Err{StartError::busy};
        // A finished flow costs one refused start: this call reports busy but moves to idle, so
        // the next one can bind.
        case State::finished:
            core_->state = State::idle;
            return Err{StartError::busy};
        case State::idle:
            break;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Err{StartError::cannotBind};
    // SO_REUSEADDR lets the bind succeed while connections of an earlier flow linger in TIME_WAIT
    // on the same port.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return Err{StartError::cannotBind};
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return Err{StartError::cannotBind};
    }
    // From here on, loops of earlier flows fail their flow check and accept nothing more.
    const std::uint64_t flow = ++core_->flow;
    // The new thread begins by taking the lock held here, so it can't see the state before the
    // fields below are set. They are set only after the thread exists, so a failure leaves the
    // listener idle.
    try {
        std::thread(acceptLoop, core_, this, flow, wake).detach();
    } catch (const std::system_error&) {
        ::close(wake);
        ::close(fd);
        return Err{StartError::cannotBind};
    }
    core_->wakes.push_back(wake);
    ++core_->loopsAlive;
    core_->state = State::listening;
    core_->listenFd = fd;
    core_->expected = std::move(expectedPathName);
    core_->hasWaiter = false;
    core_->held.reset();
    return {};
}

brantel_engine::Result<LoopbackServer::Callback, LoopbackServer::Failure>
LoopbackServer::awaitCallback(std::chrono::nanoseconds timeout) {
    brantel_platform::BootClockWaiter clock;
    {
        std::lock_guard lock(core_->m);
        switch (core_->state) {
            case State::idle:
            case State::finished:
                core_->finishLocked(Err{Failure::cancelled});
                return Err{Failure::cancelled};
            case State::buffered: {
                // Taken out first, because finishLocked clears `held`. The cancelled result passed
                // there goes nowhere, since no waiter is registered.
                Callback held = std::move(*core_->held);
                core_->finishLocked(Err{Failure::cancelled});
                return held;
            }
            case State::listening:
                if (core_->hasWaiter) return Err{Failure::busy};
                core_->hasWaiter = true;
                core_->delivered.reset();
                core_->waiterClock = &clock;
                break;
        }
    }
    // Waits without the lock, since route and stop need it to end the flow.
    clock.waitFor(timeout);
    std::lock_guard lock(core_->m);
    // Nothing delivered: the time ran out. Either way the flow is over now.
    core_->finishLocked(Err{Failure::timeout});
    // Cleared under the lock, before `clock` goes out of scope, so no later finishLocked can reach
    // it.
    core_->waiterClock = nullptr;
    auto result = std::move(*core_->delivered);
    core_->delivered.reset();
    return result;
}

void LoopbackServer::stop() {
    std::lock_guard lock(core_->m);
    core_->finishLocked(Err{Failure::cancelled});
}

LoopbackServer::State LoopbackServer::state() const {
    std::lock_guard lock(core_->m);
    return core_->state;
}

std::optional<std::int64_t> LoopbackServer::acceptLoopParks() const {
    const auto parks = core_->parks.load();
    if (parks == 0) return std::nullopt;
    return parks;
}

LoopbackServer::Answer LoopbackServer::route(std::string_view target) {
    std::lock_guard lock(core_->m);
    auto& core = *core_;
    if (core.state == State::idle || core.state == State::finished) return {404, notFoundPage};
    const std::string expectedPath = "/oauth/" + core.expected + "/callback";
    if (target.substr(0, expectedPath.size()) != expectedPath) return {404, notFoundPage};
    Callback callback{core.expected, parseQuery(target)};
    // Without a waiter the callback is held, and a repeated request replaces it, so the latest one
    // counts. With a waiter the first match ends the flow.
    if (core.state == State::buffered || !core.hasWaiter) {
        core.state = State::buffered;
        core.held = std::move(callback);
    } else {
        core.finishLocked(std::move(callback));
    }
    return {200, signedInPage};
}

// Splits before decoding, so an escaped "&" stays inside its value: "a=1%262" gives a → "1&2".
// Leading "=" signs are stripped and empty pieces skipped: "a=1&&=b&c" gives a → "1", b → "" and c
// → "". The last of several equal keys wins.
std::map<std::string, std::string> LoopbackServer::parseQuery(std::string_view target) {
    std::map<std::string, std::string> out;
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        piece.remove_prefix(std::min(piece.size(), piece.find_first_not_of('=')));
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out[decode(key)] = decode(value);
    }
    return out;
}

std::string LoopbackServer::decode(std::string_view part) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(part.size());
    for (size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two characters must follow the "%". "%41" gives 4 * 16 + 1 = 65, "A"; "%4" is
            // malformed, and the whole part comes back as received, its "+" signs included.
            if (i + 2 >= part.size()) return std::string(part);
            const int hi = hex(part[i + 1]), lo = hex(part[i + 2]);
            if (hi < 0 || lo < 0) return std::string(part);
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    if (!brantel_engine::wire::valid_utf8(out)) return std::string(part);
    return out;
}

// The length counts bytes, not characters. "Connection: close" matches the loop, which closes the
// socket after one answer.
std::string LoopbackServer::response(const Answer& answer) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                      (answer.status == 200 ? "OK" : "Not Found") + "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += answer.body;
    return out;
}

std::optional<std::string> LoopbackServer::requestTarget(std::string_view head) {
    if (!brantel_engine::wire::valid_utf8(head)) return std::nullopt;
    const std::string_view line = head.substr(0, head.find("\r\n"));
    std::vector<std::string_view> pieces;
    size_t at = 0;
    // Stops after the method and the target; the version is not looked at. Empty pieces don't
    // count, so extra spaces between the two do no harm.
    while (at < line.size() && pieces.size() < 2) {
        const size_t space = line.find(' ', at);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        if (end > at) pieces.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    return std::string(pieces[1]);
}

}  // namespace ConnectKit
