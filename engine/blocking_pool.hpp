// The pool that runs blocking work (SMB commands, control jobs, commit retries): a few threads
// of its own, and one more for each of them that waits inside a `blocking::BlockingRegion` (for
// the bucket, or for a lock held across it), so that as many threads as the pool was given are
// always free for the work of everyone else. A thread beyond that number leaves once it has
// been idle a while with no one waiting. Past `stand_ins()` waiting threads none stands in: work
// that may wait in great numbers (SMB commands that may wait for the bucket) is let in a few at a
// time by its caller.
//
// Work that many peers drive (each SMB connection's frames) takes turns through lanes: a lane's
// jobs run one at a time, in the order given, and of the lanes that wait for a thread the one
// whose turn would end first, by the processor time its jobs have taken, goes first. So however
// much work one peer queues, and however many connections it opens, another peer's small request
// waits for a thread to come free, not behind the first one's work.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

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
    // How long a turn may go on once others wait, for work that can stop between steps (a
    // compound chain between its members): see turn_is_up.
    static constexpr std::chrono::milliseconds kSlice{5};
    // The most one turn counts as used. A lane whose one job took long (a logoff that closes
    // thousands of files, say) still comes before one that keeps the pool busy with many.
    static constexpr std::chrono::milliseconds kMostCounted{100};

    // Starts `threads` threads (throws std::system_error, after joining those started, when one
    // cannot be); threads that stand in for waiting ones are started with `spawn` too.
    BlockingPool(std::size_t threads, Spawner spawn, std::size_t stand_ins = kStandIns);
    ~BlockingPool() override;
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The most threads that may stand in for waiting ones at once.
    std::size_t stand_ins() const { return stand_ins_; }

    // Work posted here directly runs in the order posted, beside the lanes' turns: it waits for at
    // most one turn of each of the pool's own threads.
    using executor_type = asio::io_context::executor_type;
    executor_type get_executor() noexcept { return io_.get_executor(); }

    // A line of work taking turns with the others (see `post`).
    class Lane;
    std::shared_ptr<Lane> lane();

    // Runs `job` on one of the pool's threads in `lane`'s turn: after the lane's jobs given
    // before it have run, and once no waiting lane would, by its use, end its turn first. A lane's
    // use is the processor time its jobs took (a wait for the disk, the bucket or a lock takes
    // none), each turn counted up to kMostCounted; a lane that was idle starts again level with
    // those that waited, so idleness earns no credit (start-time fair queueing, ordered by each
    // turn's expected end). `job` must not throw. A job given once the pool stopped, or not yet
    // begun when it stops, is dropped.
    void post(const std::shared_ptr<Lane>& lane, std::function<void()> job);

    // On a thread running a lane's turn: true once the turn has used kSlice of processor time
    // and another lane waits for a thread. Work made of steps stops there and goes on in its next
    // turn.
    bool turn_is_up() const;

    // Ends the work not yet begun, and waits for every thread to finish what it runs.
    void stop();

    struct Counts {
        std::size_t threads = 0;  // running now
        std::size_t waiting = 0;  // inside a region now
    };
    Counts counts() const;

  private:
    // Where a waiting lane stands: where its turn would end, were it to take as long as its last
    // (its use so far, no earlier than the pool's current turn, plus its last turn's use); then
    // the order they came in. A lane of short requests thus goes before lanes of long ones that
    // have used as much, rather than after every one of them has begun its next long turn.
    using Place = std::pair<std::uint64_t, std::uint64_t>;

    void waiting() override;
    void done_waiting() override;
    void run();
    // Under mutex_: starts one more thread; false when the system refuses it.
    bool start_thread();
    void join_finished(std::unique_lock<std::mutex>& lock);
    // Under turns_mutex_: puts the lane among those waiting; posts the runners they need.
    void line_up(const std::shared_ptr<Lane>& lane);
    void post_runners();
    // Runs the turn of the waiting lane that comes first.
    void run_turn();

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

    // The lanes. Invariant: a lane is in `lined_up_` exactly when it has jobs and none of them
    // runs; while any lane is lined up, min(own_, lined_up_.size()) runners are posted.
    std::mutex turns_mutex_;
    std::map<Place, std::shared_ptr<Lane>> lined_up_;
    std::atomic<std::size_t> lined_up_count_{0};
    std::uint64_t now_ = 0;    // where the latest turn begun stood, in nanoseconds of use
    std::uint64_t order_ = 0;  // lanes lined up so far
    std::size_t runners_ = 0;  // run_turn handlers posted and not yet begun
    bool turns_stopped_ = false;
};

// Runs `work` on `pool` in `lane`'s turn and resumes the awaiting coroutine on its own executor
// with what `work` returned, or rethrows there what it threw. Never resumes it when the pool
// stops before the turn comes.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> in_turn(BlockingPool& pool, const std::shared_ptr<BlockingPool::Lane>& lane,
                                                  F work) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "a turn gives a value");
    using Signature = void(std::exception_ptr, std::optional<R>);
    auto initiate = [&pool, &lane](auto handler, F job) {
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post(lane, [done, job = std::move(job)]() mutable {
            std::exception_ptr error;
            std::optional<R> result;
            try {
                result.emplace(job());
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(*done);
            asio::post(executor, [done, error, result = std::move(result)]() mutable {
                (*done)(error, std::move(result));
            });
        });
    };
    // Named, not made in the co_await expression: see the note in daemon/control/router.cpp.
    auto turn = asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(initiate, asio::use_awaitable,
                                                                                 std::move(work));
    std::optional<R> result = co_await std::move(turn);
    co_return std::move(*result);
}

}  // namespace brantel_engine
