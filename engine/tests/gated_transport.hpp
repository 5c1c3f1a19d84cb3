// A transport for tests that holds back ranged GETs of a bucket: while the gate is closed, every
// GET whose range starts in a chosen window of offsets waits (as a stalled bucket's would) until
// the test lets it through, one at a time or all at once. Everything else passes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/objectstore/r2_wire.hpp"

namespace brantel_test {

class GatedTransport : public brantel_engine::r2::Transport {
  public:
    explicit GatedTransport(std::unique_ptr<brantel_engine::r2::Transport> inner)
        : inner_(std::move(inner)) {}

    std::string describe() const override { return "GatedTransport"; }

    // Holds back GETs whose range starts at `from` or later, and before `to`, from now on.
    void close(std::uint64_t from, std::uint64_t to = UINT64_MAX) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        from_ = from;
        to_ = to;
        passes_ = 0;
    }
    // Lets `n` of the held (or next) GETs through; the gate stays closed for the others.
    void let_through(std::size_t n = 1) {
        std::lock_guard lock(mutex_);
        passes_ += n;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }
    // Waits until `n` GETs are held; false when that did not happen within `within`.
    bool holding(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return held_ >= n; });
    }
    // GETs let through from a closed gate so far, by a pass or by its opening.
    std::size_t released() {
        std::lock_guard lock(mutex_);
        return released_;
    }

    brantel_engine::Result<brantel_engine::r2::WireResponse, brantel_engine::r2::StorageError>
    exchange(brantel_engine::r2::WireRequest request) override {
        if (request.method == "GET") {
            const std::string* range = brantel_engine::r2::find_header(request.headers, "range");
            std::unique_lock lock(mutex_);
            if (closed_ && range && start_of(*range) >= from_ && start_of(*range) < to_) {
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !closed_ || passes_ > 0; });
                if (closed_) --passes_;
                --held_;
                ++released_;
            }
        }
        return inner_->exchange(std::move(request));
    }

  private:
    static std::uint64_t start_of(const std::string& range) {
        // "bytes=FIRST-LAST"
        const auto eq = range.find('=');
        return eq == std::string::npos ? 0 : std::stoull(range.substr(eq + 1));
    }

    std::unique_ptr<brantel_engine::r2::Transport> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::uint64_t from_ = 0;
    std::uint64_t to_ = UINT64_MAX;
    std::size_t passes_ = 0;
    std::size_t held_ = 0;
    std::size_t released_ = 0;
};

}  // namespace brantel_test
