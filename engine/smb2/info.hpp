// Information buffers of QUERY_INFO and SET_INFO: the file classes, the file-system (volume)
// classes, the security descriptor, the rename buffer and the SET_INFO answer. The encoders are
// pure; the host facts (metadata, file-system figures, current time) are their inputs.
//
// Entry points:
//   File classes (InfoType 1):
//     info::encode_basic(meta)                 class 4, 40 bytes
//     info::encode_standard(meta, directory)   class 5, 24 bytes
//     info::encode_internal(file_number)       class 6
//     info::encode_ea()                        class 7
//     info::encode_access(granted)             class 8
//     info::encode_position()                  class 14
//     info::encode_mode()                      class 16
//     info::encode_alignment()                 class 17
//     info::encode_all(meta, directory, path, granted)   class 18, 100 bytes + name
//     info::encode_end_of_file(meta)           class 20
//     info::encode_streams(entries)            class 22
//     info::encode_network_open(meta)          class 34, 56 bytes
//     info::encode_attribute_tag(meta)         class 35
//   File-system classes (InfoType 2):
//     info::encode_fs_volume(now_filetime)     class 1, 32 bytes, label "Brantel"
//     info::encode_fs_size(sizes)              class 3, 24 bytes
//     info::encode_fs_device()                 class 4, 8 bytes
//     info::encode_fs_attribute()              class 5, 20 bytes, "NTFS"
//     info::encode_fs_full_size(sizes)         class 7, 32 bytes
//     VolumeSizes::of(path)                    host figures (statvfs); the only host call here
//     VolumeSizes::from_host(...)              the same arithmetic from given statvfs fields
//     info::filetime_now()                     current time as FILETIME (reads the clock)
//   Security (InfoType 3):
//     info::encode_security(owner_uid, group_gid)   84-byte self-relative descriptor
//   SET_INFO:
//     RenameInfo::parse(buffer)                FileRenameInformation (class 10)
//     info::set_info_response()                8-byte SET_INFO response body
//   QUERY_INFO response:
//     info::query_info_response(data)          StructureSize 9, offset 72, length, data
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/smb2/codec.hpp"
#include "engine/share/vfs_meta.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::info {

// InfoType values.
inline constexpr std::uint8_t type_file = 1;
inline constexpr std::uint8_t type_filesystem = 2;
inline constexpr std::uint8_t type_security = 3;

// File information classes.
namespace file_class {
inline constexpr std::uint8_t basic = 4;
inline constexpr std::uint8_t standard = 5;
inline constexpr std::uint8_t internal = 6;
inline constexpr std::uint8_t ea = 7;
inline constexpr std::uint8_t access = 8;
inline constexpr std::uint8_t rename = 10;
inline constexpr std::uint8_t disposition = 13;
inline constexpr std::uint8_t position = 14;
inline constexpr std::uint8_t mode = 16;
inline constexpr std::uint8_t alignment = 17;
inline constexpr std::uint8_t all = 18;
inline constexpr std::uint8_t allocation = 19;
inline constexpr std::uint8_t end_of_file = 20;
inline constexpr std::uint8_t stream = 22;
inline constexpr std::uint8_t network_open = 34;
inline constexpr std::uint8_t attribute_tag = 35;
}  // namespace file_class

// File-system information classes.
namespace fs_class {
inline constexpr std::uint8_t volume = 1;
inline constexpr std::uint8_t size = 3;
inline constexpr std::uint8_t device = 4;
inline constexpr std::uint8_t attribute = 5;
inline constexpr std::uint8_t full_size = 7;
}  // namespace fs_class

// The volume label reported by FileFsVolumeInformation.
inline constexpr std::string_view volume_label = "Brantel";
// The name of the unnamed data stream in FileStreamInformation.
inline constexpr std::string_view default_stream_name = "::$DATA";

// Volume figures in bytes, and the allocation-unit geometry the share reports.
struct VolumeSizes {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::uint32_t sectors_per_unit = 1;
    std::uint32_t bytes_per_sector = 4096;

    // statvfs of `host_path`; when that fails the byte figures are 0 (geometry 1 and 4096).
    static VolumeSizes of(const std::string& host_path);
    // The arithmetic of `of` on statvfs fields: block size raised to 512, products saturating.
    static VolumeSizes from_host(std::uint64_t fragment_size, std::uint64_t blocks,
                                 std::uint64_t blocks_free, std::uint64_t blocks_available);

    bool operator==(const VolumeSizes&) const = default;
};

// One entry of FileStreamInformation, e.g. {":name:$DATA", 10, 10}.
struct StreamEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t allocation_size = 0;
};

struct ParseError {
    enum class Kind {
        Truncated,       // shorter than the 20-byte fixed part (or empty)
        NameOutOfRange,  // FileNameLength runs past the buffer
        OddNameLength,   // `value` is the odd FileNameLength
        BadName,         // not valid UTF-16 (unpaired surrogate)
    };
    Kind kind;
    wire::Truncated truncated{};
    std::uint32_t value = 0;

    std::string text() const;
    bool operator==(const ParseError&) const = default;
};

struct RenameInfo {
    std::string name;  // UTF-8, a path from the share root as sent
    bool replace_if_exists = false;

    static Result<RenameInfo, ParseError> parse(wire::ByteView buffer);

    bool operator==(const RenameInfo&) const = default;
};

wire::Bytes encode_basic(const vfs::Meta& meta);
wire::Bytes encode_standard(const vfs::Meta& meta, bool directory);
wire::Bytes encode_internal(std::uint64_t file_number);
wire::Bytes encode_ea();
wire::Bytes encode_access(std::uint32_t granted_access);
wire::Bytes encode_position();
wire::Bytes encode_mode();
wire::Bytes encode_alignment();
// `path` is the share-relative path with its leading backslash. Error "file name".
Result<wire::Bytes, EncodeError> encode_all(const vfs::Meta& meta, bool directory,
                                            std::string_view path, std::uint32_t granted_access);
wire::Bytes encode_end_of_file(const vfs::Meta& meta);
// Errors "stream name" and "stream entry".
Result<wire::Bytes, EncodeError> encode_streams(std::span<const StreamEntry> entries);
wire::Bytes encode_network_open(const vfs::Meta& meta);
wire::Bytes encode_attribute_tag(const vfs::Meta& meta);

wire::Bytes encode_fs_volume(std::uint64_t creation_filetime);
wire::Bytes encode_fs_size(const VolumeSizes& sizes);
wire::Bytes encode_fs_device();
wire::Bytes encode_fs_attribute();
wire::Bytes encode_fs_full_size(const VolumeSizes& sizes);

// The current time as FILETIME; a clock before 1970 gives 1970-01-01.
std::uint64_t filetime_now();

wire::Bytes encode_security(std::uint32_t owner_uid, std::uint32_t group_gid);

wire::Bytes set_info_response();

// QUERY_INFO (and QUERY_DIRECTORY) response body around `data`. Error "output buffer" when the
// data does not fit 32 bits.
Result<wire::Bytes, EncodeError> query_info_response(wire::ByteView data);

}  // namespace brantel_engine::smb2::info
