/*
 * Holds both ends of the Unix socket that carries agent requests, one line each way per
 * connection. On the client side, send tries an exchange and, if allowed, starts the application
 * and tries again until it answers. On the application side, listen claims the path and starts an
 * accept thread, which gives a connection its own thread; that one checks the peer, reads the
 * line, has the handler run on the GUI thread and writes the reply. The Listener and these threads
 * share one Shared block with the descriptor, the stop flag and the connection count.
 */
#include "app/shell/agent/agent_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "app/shell/lifecycle.hpp"
#include "platform/desktop/detached_start.hpp"

namespace Brantel::AgentSocket {
namespace {

using brantel_engine::Err;

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

void setTimeout(int fd, int option, std::chrono::milliseconds wait) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    // The remainder is turned into microseconds: 2500 ms becomes 2 s and 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Writes all of `bytes`; stops silently at the first write that fails.
void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that
        // has gone into an error return, where SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads up to and including the first line feed, the end of the stream, or `deadline`; more
// than `cap` bytes make `overCap` true and end the reading.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline, size_t cap,
                     bool& overCap) {
    overCap = false;
    std::string line;
    char chunk[65536];
    for (;;) {
        // The time left is worked out again on each turn, so a peer that sends a byte now and then
        // cannot stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return line;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // On a closed stream, an error or a timeout the caller gets what has arrived so far; only
        // a final line feed shows that the line is complete.
        if (n <= 0) return line;
        const auto* end = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(n)));
        // Bytes after the first line feed are dropped, so a connection carries one line in each
        // direction.
        const size_t take = end != nullptr ? static_cast<size_t>(end - chunk) + 1 : static_cast<size_t>(n);
        // Tested before appending, so the text never exceeds the cap. With a cap of 100 and 90
        // bytes held, 10 more are accepted and 11 are not.
        if (line.size() + take > cap) {
            overCap = true;
            return line;
        }
        line.append(chunk, take);
        if (end != nullptr) return line;
    }
}

}  // namespace

// The client and the application both find the socket through this order, so they meet only if
// they see the same values. An APP_STORE of /tmp/s gives /tmp/s.sock.
std::string path() {
    if (auto socket = env("APP_AGENT_SOCKET"); !socket.empty()) return socket;
    if (auto store = env("APP_STORE"); !store.empty()) return store + ".sock";
    return (Lifecycle::directory() / "agent.sock").string();
}

AgentResult<sockaddr_un> address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length must be checked before the memcpy into the fixed array. A zero byte inside the
    // path would end it early and name another file. The structure starts zeroed, which ends the
    // copied path.
    if (path.size() > kMaxPathBytes || path.find('\0') != std::string::npos)
        return Err{AgentError::invalid("socket path is too long (over 103 bytes): " + path +
                                       ". Set APP_AGENT_SOCKET to a shorter path")};
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// Errors come only from the steps before the request is written. Once connected, the outcome
// counts as a reply even when it is empty, so send does not repeat a request that may already have
// been carried out.
AgentResult<std::string> exchange(const std::string& path, const std::string& request) {
    auto addr = address(path);
    if (!addr) return Err{addr.error()};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err{AgentError::unavailable("no socket")};
    // A full backlog or an application that stopped reading must not hold the client forever.
    setTimeout(fd, SO_SNDTIMEO, kSendTimeout);
    setTimeout(fd, SO_RCVTIMEO, kReceiveTimeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0) {
        ::close(fd);
        return Err{AgentError::unavailable("not running")};
    }
    writeAll(fd, request + "\n");
    bool overCap = false;
    std::string reply =
        readLine(fd, std::chrono::steady_clock::now() + kReceiveTimeout, kReplyCap, overCap);
    ::close(fd);
    return reply;
}

