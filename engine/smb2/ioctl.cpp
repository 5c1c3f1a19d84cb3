/*
 * Reads IOCTL requests, frames IOCTL answers and builds the network interface list that one such
 * answer can carry. A request is parsed from the whole message, SMB2 header included, and its
 * input is copied out. The interface list is either the one address the server is bound to or, for
 * a wildcard binding, the host's IPv4 addresses. The list is only a payload; encode_response puts
 * the fixed fields in front of such output.
 */
#include "engine/smb2/ioctl.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace brantel_engine::smb2::ioctl {

std::string ParseError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return truncated.text();
        case Kind::BadStructureSize:
            return fmt::format("ioctl request structure size {} is not {}", value,
                               request_structure_size);
        case Kind::InputOutOfRange:
            return "ioctl input runs past the message";
    }
    return {};
}

namespace {

// The fields up to Flags in wire order, to name the first one a short request lacks.
constexpr std::pair<std::size_t, std::size_t> read_fields[] = {
    {0, 64}, {64, 2}, {66, 2},  {68, 4},  {72, 16}, {88, 4},
    {92, 4}, {96, 4}, {100, 4}, {104, 4}, {108, 4}, {112, 4}};

// These are the family numbers sent on the wire. The host's own AF_INET6 may differ, so the system
// constants cannot stand in for them.
constexpr std::uint16_t family_ipv4 = 0x0002;
constexpr std::uint16_t family_ipv6 = 0x0017;
constexpr std::size_t sockaddr_storage_size = 128;

// For IPv6 only the octets count; the scope id is ignored.
bool is_unspecified(const InterfaceAddress& a) {
    if (auto* v4 = std::get_if<Ipv4>(&a)) return *v4 == ipv4_any;
    const auto& v6 = std::get<Ipv6>(a).octets;
    return std::all_of(v6.begin(), v6.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Result<IoctlRequest, ParseError> IoctlRequest::parse(wire::ByteView message) {
    // The table has no gaps up to byte 116, so the loads below stay in bounds once the loop
    // passes. A 70-byte message fails at {68, 4}, and the error names that field.
    for (auto [offset, width] : read_fields)
        if (message.size() < offset + width)
            return Err{ParseError{ParseError::Kind::Truncated,
                                  wire::truncated_at(message, offset, width)}};
    const std::uint8_t* m = message.data();
    const std::uint16_t structure = wire::load_u16(m + 64);
    if (structure != request_structure_size)
        return Err{ParseError{ParseError::Kind::BadStructureSize, {}, structure}};

    IoctlRequest req;
    req.ctl_code = wire::load_u32(m + 68);
    req.file_id = FileId{wire::load_u64(m + 72), wire::load_u64(m + 80)};
    const std::size_t input_offset = wire::load_u32(m + 88);
    const std::size_t input_count = wire::load_u32(m + 92);
    req.max_output_response = wire::load_u32(m + 108);
    req.flags = wire::load_u32(m + 112);
    // With a count of 0 the offset is not looked at and the input stays empty.
    if (input_count != 0) {
        // The offset is tested first so the subtraction cannot wrap. In a 120-byte message, offset
        // 116 with count 4 fits, while count 5 is refused.
        if (input_offset > message.size() || input_count > message.size() - input_offset)
            return Err{ParseError{ParseError::Kind::InputOutOfRange}};
        req.input.assign(m + input_offset, m + input_offset + input_count);
    }
    return req;
}

Result<wire::Bytes, EncodeError> encode_response(std::uint32_t ctl_code, const FileId& file_id,
                                                 wire::ByteView output) {
    if (output.size() > std::numeric_limits<std::uint32_t>::max())
        return Err{EncodeError{"ioctl output"}};
    wire::Writer w(response_fixed_size + output.size());
    w.u16(response_structure_size).u16(0).u32(ctl_code);
    file_id.write(w);
    w.u32(0)     // InputOffset
        .u32(0)  // InputCount
        .u32(response_output_offset)
        .u32(static_cast<std::uint32_t>(output.size()))
        .u32(0)  // Flags
        .u32(0)  // Reserved2
        .bytes(output);
    return w.take();
}

Result<wire::Bytes, EncodeError> encode_network_interfaces(
    std::span<const InterfaceAddress> addresses) {
    // Also keeps the 1-based IfIndex within 32 bits.
    if (addresses.size() > std::numeric_limits<std::uint32_t>::max())
        return Err{EncodeError{"interface count"}};
    wire::Writer w(addresses.size() * interface_entry_size);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool last = i + 1 == addresses.size();
        // Each entry is 24 bytes of fields plus 128 of address storage, 152 in all. The link to
        // the next entry is interface_entry_size, so that constant has to match what the loop
        // writes; the last entry links to 0.
        w.u32(last ? 0 : static_cast<std::uint32_t>(interface_entry_size))
            .u32(static_cast<std::uint32_t>(i + 1))  // IfIndex, never 0
            .u32(0)                                  // Capability: neither RSS nor RDMA
            .u32(0)
            .u64(interface_link_speed);
        const std::size_t storage = w.size();
        if (auto* v4 = std::get_if<Ipv4>(&addresses[i])) {
            w.u16(family_ipv4).u16(0).bytes(v4->octets);
        } else {
            const auto& v6 = std::get<Ipv6>(addresses[i]);
            w.u16(family_ipv6).u16(0).u32(0).bytes(v6.octets).u32(v6.scope_id);
        }
        // Fills the address area to its full 128 bytes whatever the family: an IPv4 address uses 8
        // and gets 120 zeros, an IPv6 address uses 28 and gets 100.
        w.zeros(sockaddr_storage_size - (w.size() - storage));
    }
    return w.take();
}

Result<wire::Bytes, EncodeError> query_network_interfaces(const InterfaceAddress& bound) {
    // A specific binding is reported alone, without asking the host. A wildcard, IPv6 included, is
    // answered with IPv4 addresses, and that list is not empty because host_ipv4_addresses falls
    // back to loopback.
    if (!is_unspecified(bound)) return encode_network_interfaces(std::span(&bound, 1));
    std::vector<InterfaceAddress> all;
    for (const auto& a : host_ipv4_addresses()) all.emplace_back(a);
    return encode_network_interfaces(all);
}

std::vector<Ipv4> host_ipv4_addresses() {
    std::vector<Ipv4> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (auto* it = list; it != nullptr; it = it->ifa_next) {
            // getifaddrs can list interfaces that have no address, so the pointer is tested before
            // the family is read. Loopback addresses are not filtered out.
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            Ipv4 a;
            std::memcpy(a.octets.data(), &sin->sin_addr.s_addr, 4);  // network order
            out.push_back(a);
        }
        ::freeifaddrs(list);
    }
    // Covers both a failed getifaddrs call and a host without IPv4 addresses.
    if (out.empty()) out.push_back(ipv4_loopback);
    // Sorting makes the result independent of the system's listing order, so the same set of
    // addresses gets the same IfIndex values each time. Duplicates are kept.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace brantel_engine::smb2::ioctl
