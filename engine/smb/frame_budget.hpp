// What the frames of logged-on connections may hold in all, and the connections that wait for
// room. One budget serves every connection of a server; it may be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brantel_engine::server {

class FrameBudget {
  public:
    // Requests being received or handled, and the answers being sent. Each has its own share of
    // the bound, so an answer never waits behind requests: a connection that holds a request gets
    // the room for its answer once the answers ahead of it are sent, and requests cannot take the
    // room that would let them finish.
    enum class Use { Request, Answer };

    // A connection's wait for room. `wake` is called once the bytes were taken for it, on the
    // thread that gave back the room, outside the budget's lock.
    struct Wait {
        explicit Wait(std::function<void()> on_granted) : wake(std::move(on_granted)) {}
        const std::function<void()> wake;
        std::atomic<bool> granted{false};
    };

    // A quarter of `bound` for answers, the rest for requests.
    explicit FrameBudget(std::size_t bound);

    std::size_t share(Use use) const { return pools_[index(use)].share; }

    // Takes `bytes` at once and returns true when they fit in the share beside what is taken, and
    // nobody waits ahead; otherwise queues `wait` and returns false. When nothing is taken the
    // bytes always fit, so a frame larger than the share goes alone rather than never.
    bool take(Use use, std::size_t bytes, const std::shared_ptr<Wait>& wait);
    // Takes `bytes` without waiting, past the share if need be: what a connection already holds
    // and must account for.
    void take_anyway(Use use, std::size_t bytes);
    // Gives back what was taken; the waits that then fit are granted in the order they came.
    void give_back(Use use, std::size_t bytes);
    // Withdraws a queued wait (its connection is closing). True when its bytes were taken for it
    // meanwhile: they are the caller's to give back.
    bool withdraw(Use use, const std::shared_ptr<Wait>& wait);

    std::size_t taken(Use use) const;
    std::size_t waiting(Use use) const;

  private:
    struct Queued {
        std::shared_ptr<Wait> wait;
        std::size_t bytes;
    };
    struct Pool {
        std::size_t share = 0;
        std::size_t taken = 0;
        std::deque<Queued> queue;
        bool fits(std::size_t bytes) const { return taken == 0 || taken + bytes <= share; }
    };
    static std::size_t index(Use use) { return use == Use::Request ? 0 : 1; }
    // Grants the waits at the front of `pool` that fit; returns those to wake. Under the lock.
    static std::vector<std::shared_ptr<Wait>> grant(Pool& pool);

    mutable std::mutex mu_;
    std::array<Pool, 2> pools_;
};

}  // namespace brantel_engine::server
