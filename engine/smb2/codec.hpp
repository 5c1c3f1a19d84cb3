// Pieces shared by the codecs of the SMB2 file commands (CREATE, QUERY_DIRECTORY, QUERY_INFO,
// SET_INFO, READ, WRITE, FLUSH, CLOSE, LOCK, IOCTL).
//
// Entry points:
//   FileId                      16-byte SMB2 file id (persistent half, volatile half)
//   FileId::read(reader, off)   decode one at an absolute offset of a message
//   FileId::write(writer)       append the 16 wire bytes
//   EncodeError                 an answer field whose value does not fit its wire width
//   filetime_from_unix(s, ns)   Unix seconds and nanoseconds to a saturating FILETIME
//   utf8_lossy(bytes)           bytes as UTF-8 text, invalid bytes becoming U+FFFD
//   utf16le_lossy(text)         UTF-8 to UTF-16LE, invalid bytes becoming U+FFFD
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2 {

// The 16-byte file id of SMB2: persistent half then volatile half, both little-endian u64.
struct FileId {
    std::uint64_t persistent = 0;
    std::uint64_t volatile_ = 0;

    static Result<FileId, wire::Truncated> read(const wire::Reader& in, std::size_t offset);
    void write(wire::Writer& out) const;

    bool operator==(const FileId&) const = default;
};

// The FileId a client sends in a related compound member to mean "the file just created".
inline constexpr FileId related_file_id{~std::uint64_t{0}, ~std::uint64_t{0}};

// An answer could not be encoded because a length or offset does not fit its field. The file
// operations answer it with STATUS_INSUFFICIENT_RESOURCES.
struct EncodeError {
    std::string_view field;  // e.g. "read data", "create context length"

    std::string text() const;
    bool operator==(const EncodeError&) const = default;
};

// FILETIME of 1970-01-01T00:00:00Z: 100-nanosecond intervals since 1601-01-01.
inline constexpr std::uint64_t filetime_unix_epoch = 116444736000000000ULL;

// Unix time to FILETIME: seconds below 0 count as 0, nanoseconds are clamped to 0..999999999,
// and every step saturates at 2^64 - 1 instead of wrapping.
std::uint64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

std::string utf8_lossy(wire::ByteView bytes);

// Names on the wire: UTF-8 text to UTF-16LE, each invalid UTF-8 byte becoming U+FFFD, so a
// host name that is not valid UTF-8 is still answered rather than dropped.
wire::Bytes utf16le_lossy(std::string_view utf8);

}  // namespace brantel_engine::smb2
