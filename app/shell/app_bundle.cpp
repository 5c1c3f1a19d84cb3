/*
 * Works out the application bundle from the running executable's path, read from /proc; the folder
 * names alone decide, without a look at the disk.
 */
#include "app/shell/app_bundle.hpp"

#include <system_error>

namespace Brantel::AppBundle {

std::optional<std::filesystem::path> containing(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    if (!executable.is_absolute() || macos.filename() != "MacOS" ||
        contents.filename() != "Contents")
        return std::nullopt;
    // For /opt/Brantel.app/Contents/MacOS/brantel this gives /opt/Brantel.app.
    return contents.parent_path();
}

std::optional<std::filesystem::path> path() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return containing(self);
}

}  // namespace Brantel::AppBundle
