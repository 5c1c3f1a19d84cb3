/*
 * Fills the table of tool paths with built-in defaults and finds a tool by its settings name.
 */
#include "app/activation/host_tools.hpp"

namespace BrantelActivation {

HostTools::HostTools() {
    for (const auto& info : kHostTools) paths_[static_cast<size_t>(info.tool)] = info.defaultPath;
}

std::optional<HostTool> HostTools::named(std::string_view name) {
    for (const auto& info : kHostTools)
        if (info.name == name) return info.tool;
    return std::nullopt;
}

}  // namespace BrantelActivation

namespace {
// Walks the table at compile time, so a row out of place stops the build, not a run.
constexpr bool inEnumOrder() {
    for (size_t i = 0; i < BrantelActivation::kHostTools.size(); ++i)
        if (static_cast<size_t>(BrantelActivation::kHostTools[i].tool) != i) return false;
    return true;
}
static_assert(inEnumOrder(), "the tool table lists the tools in the order of HostTool");
}  // namespace
