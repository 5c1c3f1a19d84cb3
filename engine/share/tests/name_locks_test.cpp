// The order in which commands take the share's names: which holds exclude each other (and that
// asking whether one would wait tells the same), that they are granted in the order asked, and
// that a wait ends at its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/share/name_locks.hpp"

using namespace brantel_engine::handles;
using namespace std::chrono_literals;
using Mode = NameLocks::Mode;

namespace {

NameLocks::Clock::time_point soon() {
    return NameLocks::Clock::now() + 50ms;
}

}  // namespace

TEST(NameLocks, HoldsThatMeetOnANameOrBelowItExcludeEachOther) {
    struct Row {
        std::vector<std::string> held;
        Mode held_mode;
        std::vector<std::string> asked;
        Mode asked_mode;
        bool waits;
    };
    const Row rows[] = {
        {{"D"}, Mode::Change, {"D/F"}, Mode::Use, true},            // a folder renamed, a commit below
        {{"D/F"}, Mode::Use, {"D", "E"}, Mode::Change, true},       // a commit, its folder's rename
        {{"d\\f"}, Mode::Use, {"D/F/"}, Mode::Change, true},        // another spelling, other separators
        {{"D"}, Mode::Change, {"DE/F"}, Mode::Use, false},          // a name that only begins alike
        {{"D/F"}, Mode::Use, {"D/F"}, Mode::Use, false},            // two uses never meet
        {{"X", "F"}, Mode::Change, {"F"}, Mode::Use, true},         // a rename over a closing file
        {{"X", "F"}, Mode::Change, {"Y", "G"}, Mode::Change, false},  // unrelated renames
        {{""}, Mode::Change, {"anything"}, Mode::Use, true},        // the root is above every name
        {{"a/b/c"}, Mode::Change, {"a"}, Mode::Use, false},         // a folder opened beside a rename in it
        {{"O/x"}, Mode::Change, {"o"}, Mode::Use, false},           // the same, another spelling
        {{"a/b/c"}, Mode::Change, {"A"}, Mode::Change, true},       // a folder renamed beside a rename in it
        {{"a"}, Mode::Change, {"a/b"}, Mode::Change, true},         // and the other way round
        {{"a/b"}, Mode::Use, {"a/b/c"}, Mode::Change, false},       // a change below a used name
    };
    for (const auto& row : rows) {
        NameLocks locks;
        auto held = locks.acquire(row.held, row.held_mode, soon());
        ASSERT_TRUE(held);
        EXPECT_EQ(locks.would_wait(row.asked, row.asked_mode), row.waits) << row.held[0] << " then " << row.asked[0];
        auto asked = locks.acquire(row.asked, row.asked_mode, soon());
        EXPECT_EQ(!asked.has_value(), row.waits) << row.held[0] << " then " << row.asked[0];
    }
}

TEST(NameLocks, AChangeIsGrantedBeforeUsesAskedAfterIt) {
    NameLocks locks;
    auto first = locks.acquire({"D/F"}, Mode::Use, soon());
    ASSERT_TRUE(first);
    std::atomic<int> order{0};
    int change_at = 0, use_at = 0;
    std::thread change([&] {
        auto hold = locks.acquire({"D"}, Mode::Change, NameLocks::Clock::now() + 5s);
        change_at = ++order;
    });
    while (locks.size() < 2) std::this_thread::sleep_for(1ms);
    // A use of another file below the folder, asked while the change waits, comes after it.
    std::thread use([&] {
        auto hold = locks.acquire({"D/G"}, Mode::Use, NameLocks::Clock::now() + 5s);
        use_at = ++order;
    });
    const auto until = NameLocks::Clock::now() + 2s;
    while (locks.size() < 3 && order.load() == 0 && NameLocks::Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(order.load(), 0) << "the use was granted before the change asked before it";
    first->release();
    change.join();
    use.join();
    EXPECT_EQ(change_at, 1);
    EXPECT_EQ(use_at, 2);
    EXPECT_EQ(locks.size(), 0u);
}

TEST(NameLocks, AWaitThatEndsAtItsDeadlineHoldsNobodyUp) {
    NameLocks locks;
    auto change = locks.acquire({"D"}, Mode::Change, soon());
    ASSERT_TRUE(change);
    const auto began = NameLocks::Clock::now();
    EXPECT_FALSE(locks.acquire({"D/F"}, Mode::Use, began + 100ms));
    EXPECT_GE(NameLocks::Clock::now() - began, 100ms);
    // Gone from the queue: a use of another name is not kept behind it.
    EXPECT_TRUE(locks.acquire({"E"}, Mode::Use, soon()));
    change->release();
    EXPECT_TRUE(locks.acquire({"D/F"}, Mode::Use, soon()));
}

TEST(NameLocks, AWaitThatEndsAtItsDeadlineWakesThoseBehindIt) {
    NameLocks locks;
    auto use = locks.acquire({"D/F"}, Mode::Use, soon());
    ASSERT_TRUE(use);
    // A change of the folder waits behind the use, and a use of another file waits behind it.
    std::thread change([&] { EXPECT_FALSE(locks.acquire({"D"}, Mode::Change, NameLocks::Clock::now() + 100ms)); });
    while (locks.size() < 2) std::this_thread::sleep_for(1ms);
    const auto began = NameLocks::Clock::now();
    auto other = locks.acquire({"D/G"}, Mode::Use, began + 3s);
    const auto waited = NameLocks::Clock::now() - began;
    change.join();
    EXPECT_TRUE(other);
    EXPECT_LT(waited, 1s) << "the use waited past the change's deadline";
}

TEST(NameLocks, AStandingHoldKeepsItsPlaceWithoutAThread) {
    NameLocks locks;
    auto first = locks.acquire({"x"}, Mode::Change, soon());
    ASSERT_TRUE(first);
    // Stands behind the first change, which it meets, and ahead of all asked after it.
    auto standing = locks.stand({"x", "y"}, Mode::Change);
    EXPECT_FALSE(locks.granted(standing));
    EXPECT_FALSE(locks.acquire({"y"}, Mode::Use, soon())) << "a name of a standing hold was used";
    EXPECT_TRUE(locks.acquire({"z"}, Mode::Use, soon()));
    first->release();
    EXPECT_TRUE(locks.granted(standing));
    EXPECT_FALSE(locks.acquire({"x/below"}, Mode::Use, soon()));
    // Handed over, it is still the same place in the queue.
    NameLocks::Hold moved = std::move(standing);
    EXPECT_FALSE(locks.granted(standing));
    EXPECT_TRUE(locks.granted(moved));
    moved.release();
    EXPECT_TRUE(locks.acquire({"y"}, Mode::Use, soon()));
    EXPECT_EQ(locks.size(), 0u);
}
