// The pool that runs blocking work (SMB commands, control jobs, commit retries): a few threads
// of its own, and one more for each of them that waits inside a `blocking::BlockingRegion` (for
// the bucket, or for a lock held across it), so that as many threads as the pool was given are
// always free for the work of everyone else. A thread beyond that number leaves once it has
// been idle a while with no one waiting. Past `stand_ins()` waiting threads none stands in: work
// that may wait in great numbers (SMB commands that may wait for the bucket) is let in a few at a
// time by its caller.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/blocking.hpp"

namespace brantel_engine {

class BlockingPool : private blocking::Host {
  public:
    // Starts one thread running `body`; throws std::system_error when the system refuses one.
    using Spawner = std::function<std::thread(std::function<void()> body)>;

    // The most threads that stand in for waiting ones at once.
    static constexpr std::size_t kStandIns = 512;
    // How long a thread beyond the pool's own number stays idle before it leaves.
    static constexpr std::chrono::milliseconds kLinger{2000};

    // Starts `threads` threads (throws std::system_error, after joining those started, when one
    // cannot be); threads that stand in for waiting ones are started with `spawn` too.
    BlockingPool(std::size_t threads, Spawner spawn, std::size_t stand_ins = kStandIns);
    ~BlockingPool() override;
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The most threads that may stand in for waiting ones at once.
    std::size_t stand_ins() const { return stand_ins_; }

    using executor_type = asio::io_context::executor_type;
    executor_type get_executor() noexcept { return io_.get_executor(); }

    // Ends the work not yet begun, and waits for every thread to finish what it runs.
    void stop();

    struct Counts {
        std::size_t threads = 0;  // running now
        std::size_t waiting = 0;  // inside a region now
    };
    Counts counts() const;

  private:
    void waiting() override;
    void done_waiting() override;
    void run();
    // Under mutex_: starts one more thread; false when the system refuses it.
    bool start_thread();
    void join_finished(std::unique_lock<std::mutex>& lock);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    Spawner spawn_;
    const std::size_t own_;
    const std::size_t stand_ins_;
    mutable std::mutex mutex_;
    std::size_t threads_ = 0;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
    std::list<std::thread> running_;
    std::list<std::thread::id> finished_;
};

}  // namespace brantel_engine
