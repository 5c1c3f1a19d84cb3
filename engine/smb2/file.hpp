// Response bodies of READ, WRITE, FLUSH and CLOSE. (Their requests have fixed layouts that the
// disk-tree dispatch reads in place.)
//
// Entry points:
//   ReadResponse::encode(data)        READ response: 16 bytes and the data at offset 80
//   WriteResponse::encode(count)      WRITE response, 16 bytes
//   file::flush_response()            FLUSH response, 4 bytes
//   file::close_response(attributes)  CLOSE response, 60 bytes; with the file's metadata when
//                                     the client asked for it (SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB)
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "engine/smb2/codec.hpp"
#include "engine/share/vfs_meta.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::file {

// DataOffset of a READ response: the data follows the 64-byte header and the 16-byte body.
inline constexpr std::uint8_t read_data_offset = 80;
// CLOSE request Flags bit asking for the file's attributes in the answer.
inline constexpr std::uint16_t close_flag_postquery_attrib = 0x0001;
// WRITE request Flags bit asking for the data on stable storage before the answer.
inline constexpr std::uint32_t write_flag_write_through = 0x00000001;

struct ReadResponse {
    // Error "read data" when the data length does not fit 32 bits.
    static Result<wire::Bytes, EncodeError> encode(wire::ByteView data);
};

struct WriteResponse {
    static wire::Bytes encode(std::uint32_t count);
};

wire::Bytes flush_response();

// Without attributes: Flags 0 and every attribute field 0. With them: Flags
// SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB and the times, sizes and attributes of `attributes`.
wire::Bytes close_response(const std::optional<vfs::Meta>& attributes);

}  // namespace brantel_engine::smb2::file
