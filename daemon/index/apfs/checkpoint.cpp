/*
 * Finds where an APFS container starts in a disk image and picks the superblock to open it with.
 * container_start yields the offset that goes into an Image; newest_superblock then reads that
 * image's block 0, or probes the blocks after it, to learn where the checkpoint descriptor areas
 * lie. It scans those areas for further copies, tests that each sits where it says it belongs, and
 * takes the highest transaction. Blocks that are not sound superblocks are passed over, while
 * contradictions between sound ones end the search with a fault.
 */
#include "daemon/index/apfs/checkpoint.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace brantel_daemon::index::apfs::checkpoint {

using blockio::kBlockSize;
using brantel_engine::Err;
using bytes::le_u32;
using bytes::le_u64;

namespace {

// The magic follows the 32-byte object header directly; the offsets below count from the start of
// the block, header included.
constexpr std::uint8_t kMagic[4] = {'N', 'X', 'S', 'B'};
constexpr std::size_t kMagicAt = 32;
constexpr std::size_t kDescBlocks = 104;
constexpr std::size_t kDescBase = 112;
constexpr std::size_t kDescIndex = 136;
constexpr std::size_t kDescLen = 140;
constexpr std::size_t kOmapOid = 160;
constexpr std::size_t kMaxFileSystems = 180;
constexpr std::size_t kFsOids = 184;
constexpr std::uint32_t kMaxVolumes = 100;
// Without a sound block 0, the copies in blocks 1 to 63 are probed for the descriptor areas.
constexpr std::uint64_t kProbeBlocks = 64;

bool magic_at(bytes::View b, std::size_t at) {
    return bytes::fits(b.size(), at, 4) && std::memcmp(b.data() + at, kMagic, 4) == 0;
}

// A view too short to hold the type gives 0, which matches none of the object types tested here,
// so callers need no error path.
std::uint32_t type_of(bytes::View b) {
    return bytes::fits(b.size(), object::kType, 4)
               ? (static_cast<std::uint32_t>(b[24]) | (static_cast<std::uint32_t>(b[25]) << 8) |
                  (static_cast<std::uint32_t>(b[26]) << 16) |
                  (static_cast<std::uint32_t>(b[27]) << 24)) &
                     object::kTypeMask
               : 0;
}

// "a, b and c": the way messages list several blocks.
std::string listed(const std::vector<std::uint64_t>& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) out += (i + 1 == blocks.size()) ? " and " : ", ";
        out += std::to_string(blocks[i]);
    }
    return out;
}

}  // namespace

Res<std::optional<std::uint64_t>> container_start(const std::shared_ptr<const BandSource>& source,
                                                  std::uint64_t band_size, bytes::View first) {
    // Aligned pass: the container's block 0 normally sits on a block boundary.
    for (std::size_t i = 0; i + kBlockSize <= first.size(); i += kBlockSize) {
        // The first aligned magic wins without a checksum test, since newest_superblock can still
        // work from the copies when block 0 is damaged. A magic at byte 20512 gives a start of
        // 20480.
        if (magic_at(first, i + kMagicAt)) return std::optional<std::uint64_t>(i);
    }
    // Unaligned pass: a magic anywhere, accepted only when its block checks out.
    for (std::size_t p = kMagicAt; p + 4 <= first.size(); ++p) {
        // Jump to the next "N"; the leading megabyte is mostly other bytes.
        const void* n = std::memchr(first.data() + p, kMagic[0], first.size() - p - 3);
        // The search length stops 3 bytes before the end, so a hit has room for the whole magic.
        if (!n) break;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(n) - first.data());
        if (!magic_at(first, p)) continue;
        const std::uint64_t start = p - kMagicAt;
        // p starts at 32, so the start cannot go below zero. The block is read through the bands,
        // and may thus run past the end of `first`.
        blockio::Image image{source, band_size, start};
        auto block = blockio::read_block(image, 0);
        if (!block.ok()) {
            // A fault means these bytes were no sound block, and the search goes on. Other errors
            // are handed to the caller, because they do not show that the candidate is wrong.
            if (is_fault(block.error())) continue;
            return Err{std::move(block).error()};
        }
        if (block->size() >= 28 && type_of(*block) == object::kContainerSuperblock) {
            return std::optional<std::uint64_t>(start);
        }
    }
    return std::optional<std::uint64_t>();
}

