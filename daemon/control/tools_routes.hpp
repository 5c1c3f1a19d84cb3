// The two control routes that reach the backup index: POST "/tools" asks one question of the
// read-only index, POST "/index/refresh" runs one indexing pass at once. Both block (index and
// bucket work) and are meant to run on the control server's pool for blocking work; each returns
// the HTTP status and the JSON body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/control/json.hpp"
#include "daemon/index/store.hpp"
#include "daemon/index/verbs.hpp"
#include "daemon/control/tool_surface.hpp"

namespace brantel_daemon::control {

struct RouteAnswer {
    std::uint16_t status = 200;
    std::string body;
    bool operator==(const RouteAnswer&) const = default;
};

// Fixed bodies.
inline constexpr std::string_view kBadToolRequest =
    R"({"error":"bad_request","detail":"POST one JSON object with a verb field"})";
inline constexpr std::string_view kIndexUnavailable =
    R"({"error":"index_unavailable","detail":"backup index is not ready yet"})";
inline constexpr std::string_view kNoBacking =
    R"({"error":"no_backing","detail":"no Time Machine bundle exists under the daemon's volumes tree yet"})";


// The question of a POST "/tools" body, or the 400 answer.
std::variant<index::verbs::Request, RouteAnswer> tool_request(std::string_view body);

// POST "/tools".
RouteAnswer tools_route(const ToolSurface& surface, std::string_view body);

// What POST "/index/refresh" needs of the control state.
struct RefreshRouteContext {
    std::filesystem::path data_root;
    // The bucket key prefix of this Mac's backups and the client, when a bucket is mounted.
    std::shared_ptr<const index::store::RemoteBands> remote;
};

// POST "/index/refresh".
RouteAnswer index_refresh_route(const RefreshRouteContext& context, ToolSurface& surface);

}  // namespace brantel_daemon::control
