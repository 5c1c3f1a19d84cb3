// The SMB2 IOCTL request and response, and the network-interface list
// (FSCTL_QUERY_NETWORK_INTERFACE_INFO).
//
// Entry points:
//   IoctlRequest::parse(message)            decode a request (bytes from the SMB2 header start)
//   ioctl::encode_response(code, id, out)   the response body, output at offset 112
//   ioctl::encode_network_interfaces(addrs) one NETWORK_INTERFACE_INFO entry per address
//   ioctl::query_network_interfaces(bound)  the list a client is given: only the address the
//                                           server listens on (every host IPv4 address when it
//                                           listens on 0.0.0.0)
//   ioctl::host_ipv4_addresses()            the host's IPv4 addresses (the only host call here)
//
// The server answers on its listening address alone: listing other interfaces would send
// multichannel clients to addresses where nothing of ours listens.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "engine/smb2/codec.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::ioctl {

inline constexpr std::uint16_t request_structure_size = 57;
inline constexpr std::size_t request_read_size = 116;  // header + fields up to Flags
inline constexpr std::uint16_t response_structure_size = 49;
inline constexpr std::size_t response_fixed_size = 48;
inline constexpr std::uint32_t response_output_offset = 112;  // 64 + 48
inline constexpr std::size_t interface_entry_size = 152;

// Control codes the share knows.
namespace code {
inline constexpr std::uint32_t dfs_get_referrals = 0x00060194;
inline constexpr std::uint32_t set_sparse = 0x000900C4;
inline constexpr std::uint32_t set_zero_data = 0x000980C8;
inline constexpr std::uint32_t srv_request_resume_key = 0x00140078;
inline constexpr std::uint32_t query_network_interface_info = 0x001401FC;
inline constexpr std::uint32_t validate_negotiate_info = 0x00140204;
inline constexpr std::uint32_t srv_enumerate_snapshots = 0x00144064;
}  // namespace code

struct ParseError {
    enum class Kind {
        Truncated,         // `truncated` names the first missing field
        BadStructureSize,  // `value` is the StructureSize found
        InputOutOfRange,   // InputOffset + InputCount runs past the message
    };
    Kind kind;
    wire::Truncated truncated{};
    std::uint32_t value = 0;

    std::string text() const;
    bool operator==(const ParseError&) const = default;
};

struct IoctlRequest {
    wire::Bytes input;
    FileId file_id;
    std::uint32_t ctl_code = 0;
    std::uint32_t max_output_response = 0;
    std::uint32_t flags = 0;

    static Result<IoctlRequest, ParseError> parse(wire::ByteView message);

    bool operator==(const IoctlRequest&) const = default;
};

// Error "ioctl output" when the output does not fit 32 bits.
Result<wire::Bytes, EncodeError> encode_response(std::uint32_t ctl_code, const FileId& file_id,
                                                 wire::ByteView output);

// An interface address: IPv4 (four bytes, most significant first) or IPv6 (sixteen bytes in
// network order, with its scope id).
struct Ipv4 {
    std::array<std::uint8_t, 4> octets{};
    auto operator<=>(const Ipv4&) const = default;
};
struct Ipv6 {
    std::array<std::uint8_t, 16> octets{};
    std::uint32_t scope_id = 0;
    auto operator<=>(const Ipv6&) const = default;
};
using InterfaceAddress = std::variant<Ipv4, Ipv6>;

inline constexpr Ipv4 ipv4_loopback{{127, 0, 0, 1}};
inline constexpr Ipv4 ipv4_any{{0, 0, 0, 0}};

// Link speed reported for every interface: 1 Gbit/s.
inline constexpr std::uint64_t interface_link_speed = 1000000000;

// One 152-byte entry per address in the given order, IfIndex counting from 1, Capability 0
// (neither RSS nor RDMA). Error "interface count" for 2^32 addresses or more.
Result<wire::Bytes, EncodeError> encode_network_interfaces(
    std::span<const InterfaceAddress> addresses);

// The list for a server listening on `bound`: that one address; for the unspecified IPv4
// address, the host's IPv4 addresses (sorted, 127.0.0.1 when there are none).
Result<wire::Bytes, EncodeError> query_network_interfaces(const InterfaceAddress& bound);

// The host's IPv4 addresses (getifaddrs), duplicates kept, in ascending order; 127.0.0.1 alone
// when the call fails or finds none.
std::vector<Ipv4> host_ipv4_addresses();

}  // namespace brantel_engine::smb2::ioctl
