/*
 * Pins down the byte-level reader, writer and UTF-16 conversion, then the SMB2 header and the
 * splitting of compound frames. Failures are compared down to their fields or text, so a changed
 * offset or message shows up here. The parse and compound tests share header_bytes, which encodes
 * a real header and then sets the frame size on its own, so that a header's link and the actual
 * length can be made to disagree.
 */
#include "base/wire.hpp"

#include <gtest/gtest.h>

#include "engine/smb2/compound.hpp"
#include "engine/smb2/header.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using brantel_test::hex;

TEST(Wire, ReaderReportsWhatIsMissing) {
    wire::Bytes in{1, 2, 3};
    wire::Reader r(in);
    EXPECT_EQ(*r.u16(1), 0x0302);
    auto bad = r.u32(1);
    ASSERT_FALSE(bad.ok());
    // The fields are offset, wanted and available: three bytes less the one skipped leave 2 of the
    // 4 wanted. An offset past the end, such as 7 below, reports 0 available rather than a wrapped
    // difference.
    EXPECT_EQ(bad.error(), (wire::Truncated{1, 4, 2}));
    EXPECT_EQ(bad.error().text(), "truncated input: wanted 4 bytes at offset 1, 2 available");
    EXPECT_EQ(r.u8(7).error(), (wire::Truncated{7, 1, 0}));
    EXPECT_FALSE(r.bytes(2, SIZE_MAX).ok());  // no overflow on huge lengths
}

TEST(Wire, WriterAppendsLittleEndian) {
    wire::Writer w;
    // The fields take 2 + 4 + 8 + 2 = 16 bytes, and pad_to(6) adds two zeros to reach 18, the next
    // multiple of 6.
    w.u16(0x0102).u32(0x03040506).u64(0x0708090A0B0C0D0E).bytes(std::string_view("ab")).pad_to(6);
    EXPECT_EQ(brantel_test::to_hex(w.data()), "0201060504030e0d0c0b0a09080761620000");
    // put_u16 overwrites bytes at a given offset instead of appending, and the low byte 0xEE lands
    // first.
    w.put_u16(0, 0xFFEE);
    EXPECT_EQ(w.data()[0], 0xEE);
}

TEST(Wire, Utf16Strict) {
    EXPECT_EQ(wire::utf16le_decode(hex("")), std::optional<std::string>(""));
    EXPECT_EQ(wire::utf16le_decode(hex("410042")), std::nullopt);            // odd length
    EXPECT_EQ(wire::utf16le_decode(hex("00d84100")), std::nullopt);          // lone high surrogate
    EXPECT_EQ(wire::utf16le_decode(hex("00dc")), std::nullopt);              // lone low surrogate
    EXPECT_EQ(*wire::utf16le_decode(hex("3dd800de")), "\xF0\x9F\x98\x80");  // U+1F600
    EXPECT_EQ(*wire::utf16le_decode(hex("e900")), "\xC3\xA9");
    auto enc = wire::utf16le_encode("\xF0\x9F\x98\x80" "A");
    ASSERT_TRUE(enc);
    EXPECT_EQ(brantel_test::to_hex(*enc), "3dd800de4100");
    EXPECT_FALSE(wire::utf16le_encode("\xC0\xAF"));  // overlong form
    EXPECT_FALSE(wire::utf16le_encode("\xED\xA0\x80"));  // encoded surrogate
}

namespace {
// next_command is not checked against total, which lets callers build frames whose link points
// outside them. A total above 64 adds zero bytes after the header.
wire::Bytes header_bytes(std::uint32_t flags, std::uint32_t next_command, std::size_t total) {
    smb2::Header h;
    h.flags = flags;
    h.next_command = next_command;
    h.message_id = 5;
    wire::Bytes out;
    h.encode(out);
    out.resize(total, 0);
    return out;
}
}  // namespace