Res<std::optional<SoundSuperblock>> read_superblock(const blockio::Image& image,
                                                    std::uint64_t block) {
    // Read without the checksum test because a descriptor area also holds other blocks, such as
    // checkpoint maps. Those give an empty result, while a failed read is still an error.
    bytes::Bytes b = TRY(blockio::read_block_for_scan(image, block));
    if (b.size() < 36 || !magic_at(b, kMagicAt) || !bytes::checksum_ok(b) ||
        type_of(b) != object::kContainerSuperblock) {
        return std::optional<SoundSuperblock>();
    }
    const std::uint64_t xid = TRY(le_u64(b, object::kXid));
    return std::optional<SoundSuperblock>(SoundSuperblock{std::move(b), block, xid});
}

Res<DescriptorArea> descriptor_area(bytes::View sb) {
    const std::uint32_t blocks = TRY(le_u32(sb, kDescBlocks));
    if (blocks < 1 || blocks > kMaxDescriptorBlocks) {
        return Err{fault(fmt::format(
            "APFS container names a checkpoint descriptor area of {} blocks, outside the 1 to {} "
            "this reader walks",
            blocks, kMaxDescriptorBlocks))};
    }
    const std::uint64_t base = TRY(le_u64(sb, kDescBase));
    // base is tested alone first, so that adding the block count cannot wrap.
    if (base > blockio::kMaxBlock || base + blocks - 1 > blockio::kMaxBlock) {
        return Err{fault(
            "APFS container names a checkpoint descriptor area past the image's address space")};
    }
    // The end is exclusive: base 1 with 8 blocks covers blocks 1 to 8 and gives an end of 9.
    return DescriptorArea{base, base + blocks};
}

// The descriptor area is a ring, and a checkpoint's superblock is the last of its blocks there. A
// copy found elsewhere means the assumed container start is wrong. Block 0 lies outside this rule,
// so newest_superblock does not pass it here.
Res<void> in_its_place(const SoundSuperblock& copy) {
    if (copy.block.size() < 144) return Err{fault(bytes::kFieldPastBlock)};
    const std::uint32_t blocks = TRY(le_u32(copy.block, kDescBlocks));
    const std::uint64_t base = TRY(le_u64(copy.block, kDescBase));
    const std::uint32_t index = TRY(le_u32(copy.block, kDescIndex));
    const std::uint32_t len = TRY(le_u32(copy.block, kDescLen));
    // With no length there is no last block to compute, and the copy is accepted as it stands.
    if (len == 0) return {};
    // Widened before adding so that large fields cannot wrap in 32 bits. With base 1, 8 blocks,
    // index 6 and length 4, last is 9, which wraps round the ring to 1, and the copy belongs at
    // block 2.
    const std::uint64_t last = static_cast<std::uint64_t>(index) + len - 1;
    // Probed copies come here before descriptor_area has tested their block count, so a zero must
    // not reach the modulo.
    const std::uint64_t expected = blocks == 0 ? base + last : base + last % blocks;
    if (copy.where != expected) {
        return Err{
            fault(fmt::format("{}: the superblock read at container block {} belongs at "
                              "container block {}",
                              kNotAtStart, copy.where, expected))};
    }
    return {};
}

Res<bool> checkpoint_map_before(const blockio::Image& image) {
    if (image.container_start < kBlockSize) return false;
    // Moving the start back by one block makes block 0 of this copy the block just before the
    // container.
    blockio::Image before = image;
    before.container_start = image.container_start - kBlockSize;
    bytes::Bytes b = TRY(blockio::read_block_for_scan(before, 0));
    if (b.size() < 8 || !bytes::checksum_ok(b)) return false;
    return type_of(b) == object::kCheckpointMap;
}

Res<Opens> what_it_opens(bytes::View sb) {
    if (sb.size() < kFsOids) return Err{fault(bytes::kFieldPastBlock)};
    Opens out;
    out.omap_oid = TRY(le_u64(sb, kOmapOid));
    const std::uint32_t slots = std::min(TRY(le_u32(sb, kMaxFileSystems)), kMaxVolumes);
    for (std::uint32_t i = 0; i < slots; ++i) {
        const std::uint64_t oid = TRY(le_u64(sb, kFsOids + 8 * static_cast<std::size_t>(i)));
        // Empty slots are dropped, so the list keeps the order of the volumes but not their slot
        // numbers.
        if (oid != 0) out.volume_oids.push_back(oid);
    }
    return out;
}

