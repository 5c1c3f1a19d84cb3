/*
 * Turns the adoption records kept under the data root into status codes and JSON bodies.
 * state_answer reads the pending marker, the binding and the restart request and reduces them to
 * one state word, while the dismiss, unbind and confirm answers change that state first and then
 * report. Nothing is held in memory between calls, so each answer depends on the stored records
 * and its arguments. Failures share the error_body shape.
 */
#include "daemon/adoption_routes.hpp"

#include <chrono>

#include <fmt/format.h>

#include "daemon/adoption_confirm.hpp"
#include "daemon/tellmark.hpp"

namespace brantel_daemon::adoption {

namespace {

using brantel_daemon::tellmark::json_string;

// A plain literal rather than a format string, so its braces are single, unlike the doubled ones
// elsewhere.
const RouteAnswer kStateNone{200, R"({"state":"none"})"};

// No marker and a marker without candidates both give "[]". A missing last write time becomes a
// bare null, not a quoted string.
std::string candidates_json(const std::optional<PendingMarker>& marker) {
    std::string out = "[";
    if (marker) {
        bool first = true;
        for (const auto& c : marker->candidates) {
            if (!first) out += ',';
            first = false;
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

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0; casting the negative count would wrap to a huge time and
    // make every pending marker look expired.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

RouteAnswer state_answer(const fs::path& data_root, const brantel_engine::r2::Client* client,
                         std::uint64_t now) {
    auto marker = PendingMarker::load(data_root);
    if (marker && now < marker->expires_at && client) {
        // A failed re-measurement leaves the stored figures, which the document then shows.
        (void)refresh(data_root, *client, now);
    }
    // Reads the marker again to pick up what refresh stored; if that load gives nothing, the copy
    // from the first load stays in use.
    if (auto again = PendingMarker::load(data_root)) marker = std::move(again);
    const auto binding = BindingRecord::load(data_root);
    const bool restart = restart_requested(data_root);
    std::string_view state;
    // A restart request outranks both the binding and the marker, so "done" needs a binding with
    // no restart outstanding. The expiry moment itself counts as expired: with expires_at 1000, a
    // now of 999 is "pending" and 1000 is "none".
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
    return RouteAnswer{200,
                       fmt::format(R"({{"state":{},"candidates":{},"binding":{},"error":null}})",
                                   json_string(state), candidates_json(marker), binding_json)};
}

RouteAnswer dismiss_answer(const fs::path& data_root) {
    if (auto r = dismiss(data_root); !r) return {500, error_body("io_error", r.error().text())};
    return kStateNone;
}

RouteAnswer unbind_answer(const fs::path& data_root) {
    if (auto r = BindingRecord::remove(data_root); !r) {
        return {500, error_body("io_error", r.error().text())};
    }
    return kStateNone;
}

RouteAnswer confirm_answer(const ConfirmContext& context, std::string_view body,
                           std::uint64_t now) {
    auto prefix = adopt_prefix_of(body);
    // The body is judged before the client, so a malformed request gets 400 even when no client is
    // configured.
    if (!prefix) return {400, error_body("bad_request", kBadRequestDetail)};
    if (!context.client) return {503, error_body("no_backing", kNoBackingDetail)};
    ConfirmRequest request{
        context.data_root,      context.machine_id, context.smb_user, std::move(*prefix), now,
        context.serial_readable};
    auto result = confirm(request, *context.client);
    if (!result) return {409, error_body("adoption_refused", result.error().text())};
    // Reached only after confirm succeeded, so a refused adoption never triggers the shutdown.
    if (context.fire_shutdown) context.fire_shutdown();
    return {200, fmt::format(R"({{"state":"done","measured_bytes":{},"restart_requested":true}})",
                             *result)};
}

// Uses the same status and error code as a refusal from confirm; only the detail text tells them
// apart.
RouteAnswer interrupted_answer() {
    return {409, error_body("adoption_refused", Refusal::of(Refusal::Kind::Interrupted).text())};
}

}  // namespace brantel_daemon::adoption
