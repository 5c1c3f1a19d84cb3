// The pool that runs SMB commands: threads that wait for the bucket (inside a blocking region)
// are stood in for, so a few long waits never keep other work from running; the threads that
// stood in leave once idle, and no more stand in at once than the pool allows.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "base/blocking.hpp"
#include "engine/blocking_pool.hpp"
#include "engine/smb/server.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace std::chrono_literals;

namespace {

// Runs `n` jobs on `pool` that wait (inside a region or not) until `release` is set; returns once
// `at_once` of them are waiting together, or after 10 s.
int start_waiting(BlockingPool& pool, int n, bool region, std::shared_future<void> release,
                  std::atomic<int>& waiting, int at_once) {
    for (int i = 0; i < n; ++i)
        asio::post(pool.get_executor(), [region, release, &waiting] {
            std::optional<blocking::BlockingRegion> marked;
            if (region) marked.emplace();
            ++waiting;
            release.wait();
            --waiting;
        });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (waiting.load() < at_once && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return waiting.load();
}

}  // namespace

TEST(BlockingPool, WaitsForTheBucketLeaveThePoolsThreadsToOtherWork) {
    struct Row {
        bool region;
        bool other_runs;
    };
    for (const Row row : {Row{true, true}, Row{false, false}}) {
        BlockingPool pool(2, server::spawn_thread);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> waiting{0};
        // Four long waits on a pool of two threads.
        const int together = start_waiting(pool, 4, row.region, released, waiting, row.region ? 4 : 2);
        EXPECT_EQ(together, row.region ? 4 : 2) << "region " << row.region;

        std::promise<void> ran;
        asio::post(pool.get_executor(), [&ran] { ran.set_value(); });
        const bool other_ran = ran.get_future().wait_for(3s) == std::future_status::ready;
        EXPECT_EQ(other_ran, row.other_runs) << "region " << row.region;
        release.set_value();
        if (row.region) {
            // The threads that stood in leave once there is nothing to wait for.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (pool.counts().threads > 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            EXPECT_EQ(pool.counts().threads, 2u);
            EXPECT_EQ(pool.counts().waiting, 0u);
        }
        pool.stop();
    }
}

TEST(BlockingPool, NoMoreThreadsStandInThanThePoolAllows) {
    BlockingPool pool(1, server::spawn_thread, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    // Five waits: one thread of the pool's own and two standing in run three of them.
    EXPECT_EQ(start_waiting(pool, 5, true, released, waiting, 3), 3);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiting.load(), 3);
    EXPECT_EQ(pool.counts().threads, 3u);
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (waiting.load() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    pool.stop();
}

// Lanes take turns: a lane's jobs run one at a time and in order, a lane that has used the
// threads less goes before one that used them more, and work posted directly waits behind no
// more turns than the pool has threads.
TEST(BlockingPool, TheLaneThatUsedTheThreadsLeastGoesFirst) {
    BlockingPool pool(1, server::spawn_thread);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    auto holder = pool.lane();
    pool.post(holder, [&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> all_done;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
        if (order.size() == 7) all_done.set_value();
    };
    // Lane a queues three jobs that each use the processor a while, lane b two short ones; then a
    // job posted directly, and one more lane's.
    auto a = pool.lane();
    auto b = pool.lane();
    for (int i = 1; i <= 3; ++i)
        pool.post(a, [&note, i] {
            note("a" + std::to_string(i));
            brantel_test::use_processor_for(20ms);
        });
    pool.post(b, [&note] { note("b"); });
    pool.post(b, [&note] { note("b2"); });
    asio::post(pool.get_executor(), [&note] { note("direct"); });
    auto last = pool.lane();
    pool.post(last, [&note] { note("last"); });
    release.set_value();
    ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
    pool.stop();
    // a, b and the last lane came in level, in that order; then each of b's and the last lane's
    // turns, having used next to nothing, goes before a's second; the direct job waits behind one
    // turn only (the pool has one thread).
    const std::vector<std::string> expected{"a1", "direct", "b", "last", "b2", "a2", "a3"};
    EXPECT_EQ(order, expected);
}
