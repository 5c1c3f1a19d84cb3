// The background retry of failed commits: a file whose commit failed at CLOSE (the bucket was
// away) waits whole on local disk; this loop commits it once the bucket answers again, so that
// nothing waits for a restart. Attempts come after a pause that starts at `first` and doubles up
// to `most` while attempts fail; between them the loop only looks at the backlog counter.
#pragma once

#include <asio/awaitable.hpp>
#include "engine/blocking_pool.hpp"

#include <chrono>
#include <memory>

#include "engine/durability/durability.hpp"

namespace brantel_engine::durability {

struct RetrySchedule {
    std::chrono::milliseconds first{2000};
    std::chrono::milliseconds most{60000};
    std::chrono::milliseconds look{1000};  // how often the backlog is looked at
};

// The pause after an attempt that left files waiting: twice `pause`, at most `most`.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause, const RetrySchedule& s);

// Runs until its executor stops; the attempts themselves run on `blocking`.
asio::awaitable<void> commit_retry_loop(std::shared_ptr<Bands> bands, BlockingPool& blocking,
                                        RetrySchedule schedule = {});

}  // namespace brantel_engine::durability
