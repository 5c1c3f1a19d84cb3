// The fixed 64-byte SMB2 header in its synchronous and asynchronous forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2 {

// Command codes.
namespace command {
inline constexpr std::uint16_t negotiate = 0;
inline constexpr std::uint16_t session_setup = 1;
inline constexpr std::uint16_t logoff = 2;
inline constexpr std::uint16_t tree_connect = 3;
inline constexpr std::uint16_t tree_disconnect = 4;
inline constexpr std::uint16_t create = 5;
inline constexpr std::uint16_t close = 6;
inline constexpr std::uint16_t flush = 7;
inline constexpr std::uint16_t read = 8;
inline constexpr std::uint16_t write = 9;
inline constexpr std::uint16_t lock = 10;
inline constexpr std::uint16_t ioctl = 11;
inline constexpr std::uint16_t cancel = 12;
inline constexpr std::uint16_t echo = 13;
inline constexpr std::uint16_t query_directory = 14;
inline constexpr std::uint16_t change_notify = 15;
inline constexpr std::uint16_t query_info = 16;
inline constexpr std::uint16_t set_info = 17;
inline constexpr std::uint16_t oplock_break = 18;
// The codes above run from 0 to 18 without gaps, so a code is known exactly when it is below this
// value; adding one means raising it. Header::parse stores the command without this check.
inline constexpr std::uint16_t first_invalid = 19;
}  // namespace command

namespace flags {
inline constexpr std::uint32_t server_to_redir = 0x1;
inline constexpr std::uint32_t async_command = 0x2;
inline constexpr std::uint32_t related_operations = 0x4;
inline constexpr std::uint32_t signed_ = 0x8;
// Bits 4 to 6, a value from 0 to 7 once shifted: flags 0x38 masked gives 0x30, which is priority
// 3.
inline constexpr std::uint32_t priority_mask = 0x70;
}  // namespace flags

inline constexpr std::array<std::uint8_t, 4> protocol_id{0xFE, 'S', 'M', 'B'};
inline constexpr std::size_t header_size = 64;

namespace header {

struct Sync {
    std::uint32_t reserved = 0;  // ProcessId
    std::uint32_t tree_id = 0;
    bool operator==(const Sync&) const = default;
};
struct Async {
    std::uint64_t async_id = 0;
    bool operator==(const Async&) const = default;
};

// kind tells which of the other members carries data; the rest keep their defaults, so the
// defaulted comparison works on whole errors.
struct HeaderError {
    enum class Kind { Truncated, MissingProtocolId, BadStructureSize };
    Kind kind;
    wire::Truncated truncated{};      // Truncated
    std::uint16_t structure_size = 0;  // BadStructureSize

    std::string text() const;
    bool operator==(const HeaderError&) const = default;
};

// Members are not in wire order; parse and encode map each one to its offset.
struct Header {
    // Has to agree with async_command in flags: parse sets both from the input, but code that
    // builds a header by hand must set the two together.
    std::variant<Sync, Async> form = Sync{};
    std::uint64_t message_id = 0;
    std::uint64_t session_id = 0;
    std::array<std::uint8_t, 16> signature{};
    std::uint32_t status = 0;
    std::uint32_t flags = 0;
    // Kept as received, with no check that it lies inside the message.
    std::uint32_t next_command = 0;
    std::uint16_t credit_charge = 0;
    std::uint16_t command = 0;
    std::uint16_t credits = 0;

    bool is_async() const { return std::holds_alternative<Async>(form); }
    // TreeId of the synchronous form, 0 in the asynchronous form.
    std::uint32_t tree_id() const {
        auto* s = std::get_if<Sync>(&form);
        return s ? s->tree_id : 0;
    }

    // Looks at the first 64 bytes at most; whatever follows the header is ignored.
    static Result<Header, HeaderError> parse(wire::ByteView bytes);
    // Appends 64 bytes and leaves the earlier contents of out in place.
    void encode(wire::Bytes& out) const;

    bool operator==(const Header&) const = default;
};

}  // namespace header

using header::Header;
using header::HeaderError;

}  // namespace brantel_engine::smb2
