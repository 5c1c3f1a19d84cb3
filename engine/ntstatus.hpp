// NTSTATUS values answered by the SMB2 server.
#pragma once

#include <cstdint>

namespace brantel_engine::ntstatus {

// Names the 32-bit status codes a server puts in its SMB2 answers. The top two bits give the
// severity: 0 success, 1 informational, 2 warning, 3 error. For example, 0xC0000022 >> 30 is 3, an
// error, while 0x80000005 >> 30 is 2, a warning.
inline constexpr std::uint32_t success = 0x00000000;
// Has success severity although the operation is not finished, so a test of the severity bits
// alone does not tell it from a final answer.
inline constexpr std::uint32_t pending = 0x00000103;
// A warning: the answer still carries data, cut to the space given. buffer_too_small is the error
// counterpart.
inline constexpr std::uint32_t buffer_overflow = 0x80000005;
inline constexpr std::uint32_t no_more_files = 0x80000006;
inline constexpr std::uint32_t not_implemented = 0xC0000002;
inline constexpr std::uint32_t invalid_info_class = 0xC0000003;
inline constexpr std::uint32_t info_length_mismatch = 0xC0000004;
inline constexpr std::uint32_t invalid_handle = 0xC0000008;
inline constexpr std::uint32_t invalid_parameter = 0xC000000D;
inline constexpr std::uint32_t no_such_file = 0xC000000F;
inline constexpr std::uint32_t invalid_device_request = 0xC0000010;
inline constexpr std::uint32_t end_of_file = 0xC0000011;
// Has error severity, yet during session setup it means that the logon exchange goes on with
// another message.
inline constexpr std::uint32_t more_processing_required = 0xC0000016;
inline constexpr std::uint32_t access_denied = 0xC0000022;
inline constexpr std::uint32_t buffer_too_small = 0xC0000023;
inline constexpr std::uint32_t object_name_invalid = 0xC0000033;
inline constexpr std::uint32_t object_name_not_found = 0xC0000034;
inline constexpr std::uint32_t object_name_collision = 0xC0000035;
inline constexpr std::uint32_t object_path_not_found = 0xC000003A;
inline constexpr std::uint32_t sharing_violation = 0xC0000043;
inline constexpr std::uint32_t delete_pending = 0xC0000056;
inline constexpr std::uint32_t logon_failure = 0xC000006D;
inline constexpr std::uint32_t disk_full = 0xC000007F;
inline constexpr std::uint32_t insufficient_resources = 0xC000009A;
inline constexpr std::uint32_t file_is_a_directory = 0xC00000BA;
inline constexpr std::uint32_t not_supported = 0xC00000BB;
inline constexpr std::uint32_t network_name_deleted = 0xC00000C9;
inline constexpr std::uint32_t bad_network_name = 0xC00000CC;
inline constexpr std::uint32_t internal_error = 0xC00000E5;
inline constexpr std::uint32_t directory_not_empty = 0xC0000101;
inline constexpr std::uint32_t not_a_directory = 0xC0000103;
inline constexpr std::uint32_t name_too_long = 0xC0000106;
inline constexpr std::uint32_t cancelled = 0xC0000120;
inline constexpr std::uint32_t file_closed = 0xC0000128;
inline constexpr std::uint32_t io_device_error = 0xC0000185;
inline constexpr std::uint32_t user_session_deleted = 0xC0000203;
inline constexpr std::uint32_t not_found = 0xC0000225;

}  // namespace brantel_engine::ntstatus
