// The information property list an executable carries inside itself (the helper's is generated
// at build time), and reading a text entry from a property list of any format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace BrantelActivation {

namespace EmbeddedInfo {
// Records the executable's information list (called once at start, before any thread).
void install(std::string_view plist);
// The text value of `key` in the installed list; none when absent or not text.
std::optional<std::string> string(std::string_view key);
}  // namespace EmbeddedInfo

// The text value of `key` at the top level of a property list (XML or binary); none when the
// bytes do not parse, the top is no dictionary, or the entry is missing or not text.
std::optional<std::string> plistText(std::string_view bytes, std::string_view key);

}  // namespace BrantelActivation
