/*
 * Bounds a blocking release by handing it to a detached thread and waiting on a condition variable
 * that the thread signals.
 */
#include "platform/desktop/helper_release.hpp"

#include <chrono>
#include <memory>
#include <thread>

namespace brantel_platform {

void joinOnTerminateRelease(HelperRelease& helper, double deadlineSeconds) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    // Owned by both threads, since the caller may return at the deadline while the worker still
    // has to set the flag.
    auto state = std::make_shared<State>();
    std::thread([state, &helper] {
        helper.release();
        {
            std::lock_guard lock(state->mu);
            state->done = true;
        }
        state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, std::chrono::duration<double>(deadlineSeconds),
                       [&] { return state->done; });
}

}  // namespace brantel_platform
