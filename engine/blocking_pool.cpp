#include "engine/blocking_pool.hpp"

#include <time.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "engine/log.hpp"

namespace brantel_engine {

namespace {
constexpr std::string_view kTarget = "brantel_engine::blocking_pool";

// The processor time the calling thread has used, all along. A turn's use is counted in it, not
// in the time that passes: a thread waiting for the disk, the bucket or a lock uses none, and a
// short request that the system leaves waiting for a processor, beside peers that keep every one
// busy, is not counted as long for it.
std::chrono::nanoseconds thread_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The turn the calling thread runs, if any, and its thread time when it began.
thread_local const BlockingPool* turn_of = nullptr;
thread_local std::chrono::nanoseconds turn_began{};

// What the calling thread's turn has used so far.
std::chrono::nanoseconds turn_used() {
    return thread_time() - turn_began;
}

}  // namespace

class BlockingPool::Lane {
  public:
    // Its jobs in order; rarely more than one (a connection gives one at a time), so a lane that
    // has none holds no memory for them.
    std::vector<std::function<void()>> jobs;
    std::uint64_t used = 0;  // where its last turn ended: where its next may begin at the earliest
    std::uint64_t last = 0;  // its last turn's use
    std::uint64_t start = 0;  // where its turn begins, while lined up
    bool lined_up = false;
    bool running = false;
};

BlockingPool::BlockingPool(std::size_t threads, Spawner spawn, std::size_t stand_ins)
    : guard_(asio::make_work_guard(io_)), spawn_(std::move(spawn)), own_(threads),
      stand_ins_(stand_ins) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < own_; ++i) {
        try {
            running_.push_back(spawn_([this] { run(); }));
            ++threads_;
        } catch (const std::system_error&) {
            lock.unlock();
            stop();
            throw;
        }
    }
}

BlockingPool::~BlockingPool() {
    stop();
}

void BlockingPool::stop() {
    std::list<std::thread> all;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        all.swap(running_);
        finished_.clear();
    }
    guard_.reset();
    io_.stop();
    for (auto& t : all) {
        if (!t.joinable()) continue;
        // Stopped from one of its own threads: that one returns by itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    // The jobs that never ran go, outside the lock: what they hold (a waiting coroutine) may
    // reach the pool as it goes.
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(turns_mutex_);
        turns_stopped_ = true;
        for (auto& [place, lane] : lined_up_) {
            for (auto& job : lane->jobs) dropped.push_back(std::move(job));
            lane->jobs.clear();
            lane->lined_up = false;
        }
        lined_up_.clear();
        lined_up_count_.store(0);
    }
}

BlockingPool::Counts BlockingPool::counts() const {
    std::lock_guard lock(mutex_);
    return Counts{threads_, waiting_};
}

std::shared_ptr<BlockingPool::Lane> BlockingPool::lane() {
    return std::make_shared<Lane>();
}

void BlockingPool::post(const std::shared_ptr<Lane>& lane, std::function<void()> job) {
    std::unique_lock lock(turns_mutex_);
    if (turns_stopped_) {
        lock.unlock();
        return;  // `job` goes here, outside the lock
    }
    lane->jobs.push_back(std::move(job));
    if (!lane->running && !lane->lined_up) line_up(lane);
}

void BlockingPool::line_up(const std::shared_ptr<Lane>& lane) {
    lane->start = std::max(now_, lane->used);
    lined_up_.emplace(Place{lane->start + lane->last, order_++}, lane);
    lined_up_count_.store(lined_up_.size());
    lane->lined_up = true;
    post_runners();
}

void BlockingPool::post_runners() {
    // One runner for each lane lined up, as many as the pool's own threads at most: work posted
    // directly then waits behind no more than that.
    while (runners_ < std::min(own_, lined_up_.size())) {
        ++runners_;
        asio::post(io_, [this] { run_turn(); });
    }
}

bool BlockingPool::turn_is_up() const {
    return turn_of == this && lined_up_count_.load() > 0 && turn_used() >= kSlice;
}

void BlockingPool::run_turn() {
    std::shared_ptr<Lane> lane;
    std::function<void()> job;
    std::uint64_t tag = 0;
    {
        std::lock_guard lock(turns_mutex_);
        --runners_;
        if (lined_up_.empty()) return;
        auto first = lined_up_.begin();
        lane = std::move(first->second);
        tag = lane->start;
        lined_up_.erase(first);
        lined_up_count_.store(lined_up_.size());
        lane->lined_up = false;
        lane->running = true;
        now_ = std::max(now_, tag);
        job = std::move(lane->jobs.front());
        lane->jobs.erase(lane->jobs.begin());
        post_runners();
    }
    turn_of = this;
    turn_began = thread_time();
    job();
    job = nullptr;
    const auto used = std::clamp<std::chrono::nanoseconds>(turn_used(), std::chrono::microseconds(1), kMostCounted);
    turn_of = nullptr;
    std::lock_guard lock(turns_mutex_);
    lane->running = false;
    lane->last = std::uint64_t(used.count());
    lane->used = tag + lane->last;
    if (!lane->jobs.empty() && !turns_stopped_) line_up(lane);
}

void BlockingPool::run() {
    blocking::BlockingRegion::set_host(this);
    for (;;) {
        io_.run_for(kLinger);
        std::lock_guard lock(mutex_);
        if (stopping_ || io_.stopped()) break;
        // One thread more than the pool's own number and those waiting: idle long enough to go.
        if (threads_ > own_ + waiting_) {
            --threads_;
            finished_.push_back(std::this_thread::get_id());
            break;
        }
    }
    blocking::BlockingRegion::set_host(nullptr);
}

bool BlockingPool::start_thread() {
    try {
        running_.push_back(spawn_([this] { run(); }));
        ++threads_;
        return true;
    } catch (const std::system_error& e) {
        log::emit(log::Level::warn, kTarget, "no thread could stand in for a waiting one",
                  {{"error", e.what()}});
        return false;
    }
}

void BlockingPool::join_finished(std::unique_lock<std::mutex>& lock) {
    while (!finished_.empty()) {
        const auto id = finished_.front();
        finished_.pop_front();
        for (auto it = running_.begin(); it != running_.end(); ++it) {
            if (it->get_id() != id) continue;
            std::thread t = std::move(*it);
            running_.erase(it);
            // The thread has left its loop; it only returns now.
            lock.unlock();
            t.join();
            lock.lock();
            break;
        }
    }
}

void BlockingPool::waiting() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    join_finished(lock);
    if (stopping_) return;
    // As many threads as the pool's own number stay free for other work, up to the bound.
    if (threads_ < own_ + waiting_ && threads_ < own_ + stand_ins_) (void)start_thread();
}

void BlockingPool::done_waiting() {
    std::lock_guard lock(mutex_);
    --waiting_;
}

}  // namespace brantel_engine
