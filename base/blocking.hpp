// Long waits inside blocking work. Work that runs on a pool of a few threads (a command of one
// SMB connection, a control job) may have to wait a long time: for the bucket's answer, or for a
// lock that another command holds across the bucket. Such a wait is marked with a
// `BlockingRegion`; the pool that runs the thread, told so, lets another thread take its place
// for the time of the wait, so that the waits of some never hold up the work of all others.
// Outside such a pool (or with none told) a region costs one thread-local read.
#pragma once

#include <cstddef>
#include <mutex>

namespace brantel_engine::blocking {

// What a pool does when one of its threads begins and ends a long wait.
class Host {
  public:
    virtual ~Host() = default;
    virtual void waiting() = 0;
    virtual void done_waiting() = 0;
};

// Marks the calling thread as waiting for as long as it lives. Regions nest; only the outermost
// tells the host.
class BlockingRegion {
  public:
    BlockingRegion();
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

    // The host of the calling thread (nullptr for none); a pool sets it on each of its threads.
    static void set_host(Host* host);
    // How many regions the calling thread is inside.
    static std::size_t depth();

  private:
    Host* host_;
};

// Takes `lock` (a std::unique_lock, std::shared_lock or the like, not yet owning), waiting inside
// a region only when it is not free at once.
template <class Lock>
void acquire(Lock& lock) {
    if (lock.try_lock()) return;
    BlockingRegion region;
    lock.lock();
}

// `m` locked, waiting inside a region only when it is not free at once (its holder may be waiting
// for the bucket).
template <class Mutex>
std::unique_lock<Mutex> locked(Mutex& m) {
    std::unique_lock<Mutex> lock(m, std::defer_lock);
    acquire(lock);
    return lock;
}

// The same with a bound: false when `lock` could not be taken by `deadline`.
template <class Lock, class TimePoint>
bool acquire_until(Lock& lock, const TimePoint& deadline) {
    if (lock.try_lock()) return true;
    BlockingRegion region;
    return lock.try_lock_until(deadline);
}

}  // namespace brantel_engine::blocking
