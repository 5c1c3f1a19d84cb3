/*
 * Turns request bodies into index questions and results into an HTTP status with a JSON body. A
 * question passes through tool_request, then its own parse(), then the store taken from the
 * ToolSurface, and the first step that fails decides the status. The refresh route runs an
 * indexing pass and, if the surface holds no store yet, opens one so that later questions can be
 * answered. Failures are returned as answers built by error_answer or taken from the fixed bodies.
 */
#include "daemon/control/tools_routes.hpp"

#include "daemon/control/json.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/index/bundles.hpp"
#include "daemon/index/path_checks.hpp"
#include "daemon/index/scheduler.hpp"

namespace brantel_daemon::control {

namespace verbs = index::verbs;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVerbList =
    "list_snapshots, search_files, file_versions, preview_text, open_in_time_machine";


RouteAnswer error_answer(std::uint16_t status, std::string_view code, std::string_view detail) {
    return {status, fmt::format(R"({{"error":{},"detail":{}}})", verbs::json_string(code),
                                verbs::json_string(detail))};
}

// An optional "+", then at least one digit, fitting in 64 bits; anything else sets no limit.
std::uint64_t max_bytes_of(const std::optional<std::string>& text) {
    if (!text) return verbs::kNoLimit;
    std::string_view s = *text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return verbs::kNoLimit;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return verbs::kNoLimit;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n never wraps. With n = 1844674407370955161, the digit 5
        // gives exactly UINT64_MAX and is accepted, while 6 lowers the bound to
        // 1844674407370955160 and yields no limit.
        if (n > (UINT64_MAX - d) / 10) return verbs::kNoLimit;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

std::variant<verbs::Request, RouteAnswer> tool_request(std::string_view body) {
    const auto verb = json_field(body, "verb");
    if (!verb) return RouteAnswer{400, std::string(kBadToolRequest)};
    // A missing field becomes an empty string here; judging it is left to parse(), whose refusal
    // tools_route answers with 422.
    const auto text = [&](std::string_view key) { return json_field(body, key).value_or(""); };
    if (*verb == "list_snapshots") return verbs::Request{verbs::ListSnapshots{}};
    if (*verb == "search_files") return verbs::Request{verbs::SearchFiles{text("terms")}};
    if (*verb == "file_versions") return verbs::Request{verbs::FileVersions{text("name")}};
    if (*verb == "preview_text") {
        return verbs::Request{verbs::PreviewText{
            text("path"), max_bytes_of(json_field_or_number(body, "max_bytes"))}};
    }
    if (*verb == "open_in_time_machine") {
        return verbs::Request{verbs::OpenInTimeMachine{text("snapshot"), text("path")}};
    }
    return error_answer(400, "unknown_verb",
                        fmt::format("unknown verb {}: the surface answers exactly {}",
                                    verbs::debug_quoted(*verb), kVerbList));
}

RouteAnswer tools_route(const ToolSurface& surface, std::string_view body) {
    auto built = tool_request(body);
    if (auto* answer = std::get_if<RouteAnswer>(&built)) return std::move(*answer);
    const auto& request = std::get<verbs::Request>(built);
    // Checked before the store is fetched, so a refused question gets 422 even while the index is
    // not ready.
    auto checked = request.parse();
    if (!checked.ok()) return error_answer(422, "refused", checked.error().text());
    const auto shared = surface.store();
    if (!shared) return RouteAnswer{503, std::string(kIndexUnavailable)};
    // Declared after shared, so the mutex is unlocked before this reference is dropped, which may
    // destroy the store and the mutex with it.
    std::lock_guard lock(shared->mu);
    auto answered = verbs::answer(shared->store, *checked);
    if (!answered.ok()) return error_answer(500, "index_failure", answered.error().text());
    return RouteAnswer{200, verbs::answer_json(*answered)};
}

RouteAnswer index_refresh_route(const RefreshRouteContext& context, ToolSurface& surface) {
    auto done = index::scheduler::refresh_once(context.data_root, context.remote.get());
    if (!done.ok()) return error_answer(503, "refresh_failed", done.error().text());
    // A pass over bundles whose backups are all indexed already writes no snapshot; only a
    // share without any bundle has no backing.
    const fs::path volumes = context.data_root / "volumes";
    if (*done == 0 && index::walker::sorted_bundles(volumes).empty()) {
        return RouteAnswer{503, std::string(kNoBacking)};
    }
    // A failed open does not change the answer: the pass itself succeeded, the slot stays empty
    // and the next refresh tries again.
    if (!surface.store()) {
        auto opened = index::store::IndexStore::open_read_only(
            context.data_root / index::store::kDatabaseFile, volumes);
        if (opened.ok()) {
            // Like every store the tool surface holds, it previews from the bucket as well.
            opened->set_remote(context.remote);
            // Another caller may have filled the slot since the check above; its store then stays
            // and this one is dropped.
            surface.attach_if_empty(std::move(opened).value());
        }
    }
    return RouteAnswer{200, fmt::format(R"({{"refreshed":true,"snapshots":{}}})", *done)};
}

}  // namespace brantel_daemon::control
