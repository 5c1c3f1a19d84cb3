#include "engine/smb/frame_budget.hpp"

#include <algorithm>

namespace brantel_engine::server {

FrameBudget::FrameBudget(std::size_t bound, std::size_t largest_frame, std::size_t small,
                         std::size_t headroom, Bucket bucket) {
    auto& requests = pools_[index(Use::Request)];
    auto& answers = pools_[index(Use::Answer)];
    auto& bucket_answers = pools_[index(Use::BucketAnswer)];
    auto& bucket_commands = pools_[index(Use::BucketCommand)];
    answers.share = bound / 4;
    requests.share = bound - bound / 4;
    bucket_answers.share = bucket.answers;
    // Answers are built whole and given back once sent, whatever other connections hold, so
    // they need no finishing room.
    requests.finish_room = std::min(largest_frame, requests.share);
    for (auto* pool : {&requests, &answers, &bucket_answers}) {
        pool->small = small;
        pool->headroom = std::min(headroom, pool->share - pool->finish_room);
    }
    // A command takes one place: every take is small, and they are granted in the order asked.
    bucket_commands.share = bucket.commands;
    bucket_commands.small = 1;
}

bool FrameBudget::try_take(Pool& pool, std::size_t i, Holder& holder, std::size_t bytes) {
    const std::size_t held = holder.held[i];
    const std::size_t after = held + bytes;
    bool fits = false;
    if (pool.taken == held) {
        fits = true;  // nobody else holds any
    } else if (pool.finishing == &holder) {
        fits = pool.taken + bytes <= pool.share;
    } else {
        // What everybody but the finishing connection holds stays below the finishing room.
        const std::size_t others =
            pool.taken - (pool.finishing ? pool.finishing->held[i] : 0) + bytes;
        const std::size_t open = pool.share - pool.finish_room;
        fits = others <= (after <= pool.small ? open : open - pool.headroom);
        // Past that, the first to wait finishes its frame from the kept room, once what the
        // others hold leaves all of it free: room handed out fairly in small pieces could
        // otherwise leave every frame short of its end.
        if (!fits && pool.finish_room > 0 && !pool.finishing && pool.taken - held <= open &&
            pool.taken + bytes <= pool.share) {
            pool.finishing = &holder;
            fits = true;
        }
    }
    if (!fits) return false;
    pool.taken += bytes;
    holder.held[i] = after;
    return true;
}

void FrameBudget::release(Pool& pool, std::size_t i, Holder& holder, std::size_t bytes) {
    bytes = std::min({bytes, holder.held[i], pool.taken});
    holder.held[i] -= bytes;
    pool.taken -= bytes;
    if (holder.held[i] == 0 && pool.finishing == &holder) pool.finishing = nullptr;
}

bool FrameBudget::large(const Pool& pool, std::size_t i, const Holder& holder, std::size_t bytes) {
    return holder.held[i] + bytes > pool.small;
}

std::vector<std::shared_ptr<FrameBudget::Wait>> FrameBudget::grant(Pool& pool, std::size_t i) {
    std::vector<std::shared_ptr<Wait>> woken;
    // One grant may open room for a wait passed over before it (the finishing connection's bytes
    // stop counting against the others), so look again until a pass grants nothing.
    for (bool granted = true; granted && !pool.queue.empty();) {
        granted = false;
        // Once a large wait does not fit, the large ones after it wait their turn (all but the
        // finishing connection, whose room is kept).
        bool large_waits = false;
        for (auto it = pool.queue.begin(); it != pool.queue.end();) {
            const bool is_large = large(pool, i, *it->holder, it->bytes);
            if ((is_large && large_waits && it->holder != pool.finishing) ||
                !try_take(pool, i, *it->holder, it->bytes)) {
                large_waits = large_waits || is_large;
                ++it;
                continue;
            }
            it->wait->granted.store(true, std::memory_order_release);
            woken.push_back(std::move(it->wait));
            it = pool.queue.erase(it);
            granted = true;
        }
    }
    return woken;
}

bool FrameBudget::take(Use use, Holder& holder, std::size_t bytes, const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(mu_);
    const std::size_t i = index(use);
    auto& pool = pools_[i];
    // A large take goes after the large ones already waiting.
    const bool behind = large(pool, i, holder, bytes) && &holder != pool.finishing &&
                        std::any_of(pool.queue.begin(), pool.queue.end(), [&](const Queued& q) {
                            return large(pool, i, *q.holder, q.bytes);
                        });
    if (!behind && try_take(pool, i, holder, bytes)) return true;
    pool.queue.push_back({wait, &holder, bytes});
    return false;
}

void FrameBudget::take_anyway(Use use, Holder& holder, std::size_t bytes) {
    std::lock_guard lock(mu_);
    const std::size_t i = index(use);
    pools_[i].taken += bytes;
    holder.held[i] += bytes;
}

void FrameBudget::give_back(Use use, Holder& holder, std::size_t bytes) {
    std::vector<std::shared_ptr<Wait>> woken;
    {
        std::lock_guard lock(mu_);
        const std::size_t i = index(use);
        release(pools_[i], i, holder, bytes);
        woken = grant(pools_[i], i);
    }
    for (const auto& w : woken) w->wake();
}

bool FrameBudget::withdraw(Use use, Holder& holder, const std::shared_ptr<Wait>& wait) {
    std::vector<std::shared_ptr<Wait>> woken;
    {
        std::lock_guard lock(mu_);
        const std::size_t i = index(use);
        auto& pool = pools_[i];
        auto it = std::find_if(pool.queue.begin(), pool.queue.end(),
                               [&](const Queued& q) { return q.wait == wait; });
        if (it == pool.queue.end()) return wait->granted.load(std::memory_order_acquire);
        pool.queue.erase(it);
        // A holder that gives up with nothing taken lets go of the finishing room.
        release(pool, i, holder, 0);
        woken = grant(pool, i);
    }
    for (const auto& w : woken) w->wake();
    return false;
}

void FrameBudget::leave(Holder& holder) {
    std::vector<std::shared_ptr<Wait>> woken;
    {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < pools_.size(); ++i) {
            auto& pool = pools_[i];
            std::erase_if(pool.queue, [&](const Queued& q) { return q.holder == &holder; });
            release(pool, i, holder, holder.held[i]);
            auto more = grant(pool, i);
            woken.insert(woken.end(), more.begin(), more.end());
        }
    }
    for (const auto& w : woken) w->wake();
}

std::size_t FrameBudget::taken(Use use) const {
    std::lock_guard lock(mu_);
    return pools_[index(use)].taken;
}

std::size_t FrameBudget::waiting(Use use) const {
    std::lock_guard lock(mu_);
    return pools_[index(use)].queue.size();
}

std::size_t FrameBudget::held(Use use, const Holder& holder) const {
    std::lock_guard lock(mu_);
    return holder.held[index(use)];
}

}  // namespace brantel_engine::server
