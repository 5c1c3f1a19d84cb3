/*
 * Covers directory listing in three steps: decoding the query request, packing entries into a
 * size-limited buffer, and matching names against the search pattern. Requests are built as whole
 * messages and then patched at fixed offsets to cause faults. Entries share one set of metadata
 * and differ in name alone, so the expected sizes follow from the name length. The pattern table
 * works on UTF-8 text and pins case folding as well as wildcards.
 */
#include "engine/smb2/dir.hpp"

#include <gtest/gtest.h>

#include "engine/smb2/header.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::smb2;
using brantel_test::hex;
using brantel_test::to_hex;
using K = dir::ParseError::Kind;

namespace {

wire::Bytes query_message(std::string_view pattern, std::uint16_t structure = 33) {
    wire::Bytes out;
    Header h;
    h.command = command::query_directory;
    h.encode(out);
    const auto name = *wire::utf16le_encode(pattern);
    wire::Writer w;
    w.u16(structure).u8(37).u8(dir::flags::restart_scans).u32(9);
    w.u64(7).u64(1);  // FileId
    // The pattern follows 64 header bytes and 32 body bytes, hence 96. This puts the offset field
    // at 88 and the length field at 90, where the tests below patch them.
    w.u16(96).u16(static_cast<std::uint16_t>(name.size())).u32(65536);
    w.bytes(name);
    out.insert(out.end(), w.data().begin(), w.data().end());
    return out;
}

vfs::DirEntry entry(std::string name) {
    vfs::Meta m;
    // Distinct values for size, allocation and the four times make swapped fields visible in the
    // encoded bytes.
    m.file_id = 0x1234;
    m.end_of_file = 5;
    m.allocation_size = 4096;
    m.creation_time = 1;
    m.last_access_time = 2;
    m.last_write_time = 3;
    m.change_time = 4;
    m.attributes = 0x20;
    return vfs::DirEntry{std::move(name), m};
}

}  // namespace

TEST(Smb2Dir, DecodesRequest) {
    auto req = *dir::QueryDirectoryRequest::parse(query_message("*.txt"));
    EXPECT_EQ(req.pattern, "*.txt");
    EXPECT_EQ(req.file_id, (FileId{7, 1}));
    EXPECT_EQ(req.file_index, 9u);
    EXPECT_EQ(req.output_buffer_length, 65536u);
    EXPECT_EQ(req.file_information_class, 37);
    EXPECT_EQ(req.flags, dir::flags::restart_scans);

    // No pattern: the offset is not looked at.
    auto empty = query_message("");
    wire::store_u16(empty.data() + 88, 0xFFFF);
    EXPECT_EQ(dir::QueryDirectoryRequest::parse(empty)->pattern, "");
}

