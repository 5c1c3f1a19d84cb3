#include "engine/smb/frame_budget.hpp"

#include <algorithm>
#include <vector>

namespace brantel_engine::server {

FrameBudget::FrameBudget(std::size_t bound) {
    pools_[index(Use::Answer)].share = bound / 4;
    pools_[index(Use::Request)].share = bound - bound / 4;
}

std::vector<std::shared_ptr<FrameBudget::Wait>> FrameBudget::grant(Pool& pool) {
    std::vector<std::shared_ptr<Wait>> woken;
    // In order: a large wait at the front is never passed by smaller ones behind it.
    while (!pool.queue.empty() && pool.fits(pool.queue.front().bytes)) {
        auto& front = pool.queue.front();
        pool.taken += front.bytes;
        front.wait->granted.store(true, std::memory_order_release);
        woken.push_back(std::move(front.wait));
        pool.queue.pop_front();
    }
    return woken;
}

bool FrameBudget::take(Use use, std::size_t bytes, const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(mu_);
    auto& pool = pools_[index(use)];
    if (pool.queue.empty() && pool.fits(bytes)) {
        pool.taken += bytes;
        return true;
    }
    pool.queue.push_back({wait, bytes});
    return false;
}

void FrameBudget::take_anyway(Use use, std::size_t bytes) {
    std::lock_guard lock(mu_);
    pools_[index(use)].taken += bytes;
}

void FrameBudget::give_back(Use use, std::size_t bytes) {
    std::vector<std::shared_ptr<Wait>> woken;
    {
        std::lock_guard lock(mu_);
        auto& pool = pools_[index(use)];
        pool.taken -= std::min(bytes, pool.taken);
        woken = grant(pool);
    }
    for (const auto& w : woken) w->wake();
}

bool FrameBudget::withdraw(Use use, const std::shared_ptr<Wait>& wait) {
    std::vector<std::shared_ptr<Wait>> woken;
    {
        std::lock_guard lock(mu_);
        auto& pool = pools_[index(use)];
        auto it = std::find_if(pool.queue.begin(), pool.queue.end(),
                               [&](const Queued& q) { return q.wait == wait; });
        if (it == pool.queue.end()) return wait->granted.load(std::memory_order_acquire);
        pool.queue.erase(it);
        // The withdrawn wait may have held back smaller ones behind it.
        woken = grant(pool);
    }
    for (const auto& w : woken) w->wake();
    return false;
}

std::size_t FrameBudget::taken(Use use) const {
    std::lock_guard lock(mu_);
    return pools_[index(use)].taken;
}

std::size_t FrameBudget::waiting(Use use) const {
    std::lock_guard lock(mu_);
    return pools_[index(use)].queue.size();
}

}  // namespace brantel_engine::server