Starter Starter::production() {
    return {[] { return startApp(); },
            [](pid_t child) { return brantel_platform::startedExit(child); },
            [](pid_t child) { brantel_platform::reapWhenDone(child); },
            [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

AgentResult<std::string> send(const std::string& request, bool launch) {
    return send(path(), request, launch, Starter::production());
}

AgentResult<std::string> send(const std::string& path, const std::string& request, bool launch,
                              const Starter& starter) {
    auto first = exchange(path, request);
    if (first) return first;
    // A path the address cannot hold is no missing application: starting one would not help.
    if (first.error().code == "invalid") return first;
    if (!launch)
        return Err{AgentError::unavailable("Brantel is not running. Open it, or leave out --no-launch")};
    auto started = starter.start();
    if (!started) return Err{started.error()};
    const pid_t child = started.value();
    bool running = true;
    // Each turn asks the socket before looking at the child, so an answer wins over an early exit.
    // Repeating is harmless because a failed exchange has not sent the request.
    for (int attempt = 0; attempt < kRetries; ++attempt) {
        starter.sleep(kRetryPause);
        auto reply = exchange(path, request);
        if (reply) {
            // Only a child not yet seen to exit is handed over for reaping; after its status was
            // collected the process number is not used again.
            if (running) starter.release(child);
            return reply;
        }
        if (!running) continue;
        const auto status = starter.exited(child);
        if (!status) continue;
        running = false;
        // Ending with 0 at once is a launch that handed over to the instance already running:
        // that one is waited for. Anything else is a start that failed.
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) continue;
        const std::string how = WIFEXITED(*status)
                                    ? "it exited with status " + std::to_string(WEXITSTATUS(*status))
                                    : "it was ended by signal " + std::to_string(WTERMSIG(*status));
        return Err{AgentError::unavailable("could not start Brantel: " + how)};
    }
    // The application is left running when the wait ends; only the watch over it is handed on.
    if (running) starter.release(child);
    return Err{AgentError::unavailable("Brantel did not answer within 10 seconds on " + path)};
}

AgentResult<pid_t> startApp() {
    // Tested first because the application needs a display; this way the caller gets a clear
    // reason at once instead of a child that fails.
    if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty())
        return Err{AgentError::unavailable(
            "could not start Brantel: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY "
            "is set)")};
    const std::string program = AgentBinary::path();
    auto child = brantel_platform::startInSession(program, {});
    if (!child)
        return Err{AgentError::unavailable("could not start Brantel: " +
                                           std::string(std::strerror(child.error())))};
    return child.value();
}

// ---- Listener ----

struct Listener::Shared {
    // Closed by the accept thread when it leaves its loop; stop only shuts it down.
    int fd = -1;
    std::atomic<bool> stopped{false};
    // Connections being served: raised by the accept thread and lowered by the connection threads,
    // hence atomic.
    std::atomic<int> serving{0};
};

// Destroying a Listener does not stop the accept thread, which holds its own share of Shared and
// runs until stop is called.
Listener::~Listener() = default;

void Listener::stop() {
    // The exchange lets only the first call through. The flag is set before the shutdown, so when
    // accept is woken with an error the loop already sees that it should end.
    if (!shared_ || shared_->stopped.exchange(true)) return;
    ::shutdown(shared_->fd, SHUT_RDWR);
}

namespace {

void say(const std::string& path, const std::string& why) {
    std::printf("AGENT could not listen on %s: %s\n", path.c_str(), why.c_str());
    std::fflush(stdout);
}

// Whether anything accepts connections on the socket at `path`.
bool answers(const sockaddr_un& addr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // EAGAIN means that the backlog is full, so somebody is listening even though this connection
    // was not taken.
    const bool live =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) == 0 ||
        errno == EAGAIN;
    ::close(fd);
    return live;
}

// Clears the way for binding: nothing there, or a stale socket of ours that is removed. The
// reason why not otherwise.
std::optional<std::string> clearStale(const std::string& path, const sockaddr_un& addr) {
    // A socket file outlives the process that bound it, and bind fails while the name exists.
    // lstat looks at a link itself and not at its target. Kind and owner are checked before the
    // connection attempt, and unlink comes last, so only a socket of this user that nobody answers
    // is removed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::string(std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) return std::string("a link is in the way");
    if (!S_ISSOCK(st.st_mode)) return std::string("a file that is not a socket is in the way");
    if (st.st_uid != ::geteuid()) return std::string("the socket there belongs to another user");
    if (answers(addr)) return std::string("another instance is listening there");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::string(std::strerror(errno));
    return std::nullopt;
}

// Runs on the connection's own thread and owns `fd`, which it closes on both ways out.
void serve(int fd, Handler handler, ListenOptions options) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        peer.uid != options.admittedUid) {
        ::close(fd);  // another account's program gets no answer at all
        return;
    }
    setTimeout(fd, SO_SNDTIMEO, options.receiveTimeout);
    bool overCap = false;
    std::string request =
        readLine(fd, std::chrono::steady_clock::now() + options.receiveTimeout, kRequestCap, overCap);
    std::string reply;
    if (overCap) {
        reply = JSON::data(AgentError::usage("the request is longer than " +
                                             std::to_string(kRequestCap) + " bytes")
                               .json());
    } else {
        // The handler must run on the GUI thread, so this thread posts it there and blocks in get
        // until the promise is set. The connection keeps its place in the serving count for that
        // time.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto answer = promise->get_future();
        BrantelRuntime::postToGui([handler, request, promise] {
            // The inner lambda is a coroutine without captures. Its parameters are copied into the
            // coroutine frame and survive a suspension, whereas captures would vanish with the
            // temporary lambda.
            BrantelRuntime::spawn([](Handler h, std::string req,
                                     std::shared_ptr<std::promise<std::string>> p)
                                      -> BrantelRuntime::Task<void> {
                auto run = h(std::move(req));
                p->set_value(co_await std::move(run));
            }(handler, request, promise));
        });
        // Without an application object the call is dropped and the promise goes unset: the
        // process is ending, and "{}" is the answer.
        try {
            reply = answer.get();
        } catch (const std::future_error&) {
            reply = "{}";
        }
    }
    writeAll(fd, reply + "\n");
    ::close(fd);
}

}  // namespace

