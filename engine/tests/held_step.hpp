// A step a test holds while it runs (the step that must come before any commit, say): it runs
// until let go, then answers as told. The first answer given holds, so a test may let it go
// again on its way out whatever it did before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace brantel_test {

class HeldStep {
  public:
    bool run() {
        std::unique_lock lock(mutex_);
        ++runs_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return answer_.has_value(); });
        return *answer_;
    }
    // Whether a run began within a minute.
    bool wait_running() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return runs_ > 0; });
    }
    void let_go(bool answer) {
        std::lock_guard lock(mutex_);
        if (!answer_) answer_ = answer;
        changed_.notify_all();
    }
    int runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int runs_ = 0;
    std::optional<bool> answer_;
};

}  // namespace brantel_test
