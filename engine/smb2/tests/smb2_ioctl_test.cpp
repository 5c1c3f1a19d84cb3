/*
 * Checks how IOCTL requests are parsed and how their answers and network interface lists are
 * encoded. Requests are built as whole messages, header included, because the input offset counts
 * from the start of the header; malformed ones are made by patching or cutting a good message.
 * Answers are compared without the header. The last test depends on the machine, which must have
 * at least one IPv4 address.
 */
#include "engine/smb2/ioctl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/smb2/header.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::smb2;
using brantel_test::hex;
using brantel_test::to_hex;
using K = ioctl::ParseError::Kind;

namespace {

// An IOCTL request whose fixed part ends after Flags (116 bytes) or with Reserved2 (120).
wire::Bytes ioctl_message(std::uint32_t input_offset, wire::ByteView input, bool reserved2 = true) {
    // The fixed part starts at 64, after the header. This puts the control code at 68, the input
    // offset at 88, the input length at 92 and the flags at 112; the tests patch and read these
    // places, so a change in the order of writes must be followed there.
    wire::Bytes out;
    Header h;
    h.command = command::ioctl;
    h.encode(out);
    wire::Writer w;
    w.u16(57).u16(0).u32(ioctl::code::validate_negotiate_info);
    related_file_id.write(w);
    w.u32(input_offset).u32(static_cast<std::uint32_t>(input.size())).u32(0);
    w.u32(0).u32(0).u32(65536).u32(1);
    if (reserved2) w.u32(0);
    w.bytes(input);
    out.insert(out.end(), w.data().begin(), w.data().end());
    return out;
}

const std::string ipv4_loopback_entry =
    "00000000" "01000000" "00000000" "00000000" "00ca9a3b00000000"
    "0200" "0000" "7f000001" + std::string(240, '0');

}  // namespace

TEST(Smb2Ioctl, DecodesRequests) {
    // With a length of 0 the offset 0 is accepted, and the message may end right after the flags.
    auto bare = ioctl_message(0, {}, false);
    ASSERT_EQ(bare.size(), 116u);
    auto req = *ioctl::IoctlRequest::parse(bare);
    EXPECT_EQ(req.ctl_code, ioctl::code::validate_negotiate_info);
    EXPECT_EQ(req.file_id, related_file_id);
    EXPECT_EQ(req.max_output_response, 65536u);
    EXPECT_EQ(req.flags, 1u);
    EXPECT_TRUE(req.input.empty());

    auto with_input = *ioctl::IoctlRequest::parse(ioctl_message(120, hex("0102030405060708")));
    EXPECT_EQ(to_hex(with_input.input), "0102030405060708");
    // The input may point into the fixed part; nothing refuses that.
    auto inside = *ioctl::IoctlRequest::parse(ioctl_message(68, hex("aabbccdd")));
    EXPECT_EQ(to_hex(inside.input), "04021400");
}

TEST(Smb2Ioctl, RefusesMalformedRequests) {
    auto one_past = ioctl_message(120, hex("0102030405060708"));
    // The input starts at 120 in a message of 128 bytes, so 8 bytes fit and 9 do not.
    wire::store_u32(one_past.data() + 92, 9);
    auto huge = ioctl_message(120, hex("01"));
    // Added in 32 bits, this offset and the length 1 would wrap to 0 and look in range.
    wire::store_u32(huge.data() + 88, 0xFFFFFFFF);
    auto bad_size = ioctl_message(0, {});
    wire::store_u16(bad_size.data() + 64, 56);
    auto cut = ioctl_message(0, {}, false);
    cut.pop_back();
    struct Case {
        const char* what;
        wire::Bytes message;
        K kind;
    } cases[] = {
        {"input one byte past", one_past, K::InputOutOfRange},
        {"input offset past", huge, K::InputOutOfRange},
        {"structure size", bad_size, K::BadStructureSize},
        {"115 bytes", cut, K::Truncated},
    };
    for (const auto& c : cases) {
        auto r = ioctl::IoctlRequest::parse(c.message);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
    // The flags at 112 need 4 bytes and 3 are left; the figures are offset, wanted and available.
    EXPECT_EQ(ioctl::IoctlRequest::parse(cut).error().truncated, (wire::Truncated{112, 4, 3}));
    EXPECT_EQ(ioctl::IoctlRequest::parse(bad_size).error().text(),
              "ioctl request structure size 56 is not 57");
}

TEST(Smb2Ioctl, Responses) {
    const FileId id{3, 1};
    // The output offset 0x70 is 112, the header's 64 bytes plus 48 fixed ones, and is filled in
    // even when there is no output.
    EXPECT_EQ(to_hex(*ioctl::encode_response(ioctl::code::set_sparse, id, {})),
              "3100" "0000" "c4000900" "0300000000000000" "0100000000000000"
              "00000000" "00000000" "70000000" "00000000" "00000000" "00000000");
    auto with =
        *ioctl::encode_response(ioctl::code::srv_enumerate_snapshots, id, wire::Bytes(12, 0));
    EXPECT_EQ(with.size(), 60u);
    EXPECT_EQ(wire::load_u32(with.data() + 36), 12u);
}

TEST(Smb2Ioctl, InterfaceListNamesOnlyTheBoundAddress) {
    EXPECT_EQ(to_hex(*ioctl::query_network_interfaces(ioctl::ipv4_loopback)), ipv4_loopback_entry);

    // An IPv6 address takes 28 bytes where IPv4 takes 8, so fewer zeros follow: both entries come
    // to 152 bytes.
    ioctl::Ipv6 v6;
    v6.octets[15] = 1;  // ::1
    v6.scope_id = 0;
    auto entry = *ioctl::query_network_interfaces(v6);
    EXPECT_EQ(to_hex(entry),
              "00000000" "01000000" "00000000" "00000000" "00ca9a3b00000000"
              "1700" "0000" "00000000" "00000000000000000000000000000001" "00000000" +
                  std::string(200, '0'));
}

TEST(Smb2Ioctl, InterfaceEntriesFollowEachOther) {
    const ioctl::InterfaceAddress two[] = {ioctl::Ipv4{{127, 0, 0, 1}},
                                           ioctl::Ipv4{{127, 1, 2, 3}}};
    auto out = *ioctl::encode_network_interfaces(two);
    ASSERT_EQ(out.size(), 304u);
    // The first field is the distance to the next entry, 0 in the last one, and the second is an
    // index counted from 1.
    EXPECT_EQ(wire::load_u32(out.data()), 152u);
    EXPECT_EQ(wire::load_u32(out.data() + 4), 1u);
    EXPECT_EQ(wire::load_u32(out.data() + 152), 0u);
    EXPECT_EQ(wire::load_u32(out.data() + 156), 2u);
    // In an entry the address family is at 24 and the IPv4 octets at 28.
    EXPECT_EQ(to_hex(wire::ByteView(out).subspan(152 + 28, 4)), "7f010203");
}

TEST(Smb2Ioctl, UnspecifiedAddressListsTheHost) {
    const auto host = ioctl::host_ipv4_addresses();
    ASSERT_FALSE(host.empty());
    EXPECT_TRUE(std::is_sorted(host.begin(), host.end()));
    auto out = *ioctl::query_network_interfaces(ioctl::ipv4_any);
    EXPECT_EQ(out.size(), host.size() * ioctl::interface_entry_size);
    // Both lists are walked in step, so the query has to give the addresses in the same sorted
    // order.
    for (std::size_t i = 0; i < host.size(); ++i)
        EXPECT_EQ(0, std::memcmp(out.data() + i * 152 + 28, host[i].octets.data(), 4));
}
