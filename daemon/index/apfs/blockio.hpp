// Fixed-size block input: the container's blocks as the sparse bundle's bands hold them.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/index/apfs/bytes.hpp"

namespace brantel_daemon::index::apfs::blockio {

inline constexpr std::uint64_t kBlockSize = 4096;
// Block numbers stay below 2^52 so that block × 4096 never leaves 64 bits.
inline constexpr std::uint64_t kMaxBlock = (1ull << 52) - 1;

// Where the container lies: the bundle's band source, its band size and the byte offset of
// the container's block 0 within the disk image.
struct Image {
    std::shared_ptr<const BandSource> source;
    std::uint64_t band_size = 0;
    std::uint64_t container_start = 0;
};

// 4096 checksum-verified bytes of a container block.
Res<bytes::Bytes> read_block(const Image& image, std::uint64_t block);
// The same bytes without the checksum test (scans that judge the block themselves).
Res<bytes::Bytes> read_block_for_scan(const Image& image, std::uint64_t block);
// The byte address of a block, or the overflow refusal.
Res<std::uint64_t> block_address(const Image& image, std::uint64_t block);

}  // namespace brantel_daemon::index::apfs::blockio
