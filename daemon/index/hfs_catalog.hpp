// The HFS+ catalog: keyed lookups down the B-tree, the listing of every folder and file, reads of
// a file's data fork, and the walk that turns the files under each dated backup folder into
// index entries grouped per backup stamp.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/index/hfs_format.hpp"
#include "daemon/index/hfs_volume.hpp"
#include "daemon/index/walker.hpp"

namespace brantel_daemon::index::walker {

// Node reads one catalog lookup makes at most; a longer descent can only be a loop.
inline constexpr std::uint64_t kMaxDescents = 1048576;

struct CatalogFolderHit {
    std::uint32_t folder_id = 0;
    bool operator==(const CatalogFolderHit&) const = default;
};
struct CatalogFileHit {
    std::uint32_t file_id = 0;
    std::uint16_t mode = 0;
    std::uint64_t size = 0;                 // the data fork's logicalSize
    Extents extents;                        // the data fork's first eight extents
    std::optional<std::uint32_t> link_ref;  // a hard link's reference number
    bool folder_link = false;               // with link_ref: a link to a folder
    bool operator==(const CatalogFileHit&) const = default;
};
using CatalogHit = std::variant<CatalogFolderHit, CatalogFileHit>;

// Keyed reads of the catalog B-tree. It refers to its volume, which must outlive it.
class CatalogDescender {
  public:
    static IndexResult<CatalogDescender> open(const BandVolume& volume);

    // The catalog record named `name` (as the index shows names, ":" for a stored "/") in the
    // folder `parent_id`: a folder, a file, or none.
    IndexResult<std::optional<CatalogHit>> lookup(std::uint32_t parent_id,
                                                  std::string_view name) const;
    // Every folder and file directly in a folder, in catalog order, with the names the index
    // shows.
    IndexResult<std::vector<std::pair<std::string, CatalogHit>>> children(
        std::uint32_t folder_id) const;

  private:
    // Descends to the first leaf key not below (parent_id, target, a stored name) and calls
    // `at_key` with it and every later key, across leaves, until it answers false.
    using AtKey = std::function<IndexResult<bool>(const CatalogKey& key, std::strong_ordering order,
                                                  ByteView node)>;
    IndexResult<void> scan(std::uint32_t parent_id, std::string_view target,
                           const AtKey& at_key) const;

    CatalogDescender(const BandVolume& volume, std::uint16_t node_size, std::uint32_t root)
        : volume_(&volume), node_size_(node_size), root_(root) {}
    const BandVolume* volume_;
    std::uint16_t node_size_;
    std::uint32_t root_;
};

// Where Time Machine keeps its backups on an HFS+ disk: "Backups.backupdb" in the root folder, a
// folder per computer in it, the dated folders in those.
inline constexpr std::string_view kBackupDbFolder = "Backups.backupdb";

// The dated folder of a backup stamp: directly in the root folder, or in a computer's folder
// under Backups.backupdb. None when the volume has no such folder.
IndexResult<std::optional<std::uint32_t>> find_stamp_folder(const CatalogDescender& catalog,
                                                            std::string_view stamp);

// Follows `components` (names below the folder `folder_id`) down the catalog: the file at the end,
// or none when a component is missing or a file stands where a folder is needed. A hard link at
// the end is followed into the hard-link store, so the answer carries the file's data; a folder
// link on the way is followed into the folder it links to.
IndexResult<std::optional<CatalogFileHit>> find_file(const CatalogDescender& catalog,
                                                     std::uint32_t folder_id,
                                                     const std::vector<std::string>& components);

// Up to `budget` bytes of a file's data fork from its first byte, overflow extents included.
IndexResult<Bytes> read_file_data(const BandVolume& volume, const CatalogFileHit& file,
                                  std::uint64_t budget);

// One folder or file of the volume as the catalog's leaves hold it.
struct ListedNode {
    std::string path;  // below the root folder, components joined by "/"
    std::uint32_t id = 0;
    std::uint32_t parent_id = 0;
    bool is_folder = false;
    std::int64_t mtime = 0;
    std::uint16_t mode = 0;
    ForkData data_fork;  // files only
};
// Every folder and file below the root folder, in catalog order. Nodes whose folder the catalog
// does not hold are left out.
IndexResult<std::vector<ListedNode>> list_catalog(const BandVolume& volume);

// The files of one backup stamp (one dated folder directly in the root folder).
struct StampFiles {
    std::int64_t folder_time = 0;  // the dated folder's contentModDate, Unix seconds
    bool unchanged = false;        // the index already holds this stamp with this folder time
    std::vector<CatalogEntry> entries;
};
// Reads the whole catalog and groups the files below each dated folder by stamp. Folder records
// may come after the files they hold (catalog order follows parent ids), so paths and stamps are
// settled once the walk is complete; a stamp's files are gathered wherever they fall in the
// catalog. Symbolic links are left out, and so are the files of stamps whose recorded time
// (`known`, from the index) equals their folder's date. A hard link (how Time Machine keeps a file
// that did not change between backups) is entered with the size and date of the file it links to.
IndexResult<std::map<std::string, StampFiles>> collect_stamps(
    const BandVolume& volume, const std::map<std::string, std::int64_t>& known);

}  // namespace brantel_daemon::index::walker
