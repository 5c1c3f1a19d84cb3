/*
 * Moves coroutine work between the GUI thread and a worker pool, and tracks its end and
 * cancellation. A spawned task lives in a self-freeing frame; a joinable one is wrapped first, so
 * its end wakes the waiter. The shared states have no lock, so keep them to one thread.
 */
#include "app/runtime/task.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <algorithm>

namespace BrantelRuntime {
namespace {

// A fire-and-forget frame that owns a Task until it ends, then frees itself.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

Detached drive(Task<void> task) {
    co_await std::move(task);
}

QThreadPool& pool() {
    // Made once and never destroyed: a blocked control call must not hold up process exit.
    static QThreadPool* p = [] {
        auto* made = new QThreadPool;
        // A fifth blocking call queues until one of the four returns.
        made->setMaxThreadCount(4);
        made->setExpiryTimeout(30000);
        return made;
    }();
    return *p;
}

}  // namespace

void postToGui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void runOnPool(std::function<void()> fn) {
    pool().start(std::move(fn));
}

void spawn(Task<void> task) {
    drive(std::move(task));
}

Joinable Joinable::start(Task<void> task) {
    Joinable j;
    // The wrapper's frame shares the state, so the Joinable may go before the task ends.
    spawn(run(std::move(task), j.s_));
    return j;
}

Task<void> Joinable::run(Task<void> task, std::shared_ptr<State> s) {
    co_await std::move(task);
    // Set before resuming: the waiter runs inside this call and may ask done().
    s->done = true;
    if (auto w = std::exchange(s->waiter, {})) w.resume();
}

void CancelToken::cancel() const {
    if (s_->cancelled) return;
    s_->cancelled = true;
    // Moved out because a hook may call forget(), which would otherwise erase from the list being
    // walked.
    auto hooks = std::move(s_->hooks);
    s_->hooks.clear();
    for (auto& [id, fn] : hooks) fn();
}

int CancelToken::onCancel(std::function<void()> fn) const {
    if (s_->cancelled) {
        fn();
        // Real ids start at 0, so forget(-1) removes nothing.
        return -1;
    }
    const int id = s_->nextId++;
    s_->hooks.emplace_back(id, std::move(fn));
    return id;
}

void CancelToken::forget(int id) const {
    auto& h = s_->hooks;
    h.erase(std::remove_if(h.begin(), h.end(), [id](const auto& p) { return p.first == id; }),
            h.end());
}

}  // namespace BrantelRuntime
