/*
 * Walks a raw SMB1 NEGOTIATE request front to back to learn whether its dialect list offers SMB2.
 * Lengths are checked before the bytes they cover are read, so short input comes back as a
 * truncation with its offset or as a word-count error, and wrong bytes as a format error.
 */
#include "engine/smb/smb1.hpp"

#include <cstring>

namespace brantel_engine::smb1 {
namespace {
ParseError trunc(wire::ByteView in, std::size_t offset, std::size_t wanted) {
    return ParseError{ParseError::Kind::Truncated, wire::truncated_at(in, offset, wanted)};
}
}  // namespace

Result<bool, ParseError> parse_negotiate(wire::ByteView in) {
    if (in.size() < 4) return Err{trunc(in, 0, 4)};
    if (in[0] != 0xFF || in[1] != 'S' || in[2] != 'M' || in[3] != 'B')
        return Err{ParseError{ParseError::Kind::Format}};
    if (in.size() == 4) return Err{trunc(in, 4, 1)};
    if (in[4] != 0x72) return Err{ParseError{ParseError::Kind::Format}};
    if (in.size() < 32) return Err{trunc(in, 5, 27)};
    if (in.size() == 32) return Err{trunc(in, 32, 1)};
    const std::size_t words = in[32];
    if (in.size() - 33 < 2 * words) return Err{ParseError{ParseError::Kind::WordCount}};
    // Each parameter word takes two bytes, so with words = 0 the byte count sits at 33 and the
    // dialects start at 35.
    const std::size_t bc_at = 33 + 2 * words;
    if (in.size() < bc_at + 2) return Err{trunc(in, bc_at, 2)};
    const std::size_t count = wire::load_u16(in.data() + bc_at);
    if (in.size() - (bc_at + 2) < count) return Err{trunc(in, bc_at + 2, count)};
    wire::ByteView area = in.subspan(bc_at + 2, count);

    bool offered = false;
    std::size_t i = 0;
    while (i < area.size()) {
        if (area[i] != 0x02) return Err{ParseError{ParseError::Kind::Format}};
        ++i;
        const auto* start = area.data() + i;
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, area.size() - i));
        if (!nul) return Err{ParseError{ParseError::Kind::Format}};
        const std::string_view dialect(reinterpret_cast<const char*>(start), static_cast<std::size_t>(nul - start));
        // The walk goes on after a match, so a malformed later entry still fails the whole
        // message; an empty list yields false.
        if (dialect == "SMB 2.???") offered = true;
        i += dialect.size() + 1;
    }
    return offered;
}

}  // namespace brantel_engine::smb1
