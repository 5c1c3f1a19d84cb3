/*
 * Builds the byte buffers that answer file, volume and security queries, and reads the rename
 * buffer of a set request. Small helpers write the field groups that several buffers share, so the
 * combined file answer has the same leading bytes as the separate basic and standard ones. Names
 * are converted to UTF-16LE first, because their length fields count encoded bytes. Volume figures
 * are gathered in bytes and divided into allocation units only when encoded. Variable-sized
 * answers that could outgrow a 32-bit length return an error instead of a cut-off number.
 */
#include "engine/smb2/info.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <ctime>
#include <limits>

namespace brantel_engine::smb2::info {

namespace {

// Held as 64 bits so that buffer sizes are compared with it before they are narrowed.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The order creation, access, write, change is shared by the basic and network-open layouts;
// changing it here changes both.
void times(wire::Writer& w, const vfs::Meta& m) {
    w.u64(m.creation_time).u64(m.last_access_time).u64(m.last_write_time).u64(m.change_time);
}

// Four 8-byte times and two 4-byte fields make 40 bytes, a size encode_all also counts on.
void basic(wire::Writer& w, const vfs::Meta& m) {
    times(w, m);
    w.u32(m.attributes).u32(0);
}

// Takes 8 + 8 + 4 + 1 + 1 + 2 = 24 bytes. The directory flag comes from the caller and is not
// derived from the attributes.
void standard(wire::Writer& w, const vfs::Meta& m, bool directory) {
    w.u64(m.allocation_size)
        .u64(m.end_of_file)
        .u32(1)  // NumberOfLinks
        .u8(0)   // DeletePending
        .u8(directory ? 1 : 0)
        .u16(0);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // Dividing first detects overflow without causing it, and the zero test guards the division.
    // With a = 2^33 and b = 2^31 the quotient is 2^31 - 1, so b is larger and the result is
    // capped.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t unit_of(const VolumeSizes& s) {
    // One factor is widened first so the product is computed in 64 bits. A zero product becomes 1
    // because callers divide by the result.
    const std::uint64_t unit = std::uint64_t{s.sectors_per_unit} * s.bytes_per_sector;
    return unit == 0 ? 1 : unit;
}

// Owner and group SIDs of the descriptor: revision 1, two sub-authorities, authority 0,
// sub-authorities 0 and the host id.
void sid(wire::Writer& w, std::uint32_t id) {
    // Comes to 16 bytes; the fixed offsets and sizes in encode_security depend on that.
    w.u8(1).u8(2).zeros(6).u32(0).u32(id);
}

}  // namespace

std::string ParseError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return truncated.text();
        case Kind::NameOutOfRange:
            return "rename target runs past the buffer";
        case Kind::OddNameLength:
            return fmt::format("rename target length {} is not a whole number of UTF-16 units",
                               value);
        case Kind::BadName:
            return "rename target is not valid UTF-16LE";
    }
    return {};
}

// Reads the replace flag from byte 0, the name length in bytes from offset 16 and the name from
// offset 20. Bytes 1 to 15 are not examined, and bytes after the name are ignored.
Result<RenameInfo, ParseError> RenameInfo::parse(wire::ByteView buffer) {
    constexpr std::size_t fixed = 20;
    if (buffer.size() < fixed)
        return Err{ParseError{ParseError::Kind::Truncated, wire::truncated_at(buffer, 0, fixed)}};
    const std::uint32_t length = wire::load_u32(buffer.data() + 16);
    // The subtraction cannot wrap because the fixed part is known to be present. A 30-byte buffer
    // leaves room for a name of at most 10 bytes.
    if (length > buffer.size() - fixed) return Err{ParseError{ParseError::Kind::NameOutOfRange}};
    if (length % 2 != 0) return Err{ParseError{ParseError::Kind::OddNameLength, {}, length}};
    auto name = wire::utf16le_decode(buffer.subspan(fixed, length));
    if (!name) return Err{ParseError{ParseError::Kind::BadName}};
    return RenameInfo{std::move(*name), buffer[0] != 0};
}

