// Finding the container and choosing its newest sound checkpoint superblock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "daemon/index/apfs/blockio.hpp"

namespace brantel_daemon::index::apfs::checkpoint {

inline constexpr const char* kNotAtStart =
    "APFS container does not start where its superblock was found";
// The most blocks of checkpoint descriptor areas this reader walks.
inline constexpr std::uint64_t kMaxDescriptorBlocks = 4096;

// A container superblock copy that passed every test.
struct SoundSuperblock {
    bytes::Bytes block;
    std::uint64_t where = 0;  // container block it was read at
    std::uint64_t xid = 0;
};

// A half-open range of container blocks.
struct DescriptorArea {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const DescriptorArea&) const = default;
};

// What a superblock opens: the container object map and its volumes.
struct Opens {
    std::uint64_t omap_oid = 0;
    std::vector<std::uint64_t> volume_oids;
    bool operator==(const Opens&) const = default;
};

// The byte offset of the container's block 0 in the leading bytes of the image, or none.
Res<std::optional<std::uint64_t>> container_start(const std::shared_ptr<const BandSource>& source,
                                                  std::uint64_t band_size, bytes::View first);
Res<std::optional<SoundSuperblock>> read_superblock(const blockio::Image& image,
                                                    std::uint64_t block);
Res<DescriptorArea> descriptor_area(bytes::View superblock);
Res<void> in_its_place(const SoundSuperblock& copy);
Res<bool> checkpoint_map_before(const blockio::Image& image);
Res<Opens> what_it_opens(bytes::View superblock);
// Sorted and folded so that no two areas overlap or touch.
std::vector<DescriptorArea> joined(std::vector<DescriptorArea> areas);
// The newest sound superblock of the container at image.container_start.
Res<SoundSuperblock> newest_superblock(const blockio::Image& image);

}  // namespace brantel_daemon::index::apfs::checkpoint
