/*
 * Turns the adoption operations into JSON bodies and HTTP status codes. The inner functions return
 * a plain value or a route error, and the answer functions wrap either one into a complete reply,
 * so the hooks and the direct callers share the same logic. Nothing is cached: each request reads
 * the adoption files anew, and the state request may first refresh the marker from the bucket.
 */
#include "daemon/adoption/adoption_routes.hpp"

#include <chrono>

#include <fmt/format.h>

#include "daemon/adoption/adoption_confirm.hpp"
#include "daemon/analytics/tellmark.hpp"

namespace brantel_daemon::adoption {

namespace {

using brantel_daemon::tellmark::json_string;

constexpr std::string_view kStateNone = R"({"state":"none"})";

std::string candidates_json(const std::optional<PendingMarker>& marker) {
    std::string out = "[";
    if (marker) {
        bool first = true;
        for (const auto& c : marker->candidates) {
            if (!first) out += ',';
            first = false;
            // Doubled braces are fmt's escape for literal ones, and json_string supplies the
            // quotes. A candidate of 2048 bytes without a known last write gets "used_bytes":2048
            // and "last_write_at":null.
            out += fmt::format(R"({{"prefix":{},"used_bytes":{},"last_write_at":{}}})",
                               json_string(history_prefix(c.id)), c.used_bytes,
                               c.last_write_at ? std::to_string(*c.last_write_at) : "null");
        }
    }
    out += ']';
    return out;
}

}  // namespace

std::string error_body(std::string_view code, std::string_view detail) {
    return fmt::format(R"({{"error":{},"detail":{}}})", json_string(code), json_string(detail));
}

RouteAnswer answer_of(const RouteError& error) {
    return {error.status, error_body(error.code, error.detail)};
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0; a plain cast would wrap the negative value to a huge time
    // and make every marker look expired.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::string state_document(const fs::path& data_root, const brantel_engine::r2::Client* client,
                           std::uint64_t now) {
    auto marker = PendingMarker::load(data_root);
    // Only an unexpired marker is re-measured, and only with a client at hand. With expires_at
    // 2000, a request at 1999 refreshes and one at 2000 does not.
    if (marker && now < marker->expires_at && client) {
        // A failed re-measurement leaves the stored figures, which the document then shows.
        (void)refresh(data_root, *client, now);
    }
    // Picks up the figures that refresh may have written. If the second load fails, the first copy
    // stays in use.
    if (auto again = PendingMarker::load(data_root)) marker = std::move(again);
    const auto binding = BindingRecord::load(data_root);
    const bool restart = restart_requested(data_root);
    std::string_view state;
    // The restart marker takes precedence over the pending one: with a binding it turns "done"
    // into "running", and without one it still gives "running". Only when neither file exists does
    // the marker's expiry choose between "pending" and "none".
    if (binding) {
        state = restart ? "running" : "done";
    } else if (restart) {
        state = "running";
    } else if (marker && now < marker->expires_at) {
        state = "pending";
    } else {
        state = "none";
    }
    const std::string binding_json =
        binding ? fmt::format(R"({{"machine_id":{},"bound_prefix":{},"adopted_at":{}}})",
                              json_string(binding->machine_id), json_string(binding->bound_prefix),
                              binding->adopted_at)
                : std::string("null");
    // The candidates are listed whenever a marker was loaded, whatever the state, so a client has
    // to go by "state" to know whether a decision is open.
    return fmt::format(R"({{"state":{},"candidates":{},"binding":{},"error":null}})",
                       json_string(state), candidates_json(marker), binding_json);
}

RouteAnswer state_answer(const fs::path& data_root, const brantel_engine::r2::Client* client,
                         std::uint64_t now) {
    return RouteAnswer{200, state_document(data_root, client, now)};
}

// A marker that is already gone counts as success, so dismissing twice gives the same answer.
Result<std::string, RouteError> dismiss_body(const fs::path& data_root) {
    if (auto r = dismiss(data_root); !r) {
        return brantel_engine::Err{RouteError{r.error().text(), "io_error", 500}};
    }
    return std::string(kStateNone);
}

// Deletes the binding alone. A folder move still recorded in relink.json is then discarded at the
// next start, because apply_pending_relink finds no binding to match it.
Result<std::string, RouteError> unbind_body(const fs::path& data_root) {
    if (auto r = BindingRecord::remove(data_root); !r) {
        return brantel_engine::Err{RouteError{r.error().text(), "io_error", 500}};
    }
    return std::string(kStateNone);
}

RouteAnswer dismiss_answer(const fs::path& data_root) {
    auto body = dismiss_body(data_root);
    return body ? RouteAnswer{200, *body} : answer_of(body.error());
}

RouteAnswer unbind_answer(const fs::path& data_root) {
    auto body = unbind_body(data_root);
    return body ? RouteAnswer{200, *body} : answer_of(body.error());
}

// The checks run from cheap to costly, and each has its own status: 400 for an unusable body, 503
// without a bucket client, 409 for every refusal from confirm.
Result<std::uint64_t, RouteError> confirm_measured(const ConfirmContext& context,
                                                   std::string_view body, std::uint64_t now) {
    auto prefix = adopt_prefix_of(body);
    if (!prefix) {
        return brantel_engine::Err{RouteError{std::string(kBadRequestDetail), "bad_request", 400}};
    }
    if (!context.client) {
        return brantel_engine::Err{RouteError{std::string(kNoBackingDetail), "no_backing", 503}};
    }
    // The values are positional and must follow the field order of ConfirmRequest.
    ConfirmRequest request{
        context.data_root,      context.machine_id, context.smb_user, std::move(*prefix), now,
        context.serial_readable};
    auto result = confirm(request, *context.client);
    if (!result) {
        return brantel_engine::Err{RouteError{result.error().text(), "adoption_refused", 409}};
    }
    return *result;
}

RouteAnswer confirm_answer(const ConfirmContext& context, std::string_view body,
                           std::uint64_t now) {
    auto measured = confirm_measured(context, body, now);
    if (!measured) return answer_of(measured.error());
    // Fired only after confirm has succeeded and its files are written, so the next start finds
    // the binding. The callback is optional.
    if (context.fire_shutdown) context.fire_shutdown();
    return {200, fmt::format(R"({{"state":"done","measured_bytes":{},"restart_requested":true}})",
                             *measured)};
}

// Uses the same status and code as other refusals, so a client needs no separate case for it.
RouteAnswer interrupted_answer() {
    return answer_of(
        RouteError{Refusal::of(Refusal::Kind::Interrupted).text(), "adoption_refused", 409});
}

}  // namespace brantel_daemon::adoption
