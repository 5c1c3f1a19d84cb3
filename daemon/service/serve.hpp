// Serving: the daemon put together in a fixed order, the SMB server run until a termination
// signal or the shutdown notification, then an orderly drain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brantel_daemon {

std::uint8_t serve(bool require_r2);

// Folders 0750 and files 0640 below `folder`, depth first; links are not followed and every
// failure is ignored.
void tighten_tree(const std::filesystem::path& folder);

// The share folder chain under the data root: volumes/<machine>/<user>, each created alone
// with mode 0750 or reset to it. Returns an error text on failure.
std::optional<std::string> make_share_folders(const std::filesystem::path& data_root, const std::string& machine,
                                              const std::string& user, std::filesystem::path& share_folder);

}  // namespace brantel_daemon
