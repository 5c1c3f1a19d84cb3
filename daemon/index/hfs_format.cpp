/*
 * Decodes HFS+ structures from bytes in memory: the volume header, B-tree nodes, catalog and
 * overflow records, and the names in them with their sort order. BeReader does the bounds checks,
 * and its error passes up through TRY, so a parser returns either a filled struct or a fault
 * sentence. For a node, leaf_records comes first and yields checked spans; catalog_key and
 * parse_overflow_record each take one span, and the data_offset from catalog_key is what
 * record_type and the folder and file parsers start from. Apart from the position inside a
 * BeReader, no state is carried between calls.
 */
#include "daemon/index/hfs_format.hpp"

#include "base/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace brantel_daemon::index::walker {

namespace {

// Neither this nor be32 checks a length, so the caller must already hold 2 or 4 bytes. The bytes
// 48 2B give 0x482B.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened to unsigned 32 bits before its shift; a plain uint8_t would promote to
    // int, and a top byte of 0x80 or more shifted by 24 would not fit its positive range.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool power_of_two(std::uint64_t v) {
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is zero just when one
    // bit was set: 4096 & 4095 is 0, 4608 & 4607 is 4096. Zero would pass that test too and is
    // excluded first.
    return v != 0 && (v & (v - 1)) == 0;
}

// Simple (one-to-one) lower-case mapping of one UTF-16 unit of the BMP. The ranges are the
// cased letters that occur in file names: Latin, Greek, Cyrillic, Armenian, Latin Extended
// Additional, Roman numerals, circled and full-width letters.
char16_t lower_unit(char16_t c) {
    // In the paired blocks capital and small letter alternate, so parity tells them apart and the
    // small one is the next unit. Which parity is the capital changes between blocks, hence two
    // helpers: 0x100 maps to 0x101, but 0x139 maps to 0x13A.
    auto pair_even = [&](char16_t lo, char16_t hi) { return c >= lo && c <= hi && c % 2 == 0; };
    auto pair_odd = [&](char16_t lo, char16_t hi) { return c >= lo && c <= hi && c % 2 == 1; };
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    // 0xD7 is the multiplication sign, which sits among the capitals and has no lower case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
    if (c == 0x130) return u'i';
    if (c == 0x178) return 0xFF;
    if (pair_even(0x100, 0x12F) || pair_even(0x132, 0x137) || pair_even(0x14A, 0x177) ||
        pair_odd(0x139, 0x148) || pair_odd(0x179, 0x17E))
        return static_cast<char16_t>(c + 1);
    // 0x3A2 is an unassigned gap in the Greek capitals.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 0x25);
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 0x3F);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
    if (pair_even(0x460, 0x481) || pair_even(0x48A, 0x4BF) || pair_even(0x4D0, 0x52F))
        return static_cast<char16_t>(c + 1);
    if (pair_odd(0x4C1, 0x4CE)) return static_cast<char16_t>(c + 1);
    if (c >= 0x531 && c <= 0x556) return static_cast<char16_t>(c + 0x30);
    if (pair_even(0x1E00, 0x1E95) || pair_even(0x1EA0, 0x1EFF)) return static_cast<char16_t>(c + 1);
    if (c >= 0x2160 && c <= 0x216F) return static_cast<char16_t>(c + 0x10);
    if (c >= 0x24B6 && c <= 0x24CF) return static_cast<char16_t>(c + 0x1A);
    if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 0x20);
    // Units outside the ranges pass through unchanged. That includes surrogate halves, so a pair
    // survives a unit-by-unit mapping intact.
    return c;
}


}  // namespace

IndexError hfs_fault(std::string sentence) {
    return IndexError::message(std::move(sentence));
}

Result<ByteView, IndexError> BeReader::take(std::size_t n) {
    // This test must precede the next one, since pos_ + n could wrap to a small number and pass
    // the size check. Both failures leave pos_ where it was. The constructor accepts a position
    // beyond the end; such a reader fails here on its first read.
    if (n > std::numeric_limits<std::size_t>::max() - pos_)
        return brantel_engine::Err{hfs_fault(std::string(hfs_text::kOffsetOverflow))};
    if (pos_ + n > bytes_.size())
        return brantel_engine::Err{hfs_fault(std::string(hfs_text::kTruncated))};
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}
Result<std::uint8_t, IndexError> BeReader::u8() {
    auto b = TRY(take(1));
    return b[0];
}
Result<std::uint16_t, IndexError> BeReader::u16() {
    auto b = TRY(take(2));
    return be16(b.data());
}
Result<std::uint32_t, IndexError> BeReader::u32() {
    auto b = TRY(take(4));
    return be32(b.data());
}
Result<std::uint64_t, IndexError> BeReader::u64() {
    auto b = TRY(take(8));
    // The high word comes first on disk, so it is shifted up by 32 and the low word fills the
    // rest.
    return (static_cast<std::uint64_t>(be32(b.data())) << 32) | be32(b.data() + 4);
}

