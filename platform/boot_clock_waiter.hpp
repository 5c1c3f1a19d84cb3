// A wait on the clock that keeps counting while the computer sleeps (CLOCK_BOOTTIME), which any
// thread can end early. A sign-in that waits five minutes for the browser must not wait longer
// because the lid was closed in between. No Qt: the kits and the application's runtime share it.
#pragma once

#include <chrono>

namespace brantel_platform {

class BootClockWaiter {
  public:
    enum class Outcome { elapsed, ended };

    BootClockWaiter();
    ~BootClockWaiter();
    BootClockWaiter(const BootClockWaiter&) = delete;
    BootClockWaiter& operator=(const BootClockWaiter&) = delete;

    // Blocks until `span` has passed on the boot clock, or until `end()` is called (also when it
    // was called before the wait began). Should the kernel refuse the timer, the wait ends at once
    // as `elapsed`, so nothing waits for ever.
    Outcome waitFor(std::chrono::nanoseconds span);
    // Ends the current and every later wait; safe from any thread, any number of times.
    void end();

  private:
    int timer_ = -1;
    int wake_ = -1;
};

}  // namespace brantel_platform
