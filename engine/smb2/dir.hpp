// The SMB2 QUERY_DIRECTORY request, the directory entries of the one information class served
// (FileIdBothDirectoryInformation) and the search-pattern matcher.
//
// Entry points:
//   QueryDirectoryRequest::parse(message)   decode a request (bytes from the SMB2 header start)
//   dir::encode_entries(out, entries, class, limit)   append whole entries that fit the limit
//   dir::entry_size(name)                   the bytes one entry takes
//   dir::matches_pattern(pattern, name)     "*" and "?" wildcards, case-insensitive
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/smb2/codec.hpp"
#include "engine/share/vfs_meta.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::dir {

inline constexpr std::uint16_t request_structure_size = 33;
inline constexpr std::size_t request_fixed_size = 96;  // header + fixed body

// FileInformationClass values.
inline constexpr std::uint8_t file_both_directory_information = 3;
inline constexpr std::uint8_t file_id_both_directory_information = 37;

// QUERY_DIRECTORY Flags.
namespace flags {
inline constexpr std::uint8_t restart_scans = 0x01;
inline constexpr std::uint8_t return_single_entry = 0x02;
inline constexpr std::uint8_t index_specified = 0x04;
inline constexpr std::uint8_t reopen = 0x10;
}  // namespace flags

struct ParseError {
    enum class Kind {
        Truncated,          // `truncated` names the first missing field
        BadStructureSize,   // `value` is the StructureSize found
        PatternOutOfRange,  // FileNameOffset + FileNameLength runs past the message
        BadPattern,         // the pattern is not valid UTF-16LE
    };
    Kind kind;
    wire::Truncated truncated{};
    std::uint32_t value = 0;

    std::string text() const;
    bool operator==(const ParseError&) const = default;
};

struct QueryDirectoryRequest {
    std::string pattern;  // UTF-8; empty when the request carries none
    FileId file_id;
    std::uint32_t file_index = 0;
    std::uint32_t output_buffer_length = 0;
    std::uint8_t file_information_class = 0;
    std::uint8_t flags = 0;

    static Result<QueryDirectoryRequest, ParseError> parse(wire::ByteView message);

    bool operator==(const QueryDirectoryRequest&) const = default;
};

struct EncodeError {
    enum class Kind {
        UnservedClass,  // `info_class` is not FileIdBothDirectoryInformation
        TooLarge,       // `field` ("file name", "entry offset") does not fit 32 bits
    };
    Kind kind;
    std::uint8_t info_class = 0;
    std::string_view field;

    std::string text() const;
    bool operator==(const EncodeError&) const = default;
};

// The bytes one entry called `name` takes in an answer, its padding included.
std::size_t entry_size(std::string_view name);

// Appends entries in order while the bytes appended by this call stay within `limit`; stops at
// the first entry that would pass it. Every entry is padded to a multiple of 8, the last too.
// Returns the number of entries written (possibly 0).
Result<std::size_t, EncodeError> encode_entries(wire::Bytes& out,
                                                std::span<const vfs::DirEntry> entries,
                                                std::uint8_t info_class, std::size_t limit);

// The empty pattern, "*" and "*.*" match everything; otherwise "*" matches any run and "?"
// exactly one character, comparing Unicode-lowercased text. DOS wildcards are literal.
bool matches_pattern(std::string_view pattern, std::string_view name);

}  // namespace brantel_engine::smb2::dir