Result<Extents, IndexError> read_extent_record(BeReader& reader) {
    Extents out;
    // All eight descriptors are read whatever they hold, so the reader always advances 64 bytes on
    // success. An empty one is skipped rather than taken as the end of the list.
    for (int i = 0; i < 8; ++i) {
        Extent e;
        e.start_block = TRY(reader.u32());
        e.block_count = TRY(reader.u32());
        if (e.block_count != 0) out.push_back(e);
    }
    return out;
}

Result<Extents, IndexError> read_fork_extents(BeReader& reader) {
    TRY(reader.take(8));  // clumpSize, totalBlocks
    return read_extent_record(reader);
}

Result<ForkData, IndexError> parse_fork_data(BeReader& reader) {
    ForkData fork;
    fork.logical_size = TRY(reader.u64());
    // The size has to be read first, because read_fork_extents expects the reader to stand just
    // behind it. Together they consume 8 + 8 + 64 = 80 bytes.
    fork.extents = TRY(read_fork_extents(reader));
    return fork;
}

std::uint64_t extent_blocks(const Extents& extents) {
    std::uint64_t n = 0;
    for (const auto& e : extents) n += e.block_count;
    return n;
}

bool plausible_block_size(std::uint32_t block_size) {
    return power_of_two(block_size) && block_size >= 512 && block_size <= 65536;
}
bool plausible_node_size(std::uint32_t node_size) {
    return power_of_two(node_size) && node_size >= 512 && node_size <= 32768;
}

// The fields wanted are far apart, so each group gets its own reader at a fixed offset: counts and
// block size from 32, the extents file's fork at 192, the catalog's at 272. The buffer must
// therefore reach byte 352. Signature and block size are only copied here; open_volume judges
// them.
Result<VolumeHeader, IndexError> parse_volume_header(ByteView header) {
    VolumeHeader h;
    BeReader r(header);
    h.signature = TRY(r.u16());
    h.version = TRY(r.u16());
    BeReader counts(header, 32);
    h.file_count = TRY(counts.u32());
    h.folder_count = TRY(counts.u32());
    h.block_size = TRY(counts.u32());
    h.total_blocks = TRY(counts.u32());
    BeReader extents(header, 192);
    h.extents_file = TRY(parse_fork_data(extents));
    BeReader catalog(header, 272);
    h.catalog_file = TRY(parse_fork_data(catalog));
    return h;
}

// Reads 12 of the descriptor's 14 bytes; the last two are reserved. The kind is signed on disk, so
// the byte 0xFF becomes -1, which is kLeafNode.
Result<NodeDescriptor, IndexError> parse_node_descriptor(ByteView node) {
    BeReader r(node);
    NodeDescriptor d;
    d.flink = TRY(r.u32());
    d.blink = TRY(r.u32());
    d.kind = static_cast<std::int8_t>(TRY(r.u8()));
    d.height = TRY(r.u8());
    d.num_records = TRY(r.u16());
    return d;
}

Result<BTreeHeader, IndexError> parse_btree_header(ByteView node0) {
    // The header record follows the 14-byte node descriptor. The reads below must stay in disk
    // order, since each one starts where the last ended; the skip of 6 bytes puts btree_type at
    // byte 50 and key_compare_type at 51.
    BeReader r(node0, 14);
    BTreeHeader h;
    h.depth = TRY(r.u16());
    h.root_node = TRY(r.u32());
    h.leaf_records = TRY(r.u32());
    h.first_leaf = TRY(r.u32());
    h.last_leaf = TRY(r.u32());
    h.node_size = TRY(r.u16());
    h.max_key_length = TRY(r.u16());
    h.total_nodes = TRY(r.u32());
    h.free_nodes = TRY(r.u32());
    TRY(r.take(6));  // reserved1, clumpSize
    h.btree_type = TRY(r.u8());
    h.key_compare_type = TRY(r.u8());
    h.attributes = TRY(r.u32());
    return h;
}

