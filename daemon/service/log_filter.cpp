/*
 * Turns a comma-separated filter text into an optional default level and a list of targets, then
 * decides for each event whether it passes. Filter::parse leaves the targets unique and sorted
 * longest first, and Filter::enabled relies on that order: it stops at the first target that
 * covers the event and falls back to the default level when none does.
 */
#include "daemon/service/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace brantel_daemon::logging {
namespace {

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

// The directive's target covers the event's target: the same module or one inside it.
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    // "a" covers "a" and "a::b" but not "ab": what follows must start at a module boundary.
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    std::string l(text);
    std::transform(l.begin(), l.end(), l.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (l == "trace") return Level::trace;
    if (l == "debug") return Level::debug;
    if (l == "info") return Level::info;
    if (l == "warn" || l == "warning") return Level::warn;
    if (l == "error" || l == "err" || l == "critical") return Level::error;
    if (l == "off") return Level::off;
    return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    f.text_ = std::string(text);
    bool any = false;
    while (true) {
        auto comma = text.find(',');
        std::string_view d = trim(text.substr(0, comma));
        // Empty pieces are skipped, so "info,," is valid, but a text with nothing else fails after
        // the loop.
        if (!d.empty()) {
            any = true;
            auto eq = d.find('=');
            if (eq != std::string_view::npos) {
                auto target = trim(d.substr(0, eq));
                auto level = parse_level(trim(d.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                f.targets_.emplace_back(std::string(target), *level);
            } else if (auto level = parse_level(d)) {
                // Levels are tried before targets, so a bare "debug" is not taken as a module
                // name. A later bare level replaces an earlier one.
                f.default_ = level;
            } else if (valid_target(d)) {
                f.targets_.emplace_back(std::string(d), Level::trace);
            } else {
                return std::nullopt;
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // Longest targets first; among equal ones the later directive wins.
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    // Walking backwards meets the later of two equal targets first and keeps it, but turns the
    // order round, hence the second sort. "a=info,a::b=warn,a=debug" sorts to a::b=warn, a=info,
    // a=debug and ends as a::b=warn, a=debug.
    std::vector<std::pair<std::string, Level>> unique;
    for (auto it = f.targets_.rbegin(); it != f.targets_.rend(); ++it) {
        bool seen = std::any_of(unique.begin(), unique.end(),
                                [&](const auto& u) { return u.first == it->first; });
        if (!seen) unique.push_back(*it);
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    f.targets_ = std::move(unique);
    return f;
}

// The covering target decides alone, even against the default: with "info,a=off" an error from
// a::b is dropped.
bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::off) return false;
    for (const auto& [t, max] : targets_)
        if (covers(t, target)) return max != Level::off && level >= max;
    if (default_) return *default_ != Level::off && level >= *default_;
    return false;
}

}  // namespace brantel_daemon::logging
