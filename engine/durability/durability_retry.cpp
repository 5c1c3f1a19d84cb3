/*
 * Watches the count of uncommitted files and intents and decides when to run the next commit pass.
 * The loop wakes on a short timer, compares the backlog with what the last pass left, and starts a
 * pass only once the due time is reached. The pass runs on the blocking pool while this coroutine
 * is suspended, so passes of one loop never overlap. The pause and due time are locals of the
 * coroutine and need no lock.
 */
#include "engine/durability/durability_retry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <optional>

#include "engine/log.hpp"

namespace brantel_engine::durability {

namespace {
constexpr std::string_view kTarget = "brantel_engine::durability";
}  // namespace

// Comparing with half of `most` before doubling keeps the result within the cap: by default 2000
// goes to 4000, 8000, 16000, 32000, then 60000. A zero pause is lifted to `first`.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause, const RetrySchedule& s) {
    if (pause >= s.most / 2) return s.most;
    return std::max(pause * 2, s.first);
}

asio::awaitable<void> commit_retry_loop(std::shared_ptr<Bands> bands, BlockingPool& blocking,
                                        RetrySchedule schedule) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = schedule.first;
    std::optional<Clock::time_point> due;
    std::uint64_t waiting_after_pass = 0;
    for (;;) {
        timer.expires_after(schedule.look);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A cancelled wait ends the loop.
        if (ec) co_return;
        const auto backlog = bands->backlog();
        const std::uint64_t waiting = backlog.files + backlog.intents;
        if (waiting == 0) {
            pause = schedule.first;
            due.reset();
            waiting_after_pass = 0;
            continue;
        }
        // New work is tried soon, whatever the pause that earlier work (one the bucket keeps
        // refusing, say) has grown to.
        if (waiting > waiting_after_pass && due && *due > Clock::now() + schedule.first) {
            pause = schedule.first;
            due = Clock::now() + pause;
        }
        // Only growth past this mark counts as new work; a fall from 3 to 2 and back does not.
        waiting_after_pass = std::max(waiting_after_pass, waiting);
        if (!due) due = Clock::now() + pause;
        if (Clock::now() < *due) continue;

        Bands::RetryPass pass;
        // The job is named and moved: the compiler this system is built with destroys a
        // temporary inside an awaited expression twice, and the job holds a reference count.
        auto job = [bands]() -> asio::awaitable<Bands::RetryPass> {
            co_return bands->retry_commits();
        };
        try {
            pass = co_await asio::co_spawn(blocking.get_executor(), std::move(job),
                                           asio::use_awaitable);
        } catch (const std::exception& e) {
            log::emit(log::Level::warn, kTarget, "commit retry ended abnormally",
                      {{"error", e.what()}});
            // Any nonzero count takes the back-off path below, so an exception lengthens the pause
            // too.
            pass.left = 1;
        }
        waiting_after_pass = bands->backlog().files + bands->backlog().intents;
        if (pass.left == 0) {
            pause = schedule.first;
            due.reset();
            continue;
        }
        pause = next_pause(pause, schedule);
        due = Clock::now() + pause;
        // Seconds are rounded up: 1500 ms is logged as 2.
        log::emit(log::Level::info, kTarget,
                  fmt::format("brantel: {} file(s) still wait for the bucket; next attempt in {} s",
                              pass.left, (pause.count() + 999) / 1000));
    }
}

}  // namespace brantel_engine::durability
