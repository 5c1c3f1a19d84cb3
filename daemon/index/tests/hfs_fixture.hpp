// A small HFS+ / HFSX image maker for the reader's tests: the cases that real tools cannot be
// asked for (HFSX with binary comparison, forks and a catalog spread over more than eight
// extents, folder ids that interleave between backup stamps or run against the tree), with small
// B-tree nodes so that trees have several leaves and index levels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/index/walker.hpp"
#include "base/wire.hpp"

namespace brantel_hfs_test {

using brantel_engine::wire::Bytes;

struct FixtureFolder {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    std::string name;        // as stored in the catalog (UTF-8)
    std::int64_t mtime = 0;  // Unix seconds
};

struct FixtureFile {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    std::string name;
    std::int64_t mtime = 0;
    std::uint16_t mode = 0100644;
    std::string data;
    bool fragmented = false;     // one extent per block, with a gap block after each
    std::uint32_t link_ref = 0;  // non-zero: a hard link ('hlnk'/'hfs+') with this reference
    bool folder_link = false;    // with link_ref: a folder hard link ('fdrp'/'MACS')
};

struct FixtureOptions {
    std::uint32_t block_size = 4096;
    std::uint16_t node_size = 512;
    bool hfsx = false;
    bool binary_compare = false;    // keyCompareType 0xBC (only meaningful with hfsx)
    bool fragment_catalog = false;  // one extent per catalog block, gaps between them
    std::uint64_t prefix = 0;       // bytes before the volume (a partition's offset)
    std::string volume_name = "fixture";
};

// Where the builder put things, for tests that damage them.
struct FixtureLayout {
    std::uint64_t volume_offset = 0;
    std::vector<std::uint64_t> catalog_node_offsets;  // image offset of every catalog node
    std::vector<std::uint64_t> extents_node_offsets;
    std::uint32_t catalog_first_leaf = 0;
    std::uint32_t catalog_root = 0;
    std::size_t catalog_extent_count = 0;  // extents of the catalog file in all
};

Bytes build_hfs_image(const FixtureOptions& options, const std::vector<FixtureFolder>& folders,
                      const std::vector<FixtureFile>& files, FixtureLayout* layout = nullptr);

// A band source over an image held in memory; bytes past its end read as zeros.
class MemoryBands final : public brantel_daemon::index::walker::BandSource {
  public:
    MemoryBands(Bytes image, std::uint64_t band_size)
        : image_(std::move(image)), band_size_(band_size) {}
    brantel_daemon::index::walker::IndexResult<Bytes> read_band(
        std::uint64_t band, std::uint64_t offset, std::uint64_t length) const override;
    mutable std::uint64_t reads = 0;

  private:
    Bytes image_;
    std::uint64_t band_size_;
};

inline std::shared_ptr<MemoryBands> memory_bands(Bytes image, std::uint64_t band_size = 65536) {
    return std::make_shared<MemoryBands>(std::move(image), band_size);
}

}  // namespace brantel_hfs_test