TEST(Smb2Header, RoundTripsBothForms) {
    smb2::Header h;
    h.form = smb2::header::Sync{0xFEFF, 7};
    h.message_id = 0x1122334455667788;
    h.session_id = 42;
    h.status = 0xC0000022;
    h.flags = 0x8;
    h.credit_charge = 3;
    h.command = smb2::command::read;
    h.credits = 9;
    h.signature[0] = 0xAB;
    wire::Bytes out;
    h.encode(out);
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(*smb2::Header::parse(out), h);

    // The flag and the form have to change together, since the flag is what marks the encoded
    // header as async. An async header carries no tree id, so tree_id() gives 0.
    h.flags = smb2::flags::async_command;
    h.form = smb2::header::Async{0xDEADBEEF01};
    out.clear();
    h.encode(out);
    auto back = *smb2::Header::parse(out);
    EXPECT_TRUE(back.is_async());
    EXPECT_EQ(back, h);
    EXPECT_EQ(back.tree_id(), 0u);
}

TEST(Smb2Header, ParseErrors) {
    auto in = header_bytes(smb2::flags::async_command, 0, 64);
    // With 39 bytes, the eight-byte async field at offset 32 finds only 7 left.
    in.resize(39);
    auto e = smb2::Header::parse(in).error();
    EXPECT_EQ(e.kind, smb2::HeaderError::Kind::Truncated);
    EXPECT_EQ(e.truncated, (wire::Truncated{32, 8, 7}));

    auto bad = header_bytes(0, 0, 64);
    bad[4] = 65;
    EXPECT_EQ(smb2::Header::parse(bad).error().text(), "header structure size 65 is not 64");
    bad[0] = 0xFF;  // the protocol id is checked before the structure size
    EXPECT_EQ(smb2::Header::parse(bad).error().text(), "missing SMB2 protocol identifier");
    EXPECT_EQ(smb2::Header::parse(wire::Bytes{0xFE, 'S'}).error().truncated, (wire::Truncated{0, 4, 2}));
}

TEST(Smb2Compound, SplitsAndRefuses) {
    using K = smb2::compound::CompoundError::Kind;
    auto short_frame = header_bytes(0, 0, 64);
    short_frame.resize(63);
    auto e = smb2::compound::split(short_frame).error();
    EXPECT_EQ(e.text(), "compound member at offset 0 is shorter than a header");

    // The first member is a 64-byte header with 8 bytes of padding, so its link of 72 is also the
    // offset of the second.
    auto two = header_bytes(0, 72, 72);
    auto second = header_bytes(0, 0, 64);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_EQ(two.size(), 136u);
    auto members = *smb2::compound::split(two);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].length, 72u);
    EXPECT_EQ(members[1].offset, 72u);
    EXPECT_EQ(members[1].length, 64u);

    // This leaves 63 bytes for the second member. The error then blames the link that led there,
    // unlike the lone short frame above, which is reported as shorter than a header.
    auto cut = two;
    cut.pop_back();
    EXPECT_EQ(smb2::compound::split(cut).error().kind, K::BadNextCommand);
    // 68 is past the header but not a multiple of 8, and 56 is a multiple of 8 but falls inside
    // the 64-byte header. The frame has 200 bytes, so neither is refused for running off the end.
    struct Case { std::uint32_t next; } cases[] = {{68}, {56}};
    for (auto c : cases) {
        auto f = header_bytes(0, c.next, 200);
        auto err = smb2::compound::split(f).error();
        EXPECT_EQ(err.kind, K::BadNextCommand) << c.next;
        EXPECT_EQ(err.text(), "invalid NextCommand " + std::to_string(c.next) + " for member at offset 0");
    }

    // Trailing bytes after the last member belong to it.
    auto trailing = header_bytes(0, 0, 100);
    EXPECT_EQ((*smb2::compound::split(trailing))[0].length, 100u);
}

TEST(Smb2Compound, SixtyFourMembersAtMost) {
    // With last_links the 64th header links to a real 65th one. Every link is then well formed,
    // and the count alone can cause the refusal.
    auto build = [](bool last_links) {
        wire::Bytes f;
        for (int i = 0; i < 64; ++i) {
            bool last = i == 63;
            auto m = header_bytes(0, (last && !last_links) ? 0 : 64, 64);
            f.insert(f.end(), m.begin(), m.end());
        }
        if (last_links) {
            auto m = header_bytes(0, 0, 64);
            f.insert(f.end(), m.begin(), m.end());
        }
        return f;
    };
    EXPECT_EQ(smb2::compound::split(build(false))->size(), 64u);
    auto e = smb2::compound::split(build(true)).error();
    EXPECT_EQ(e.text(), "compound chain exceeds 64 commands");
}
