/*
 * Pins the bytes built for file, stream, volume and security queries, and the checks made on a
 * rename request. Short answers are compared whole as little-endian hex, while offset checks pick
 * single fields out of the longer ones. Rename buffers are built by hand with a length that can
 * disagree with the name, so each kind of parse error can be provoked. The last tests cover the
 * arithmetic behind the answers, where volume sizes and file times stop at their limits instead of
 * wrapping.
 */
#include "engine/smb2/info.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::smb2;
using brantel_test::hex;
using brantel_test::to_hex;

namespace {

// Each field has a different value, so an encoder that swaps two of them gives different hex. The
// expected strings below depend on these numbers: 4096 is 0x1000 and shows as 0010 followed by
// zeros.
vfs::Meta sample() {
    vfs::Meta m;
    m.file_id = 0x1122;
    m.end_of_file = 10;
    m.allocation_size = 4096;
    m.creation_time = 1;
    m.last_access_time = 2;
    m.last_write_time = 3;
    m.change_time = 4;
    m.attributes = 0x20;
    return m;
}

// The order is creation, last access, last write, change, eight bytes each; the basic, network
// open and all encodings start with these 32 bytes.
const std::string times_hex =
    "0100000000000000" "0200000000000000" "0300000000000000" "0400000000000000";

}  // namespace

