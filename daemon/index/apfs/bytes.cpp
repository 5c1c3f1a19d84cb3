/*
 * Loads little-endian fields from byte views with a bounds test, and computes, checks and writes
 * the APFS block checksum. Checking and sealing share fletcher64, which skips the first 8 bytes,
 * so storing the result there does not change it.
 */
#include "daemon/index/apfs/bytes.hpp"

#include "base/wire.hpp"

namespace brantel_daemon::index::apfs::bytes {

namespace wire = brantel_engine::wire;

Res<std::uint16_t> le_u16(View b, std::size_t offset) {
    if (!fits(b.size(), offset, 2)) return brantel_engine::Err{fault(kFieldPastBlock)};
    return wire::load_u16(b.data() + offset);
}
Res<std::uint32_t> le_u32(View b, std::size_t offset) {
    if (!fits(b.size(), offset, 4)) return brantel_engine::Err{fault(kFieldPastBlock)};
    return wire::load_u32(b.data() + offset);
}
Res<std::uint64_t> le_u64(View b, std::size_t offset) {
    if (!fits(b.size(), offset, 8)) return brantel_engine::Err{fault(kFieldPastBlock)};
    return wire::load_u64(b.data() + offset);
}

std::uint64_t fletcher64(View block) {
    constexpr std::uint64_t kMod = 0xFFFFFFFFull;
    // Summing in 64 bits and reducing every 1024 words gives the same residues as reducing at
    // every word: sum1 stays below 2^42 and sum2 below 2^53 between reductions.
    std::uint64_t sum1 = 0, sum2 = 0;
    std::size_t words = 0;
    // A 4096-byte block gives 1022 words, so the reduction inside the loop acts on longer input
    // alone. One to three bytes left at the end are not summed.
    for (std::size_t i = 8; i + 4 <= block.size(); i += 4) {
        sum1 += wire::load_u32(block.data() + i);
        sum2 += sum1;
        if (++words == 1024) {
            sum1 %= kMod;
            sum2 %= kMod;
            words = 0;
        }
    }
    sum1 %= kMod;
    sum2 %= kMod;
    // Both halves lie between 1 and 0xFFFFFFFF. An all-zero block therefore sums to all ones, not
    // zero, and fails checksum_ok.
    const std::uint64_t low = kMod - ((sum1 + sum2) % kMod);
    const std::uint64_t high = kMod - ((sum1 + low) % kMod);
    return (high << 32) | low;
}

bool checksum_ok(View block) {
    if (block.size() < 8) return false;
    return wire::load_u64(block.data()) == fletcher64(block);
}

void seal(std::span<std::uint8_t> block) {
    if (block.size() < 8) return;
    wire::store_u64(block.data(), fletcher64(block));
}

}  // namespace brantel_daemon::index::apfs::bytes
