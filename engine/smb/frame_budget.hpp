// What the frames of logged-on connections may hold in all, how many of their commands that may
// wait for the bucket run at once, and the connections that wait for room. One budget serves
// every connection of a server; it may be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brantel_engine::server {

class FrameBudget {
  public:
    // Requests being received or handled, and the answers being sent. Each has its own share of
    // the bound, so an answer never waits behind requests: a connection that holds a request gets
    // the room for its answer once answers are sent, and requests cannot take the room that would
    // let them finish. Commands that may wait for the bucket take room for their answers beside
    // the bound, and a place each among the few that may run at once: however many of them wait,
    // those that need only the local disk keep the answers' share and the blocking pool's threads.
    enum class Use {
        Request,        // requests being received or handled
        Answer,         // answers of commands that need only the local disk
        BucketAnswer,   // answers of commands that may wait for the bucket
        BucketCommand,  // commands that may wait for the bucket, one each
    };

    // What the budget keeps beside its bound for commands that may wait for the bucket (none
    // unless given).
    struct Bucket {
        std::size_t answers;   // room for their answers
        std::size_t commands;  // how many of them may run at once
    };

    // A connection's wait for room. `wake` is called once the bytes were taken for it, on the
    // thread that gave back the room, outside the budget's lock.
    struct Wait {
        explicit Wait(std::function<void()> on_granted) : wake(std::move(on_granted)) {}
        const std::function<void()> wake;
        std::atomic<bool> granted{false};
    };

    // What one connection holds of each share. Touched only under the budget's lock; `leave`
    // must be called before it goes.
    class Holder {
        friend class FrameBudget;
        std::array<std::size_t, 4> held{};
    };

    // Small takes: what leaves a connection holding at most this much of a share (the start of
    // any frame, most whole frames and their answers).
    static constexpr std::size_t kSmall = 2u << 20;
    // The part of a share that only small takes reach, so that connections holding large frames
    // or answers never leave the others without room.
    static constexpr std::size_t kHeadroom = 4u << 20;

    // A quarter of `bound` for answers, the rest for requests. `largest_frame` is the most one
    // request frame can hold: one connection at a time may take the requests' share to its end to
    // finish such a frame, so frames that arrive a piece at a time can never all wait for each
    // other.
    FrameBudget(std::size_t bound, std::size_t largest_frame, std::size_t small = kSmall,
                std::size_t headroom = kHeadroom, Bucket bucket = {});

    std::size_t share(Use use) const { return pools_[index(use)].share; }

    // Takes `bytes` for `holder` at once and returns true when they fit; otherwise queues `wait`
    // and returns false. Bytes fit when nobody else holds any of the share (so a frame larger
    // than the share goes alone rather than never), or within the part of the share open to
    // what the holder then holds. Waits are granted in the order they came, each as soon as it
    // fits, but a large one (leaving its holder with more than `small`) never passes another
    // large one: however the others come and go, each is granted once those before it are, and
    // the first of them finishes from the kept room. A small one passes any that does not fit.
    bool take(Use use, Holder& holder, std::size_t bytes, const std::shared_ptr<Wait>& wait);
    // Takes `bytes` without waiting, past the share if need be: what a connection already holds
    // and must account for.
    void take_anyway(Use use, Holder& holder, std::size_t bytes);
    // Gives back what was taken; the waits that then fit are granted.
    void give_back(Use use, Holder& holder, std::size_t bytes);
    // Withdraws a queued wait (its connection is closing or gives up). True when its bytes were
    // taken for it meanwhile: they are the caller's to give back.
    bool withdraw(Use use, Holder& holder, const std::shared_ptr<Wait>& wait);
    // The connection is gone: gives back all it holds and withdraws its waits, of every use.
    void leave(Holder& holder);

    std::size_t taken(Use use) const;
    std::size_t waiting(Use use) const;
    std::size_t held(Use use, const Holder& holder) const;

  private:
    struct Queued {
        std::shared_ptr<Wait> wait;
        Holder* holder;
        std::size_t bytes;
    };
    struct Pool {
        std::size_t share = 0;
        std::size_t finish_room = 0;  // kept for the one connection finishing a large frame
        std::size_t small = 0;
        std::size_t headroom = 0;
        std::size_t taken = 0;
        Holder* finishing = nullptr;  // the connection that may use the finishing room
        std::vector<Queued> queue;  // in the order the waits came
    };
    static std::size_t index(Use use) { return static_cast<std::size_t>(use); }
    // Takes `bytes` for `holder` when they fit. Under the lock.
    static bool try_take(Pool& pool, std::size_t i, Holder& holder, std::size_t bytes);
    // Gives back and lets go of the finishing room once the holder holds nothing. Under the lock.
    static void release(Pool& pool, std::size_t i, Holder& holder, std::size_t bytes);
    // True when `bytes` would leave `holder` with more than the small part. Under the lock.
    static bool large(const Pool& pool, std::size_t i, const Holder& holder, std::size_t bytes);
    // Grants the queued waits that fit, in the order they came, no large one before another;
    // returns those to wake. Under the lock.
    static std::vector<std::shared_ptr<Wait>> grant(Pool& pool, std::size_t i);

    mutable std::mutex mu_;
    std::array<Pool, 4> pools_;
};

}  // namespace brantel_engine::server