TEST(Smb2Info, FileClasses) {
    const auto m = sample();
    struct Case {
        const char* what;
        wire::Bytes bytes;
        std::string hex;
    } cases[] = {
        {"basic", info::encode_basic(m), times_hex + "20000000" "00000000"},
        {"standard file", info::encode_standard(m, false),
         "0010000000000000" "0a00000000000000" "01000000" "00" "00" "0000"},
        {"standard folder", info::encode_standard(m, true),
         "0010000000000000" "0a00000000000000" "01000000" "00" "01" "0000"},
        {"internal", info::encode_internal(m.file_id), "2211000000000000"},
        {"ea", info::encode_ea(), "00000000"},
        {"access", info::encode_access(0x00120089), "89001200"},
        {"position", info::encode_position(), "0000000000000000"},
        {"mode", info::encode_mode(), "00000000"},
        {"alignment", info::encode_alignment(), "00000000"},
        {"end of file", info::encode_end_of_file(m), "0a00000000000000"},
        {"network open", info::encode_network_open(m),
         times_hex + "0010000000000000" "0a00000000000000" "20000000" "00000000"},
        {"attribute tag", info::encode_attribute_tag(m), "20000000" "00000000"},
        {"all", *info::encode_all(m, false, "\\a", 0x001F01FF),
         times_hex + "20000000" "00000000"                                      // basic
             + "0010000000000000" "0a00000000000000" "01000000" "00" "00" "0000"  // standard
             + "2211000000000000" "00000000" "ff011f00" "0000000000000000" "00000000" "00000000"
             + "04000000" "5c006100"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex) << c.what;
    EXPECT_EQ(info::encode_basic(m).size(), 40u);
    EXPECT_EQ(info::encode_network_open(m).size(), 56u);
}

TEST(Smb2Info, AllInformationCarriesThePath) {
    // The path has 17 characters, so 34 bytes in UTF-16. They follow 100 fixed bytes, the last
    // four of which, at offset 96, hold the name length; 100 + 34 = 134.
    auto all = *info::encode_all(sample(), true, "\\0123456789abcdef", 1);
    EXPECT_EQ(all.size(), 134u);
    EXPECT_EQ(wire::load_u32(all.data() + 96), 34u);
    // The basic part takes 40 bytes, and 21 bytes of the standard part (two sizes, the link count
    // and the delete flag) come before this one.
    EXPECT_EQ(all[61], 1);  // Directory of the standard part
}

TEST(Smb2Info, Streams) {
    // An entry has 24 fixed bytes and then its name. This name takes 14 bytes, so the entry ends
    // at 38 and is padded to 40, although nothing follows it.
    const info::StreamEntry only[] = {{std::string(info::default_stream_name), 10, 4096}};
    EXPECT_EQ(to_hex(*info::encode_streams(only)),
              "00000000" "0e000000" "0a00000000000000" "0010000000000000"
              "3a003a0024004400410054004100" "0000");
    // The first name takes 16 bytes, so its entry is exactly 40 bytes and needs no padding; its
    // first field, 0x28, leads to the second entry. The second has 0 there, which ends the list.
    const info::StreamEntry two[] = {{":s:$DATA", 3, 3}, {"::$DATA", 10, 4096}};
    auto out = *info::encode_streams(two);
    ASSERT_EQ(out.size(), 80u);
    EXPECT_EQ(to_hex(wire::ByteView(out).subspan(0, 40)),
              "28000000" "10000000" "0300000000000000" "0300000000000000"
              "3a0073003a0024004400410054004100");
    EXPECT_EQ(wire::load_u32(out.data() + 40), 0u);
    EXPECT_TRUE(info::encode_streams({})->empty());
}

TEST(Smb2Info, FileSystemClasses) {
    info::VolumeSizes budget;  // 1 GiB budget with 100 MiB used
    budget.total_bytes = 1ULL << 30;
    // 924 MiB are left, which is 236544 units of 4096 bytes, or 0x39c00.
    budget.free_bytes = budget.available_bytes = (1ULL << 30) - 100 * (1ULL << 20);
    info::VolumeSizes uneven;
    uneven.total_bytes = 40960;
    uneven.free_bytes = 8192;
    // 8191 bytes hold one whole unit of 4096, while the 8192 free bytes hold two, so the two
    // counts in the full size answer can be told apart.
    uneven.available_bytes = 4096 + 4095;
    struct Case {
        const char* what;
        wire::Bytes bytes;
        std::string hex;
    } cases[] = {
        {"volume", info::encode_fs_volume(0x01D9000000000000),
         "000000000000d901" "00000000" "0e000000" "00" "00" "4200720061006e00740065006c00"},
        {"size", info::encode_fs_size(budget),
         "0000040000000000" "009c030000000000" "01000000" "00100000"},
        {"device", info::encode_fs_device(), "00000000" "20000000"},
        {"attribute", info::encode_fs_attribute(),
         "6f000500" "ff000000" "08000000" "4e00540046005300"},
        {"full size", info::encode_fs_full_size(budget),
         "0000040000000000" "009c030000000000" "009c030000000000" "01000000" "00100000"},
        // Free bytes are the caller-available units, available bytes the actual-available ones;
        // partial units are dropped.
        {"full size, uneven", info::encode_fs_full_size(uneven),
         "0a00000000000000" "0200000000000000" "0100000000000000" "01000000" "00100000"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex) << c.what;
    // 18 fixed bytes and a seven-letter label of 14 bytes make 32.
    EXPECT_EQ(info::encode_fs_volume(0).size(), 32u);

    // A zero geometry still divides by at least 1.
    info::VolumeSizes zero_unit;
    // With a unit of 4096 bytes, 7 bytes would round down to 0 units; the answer 7 shows that the
    // divisor became 1.
    zero_unit.total_bytes = 7;
    zero_unit.sectors_per_unit = 0;
    EXPECT_EQ(wire::load_u64(info::encode_fs_size(zero_unit).data()), 7u);
}

TEST(Smb2Info, SecurityDescriptor) {
    // The parts lie end to end: a 20-byte header, the owner at 20, the group at 36 and the ACL at
    // 52. Each SID takes 16 bytes with its id in the last four, and the ACL takes 8 + 24, so the
    // whole is 52 + 32 = 84 bytes. The owner's id comes back in the ACE, at 80.
    auto sd = info::encode_security(501, 20);
    ASSERT_EQ(sd.size(), 84u);
    EXPECT_EQ(to_hex(sd),
              "01" "00" "0580" "14000000" "24000000" "00000000" "34000000"
              "01" "02" "000000000000" "00000000" "f5010000"  // owner
              "01" "02" "000000000000" "00000000" "14000000"  // group
              "02" "00" "2000" "0100" "0000"                  // ACL
              "00" "03" "1800" "ff011f00"                     // ACE
              "01" "02" "000000000000" "00000000" "f5010000");
    EXPECT_EQ(wire::load_u32(sd.data() + 32), 501u);
    EXPECT_EQ(wire::load_u32(sd.data() + 48), 20u);
    EXPECT_EQ(wire::load_u32(sd.data() + 80), 501u);
}

TEST(Smb2Info, SmallAnswers) {
    EXPECT_EQ(to_hex(info::set_info_response()), "0200000000000000");
    // 0x48 is 72, the 64-byte header plus the 8 fixed bytes ahead of the data.
    EXPECT_EQ(to_hex(*info::query_info_response(hex("aabb"))), "0900" "4800" "02000000" "aabb");
}

TEST(Smb2Info, RenameInformation) {
    // The length is given apart from the name, so a case can claim more or fewer bytes than the
    // buffer holds. The name starts at offset 20, after 1 + 7 + 8 + 4 bytes.
    auto rename = [](std::uint8_t replace, std::uint32_t length, wire::Bytes name) {
        wire::Writer w;
        w.u8(replace).zeros(7).u64(0).u32(length).bytes(name);
        return w.take();
    };
    const auto target = *wire::utf16le_encode("dir\\new name.txt");
    // A nonzero replace byte counts as true, not just 1.
    auto ok = *info::RenameInfo::parse(rename(0x80, target.size(), target));
    EXPECT_EQ(ok.name, "dir\\new name.txt");
    EXPECT_TRUE(ok.replace_if_exists);
    // A name of length zero is accepted by the parser.
    EXPECT_FALSE(info::RenameInfo::parse(rename(0, 0, {}))->replace_if_exists);
    // Bytes after the name are not read.
    auto trailing = rename(1, 2, hex("41004242"));
    EXPECT_EQ(info::RenameInfo::parse(trailing)->name, "A");

    using K = info::ParseError::Kind;
    struct Case {
        const char* what;
        // The odd length has all its three bytes present, so it passes the range check and fails
        // for being odd. In the huge case 20 + 0xFFFFFFFF would wrap to 19 in 32 bits, and must
        // still be refused as out of range.
        wire::Bytes buffer;
        K kind;
    } cases[] = {
        {"empty", {}, K::Truncated},
        {"19 bytes", wire::Bytes(19, 0), K::Truncated},
        {"name past the end", rename(0, 4, hex("4100")), K::NameOutOfRange},
        {"huge length", rename(0, 0xFFFFFFFF, hex("4100")), K::NameOutOfRange},
        {"odd length", rename(0, 3, hex("410042")), K::OddNameLength},
        {"lone surrogate", rename(0, 2, hex("00d8")), K::BadName},
    };
    for (const auto& c : cases) {
        auto r = info::RenameInfo::parse(c.buffer);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
    // The 20 fixed bytes are asked for in one piece, so the error names offset 0 and not the field
    // that was cut.
    EXPECT_EQ(info::RenameInfo::parse(wire::Bytes(19, 0)).error().text(),
              "truncated input: wanted 20 bytes at offset 0, 19 available");
}

TEST(Smb2Info, VolumeFigures) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t frsize, blocks, bfree, bavail;
        // The figures are bytes, not blocks, and the geometry stays 1 by 4096 whatever the host's
        // block size. In the last row max / 4096 blocks still fit, giving max - 4095, while the
        // total would overflow and stops at max.
        info::VolumeSizes want;
    } cases[] = {
        {4096, 100, 50, 40, {409600, 204800, 163840, 1, 4096}},
        {256, 10, 5, 4, {5120, 2560, 2048, 1, 4096}},  // block size raised to 512
        {0, 10, 0, 0, {5120, 0, 0, 1, 4096}},
        {4096, max / 2, max / 4096, 1, {max, max - 4095, 4096, 1, 4096}},  // saturates
    };
    for (const auto& c : cases)
        EXPECT_EQ(info::VolumeSizes::from_host(c.frsize, c.blocks, c.bfree, c.bavail), c.want)
            << c.frsize << " " << c.blocks;

    // A path that can't be examined gives zero sizes with the usual geometry, not an error.
    EXPECT_EQ(info::VolumeSizes::of("/nonexistent/brantel/path"),
              (info::VolumeSizes{0, 0, 0, 1, 4096}));
    auto here = info::VolumeSizes::of(".");
    EXPECT_GT(here.total_bytes, 0u);
    EXPECT_EQ(here.total_bytes % 512, 0u);
    EXPECT_GE(here.free_bytes, here.available_bytes);
}

TEST(Smb2Info, FileTimes) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(filetime_from_unix(0, 0), filetime_unix_epoch);
    // Negative seconds count as 0, and 700 nanoseconds are 7 ticks of 100. The next two lines hold
    // the nanoseconds within 0 to 999999999, so they can't carry into the seconds.
    EXPECT_EQ(filetime_from_unix(-5, 700), filetime_unix_epoch + 7);
    EXPECT_EQ(filetime_from_unix(1, 2000000000), filetime_unix_epoch + 10000000 + 9999999);
    EXPECT_EQ(filetime_from_unix(1, -3), filetime_unix_epoch + 10000000);
    // The last 89 nanoseconds are less than one tick and are dropped.
    EXPECT_EQ(filetime_from_unix(1700000000, 123456789), 133444736001234567ULL);
    EXPECT_EQ(filetime_from_unix(std::numeric_limits<std::int64_t>::max(), 0), max);
    EXPECT_GT(info::filetime_now(), 133444736000000000ULL);  // after November 2023
}
