/*
 * Writes the response bodies field by field in wire order, without the 64-byte SMB2 header.
 * Nothing is kept between calls, and READ alone can return an error.
 */
#include "engine/smb2/file.hpp"

#include <limits>

namespace brantel_engine::smb2::file {

Result<wire::Bytes, EncodeError> ReadResponse::encode(wire::ByteView data) {
    if (data.size() > std::numeric_limits<std::uint32_t>::max())
        return Err{EncodeError{"read data"}};
    // The 17 is the protocol's StructureSize, which counts one byte of the variable part; the
    // fixed part is 16 bytes, so the data lands at 64 + 16 = 80.
    return wire::Writer(16 + data.size())
        .u16(17)
        .u8(read_data_offset)
        .u8(0)
        .u32(static_cast<std::uint32_t>(data.size()))
        .u32(0)  // DataRemaining
        .u32(0)  // Reserved2
        .bytes(data)
        .take();
}

wire::Bytes WriteResponse::encode(std::uint32_t count) {
    return wire::Writer(16)
        .u16(17)
        .u16(0)
        .u32(count)
        .u32(0)  // Remaining
        .u16(0)  // WriteChannelInfoOffset
        .u16(0)  // WriteChannelInfoLength
        .take();
}

wire::Bytes flush_response() {
    return wire::Writer(4).u16(4).u16(0).take();
}

wire::Bytes close_response(const std::optional<vfs::Meta>& attributes) {
    // Without attributes a default Meta supplies the field values, while the Flags choice still
    // looks at the optional itself.
    const vfs::Meta m = attributes.value_or(vfs::Meta{});
    return wire::Writer(60)
        .u16(60)
        .u16(attributes ? close_flag_postquery_attrib : 0)
        .u32(0)
        .u64(m.creation_time)
        .u64(m.last_access_time)
        .u64(m.last_write_time)
        .u64(m.change_time)
        .u64(m.allocation_size)
        .u64(m.end_of_file)
        .u32(m.attributes)
        .take();
}

}  // namespace brantel_engine::smb2::file
