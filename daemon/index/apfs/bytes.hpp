// Little-endian field access for APFS structures and the APFS object checksum. Every field the
// reader takes from disk goes through these, so a field that does not lie wholly inside its bytes
// is an error, never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/index/apfs/errors.hpp"

namespace brantel_daemon::index::apfs::bytes {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline constexpr const char* kFieldPastBlock = "APFS field runs past its block";

Res<std::uint16_t> le_u16(View b, std::size_t offset);
Res<std::uint32_t> le_u32(View b, std::size_t offset);
Res<std::uint64_t> le_u64(View b, std::size_t offset);

// True when [offset, offset + len) lies inside `size` bytes (no overflow).
inline bool fits(std::size_t size, std::size_t offset, std::size_t len) {
    return offset <= size && len <= size - offset;
}

// The Fletcher-64 of bytes 8 to the end, as APFS stores it in o_cksum.
std::uint64_t fletcher64(View block);
// Whether the checksum stored in the first 8 bytes matches the rest of the block.
bool checksum_ok(View block);
// Writes the checksum of the block into its first 8 bytes (used by test image builders).
void seal(std::span<std::uint8_t> block);

}  // namespace brantel_daemon::index::apfs::bytes

namespace brantel_daemon::index::apfs::object {

// Object types this reader meets (the low 28 bits of o_type).
inline constexpr std::uint32_t kContainerSuperblock = 1;
inline constexpr std::uint32_t kBtreeRoot = 2;
inline constexpr std::uint32_t kBtreeNode = 3;
inline constexpr std::uint32_t kObjectMap = 0xb;
inline constexpr std::uint32_t kCheckpointMap = 0xc;
inline constexpr std::uint32_t kTypeMask = 0x0FFFFFFF;

// Object header fields.
inline constexpr std::size_t kOid = 8;
inline constexpr std::size_t kXid = 16;
inline constexpr std::size_t kType = 24;
inline constexpr std::size_t kHeaderSize = 32;

}  // namespace brantel_daemon::index::apfs::object
