// The log filter: comma-separated directives, each a level ("info") that applies to every
// target, or a target and a level ("brantel_engine::server=debug"), or a bare target (every
// level of it). An event passes when its level is at or above the level of the most specific
// directive whose target is the event's target or one of its parent modules; events that no
// directive covers are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/log.hpp"

namespace brantel_daemon::logging {

using brantel_engine::log::Level;

// "trace", "debug", "info", "warn" (or "warning"), "error" (or "err", "critical"), "off";
// any letter case.
std::optional<Level> parse_level(std::string_view text);

class Filter {
  public:
    // Nothing when the text is not a filter (an unknown level, a malformed target, no directive).
    static std::optional<Filter> parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::optional<Level> default_;                        // the bare level, when given
    std::vector<std::pair<std::string, Level>> targets_;  // longest first
};

}  // namespace brantel_daemon::logging
