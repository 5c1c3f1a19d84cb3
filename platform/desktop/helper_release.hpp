// HelperRelease: at termination the application asks the privileged helper to release its seed
// mount and waits for that a bounded time. The wait is the same whatever the helper does: the
// release runs on a thread of its own, and the caller goes on once it has finished or the
// deadline has passed, whichever comes first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace brantel_platform {

class HelperRelease {
  public:
    virtual ~HelperRelease() = default;
    // Releases the helper's seed mount; blocks until the helper has answered. Reports nothing.
    virtual void release() = 0;
};

// Runs `helper.release()` on a thread of its own and blocks the caller until it has finished or
// `deadlineSeconds` have passed. The helper must outlive the process (a release that never
// answers keeps its thread).
void joinOnTerminateRelease(HelperRelease& helper, double deadlineSeconds);

// No helper client in this build: the release answers at once.
class NoHelperRelease final : public HelperRelease {
  public:
    void release() override {}
};

// Tests: counts the releases; with `answers` false a release waits until answer() is called.
class FakeHelperRelease final : public HelperRelease {
  public:
    explicit FakeHelperRelease(bool answers = true) : answers_(answers) {}
    void release() override {
        ++releases;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return answers_; });
    }
    void answer() {
        {
            std::lock_guard lock(mu_);
            answers_ = true;
        }
        cv_.notify_all();
    }
    std::atomic<int> releases{0};

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool answers_;
};

}  // namespace brantel_platform
