// The boot-clock wait: it runs out, another thread ends it, and an early end is kept.
#include <gtest/gtest.h>

#include <thread>

#include "platform/boot_clock_waiter.hpp"

namespace brantel_platform {
namespace {

using namespace std::chrono_literals;

TEST(BootClockWaiter, ElapsesEndsAndKeepsAnEarlyEnd) {
    BootClockWaiter waiter;
    EXPECT_EQ(waiter.waitFor(20ms), BootClockWaiter::Outcome::elapsed);
    EXPECT_EQ(waiter.waitFor(0ms), BootClockWaiter::Outcome::elapsed);

    std::thread ender([&] {
        std::this_thread::sleep_for(20ms);
        waiter.end();
    });
    EXPECT_EQ(waiter.waitFor(1h), BootClockWaiter::Outcome::ended);
    ender.join();
    // Ended before the next wait began: that wait ends at once too.
    EXPECT_EQ(waiter.waitFor(1h), BootClockWaiter::Outcome::ended);
}

}  // namespace
}  // namespace brantel_platform
