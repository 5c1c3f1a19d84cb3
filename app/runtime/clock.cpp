/*
 * Implements sleeping on the boot-time clock with one timerfd per sleep, and on a manual clock
 * with a map of waiters sorted by deadline. In both, a sleep ends through its deadline or through
 * its token's cancel hook, and whichever comes first takes the callback away from the other. A
 * deadline runs the callback directly, while a cancellation posts it to the GUI thread.
 */
#include "app/runtime/clock.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdint>

namespace BrantelRuntime {

BootClock& BootClock::shared() {
    static BootClock clock;
    return clock;
}

Clock::Instant BootClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BootClock::schedule(Duration d, const CancelToken& token, std::function<void()> wake) {
    // One sleep: a timerfd, its notifier and the cancel hook; whichever comes first wakes once.
    struct Sleeper {
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
        std::function<void()> wake;
        CancelToken token;
        int hook = -1;
        void finish(bool viaCancel) {
            if (!wake) return;
            // Emptied before anything else runs, so a second call, from the timer or the hook,
            // stops at the test above.
            auto w = std::move(wake);
            wake = nullptr;
            if (!viaCancel) token.forget(hook);
            notifier->setEnabled(false);
            // Deleted later because this may be running inside the notifier's own signal; it is
            // disabled first so that it no longer watches the descriptor closed next.
            notifier->deleteLater();
            ::close(fd);
            if (viaCancel)
                postToGui(std::move(w));
            else
                w();
        }
    };
    auto s = std::make_shared<Sleeper>();
    s->wake = std::move(wake);
    s->token = token;
    s->fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s->fd < 0) {
        // Without a timer the sleep cannot be kept; wake at the next turn rather than never.
        postToGui(std::move(s->wake));
        return;
    }
    // An all-zero it_value would disarm the timer and the sleep would never end, hence at least 1
    // ns. 1.5 s splits into 1 s and 500000000 ns.
    const auto ns = std::max<int64_t>(d.count(), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    ::timerfd_settime(s->fd, 0, &spec, nullptr);
    s->notifier = new QSocketNotifier(s->fd, QSocketNotifier::Read);
    QObject::connect(s->notifier, &QSocketNotifier::activated, s->notifier, [s] {
        uint64_t expirations = 0;
        [[maybe_unused]] auto n = ::read(s->fd, &expirations, sizeof expirations);
        s->finish(false);
    });
    s->hook = token.onCancel([s] { s->finish(true); });
}

void ManualClock::schedule(Duration d, const CancelToken& token, std::function<void()> wake) {
    // The sequence number keeps sleeps with equal deadlines apart and in scheduling order; a
    // negative duration is due at once.
    const auto key = std::make_pair(now_ + std::max(d, Duration::zero()), seq_++);
    auto& w = waiting_[key];
    w.wake = std::move(wake);
    w.token = token;
    w.hook = token.onCancel([this, key] {
        auto it = waiting_.find(key);
        if (it == waiting_.end()) return;
        auto fn = std::move(it->second.wake);
        waiting_.erase(it);
        postToGui(std::move(fn));
    });
}

void ManualClock::advance(Duration d) {
    const Instant target = now_ + d;
    // The first entry is looked up afresh each round because a wake may add or cancel sleepers:
    // advancing by 10, one due at 3 that then sleeps for 4 more wakes at 7 in the same call.
    while (!waiting_.empty() && waiting_.begin()->first.first <= target) {
        auto it = waiting_.begin();
        now_ = std::max(now_, it->first.first);
        Waiter w = std::move(it->second);
        waiting_.erase(it);
        w.token.forget(w.hook);
        w.wake();
    }
    now_ = target;
}

}  // namespace BrantelRuntime
