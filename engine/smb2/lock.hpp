// The SMB2 LOCK request and response.
//
// Entry points:
//   LockRequest::parse(message)   decode a request (bytes from the SMB2 header start)
//   lock::lock_response()         the 4-byte response body
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "engine/smb2/codec.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::lock {

inline constexpr std::uint16_t request_structure_size = 48;
inline constexpr std::size_t request_fixed_size = 88;  // header + fixed body
inline constexpr std::size_t element_size = 24;

// Lock element Flags.
namespace flags {
inline constexpr std::uint32_t shared_lock = 0x1;
inline constexpr std::uint32_t exclusive_lock = 0x2;
inline constexpr std::uint32_t unlock = 0x4;
inline constexpr std::uint32_t fail_immediately = 0x10;
}  // namespace flags

struct ParseError {
    enum class Kind {
        Truncated,         // `truncated` names the first missing field or element
        BadStructureSize,  // `value` is the StructureSize found (48 expected)
        NoLocks,           // LockCount is 0
    };
    Kind kind;
    wire::Truncated truncated{};
    std::uint32_t value = 0;

    std::string text() const;
    bool operator==(const ParseError&) const = default;
};

struct LockElement {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t flags = 0;

    bool operator==(const LockElement&) const = default;
};

struct LockRequest {
    std::vector<LockElement> elements;
    FileId file_id;
    std::uint32_t lock_sequence = 0;

    static Result<LockRequest, ParseError> parse(wire::ByteView message);

    bool operator==(const LockRequest&) const = default;
};

wire::Bytes lock_response();

}  // namespace brantel_engine::smb2::lock