TEST(Smb2Dir, RefusesMalformedRequests) {
    // The pattern used is 6 bytes, so the message ends at 102. Length 12 would reach 108; offset
    // 0xFFFE plus 6 wraps to 4 in 16 bits and must still be refused; length 3 is in range and
    // fails for being odd.
    struct Case {
        const char* what;
        std::size_t at;
        std::uint16_t value;
        K kind;
    } cases[] = {
        {"structure size", 64, 32, K::BadStructureSize},
        {"pattern past the end", 90, 12, K::PatternOutOfRange},
        {"pattern offset past the end", 88, 0xFFFE, K::PatternOutOfRange},
        {"odd pattern length", 90, 3, K::BadPattern},
    };
    for (const auto& c : cases) {
        auto m = query_message("*.a");
        wire::store_u16(m.data() + c.at, c.value);
        auto r = dir::QueryDirectoryRequest::parse(m);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
    auto lone = query_message("ab");
    // Overwrites the first pattern character with a low surrogate that has no high one before it;
    // the length stays even, so the text itself is at fault.
    wire::store_u16(lone.data() + 96, 0xDC00);
    EXPECT_EQ(dir::QueryDirectoryRequest::parse(lone).error().kind, K::BadPattern);

    auto m = query_message("");
    // One byte less than header and fixed body together, so the output buffer length at 92 has 3
    // of its 4 bytes.
    m.resize(95);
    auto e = dir::QueryDirectoryRequest::parse(m).error();
    EXPECT_EQ(e.kind, K::Truncated);
    EXPECT_EQ(dir::QueryDirectoryRequest::parse(query_message("", 32)).error().text(),
              "query directory structure size 32 is not 33");
}

TEST(Smb2Dir, EncodesOneEntryExactly) {
    wire::Bytes out;
    const vfs::DirEntry entries[] = {entry("a.txt")};
    // The result is the number of entries written. The fixed part is 104 bytes, the name 10, and 6
    // bytes of padding bring the entry to 120.
    EXPECT_EQ(*dir::encode_entries(out, entries, 37, 4096), 1u);
    EXPECT_EQ(to_hex(out),
              "00000000" "00000000"
              "0100000000000000" "0200000000000000" "0300000000000000" "0400000000000000"
              "0500000000000000" "0010000000000000"
              "20000000" "0a000000" "00000000" "00" "00"
              "000000000000000000000000000000000000000000000000" "0000"
              "3412000000000000"
              "61002e00740078007400" "000000000000");
}

TEST(Smb2Dir, StopsAtTheByteLimit) {
    const vfs::DirEntry two[] = {entry("a.txt"), entry("b.txt")};  // 120 bytes each
    // An entry counts with its padding. Unpadded, the first would need 114 bytes and the second
    // would end at 234, yet limits 119 and 239 still leave it out.
    struct Case {
        std::size_t limit, count;
    } cases[] = {{100, 0}, {119, 0}, {120, 1}, {200, 1}, {239, 1}, {240, 2}, {1 << 20, 2}};
    for (auto c : cases) {
        wire::Bytes out;
        EXPECT_EQ(*dir::encode_entries(out, two, 37, c.limit), c.count) << c.limit;
        EXPECT_EQ(out.size(), c.count * 120) << c.limit;
        if (c.count == 2) {
            EXPECT_EQ(wire::load_u32(out.data()), 120u);
            EXPECT_EQ(wire::load_u32(out.data() + 120), 0u);  // last entry: 0, padding present
        } else if (c.count == 1) {
            // The second entry did not fit, so the first must end the chain; a Next of 120 would
            // point past the output.
            EXPECT_EQ(wire::load_u32(out.data()), 0u);
        }
    }
    // Entries of different sizes: each Next is the distance to the following entry.
    const vfs::DirEntry mixed[] = {entry("abcdefghijklm"), entry("x"), entry("yz")};
    wire::Bytes out;
    EXPECT_EQ(*dir::encode_entries(out, mixed, 37, 4096), 3u);
    EXPECT_EQ(wire::load_u32(out.data()), 136u);        // 104 + 26 -> 136
    EXPECT_EQ(wire::load_u32(out.data() + 136), 112u);  // 104 + 2 -> 112
    // The last name takes 4 bytes, 108 in total, and is padded to 112 like the others.
    EXPECT_EQ(out.size(), 136u + 112u + 112u);
}

TEST(Smb2Dir, RefusesOtherClasses) {
    wire::Bytes out;
    const vfs::DirEntry one[] = {entry("a")};
    // A refused class leaves the output as it was, so a caller has no partial entry to remove.
    auto e = dir::encode_entries(out, one, dir::file_both_directory_information, 4096).error();
    EXPECT_EQ(e.kind, dir::EncodeError::Kind::UnservedClass);
    EXPECT_EQ(e.text(), "directory information class 3 is not served");
    EXPECT_TRUE(out.empty());
}

TEST(Smb2Dir, MatchesPatterns) {
    // Both sides are lowercased before they are compared, and ? takes exactly one character of the
    // result, not one byte: the three-byte Kelvin sign counts as one. A star may have to give up
    // its first fit: for *ana on banana, ana at index 1 leaves text over, so the match has to move
    // on to index 3. Some literals are split so that a following letter such as e is not read as
    // part of the hex escape.
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"", "anything", true},
        {"*", "noext", true},
        {"*.*", "noext", true},
        {"*", "", true},
        {"**", "", true},
        {"*.txt", "a.doc", false},
        {"*.txt", "A.TXT", true},
        {"*.TXT", "notes.txt", true},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "ac", false},
        {"a*b*c", "abcx", false},
        {"*ana", "banana", true},
        {"*a", "banana", true},
        {"b*n", "banana", false},
        {"a*", "", false},
        {"exact.name", "EXACT.NAME", true},
        {"exact.name", "exact.names", false},
        {"<.txt", "a.txt", false},  // DOS wildcards are literal
        {"<.txt", "<.txt", true},
        {"a\"b", "a\"b", true},
        {"\xC3\x89*", "\xC3\xA9" "cole", true},             // É matches é
        {"\xCE\xA3", "\xCF\x83", true},                      // Σ matches σ
        {"i\xCC\x87x", "\xC4\xB0x", true},                   // İ lowercases to i + dot above
        {"?x", "\xC4\xB0x", false},                          // ... which is two characters
        {"stra\xC3\x9F" "e", "STRASSE", false},              // ß is not ss
        {"\xD0\x96*", "\xD0\xB6\xD1\x83\xD0\xBA", true},     // Ж matches жук
        {"k*", "\xE2\x84\xAA" "elvin", true},              // the Kelvin sign lowercases to k
        {"?elvin", "\xE2\x84\xAA" "elvin", true},
    };
    for (auto c : cases)
        EXPECT_EQ(dir::matches_pattern(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}