VolumeSizes VolumeSizes::from_host(std::uint64_t fragment_size, std::uint64_t blocks,
                                   std::uint64_t blocks_free, std::uint64_t blocks_available) {
    // A fragment size of 0 also becomes 512. With 4096-byte fragments, 1000 blocks give 4,096,000
    // bytes.
    const std::uint64_t block = fragment_size < 512 ? 512 : fragment_size;
    VolumeSizes s;
    s.total_bytes = saturating_mul(blocks, block);
    s.free_bytes = saturating_mul(blocks_free, block);
    s.available_bytes = saturating_mul(blocks_available, block);
    return s;
}

VolumeSizes VolumeSizes::of(const std::string& host_path) {
    struct statvfs st {};
    // A failed call is not reported to the caller; the default value then encodes as a volume of 0
    // units.
    if (::statvfs(host_path.c_str(), &st) != 0) return VolumeSizes{};
    return from_host(st.f_frsize, st.f_blocks, st.f_bfree, st.f_bavail);
}

wire::Bytes encode_basic(const vfs::Meta& meta) {
    wire::Writer w(40);
    basic(w, meta);
    return w.take();
}

wire::Bytes encode_standard(const vfs::Meta& meta, bool directory) {
    wire::Writer w(24);
    standard(w, meta, directory);
    return w.take();
}

wire::Bytes encode_internal(std::uint64_t file_number) {
    return wire::Writer(8).u64(file_number).take();
}
wire::Bytes encode_ea() {
    return wire::Writer(4).u32(0).take();
}
wire::Bytes encode_access(std::uint32_t granted_access) {
    return wire::Writer(4).u32(granted_access).take();
}
wire::Bytes encode_position() {
    return wire::Writer(8).u64(0).take();
}
wire::Bytes encode_mode() {
    return wire::Writer(4).u32(0).take();
}
wire::Bytes encode_alignment() {
    return wire::Writer(4).u32(0).take();
}

Result<wire::Bytes, EncodeError> encode_all(const vfs::Meta& meta, bool directory,
                                            std::string_view path, std::uint32_t granted_access) {
    const wire::Bytes name = utf16le_lossy(path);
    if (name.size() > u32_max) return Err{EncodeError{"file name"}};
    // The fixed part is 40 bytes from basic, 24 from standard and 36 from the fields below, the
    // last of which is the name length.
    wire::Writer w(100 + name.size());
    basic(w, meta);
    standard(w, meta, directory);
    w.u64(meta.file_id)  // IndexNumber
        .u32(0)          // EaSize
        .u32(granted_access)
        .u64(0)  // CurrentByteOffset
        .u32(0)  // Mode
        .u32(0)  // AlignmentRequirement
        .u32(static_cast<std::uint32_t>(name.size()))
        .bytes(name);
    return w.take();
}

wire::Bytes encode_end_of_file(const vfs::Meta& meta) {
    return wire::Writer(8).u64(meta.end_of_file).take();
}

// Writes a chain of entries, each with 24 fixed bytes, a name and padding. An entry's link to the
// next is unknown until the next one starts, so it is written as 0 and patched one round later;
// the last entry keeps 0, which ends the chain. No entries give an empty buffer.
Result<wire::Bytes, EncodeError> encode_streams(std::span<const StreamEntry> entries) {
    wire::Writer w;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const wire::Bytes name = utf16le_lossy(entries[i].name);
        if (name.size() > u32_max) return Err{EncodeError{"stream name"}};
        const std::size_t start = w.size();
        if (i > 0) {
            if (start - previous > u32_max) return Err{EncodeError{"stream entry"}};
            // For a first name of "::$DATA" the entry is 24 + 14 = 38 bytes, padded to 40, so the
            // second starts at 40 and 40 is stored at offset 0.
            w.put_u32(previous, static_cast<std::uint32_t>(start - previous));
        }
        // The name length leaves out the padding that follows the name.
        w.u32(0)
            .u32(static_cast<std::uint32_t>(name.size()))
            .u64(entries[i].size)
            .u64(entries[i].allocation_size)
            .bytes(name)
            .pad_to(8);
        previous = start;
    }
    return w.take();
}

wire::Bytes encode_network_open(const vfs::Meta& meta) {
    wire::Writer w(56);
    times(w, meta);
    w.u64(meta.allocation_size).u64(meta.end_of_file).u32(meta.attributes).u32(0);
    return w.take();
}

