/*
 * Sleeps in poll on two descriptors, a boot-clock timer and an event counter that end() raises
 * from another thread. The constructor makes both and the destructor closes them, so no wait may
 * still be running by then. If either could not be made, waitFor returns elapsed at once.
 */
#include "platform/boot_clock_waiter.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace brantel_platform {

BootClockWaiter::BootClockWaiter()
    : timer_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BootClockWaiter::~BootClockWaiter() {
    if (timer_ >= 0) ::close(timer_);
    if (wake_ >= 0) ::close(wake_);
}

BootClockWaiter::Outcome BootClockWaiter::waitFor(std::chrono::nanoseconds span) {
    if (timer_ < 0 || wake_ < 0) return Outcome::elapsed;
    // A zero it_value would disarm the timer and leave poll waiting on wake_ alone, so empty and
    // negative spans become one nanosecond.
    if (span <= std::chrono::nanoseconds::zero()) span = std::chrono::nanoseconds(1);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(span.count() / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(span.count() % 1'000'000'000);
    if (::timerfd_settime(timer_, 0, &when, nullptr) != 0) return Outcome::elapsed;
    pollfd fds[2] = {{wake_, POLLIN, 0}, {timer_, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        // The timer was armed once and runs on, so retrying after a signal does not lengthen the
        // wait.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Outcome::elapsed;
        // The wake counter is never read, so an ended waiter stays ended.
        if (fds[0].revents & POLLIN) return Outcome::ended;
        if (fds[1].revents & POLLIN) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] const auto r = ::read(timer_, &expirations, sizeof expirations);
            return Outcome::elapsed;
        }
    }
}

void BootClockWaiter::end() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(wake_, &one, sizeof one);
}

}  // namespace brantel_platform
