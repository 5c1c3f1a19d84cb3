// Clocks of the application. Cadences and sleeps run on a monotonic clock that keeps counting while
// the machine is suspended (CLOCK_BOOTTIME), so a poll due during a suspend runs at wake-up; tests
// use a manual clock that they move forward by hand, so cadence tests run at once.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "app/runtime/task.hpp"

namespace BrantelRuntime {

class Clock {
  public:
    using Duration = std::chrono::nanoseconds;
    // A point on the clock: the time since the clock's own origin.
    using Instant = Duration;

    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Calls `wake` exactly once, on the GUI thread: once `d` has passed, or sooner (at the GUI
    // thread's next turn) when `token` is cancelled.
    virtual void schedule(Duration d, const CancelToken& token, std::function<void()> wake) = 0;

    // co_await clock.sleep(d, token): a sleep that cancellation ends early.
    struct Sleep {
        Clock& clock;
        Duration d;
        CancelToken token;
        bool await_ready() const noexcept { return token.cancelled() || d <= Duration::zero(); }
        void await_suspend(std::coroutine_handle<> h) {
            clock.schedule(d, token, [h] { h.resume(); });
        }
        void await_resume() const noexcept {}
    };
    Sleep sleep(Duration d, CancelToken token) { return Sleep{*this, d, std::move(token)}; }
    // A sleep nothing cancels. (Not a default argument: GCC 12 destroys a temporary argument of a
    // co_await operand twice.)
    Sleep sleep(Duration d) { return Sleep{*this, d, CancelToken{}}; }
};

// The machine's boot-time clock; sleeps are timerfds on it, watched from the GUI thread's event
// loop (a QTimer's clock stops while the machine is suspended).
class BootClock final : public Clock {
  public:
    static BootClock& shared();
    Instant now() const override;
    void schedule(Duration d, const CancelToken& token, std::function<void()> wake) override;
};

// A clock that moves only when advance() is called; sleepers whose time has come are woken in
// the order of their deadlines, inside advance().
class ManualClock final : public Clock {
  public:
    Instant now() const override { return now_; }
    void schedule(Duration d, const CancelToken& token, std::function<void()> wake) override;
    // Moves the clock forward by `d`, waking every sleeper due on the way (also those that the
    // woken code schedules within the interval).
    void advance(Duration d);
    size_t sleepers() const { return waiting_.size(); }

  private:
    struct Waiter {
        std::function<void()> wake;
        CancelToken token;
        int hook = -1;
    };
    Instant now_{std::chrono::hours(1000)};
    uint64_t seq_ = 0;
    // Ordered by deadline, then by scheduling order.
    std::map<std::pair<Instant, uint64_t>, Waiter> waiting_;
};

}  // namespace BrantelRuntime