wire::Bytes encode_attribute_tag(const vfs::Meta& meta) {
    return wire::Writer(8).u32(meta.attributes).u32(0).take();
}

wire::Bytes encode_fs_volume(std::uint64_t creation_filetime) {
    const wire::Bytes label = utf16le_lossy(volume_label);
    // The fixed fields take 18 bytes and the seven-character label 14, giving 32.
    wire::Writer w(18 + label.size());
    w.u64(creation_filetime)
        .u32(0)  // VolumeSerialNumber
        .u32(static_cast<std::uint32_t>(label.size()))
        .u8(0)  // SupportsObjects
        .u8(0)
        .bytes(label);
    return w.take();
}

wire::Bytes encode_fs_size(const VolumeSizes& sizes) {
    // Sizes are reported in whole units, so a remainder is dropped: 10,000 bytes with 4096-byte
    // units count as 2.
    const std::uint64_t unit = unit_of(sizes);
    return wire::Writer(24)
        .u64(sizes.total_bytes / unit)
        .u64(sizes.available_bytes / unit)
        .u32(sizes.sectors_per_unit)
        .u32(sizes.bytes_per_sector)
        .take();
}

wire::Bytes encode_fs_device() {
    return wire::Writer(8).u32(0).u32(0x20).take();
}

wire::Bytes encode_fs_attribute() {
    // Case-sensitive search, case-preserved names, Unicode on disk, persistent ACLs, volume
    // quotas, sparse files, object identifiers and named streams.
    constexpr std::uint32_t attributes = 0x0005006F;
    const wire::Bytes name = utf16le_lossy("NTFS");
    return wire::Writer(20)
        .u32(attributes)
        .u32(255)  // MaximumComponentNameLength
        .u32(static_cast<std::uint32_t>(name.size()))
        .bytes(name)
        .take();
}

wire::Bytes encode_fs_full_size(const VolumeSizes& sizes) {
    const std::uint64_t unit = unit_of(sizes);
    return wire::Writer(32)
        .u64(sizes.total_bytes / unit)
        .u64(sizes.free_bytes / unit)       // CallerAvailableAllocationUnits
        .u64(sizes.available_bytes / unit)  // ActualAvailableAllocationUnits
        .u32(sizes.sectors_per_unit)
        .u32(sizes.bytes_per_sector)
        .take();
}

std::uint64_t filetime_now() {
    struct timespec ts {};
    // A failed clock read gives the same result as a time before 1970.
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return filetime_unix_epoch;
    return filetime_from_unix(ts.tv_sec, ts.tv_nsec);
}

// The offsets are literal sums: the header ends at 20, the owner SID at 36, the group SID at 52,
// and the 32-byte DACL at 84. Changing the size of one part means changing every offset after it.
wire::Bytes encode_security(std::uint32_t owner_uid, std::uint32_t group_gid) {
    wire::Writer w(84);
    w.u8(1)           // Revision
        .u8(0)        // Sbz1
        .u16(0x8005)  // self-relative, DACL present, owner defaulted
        .u32(20)      // OffsetOwner
        .u32(36)      // OffsetGroup
        .u32(0)       // OffsetSacl
        .u32(52);     // OffsetDacl
    sid(w, owner_uid);
    sid(w, group_gid);
    // DACL: one ACE allowing full access to the owner, inherited by files and folders.
    w.u8(2).u8(0).u16(32).u16(1).u16(0);
    // The ACE size of 24 is 8 bytes of header and mask plus the 16-byte SID.
    w.u8(0).u8(0x03).u16(24).u32(0x001F01FF);
    sid(w, owner_uid);
    return w.take();
}

wire::Bytes set_info_response() {
    return wire::Writer(8).u16(2).zeros(6).take();
}

Result<wire::Bytes, EncodeError> query_info_response(wire::ByteView data) {
    if (data.size() > u32_max) return Err{EncodeError{"output buffer"}};
    // The data offset of 72 counts from the start of the SMB2 header: 64 header bytes plus the 8
    // fixed bytes written here.
    return wire::Writer(8 + data.size())
        .u16(9)
        .u16(72)
        .u32(static_cast<std::uint32_t>(data.size()))
        .bytes(data)
        .take();
}

}  // namespace brantel_engine::smb2::info
