// The checks that keep a question's path inside the share's volumes tree: the request path must
// be relative and plain, and what it resolves to must lie inside the tree. Containment compares
// whole path components, so a sibling folder whose name merely begins with the tree's name
// ("volumes2" beside "volumes") is outside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brantel_daemon::index::verbs {

// The text in double quotes, a backslash before '"' and '\\', tab, carriage return, line feed
// and NUL as \t \r \n \0, other control characters as \u{hex}.
std::string debug_quoted(std::string_view text);

// Why a request path cannot name a file inside the volumes tree, or none.
std::optional<std::string> preview_path_defect(std::string_view path);

// Whether `target` is `root` or lies below it, compared component by component. Both must be
// canonical.
bool contained_in(const std::filesystem::path& root, const std::filesystem::path& target);

}  // namespace brantel_daemon::index::verbs