std::vector<DescriptorArea> joined(std::vector<DescriptorArea> areas) {
    std::sort(areas.begin(), areas.end(),
              [](const DescriptorArea& a, const DescriptorArea& b) { return a.start < b.start; });
    std::vector<DescriptorArea> out;
    for (const DescriptorArea& a : areas) {
        // Touching areas merge as well as overlapping ones: [1,9), [5,12) and [12,20) become
        // [1,20). Without this, shared blocks would be read and counted twice.
        if (!out.empty() && out.back().end >= a.start) {
            out.back().end = std::max(out.back().end, a.end);
        } else {
            out.push_back(a);
        }
    }
    return out;
}

Res<SoundSuperblock> newest_superblock(const blockio::Image& image) {
    std::vector<SoundSuperblock> candidates;
    std::vector<DescriptorArea> areas;
    std::uint64_t scan_start = 1;

    auto zero = TRY(read_superblock(image, 0));
    if (zero) {
        // The area is taken from the block before the next line moves its bytes away.
        areas.push_back(TRY(descriptor_area(zero->block)));
        candidates.push_back(std::move(*zero));
    } else {
        for (std::uint64_t b = 1; b < kProbeBlocks; ++b) {
            auto copy = TRY(read_superblock(image, b));
            if (!copy) continue;
            // An unsound block is skipped, but a sound one in the wrong place ends the whole
            // search.
            TRY(in_its_place(*copy));
            areas.push_back(TRY(descriptor_area(copy->block)));
            candidates.push_back(std::move(*copy));
        }
        // Blocks 1 to 63 have now been read, and the scan below must not add them as candidates
        // again.
        scan_start = kProbeBlocks;
    }

    areas = joined(std::move(areas));
    std::uint64_t total = 0;
    for (const DescriptorArea& a : areas) total += a.end - a.start;
    // Each area passed its own limit, but copies that name different areas could still add up to a
    // far longer scan.
    if (total > kMaxDescriptorBlocks) {
        return Err{
            fault(fmt::format("APFS container names {} blocks of checkpoint descriptor "
                              "areas, past the {} this reader walks",
                              total, kMaxDescriptorBlocks))};
    }
    for (const DescriptorArea& a : areas) {
        // Starting no lower than scan_start also keeps block 0 out, which has been tried already.
        // After a probe, an area such as [1,9) has nothing left to read.
        for (std::uint64_t b = std::max(a.start, scan_start); b < a.end; ++b) {
            auto copy = TRY(read_superblock(image, b));
            if (!copy) continue;
            TRY(in_its_place(*copy));
            candidates.push_back(std::move(*copy));
        }
    }

    // A lone block 0 has no copy that confirms its position, and it may itself be a copy inside a
    // descriptor area, where a checkpoint map can come before it. The extra read happens in this
    // case alone.
    if (candidates.size() == 1 && candidates[0].where == 0 && TRY(checkpoint_map_before(image))) {
        return Err{
            fault(fmt::format("{}: a checkpoint map sits in the block before it", kNotAtStart))};
    }
    if (candidates.empty()) {
        return Err{fault("APFS container carries no checksum-valid superblock")};
    }

    std::size_t chosen = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        const auto& best = candidates[chosen];
        // The highest transaction wins, and on a tie the lowest block. With xid 7 at block 0 and
        // xid 9 at blocks 4 and 2, block 2 is chosen.
        if (c.xid > best.xid || (c.xid == best.xid && c.where < best.where)) chosen = i;
    }
    const Opens opens = TRY(what_it_opens(candidates[chosen].block));
    std::vector<std::uint64_t> same;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Gathers the other copies of the chosen transaction; older ones may well differ and are
        // not compared.
        if (i == chosen || candidates[i].xid != candidates[chosen].xid ||
            candidates[i].where == candidates[chosen].where) {
            continue;
        }
        same.push_back(candidates[i].where);
    }
    std::sort(same.begin(), same.end());
    for (const std::uint64_t where : same) {
        // `same` holds sorted block numbers, not indexes, so the copy is looked up again. It is
        // found each time, because the numbers came from this list.
        const auto it =
            std::find_if(candidates.begin(), candidates.end(), [&](const SoundSuperblock& s) {
                return s.where == where && s.xid == candidates[chosen].xid;
            });
        if (TRY(what_it_opens(it->block)) != opens) {
            // The message names all copies of the transaction, not just the one that differs. The
            // chosen block is the lowest of them, so the list ascends.
            std::vector<std::uint64_t> named{candidates[chosen].where};
            named.insert(named.end(), same.begin(), same.end());
            return Err{
                fault(fmt::format("APFS transaction {} has superblocks at container blocks "
                                  "{} that disagree on what it opens",
                                  candidates[chosen].xid, listed(named)))};
        }
    }
    return std::move(candidates[chosen]);
}

}  // namespace brantel_daemon::index::apfs::checkpoint
