// The opened container and one volume of it as of one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/index/apfs/btree.hpp"

namespace brantel_daemon::index::apfs::walk {
class NodeCache;
struct Cursor;
struct InodeFacts;
struct RootListing;
}  // namespace brantel_daemon::index::apfs::walk

namespace brantel_daemon::index::apfs::volume {

class ApfsVolume;

// The container as of its newest sound checkpoint.
struct Container {
    std::vector<std::uint64_t> volume_oids;
    std::shared_ptr<const BandSource> source;
    std::uint64_t band_size = 0;
    std::uint64_t container_start = 0;
    std::uint64_t omap_tree = 0;
    std::uint64_t xid = 0;

    static Res<Container> open(std::shared_ptr<const BandSource> source, std::uint64_t band_size,
                               std::uint64_t container_start);
    blockio::Image image() const { return {source, band_size, container_start}; }
    // The volume behind one of `volume_oids`, as of the container's transaction.
    Res<ApfsVolume> volume(std::uint64_t volume_oid) const;
};

// A file-system record as a cursor returns it: views into a node the cursor holds.
struct Record {
    bytes::View key;
    bytes::View value;
};

// One volume as of one transaction (the live volume, or a snapshot's generation).
class ApfsVolume {
  public:
    std::shared_ptr<const BandSource> source;
    std::uint64_t band_size = 0;
    std::uint64_t container_start = 0;
    std::uint64_t omap_tree = 0;
    std::uint64_t root_tree = 0;
    std::uint64_t xid = 0;
    std::uint64_t snapshot_tree = 0;
    std::uint64_t snapshot_count = 0;

    blockio::Image image() const { return {source, band_size, container_start}; }

    Res<std::uint64_t> resolve(walk::NodeCache& cache, std::uint64_t oid) const;
    Res<btree::NodePtr> fs_node_at(walk::NodeCache& cache, std::uint64_t block) const;
    Res<std::optional<walk::Cursor>> seek(walk::NodeCache& cache, std::uint64_t id,
                                          std::uint8_t type) const;
    Res<std::optional<Record>> step(walk::NodeCache& cache, walk::Cursor& cursor) const;
    Res<bool> next_leaf(walk::NodeCache& cache, walk::Cursor& cursor) const;
    Res<std::optional<std::uint64_t>> find_child(walk::NodeCache& cache, std::uint64_t parent,
                                                 std::string_view name) const;
    Res<walk::InodeFacts> inode_of(walk::NodeCache& cache, std::uint64_t id) const;
    Res<walk::RootListing> list_root() const;
    Res<std::uint64_t> scope_directory(walk::NodeCache& cache,
                                       const std::string& snapshot_name) const;
    Res<std::optional<bytes::Bytes>> read_below(walk::NodeCache& cache, std::uint64_t start,
                                                const std::vector<std::string>& components,
                                                std::uint64_t size_limit) const;
    // The target of a symbolic link, or none when the object is not one.
    Res<std::optional<std::string>> link_target(walk::NodeCache& cache, std::uint64_t id) const;
    // The view of a snapshot whose volume superblock sits at physical block `superblock`.
    Res<ApfsVolume> generation(std::uint64_t superblock) const;
};

inline constexpr const char* kNoRootDrec = "APFS volume carries no root drec";

}  // namespace brantel_daemon::index::apfs::volume
