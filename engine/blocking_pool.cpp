#include "engine/blocking_pool.hpp"

#include <system_error>

#include "engine/log.hpp"

namespace brantel_engine {

namespace {
constexpr std::string_view kTarget = "brantel_engine::blocking_pool";
}  // namespace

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
}

BlockingPool::Counts BlockingPool::counts() const {
    std::lock_guard lock(mutex_);
    return Counts{threads_, waiting_};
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
