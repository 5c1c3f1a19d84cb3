// B-tree nodes, physical objects and the container object map.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "daemon/index/apfs/blockio.hpp"

namespace brantel_daemon::index::apfs::btree {

// One parsed B-tree node.
struct Node {
    bytes::Bytes block;  // the node's 4096 bytes
    std::uint64_t oid = 0;
    std::uint32_t key_count = 0;
    std::size_t key_area_start = 0;
    std::size_t value_area_end = 0;
    std::uint32_t fixed_key_size = 16;
    std::uint32_t fixed_value_size = 16;
    std::uint16_t level = 0;
    bool fixed = false;
    bool leaf = true;

    struct Entry {
        bytes::View key;
        bytes::View value;
    };
    // Key and value bytes of entry `index`, as views into `block`.
    Res<Entry> entry(std::uint32_t index) const;
};

using NodePtr = std::shared_ptr<const Node>;

Res<Node> read_node(const blockio::Image& image, std::uint64_t block);
// The bytes of physical object `oid`, tested to be of `type` and to carry that oid.
Res<bytes::Bytes> physical_object(const blockio::Image& image, std::uint64_t oid,
                                  std::uint32_t type);
// The physical block of virtual object `oid` as of transaction `xid` (no cache).
Res<std::uint64_t> omap_lookup(const blockio::Image& image, std::uint64_t omap_tree,
                               std::uint64_t oid, std::uint64_t xid);
// The tree root of an object map object: om_tree_oid, tested to be a B-tree root.
Res<std::uint64_t> omap_tree_of(const blockio::Image& image, std::uint64_t omap_oid);

// Descents below a root that any real tree stays within.
inline constexpr int kMaxDescents = 64;

}  // namespace brantel_daemon::index::apfs::btree