// Reads the offset array at the end of the node and the key length at each offset. One bad record
// fails the whole node, so a caller never gets a partial list. A node_size larger than the buffer
// is cut to the buffer.
Result<std::vector<RecordSpan>, IndexError> leaf_records(ByteView node, std::size_t node_size) {
    node_size = std::min(node_size, node.size());
    // The record count is at byte 10 of the node descriptor.
    BeReader head(node, 10);
    const std::uint16_t count = TRY(head.u16());
    if (count > kMaxRecordsPerNode)
        return brantel_engine::Err{
            hfs_fault(fmt::format(fmt::runtime(hfs_text::kRecordCount), count))};
    std::vector<RecordSpan> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The offsets grow down from the end of the node; they never reach its first half.
        const std::size_t back = 2 * (i + 1);
        // The first half of the test keeps the subtraction in the second from wrapping. In a
        // 512-byte node record 0 has its offset at byte 510, record 1 at 508, and the lowest slot
        // accepted is at 256.
        if (back > node_size || node_size - back < node_size / 2)
            return brantel_engine::Err{hfs_fault(std::string(hfs_text::kOffsetArrayUnderflow))};
        BeReader at(node, node_size - back);
        const std::uint16_t offset = TRY(at.u16());
        // Bytes 0 to 13 are the node descriptor, so the first record can start at 14 at the
        // earliest.
        if (offset <= 13 || offset >= node_size)
            return brantel_engine::Err{hfs_fault(std::string(hfs_text::kOffsetOutside))};
        BeReader key(node, offset);
        const std::uint16_t key_length = TRY(key.u16());
        // The 2 on the left is the key length field itself, which key_length does not count; the 2
        // on the right keeps the key out of the last offset slot. In a 512-byte node a record at
        // 500 may have a key of at most 8 bytes.
        if (static_cast<std::size_t>(offset) + key_length + 2 > node_size - 2)
            return brantel_engine::Err{hfs_fault(std::string(hfs_text::kKeyPastNode))};
        out.push_back({offset, key_length});
    }
    return out;
}

std::optional<std::string> decode_utf16be(ByteView units) {
    std::string out;
    out.reserve(units.size());
    const std::size_t n = units.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t u = be16(units.data() + 2 * i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= n) return std::nullopt;
            const char32_t lo = be16(units.data() + 2 * (i + 1));
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            // Each half carries ten bits above the 0x10000 base: D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600. The loop then steps over the low half.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
        brantel_engine::wire::append_utf8(out, u);
    }
    return out;
}

Result<std::optional<CatalogKey>, IndexError> catalog_key(ByteView node, std::size_t node_size,
                                                          const RecordSpan& record) {
    // A key needs 4 bytes of parent id and 2 of name length before any name, and the subtraction
    // below relies on this check.
    if (record.key_length < 6) return std::optional<CatalogKey>{};
    // Capping the view at node_size keeps the name from being read out of bytes that follow the
    // node in a larger buffer. The + 2 steps over the key length field.
    BeReader r(node.first(std::min(node_size, node.size())), record.offset + 2);
    CatalogKey key;
    key.parent_id = TRY(r.u32());
    const std::uint16_t units = TRY(r.u16());
    // A name length that claims more than the key holds is cut to the key.
    const std::size_t want = std::min<std::size_t>(2 * std::size_t{units}, record.key_length - 6);
    auto raw = TRY(r.take(want));
    auto text = decode_utf16be(raw);
    if (!text) return brantel_engine::Err{hfs_fault(std::string(hfs_text::kNotUtf16))};
    if (text->empty()) return std::optional<CatalogKey>{};
    key.name = std::move(*text);
    // Uses the key length from the record, not the bytes the name took, so the data is found even
    // when the name is shorter than its key. An offset of 14 with a key of 20 gives 36.
    key.data_offset = std::size_t{record.offset} + 2 + record.key_length;
    return std::optional<CatalogKey>{std::move(key)};
}

std::string posix_name(std::string name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '/') {
            out += ':';
        } else if (c == '\0') {
            out += "\u2400";
        } else {
            out += c;
        }
    }
    return out;
}

std::string catalog_name(std::string_view posix) {
    static constexpr std::string_view kNulSymbol = "\u2400";
    std::string out;
    out.reserve(posix.size());
    for (std::size_t i = 0; i < posix.size(); ++i) {
        // U+2400 takes three bytes in UTF-8, so the match is on all three and the index moves on
        // by two more; the loop adds the third.
        if (posix.substr(i, kNulSymbol.size()) == kNulSymbol) {
            out += '\0';
            i += kNulSymbol.size() - 1;
        } else {
            out += posix[i] == ':' ? '/' : posix[i];
        }
    }
    return out;
}