// Gives null when the path cannot be used or the socket cannot be set up. The stale file has to be
// cleared before bind.
std::shared_ptr<Listener> listen(const std::string& path, Handler handler, ListenOptions options) {
    auto addr = address(path);
    if (!addr) return nullptr;
    if (auto why = clearStale(path, addr.value())) {
        say(path, *why);
        return nullptr;
    }
    // Masking 0177 leaves at most 0600, so the socket file is closed to other accounts from the
    // moment bind creates it. The mask belongs to the whole process, so every way out below
    // restores it.
    const mode_t saved = ::umask(0177);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::umask(saved);
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0 ||
        ::listen(fd, kMaxConnections) != 0) {
        // Saved at once, because the calls that follow may change errno before it is printed.
        const int error = errno;
        ::close(fd);
        ::umask(saved);
        say(path, std::strerror(error));
        return nullptr;
    }
    ::chmod(path.c_str(), 0600);
    ::umask(saved);

    auto listener = std::shared_ptr<Listener>(new Listener());
    listener->path_ = path;
    listener->shared_ = std::make_shared<Listener::Shared>();
    listener->shared_->fd = fd;
    // The thread holds Shared and not the Listener, so it does not keep the Listener alive.
    std::thread([shared = listener->shared_, handler = std::move(handler), options] {
        while (!shared->stopped) {
            // At the limit nothing is accepted and new clients wait in the backlog. Only this
            // thread raises the count, so it cannot pass kMaxConnections.
            if (shared->serving >= kMaxConnections) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const int client = ::accept4(shared->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (shared->stopped) break;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: back off instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // Counted before the thread starts, so the next turn of the loop already sees this
            // connection.
            ++shared->serving;
            std::thread([shared, client, handler, options] {
                serve(client, handler, options);
                --shared->serving;
            }).detach();
        }
        ::close(shared->fd);
    }).detach();
    return listener;
}

}  // namespace Brantel::AgentSocket
