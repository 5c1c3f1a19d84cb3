// Finding the sparse bundles of the share and the facts of one bundle that come before its image
// is read: its band size, whether it is encrypted, its name in the index's watermark table and
// the modification time of its "Info.plist".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/index/walker.hpp"

namespace brantel_daemon::index::walker {

// A bundle's folder name ends in this extension.
inline constexpr std::string_view kBundleExtension = "sparsebundle";
// Bundles are found at most this many folder levels below the volumes tree (plus one).
inline constexpr unsigned kMaxBundleDepth = 4;

namespace find_bundles {
// Appends the path of every sparse bundle below `folder`, never descending into a bundle or
// further than kMaxBundleDepth levels; folders that cannot be listed are skipped. The order is
// the directories' own: callers sort.
void visit(const std::filesystem::path& folder, unsigned depth,
           std::vector<std::filesystem::path>& found);
}  // namespace find_bundles

// The bundles below `volumes`, sorted by path.
std::vector<std::filesystem::path> sorted_bundles(const std::filesystem::path& volumes);

// Whether a folder name is a bundle's: a non-empty stem, ".", the extension.
bool is_bundle_name(std::string_view name);

// The "band-size" of the bundle's "Info.plist".
IndexResult<std::uint64_t> read_band_size(const std::filesystem::path& bundle);

// An encrypted image carries a non-empty "token" entry; its bands cannot be read as they are.
IndexResult<void> refuse_encrypted_image(const std::filesystem::path& bundle);

// The bundle's last path component when it is valid UTF-8, else empty: the key of its
// watermark row.
std::string bundle_rel_name(const std::filesystem::path& bundle);

// The modification time of the bundle's "Info.plist" in Unix seconds; none when it cannot be
// read or lies before 1970.
std::optional<std::int64_t> plist_mtime(const std::filesystem::path& bundle);

// The bundle named by an object key or share path: the first component that is a bundle's
// name. Empty when the key names none.
std::string bundle_of_key(std::string_view key);

}  // namespace brantel_daemon::index::walker
