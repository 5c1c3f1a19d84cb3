/*
 * Cuts a compound frame into its members by following each header's NextCommand, which counts from
 * that member's own start; zero marks the last. Members are views into the frame, not copies, and
 * any error discards the whole chain.
 */
#include "engine/smb2/compound.hpp"

#include <fmt/format.h>

#include "engine/smb2/header.hpp"

namespace brantel_engine::smb2::compound {

std::string CompoundError::text() const {
    switch (kind) {
        case Kind::ShortMember:
            return fmt::format("compound member at offset {} is shorter than a header", offset);
        case Kind::BadNextCommand:
            return fmt::format("invalid NextCommand {} for member at offset {}", next_command, offset);
        case Kind::TooManyMembers:
            return fmt::format("compound chain exceeds {} commands", max_members);
    }
    return {};
}

Result<std::vector<Member>, CompoundError> split(wire::ByteView frame) {
    std::vector<Member> members;
    std::size_t offset = 0;
    for (;;) {
        const std::size_t remaining = frame.size() - offset;
        if (remaining < header_size)
            return Err{CompoundError{CompoundError::Kind::ShortMember, offset, 0}};
        const std::uint32_t next = wire::load_u32(frame.data() + offset + 20);
        if (next == 0) {
            members.push_back(Member{offset, remaining, frame.subspan(offset, remaining)});
            return members;
        }
        // Comparing first keeps the unsigned subtraction from wrapping. Requiring room for another
        // header keeps the next pass inside the frame: with 200 bytes remaining and 64-byte
        // headers, next 136 passes but 144 leaves 56 and fails.
        const std::size_t after = next > remaining ? 0 : remaining - next;
        if (next < header_size || next % 8 != 0 || after < header_size)
            return Err{CompoundError{CompoundError::Kind::BadNextCommand, offset, next}};
        members.push_back(Member{offset, next, frame.subspan(offset, next)});
        // Reached only when another member follows, so a chain of exactly max_members still
        // returns above.
        if (members.size() == max_members)
            return Err{CompoundError{CompoundError::Kind::TooManyMembers, 0, 0}};
        offset += next;
    }
}

}  // namespace brantel_engine::smb2::compound
