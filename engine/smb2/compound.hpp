// Cutting a received SMB2 compound chain into its member requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::compound {

inline constexpr std::size_t max_members = 64;

struct CompoundError {
    enum class Kind { ShortMember, BadNextCommand, TooManyMembers };
    Kind kind;
    std::size_t offset = 0;
    std::uint32_t next_command = 0;

    std::string text() const;
    bool operator==(const CompoundError&) const = default;
};

// One member of a chain: a view of the frame from the member's header to its end.
struct Member {
    std::size_t offset = 0;
    std::size_t length = 0;
    wire::ByteView bytes;
};

Result<std::vector<Member>, CompoundError> split(wire::ByteView frame);

}  // namespace brantel_engine::smb2::compound