std::string lower_case(std::string_view utf8) {
    auto units = brantel_engine::wire::utf8_to_utf16(utf8);
    // Text that cannot be converted comes back as it was, so the caller still has a name to use.
    if (!units) return std::string(utf8);
    for (auto& u : *units) u = lower_unit(u);
    return brantel_engine::wire::utf16_to_utf8(*units);
}

namespace {

// Format controls that the case-insensitive order of an HFS+ catalog passes over.
bool ignorable(char16_t u) {
    return (u >= 0x200C && u <= 0x200F) || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x206A && u <= 0x206F) || u == 0xFEFF;
}

// The units a name is ordered by. Names on disk are ordered as UTF-16 units, so the order is
// taken over units rather than UTF-8 bytes (the two differ for characters beyond U+FFFF). Without
// binary comparison the units are lower-cased, format controls are passed over and NUL sorts
// after every other unit, as the catalogs of HFS+ volumes are ordered.
std::u16string order_units(std::string_view utf8, bool binary_compare) {
    auto units = brantel_engine::wire::utf8_to_utf16(utf8);
    // A name that cannot be converted is ordered like an empty one, ahead of longer names under
    // the same parent.
    if (!units) return {};
    if (binary_compare) return *units;
    std::u16string out;
    out.reserve(units->size());
    for (char16_t u : *units) {
        if (ignorable(u)) continue;
        out += u == 0 ? char16_t{0xFFFF} : lower_unit(u);
    }
    return out;
}

}  // namespace

std::strong_ordering catalog_key_order(bool binary_compare, std::uint32_t key_parent,
                                       std::string_view key_name, std::uint32_t parent,
                                       std::string_view name) {
    if (key_parent != parent) return key_parent <=> parent;
    // Unit by unit, then the shorter name first.
    return order_units(key_name, binary_compare).compare(order_units(name, binary_compare)) <=> 0;
}

// Both record parsers leave the type unchecked, so it is read here first to choose between them.
// With fewer than two bytes left the reader's error is returned.
Result<std::uint16_t, IndexError> record_type(ByteView node, std::size_t data_offset) {
    BeReader r(node, data_offset);
    return r.u16();
}

Result<CatalogFolder, IndexError> parse_folder_record(ByteView node, std::size_t data_offset) {
    // subspan requires an offset within the node, so this has to come first. An offset equal to
    // the size gives an empty record, which the first read then refuses.
    if (data_offset > node.size())
        return brantel_engine::Err{hfs_fault(std::string(hfs_text::kTruncated))};
    auto rec = node.subspan(data_offset);
    CatalogFolder f;
    BeReader id(rec, 8);
    f.folder_id = TRY(id.u32());
    BeReader date(rec, 16);
    f.mtime = hfs_to_unix(TRY(date.u32()));
    return f;
}

Result<CatalogFile, IndexError> parse_file_record(ByteView node, std::size_t data_offset) {
    if (data_offset > node.size())
        return brantel_engine::Err{hfs_fault(std::string(hfs_text::kTruncated))};
    auto rec = node.subspan(data_offset);
    CatalogFile f;
    BeReader id(rec, 8);
    f.file_id = TRY(id.u32());
    BeReader date(rec, 16);
    f.mtime = hfs_to_unix(TRY(date.u32()));
    // Mode, special, type and creator are adjacent from byte 42 to 55, so one reader takes them in
    // turn. Two jumps follow from the layout: dates lie before it and the data fork after it at
    // 88.
    BeReader mode(rec, 42);
    f.mode = TRY(mode.u16());
    f.special = TRY(mode.u32());
    f.fd_type = TRY(mode.u32());
    f.fd_creator = TRY(mode.u32());
    BeReader fork(rec, 88);
    f.data_fork = TRY(parse_fork_data(fork));
    return f;
}

Result<OverflowRecord, IndexError> parse_overflow_record(ByteView node, const RecordSpan& record) {
    // Ten bytes are the fork type, the pad, the file id and the start block: 1 + 1 + 4 + 4.
    if (record.key_length < 10)
        return brantel_engine::Err{hfs_fault(std::string(hfs_text::kTruncated))};
    BeReader r(node, std::size_t{record.offset} + 2);
    OverflowRecord out;
    out.fork_type = TRY(r.u8());
    TRY(r.u8());  // pad
    out.file_id = TRY(r.u32());
    out.start_block = TRY(r.u32());
    // The extents begin after the whole key as its length field states it, so they get a reader of
    // their own rather than following on from start_block.
    BeReader data(node, std::size_t{record.offset} + 2 + record.key_length);
    out.extents = TRY(read_extent_record(data));
    return out;
}

}  // namespace brantel_daemon::index::walker
