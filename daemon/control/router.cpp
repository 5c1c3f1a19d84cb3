/*
 * Turns one control request into an Answer. `route` picks a handler by method and path; a handler
 * copies what it needs out of the shared ControlState, packs the work into a job and awaits it
 * through `on_pool`, or through `on_pool_within` when the wait has a bound. What comes back is
 * layered: an empty optional means the job ended abnormally, and inside it many jobs carry a
 * Result with their own refusal. Each handler unwraps the layers from the outside in and gives
 * each its own status. Jobs own copies of what they use, since they run on other threads.
 */
#include "daemon/control/router.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "base/blocking.hpp"
#include "daemon/control/destinations.hpp"
#include "daemon/control/json.hpp"
#include "daemon/service/rotate_password.hpp"

namespace brantel_daemon::control {
namespace {

using asio::awaitable;
using asio::use_awaitable;

// The trailing slash counts: "/destinations/abc" leaves the id "abc", while the plain
// "/destinations" of the listing does not match this prefix.
constexpr std::string_view kDestinations = "/destinations/";

Answer not_found_route() {
    return ControlError{std::string(kRouteList), "not_found", 404}.answer();
}

// `what` opens the sentence of the detail, so "adoption" gives "adoption is not available in this
// daemon". Used when the hook behind a route is not set.
Answer not_available(std::string_view what) {
    return ControlError{std::string(what) + " is not available in this daemon", "unavailable", 503}
        .answer();
}

// The compiler this system is built with (g++ 12) destroys some temporaries of a co_await
// expression twice (a lambda or string made in the expression, a temporary passed by value to a
// coroutine). So every awaited call here gets only named objects, coroutines take their arguments
// by reference from a caller that awaits them, and an awaited result is named before it is
// returned.

// Runs `job` as a long wait of the pool's (see base/blocking.hpp): however long the routes under
// way take (an index refresh, a rotation, a look at the bucket), the pool's own threads stay free
// for the next request, /status among them. At most kMaxConnections requests are served at once,
// so at most as many threads stand in.
template <class F>
auto run_apart(const F& job) {
    // Named so that it lives until job() has returned; an unnamed temporary would end at its
    // semicolon, before the job starts.
    brantel_engine::blocking::BlockingRegion region;
    return job();
}

// Runs a copy of `job` on the pool and waits for it; nothing when the job ended abnormally (it
// threw, or was abandoned because the pool stopped).
template <class F>
awaitable<std::optional<std::invoke_result_t<F>>> on_pool(brantel_engine::BlockingPool& pool, const F& job) {
    using R = std::invoke_result_t<F>;
    // Catches both what the job throws and what the spawn or the wait throws, so callers test the
    // optional and need no handler of their own.
    try {
        // The job's result travels wrapped: a coroutine's result must be default-constructible.
        auto task = [job]() mutable -> awaitable<std::optional<R>> {
            co_return std::optional<R>(run_apart(job));
        };
        // The lambda itself is handed over, not the awaitable it would return: its coroutine reads
        // `job` out of the closure, and co_spawn keeps that closure until the coroutine ends.
        std::optional<R> r =
            co_await asio::co_spawn(pool.get_executor(), std::move(task), use_awaitable);
        co_return r;
    } catch (...) {
        co_return std::nullopt;
    }
}

// Runs a copy of `job` on the pool and waits for it at most `bound`: its result; nothing when the
// job ended abnormally; a refusal when the bound passed first (the job then runs on to its end and
// its result is dropped).
template <class F>
awaitable<brantel_engine::Result<std::optional<std::invoke_result_t<F>>, ControlError>>
on_pool_within(brantel_engine::BlockingPool& pool, const F& job, std::chrono::milliseconds bound) {
    using R = std::invoke_result_t<F>;
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
    // Held by shared_ptr from both sides: after the bound has passed the waiting coroutine is
    // gone, and the job still needs somewhere to write. `result` and `ended` are read and written
    // under `mutex`. `ended` with an empty `result` means the job threw.
    struct Shared {
        std::mutex mutex;
        std::optional<R> result;
        bool ended = false;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>();
    // Room for one message lets try_send leave its signal even when no receive is pending, as when
    // the job ends before the wait below begins.
    auto channel = std::make_shared<Channel>(executor, 1);
    // Posted rather than awaited, so the timer cannot cancel the job. Time the job spends queued
    // in the pool counts towards the bound too.
    asio::post(pool.get_executor(), [job, shared, channel] {
        std::optional<R> r;
        // A throw leaves `r` empty but still reaches the lines that set `ended` and send, so the
        // waiter learns of it at once instead of sitting out the bound.
        try {
            r.emplace(run_apart(job));
        } catch (...) {
        }
        {
            // The result is stored before the signal is sent, and the lock is released in between,
            // so a woken waiter finds it complete and does not run into this lock.
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(r);
            shared->ended = true;
        }
        channel->try_send(asio::error_code{}, 0);
    });
    asio::steady_timer timer(executor, bound);
    using namespace asio::experimental::awaitable_operators;
    auto received = channel->async_receive(asio::experimental::as_tuple(use_awaitable));
    auto waited = timer.async_wait(asio::experimental::as_tuple(use_awaitable));
    // The first arm to complete cancels the other; index 0 is the channel, index 1 the timer.
    // as_tuple delivers errors as values, so an arm that ends with an error counts as completed
    // instead of throwing.
    auto either = std::move(received) || std::move(waited);
    auto first = co_await std::move(either);
    // Taken only after the last co_await: a mutex must be unlocked by the thread that locked it,
    // and a coroutine may resume on another.
    std::lock_guard lock(shared->mutex);
    // `ended` is looked at even when the timer won, so a job that finishes just as the bound
    // passes still has its result used rather than reported as a timeout.
    if (first.index() == 0 || shared->ended) {
        std::optional<R> r = std::move(shared->result);
        co_return r;
    }
    // The refusal is the bucket check's own, with its text and code fixed here, though the helper
    // is a template over any job.
    co_return brantel_engine::Err{
        ControlError{std::string(detail::kVerifyTimedOut), "verify_failed", 502}};
}

// Takes its arguments by value because it runs detached: the coroutine that spawned it has
// normally ended before the grace is over. The result of the wait is ignored, so a wait that ends
// with an error still leads on to the trigger.
awaitable<void> fire_after(std::shared_ptr<brantel_engine::server::ShutdownSignal> shutdown,
                           std::chrono::milliseconds grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    co_await timer.async_wait(asio::experimental::as_tuple(use_awaitable));
    shutdown->trigger();
}

// The restart a destination route asked for: the shutdown notification fires after a short grace,
// so this answer and the application's next read still reach the running daemon.
awaitable<void> schedule_restart(const StatePtr& state) {
    // Both values are copied out in one call, so they belong together and nothing of the state is
    // held during the awaits below.
    auto [shutdown, grace] = state->with([](ControlState& s) {
        return std::pair{s.shutdown, s.restart_grace};
    });
    // Without a shutdown signal no restart is scheduled, and the caller still sends its answer.
    if (!shutdown) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, fire_after(shutdown, grace), asio::detached);
}

// Shared by the routes that change a destination. An abnormal end gives 500 and a refusal from the
// job gives its own status; neither schedules a restart. Only a successful job that sets `restart`
// does, and the scheduling returns without waiting for the grace.
awaitable<Answer> destination_route(brantel_engine::BlockingPool& pool, const StatePtr& state,
                                    const std::function<Handler()>& job) {
    auto done = co_await on_pool(pool, job);
    if (!done) co_return ControlError{"the destination task failed", "internal", 500}.answer();
    if (!*done) co_return done->error().answer();
    if ((*done)->restart) co_await schedule_restart(state);
    co_return (*done)->answer;
}

// Works in two steps: the byte counts and the last backup are gathered on the pool, then the body
// is put together here in a second access to the state. The state may change in between, so the
// figures can be slightly older than the rest.
awaitable<Answer> status_route(brantel_engine::BlockingPool& pool, const StatePtr& state) {
    struct Figures {
        std::uint64_t acked = 0, durable = 0;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
    };
    const auto job = [state] {
        return state->with([](ControlState& s) {
            return Figures{s.acked_bytes(), s.durable_bytes(), s.last_backup()};
        });
    };
    auto figures = co_await on_pool(pool, job);
    // If gathering failed, the counts are 0 and there is no last backup; the route still answers
    // 200.
    const Figures f = figures.value_or(Figures{});
    co_return Answer{200, state->with([&f](ControlState& s) {
                         return status_json(s, f.acked, f.durable, f.last, s.backlog());
                     })};
}

// Finds the destination's client, runs a round trip against its bucket within `verify_bound`,
// records the outcome and reports it with the time taken. A failed lookup returns before anything
// is recorded, since the bucket was not contacted.
awaitable<Answer> verify_route(brantel_engine::BlockingPool& pool, const StatePtr& state,
                               const std::string& id) {
    auto target = verify_target(state, id);
    if (!target) co_return target.error().answer();
    auto client = *target;
    const auto bound = state->with([](ControlState& s) { return s.verify_bound; });
    const auto start = std::chrono::steady_clock::now();
    // Captures `client` by value: after a timeout the round trip may still be running when this
    // coroutine's frame is gone.
    const auto job = [client] { return verify_round_trip(*client); };
    auto result = co_await on_pool_within(pool, job, bound);
    // The check is a bucket operation like any other: its outcome is the bucket's state now (a
    // round trip that did not end in time counts as no answer).
    auto note = [&state](bool answered) {
        // `bands` may be unset; then the outcome is not recorded.
        state->with([answered](ControlState& s) {
            if (s.bands) s.bands->note_bucket(answered);
        });
    };
    if (!result) {
        note(false);
        co_return result.error().answer();
    }
    // The job threw, which says nothing certain about the bucket, so this path leaves the recorded
    // state as it was.
    if (!*result)
        co_return ControlError{std::string(detail::kVerifyInternal), "verify_internal", 500}
            .answer();
    note(static_cast<bool>(**result));
    if (!**result)
        co_return ControlError{"the bucket round trip failed: " + (*result)->error().text(),
                               "verify_failed", 502}
            .answer();
    // Counted from before the job was queued, so a wait for a pool thread is included. The cast
    // drops fractions: 41.9 ms is reported as 41.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    co_return Answer{200, verify_json(***result, ms < 0 ? 0 : static_cast<std::int64_t>(ms))};
}

// Runs the adoption hook on the pool with the request body and, only if it succeeds, triggers the
// shutdown at once, without the grace the destination routes use. A refusal or an abnormal end
// leaves the daemon serving.
awaitable<Answer> confirm_route(brantel_engine::BlockingPool& pool, const StatePtr& state,
                                const std::string& body) {
    auto hooks = state->with([](ControlState& s) { return s.hooks; });
    if (!hooks.adoption_confirm) co_return not_available("adoption");
    const auto job = [hook = hooks.adoption_confirm, state, body] { return hook(state, body); };
    auto done = co_await on_pool(pool, job);
    // An abnormal end is answered as a 409 refusal that invites another try, not as a 500 like in
    // the other adoption routes.
    if (!done)
        co_return ControlError{std::string(kInterruptedRefusal), "adoption_refused", 409}.answer();
    if (!*done) co_return done->error().answer();
    // The daemon stops serving to re-bind; nothing in the shutdown waits for this answer.
    if (auto shutdown = state->with([](ControlState& s) { return s.shutdown; }))
        shutdown->trigger();
    co_return Answer{200, "{\"state\":\"done\",\"measured_bytes\":" + std::to_string(**done) +
                              ",\"restart_requested\":true}"};
}

// The common path of hooks that take only the state and return a finished JSON body, sent
// unchanged with 200. The caller supplies `abnormal`, the answer for a job that threw, and `what`,
// the subject of the 503 when the hook is unset.
awaitable<Answer> body_or_error_route(
    brantel_engine::BlockingPool& pool, const StatePtr& state,
    const std::function<brantel_engine::Result<std::string, ControlError>(const StatePtr&)>& hook,
    std::string_view what, const ControlError& abnormal) {
    if (!hook) co_return not_available(what);
    const auto job = [hook, state] { return hook(state); };
    auto done = co_await on_pool(pool, job);
    if (!done) co_return abnormal.answer();
    if (!*done) co_return done->error().answer();
    co_return Answer{200, **done};
}

// Brings the blocking rotation into the shape of the `rotate_password` hook by carrying its
// detail, code and HTTP status over into a ControlError.
brantel_engine::Result<std::string, ControlError> rotate_own() {
    auto r = rotate_smb_password_blocking();
    if (!r) {
        const auto& e = r.error();
        return brantel_engine::Err{ControlError{e.route_detail(), std::string(e.code()),
                                                static_cast<std::uint16_t>(e.http_status())}};
    }
    return *r;
}

awaitable<Answer> rotate_route(brantel_engine::BlockingPool& pool, const StatePtr& state) {
    auto hook = state->with([](ControlState& s) { return s.hooks.rotate_password; });
    // An unset hook falls back to the built-in rotation, so unlike the adoption and index routes
    // this one has no 503 for a missing hook.
    if (!hook) hook = rotate_own;
    auto done = co_await on_pool(pool, hook);
    if (!done) co_return ControlError{"the rotation task failed", "rotate_internal", 500}.answer();
    if (!*done) co_return done->error().answer();
    co_return Answer{200, **done};
}

// This hook returns the body itself with no Result around it, so the only failure to handle is an
// abnormal end.
awaitable<Answer> adoption_state_route(brantel_engine::BlockingPool& pool, const StatePtr& state) {
    auto hook = state->with([](ControlState& s) { return s.hooks.adoption_state; });
    if (!hook) co_return not_available("adoption");
    const auto job = [hook, state] { return hook(state); };
    auto done = co_await on_pool(pool, job);
    if (!done) co_return ControlError{"the adoption task failed", "io_error", 500}.answer();
    co_return Answer{200, *done};
}

// POST /tools and POST /index/refresh: answered by the backup index through its hooks.
awaitable<Answer> index_route(brantel_engine::BlockingPool& pool, const StatePtr& state, bool tools,
                              const std::string& body) {
    auto hooks = state->with([](ControlState& s) { return s.hooks; });
    // Only the hook this call needs is checked, so one of the two routes can work while the other
    // answers 503.
    if (tools ? !hooks.tools : !hooks.index_refresh)
        co_return Answer{503, std::string(kIndexUnavailableBody)};
    // The hooks return a whole Answer, so a status other than 200 chosen by the index passes
    // through unchanged.
    std::optional<Answer> done;
    if (tools) {
        const auto job = [hook = hooks.tools, state, body] { return hook(state, body); };
        done = co_await on_pool(pool, job);
    } else {
        const auto job = [hook = hooks.index_refresh, state] { return hook(state); };
        done = co_await on_pool(pool, job);
    }
    if (!done)
        co_return tools
            ? ControlError{"the index task failed", "index_failure", 500}.answer()
            : ControlError{"the refresh worker failed: it was cancelled", "refresh_failed", 503}
                  .answer();
    co_return *done;
}

}  // namespace

// Branches on the method's length first, then compares the whole word, since methods can share a
// length: HEAD also has 4 letters and ends in the 404. Apart from the destination routes, paths
// must match exactly.
awaitable<Answer> route(const std::string& method, const std::string& path, const std::string& body,
                        const StatePtr& state, brantel_engine::BlockingPool& pool) {
    switch (method.size()) {
        case 6: {
            if (method != "DELETE" || !path.starts_with(kDestinations)) co_return not_found_route();
            const std::string id = path.substr(kDestinations.size());
            const auto budget_id = destination_budget_path(path);
            // An owned copy for the job to capture; it stays empty when the path is not a budget
            // path. The budget case is tested first in the job because `id` is simply all that
            // follows the prefix, suffix included.
            const std::string budget_of(budget_id ? *budget_id : std::string_view());
            // Declared as std::function, not auto: destination_route takes that type by reference,
            // and a plain lambda would be converted into a temporary inside the co_await
            // expression.
            const std::function<Handler()> job = [state, id, budget_of] {
                if (!budget_of.empty()) return destination_budget_delete(state, budget_of);
                return destination_delete(state, id);
            };
            {
                Answer awaited = co_await destination_route(pool, state, job);
                co_return awaited;
            }
        }
        case 4: {
            if (method != "POST") co_return not_found_route();
            if (auto id = destination_verify_path(path)) {
                const std::string verify_id(*id);
                Answer awaited = co_await verify_route(pool, state, verify_id);
                co_return awaited;
            }
            if (path == "/tools") {
                Answer awaited = co_await index_route(pool, state, true, body);
                co_return awaited;
            }
            if (path == "/index/refresh") {
                Answer awaited = co_await index_route(pool, state, false, body);
                co_return awaited;
            }
            if (path == "/rotate-password") {
                Answer awaited = co_await rotate_route(pool, state);
                co_return awaited;
            }
            if (path == "/adoption/confirm") {
                Answer awaited = co_await confirm_route(pool, state, body);
                co_return awaited;
            }
            if (path == "/adoption/dismiss" || path == "/adoption/unbind") {
                // A copy of the hooks, so the reference chosen below stays valid while the job is
                // awaited, whatever happens to the state meanwhile.
                const auto hooks = state->with([](ControlState& s) { return s.hooks; });
                const auto& hook =
                    path == "/adoption/dismiss" ? hooks.adoption_dismiss : hooks.adoption_unbind;
                const ControlError abnormal{"the adoption task failed", "io_error", 500};
                {
                    Answer awaited =
                        co_await body_or_error_route(pool, state, hook, "adoption", abnormal);
                    co_return awaited;
                }
            }
            co_return not_found_route();
        }
        case 3: {
            if (method == "GET") {
                // Answered without the state or the pool, so it does not depend on how busy either
                // is.
                if (path == "/health") co_return Answer{204, {}};
                if (path == "/status") {
                    Answer awaited = co_await status_route(pool, state);
                    co_return awaited;
                }
                if (path == "/destinations")
                    co_return Answer{
                        200, state->with([](ControlState& s) { return s.destinations_json(); })};
                if (path == "/adoption") {
                    Answer awaited = co_await adoption_state_route(pool, state);
                    co_return awaited;
                }
                // GET on the two index paths gets a 405 naming the right method; other POST paths
                // asked for with GET fall through to the 404.
                if (path == "/tools")
                    co_return ControlError{"the tool surface answers POST /tools only",
                                           "method_not_allowed", 405}
                        .answer();
                if (path == "/index/refresh")
                    co_return ControlError{"the index refresh answers POST /index/refresh only",
                                           "method_not_allowed", 405}
                        .answer();
                co_return not_found_route();
            }
            if (method == "PUT" && path.starts_with(kDestinations)) {
                // Tested before the general PUT, which would otherwise take the rest of the path,
                // suffix included, as a destination id.
                if (auto id = destination_credentials_path(path)) {
                    const std::string owned(*id);
                    const std::function<Handler()> job = [state, owned, body] {
                        return destination_credentials(state, owned, body);
                    };
                    {
                        Answer awaited = co_await destination_route(pool, state, job);
                        co_return awaited;
                    }
                }
                const std::string id = path.substr(kDestinations.size());
                const std::function<Handler()> job = [state, id, body] {
                    return destination_put(state, id, body);
                };
                {
                    Answer awaited = co_await destination_route(pool, state, job);
                    co_return awaited;
                }
            }
            co_return not_found_route();
        }
        // Methods of any other length, such as PATCH with 5 letters, get the same 404 as an
        // unknown path.
        default:
            co_return not_found_route();
    }
}

}  // namespace brantel_daemon::control
