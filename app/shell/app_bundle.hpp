// The application bundle the running executable belongs to: the folder above
// "Contents/MacOS/brantel" (the build stages one as build/Brantel.app; an installation has its
// own). Its path is what an activation request names, so the helper installs the engine daemon
// from that bundle's Contents/Resources.
#pragma once

#include <filesystem>
#include <optional>

namespace Brantel::AppBundle {

// The bundle that holds `executable`; none when it does not lie at Contents/MacOS in one.
std::optional<std::filesystem::path> containing(const std::filesystem::path& executable);
// The running executable's bundle.
std::optional<std::filesystem::path> path();

}  // namespace Brantel::AppBundle
