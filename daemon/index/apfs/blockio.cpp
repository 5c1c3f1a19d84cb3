/*
 * Turns a container block number into its 4096 bytes: first a byte address in the disk image, then
 * a band and an offset, then one or two band reads. read_block is read_block_for_scan plus the
 * checksum test, so both share the same address and length checks.
 */
#include "daemon/index/apfs/blockio.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brantel_daemon::index::apfs::blockio {

using brantel_engine::Err;

Res<std::uint64_t> block_address(const Image& image, std::uint64_t block) {
    if (block > kMaxBlock) return Err{fault("APFS block address overflows")};
    const std::uint64_t offset = block * kBlockSize;
    // The product above is at most 2^64 - 4096. Comparing against the room left keeps this test
    // itself from wrapping.
    if (offset > UINT64_MAX - image.container_start) {
        return Err{fault("APFS block address overflows")};
    }
    return image.container_start + offset;
}

Res<bytes::Bytes> read_block_for_scan(const Image& image, std::uint64_t block) {
    const std::uint64_t address = TRY(block_address(image, block));
    if (image.band_size == 0 || !image.source) return Err{fault("APFS block read is short")};
    const std::uint64_t band = address / image.band_size;
    const std::uint64_t offset = address % image.band_size;
    // With bands of 8388608 bytes, address 8386560 leaves 2048 bytes in band 0, and the other 2048
    // come from the start of band 1.
    const std::uint64_t first = std::min<std::uint64_t>(kBlockSize, image.band_size - offset);
    bytes::Bytes out = TRY(image.source->read_band(band, offset, first));
    if (out.size() < kBlockSize && out.size() == first && band < UINT64_MAX) {
        // The block crosses into the next band.
        bytes::Bytes rest = TRY(image.source->read_band(band + 1, 0, kBlockSize - first));
        out.insert(out.end(), rest.begin(), rest.end());
    }
    if (out.size() < kBlockSize) return Err{fault("APFS block read is short")};
    out.resize(kBlockSize);
    return out;
}

Res<bytes::Bytes> read_block(const Image& image, std::uint64_t block) {
    bytes::Bytes out = TRY(read_block_for_scan(image, block));
    if (!bytes::checksum_ok(out)) {
        return Err{fault(fmt::format("APFS block {} failed its Fletcher-64 checksum", block))};
    }
    return out;
}

}  // namespace brantel_daemon::index::apfs::blockio
