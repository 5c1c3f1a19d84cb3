// The SMB listener: accept loop, one task per connection, NetBIOS framing on the socket, and an
// orderly teardown on shutdown (3 seconds at most for the connections to finish).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/blocking_pool.hpp"
#include "engine/smb/config.hpp"
#include "base/result.hpp"

namespace brantel_engine::server {

struct IoError {
    std::error_code code;
    std::string message;  // when set, replaces the code's own text
    std::string text() const { return message.empty() ? code.message() : message; }
};

// Completes once; anyone may trigger it from any thread (the daemon's signal handling does).
class ShutdownSignal {
public:
    void trigger();
    bool triggered() const { return fired_.load(std::memory_order_acquire); }
    // Runs `callback` once when triggered (at once when it already was).
    void on_trigger(std::function<void()> callback);

private:
    std::mutex mu_;
    std::atomic<bool> fired_{false};
    std::vector<std::function<void()>> callbacks_;
};

// Accept errors that serving survives: aborted connections, interruptions, descriptor limits.
bool is_transient_accept_error(const std::error_code& ec);
// The process or the system is out of file descriptors (EMFILE, ENFILE).
bool is_descriptor_exhaustion(const std::error_code& ec);

class Server {
public:
    // Resolves `address` ("host:port") and binds the first address that accepts a listener.
    static Result<Server, IoError> bind(asio::io_context& io, std::string_view address, config::Config config);

    asio::ip::tcp::endpoint local_endpoint() const;
    const config::SharedConfig& config() const { return config_; }

    // Serves until `shutdown` completes (then tears down and returns success) or an accept
    // error that is not transient. Frame handling, which blocks, runs on `blocking`.
    // Consumes the server: the coroutine owns it.
    static asio::awaitable<Result<void, IoError>> serve(Server server, std::shared_ptr<ShutdownSignal> shutdown,
                                                        BlockingPool& blocking);

    Server(Server&&) = default;
    Server& operator=(Server&&) = default;

private:
    Server(std::unique_ptr<asio::ip::tcp::acceptor> acceptor, config::SharedConfig config)
        : acceptor_(std::move(acceptor)), config_(std::move(config)) {}

    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    config::SharedConfig config_;
};

class Takers;

// Called on the blocking pool while a logged-on connection's unread answers are on their way into
// a file, before the file is written, with the server's table of takers and the connection's
// place in it (its accept serial); nullptr (the default) for none. Lets a test ask for room while
// a connection's answers move to a file.
using SpillSeam = void (*)(Takers& takers, std::uint64_t connection);
void set_spill_seam_for_test(SpillSeam seam);

// Starts one thread running `body`; throws std::system_error when the system refuses one.
using ThreadSpawner = std::function<std::thread(std::function<void()> body)>;
std::thread spawn_thread(std::function<void()> body);

// The runtime could not start all of its threads; those it did start have been joined.
struct RuntimeError {
    std::string text;
};

// A small multi-threaded runtime: one io_context run by `threads` threads, a pool for blocking
// work run by `blocking_threads` threads of our own, with up to `stand_ins` more for those that
// wait, and a second such pool kept apart (`apart_threads`, up to `apart_stand_ins` more) for
// work that must be answered whatever the first is doing: the daemon's control interface, which
// peers' SMB commands keeping every thread of the first busy never hold up. Stops and joins on
// destruction.
class Runtime {
public:
    static constexpr unsigned kApartThreads = 2;
    static constexpr std::size_t kApartStandIns = 32;

    // Throws std::system_error when a thread cannot be started (after joining those started).
    explicit Runtime(unsigned threads = 2, unsigned blocking_threads = 4,
                     const ThreadSpawner& spawn = spawn_thread,
                     std::size_t stand_ins = BlockingPool::kStandIns, unsigned apart_threads = kApartThreads,
                     std::size_t apart_stand_ins = kApartStandIns);
    // The same, with the failure as a value.
    static Result<std::unique_ptr<Runtime>, RuntimeError> start(unsigned threads, unsigned blocking_threads,
                                                                const ThreadSpawner& spawn = spawn_thread,
                                                                unsigned apart_threads = kApartThreads,
                                                                std::size_t apart_stand_ins = kApartStandIns);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    BlockingPool& blocking() { return *blocking_; }
    BlockingPool& apart() { return *apart_; }
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::unique_ptr<BlockingPool> blocking_;
    std::unique_ptr<BlockingPool> apart_;
    std::vector<std::thread> io_threads_;
};

}  // namespace brantel_engine::server
