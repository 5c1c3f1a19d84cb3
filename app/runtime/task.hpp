// GUI-thread tasks. The application's code runs on the GUI thread; a Task is a C++20 coroutine
// that suspends at its co_await points and always resumes there. Blocking work (every control
// client call blocks) is awaited through onPool(), which runs it on a small bounded thread pool
// and resumes the awaiting coroutine on the GUI thread. spawn() keeps a detached task alive
// until it ends. No nested event loop is ever run.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace BrantelRuntime {

// Runs `fn` on the GUI thread at its next turn (a queued call into the application object).
// Without an application object (process ending) the call is dropped.
void postToGui(std::function<void()> fn);

// Runs `fn` on the bounded worker pool.
void runOnPool(std::function<void()> fn);

template <class T>
class Task;

namespace detail {

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    // Errors are values in this code base; an exception escaping a task is a broken invariant.
    void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

// A lazy coroutine: it starts when awaited (or spawned) and hands its result to its awaiter.
template <class T = void>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    struct Awaiter {
        Handle h;
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
            h.promise().continuation = awaiting;
            return h;
        }
        T await_resume() {
            if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
        }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  private:
    Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>{Task<T>::Handle::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>{Task<void>::Handle::from_promise(*this)};
}
}  // namespace detail

// Starts `task` now, on the calling (GUI) thread, and keeps it alive until it ends; it runs up to
// its first suspension before spawn returns.
void spawn(Task<void> task);

// Cancellation shared between a task and whoever holds its handle. Cancelling ends the task's
// current and later sleeps early; everything else the task checks for itself.
class CancelToken {
  public:
    CancelToken() : s_(std::make_shared<State>()) {}
    void cancel() const;
    bool cancelled() const { return s_->cancelled; }
    // Calls `fn` once when cancelled (at once when already cancelled); the id unregisters it.
    int onCancel(std::function<void()> fn) const;
    void forget(int id) const;

  private:
    struct State {
        bool cancelled = false;
        int nextId = 0;
        std::vector<std::pair<int, std::function<void()>>> hooks;
    };
    std::shared_ptr<State> s_;
};

// A task started now that another task can await later (a child running alongside its parent).
class Joinable {
  public:
    static Joinable start(Task<void> task);
    // co_await j.join(): resumes once the task has ended (at once when it already has).
    auto join() const {
        struct Awaiter {
            std::shared_ptr<State> s;
            bool await_ready() const noexcept { return s->done; }
            void await_suspend(std::coroutine_handle<> h) { s->waiter = h; }
            void await_resume() const noexcept {}
        };
        return Awaiter{s_};
    }
    bool done() const { return s_->done; }

  private:
    struct State {
        bool done = false;
        std::coroutine_handle<> waiter;
    };
    static Task<void> run(Task<void> task, std::shared_ptr<State> s);
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

// co_await onPool(fn): runs fn() on the worker pool; the coroutine resumes on the GUI thread
// with fn's result. Keep the awaiter in a named variable (auto call = onPool(...); co_await
// call;). Generally, a co_await operand here holds no temporary with a destructor other than the
// awaiter a call returns (no lambda, braced value or default argument made in the expression):
// GCC 12 destroys such temporaries twice.
template <class F>
auto onPool(F fn) {
    using R = std::invoke_result_t<F>;
    struct Awaiter {
        F fn;
        std::shared_ptr<std::optional<R>> result = std::make_shared<std::optional<R>>();
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            runOnPool([fn = std::move(fn), result = result, h]() mutable {
                result->emplace(fn());
                postToGui([h] { h.resume(); });
            });
        }
        R await_resume() { return std::move(**result); }
    };
    return Awaiter{std::move(fn)};
}

}  // namespace BrantelRuntime
