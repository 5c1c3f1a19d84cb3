#include "daemon/index/path_checks.hpp"

#include "engine/share/vfs.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace brantel_daemon::index::verbs {

std::string debug_quoted(std::string_view text) { return brantel_engine::vfs::quoted_name(text); }

std::optional<std::string> preview_path_defect(std::string_view path) {
    const bool blank =
        std::all_of(path.begin(), path.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (blank) return std::string("empty path");
    if (path.front() == '/') {
        return fmt::format("absolute path {} escapes the volumes tree", debug_quoted(path));
    }
    // Components as a path parser yields them: empty ones and inner "." fold away; only a
    // leading "." stands as a component of its own.
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "." && first) {
            return fmt::format("component `.` in {} is not a file path", debug_quoted(path));
        }
        if (part == "..") {
            return fmt::format("component `..` in {} escapes the volumes tree", debug_quoted(path));
        }
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

bool contained_in(const std::filesystem::path& root, const std::filesystem::path& target) {
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        // A trailing separator shows as an empty last component; it names the folder itself.
        if (r->empty() && std::next(r) == root.end()) break;
        if (t == target.end() || *r != *t) return false;
    }
    return true;
}

}  // namespace brantel_daemon::index::verbs
