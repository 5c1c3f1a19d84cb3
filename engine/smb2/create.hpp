// The SMB2 CREATE exchange: the request with its create-context chain, and the response.
//
// Entry points:
//   CreateRequest::parse(message)   decode a CREATE request (bytes from the SMB2 header start)
//   parse_contexts(area)            decode a create-context chain
//   CreateContext::tag()            a context's four-byte name as text
//   Access::specific(mask)          generic access rights to file-specific rights
//   CreateResponse::encode()        the CREATE response body (follows the 64-byte header)
//   create::ParseError              every way a request is refused; the caller picks the status
//
// Create contexts whose name is not exactly four bytes (the GUID-named contexts of newer
// clients) are skipped: a server must ignore contexts it does not know, and failing the whole
// CREATE for them would shut such clients out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/smb2/codec.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::create {

inline constexpr std::uint16_t request_structure_size = 57;
inline constexpr std::size_t request_fixed_size = 120;  // header + fixed body
inline constexpr std::uint16_t response_structure_size = 89;
inline constexpr std::size_t response_fixed_size = 88;
inline constexpr std::size_t context_header_size = 16;

// CreateDisposition values.
namespace disposition {
inline constexpr std::uint8_t supersede = 0;
inline constexpr std::uint8_t open = 1;
inline constexpr std::uint8_t create = 2;
inline constexpr std::uint8_t open_if = 3;
inline constexpr std::uint8_t overwrite = 4;
inline constexpr std::uint8_t overwrite_if = 5;
}  // namespace disposition

// CreateAction values of the response.
namespace action {
inline constexpr std::uint8_t opened = 1;
inline constexpr std::uint8_t created = 2;
inline constexpr std::uint8_t overwritten = 3;
}  // namespace action

// CreateOptions bits the file operations look at.
namespace options {
inline constexpr std::uint32_t directory_file = 0x00000001;
inline constexpr std::uint32_t write_through = 0x00000002;
inline constexpr std::uint32_t non_directory_file = 0x00000040;
inline constexpr std::uint32_t delete_on_close = 0x00001000;
}  // namespace options

namespace access {
inline constexpr std::uint32_t file_read_data = 0x00000001;
inline constexpr std::uint32_t file_write_data = 0x00000002;
inline constexpr std::uint32_t file_append_data = 0x00000004;
inline constexpr std::uint32_t file_write_attributes = 0x00000100;
inline constexpr std::uint32_t delete_ = 0x00010000;
inline constexpr std::uint32_t maximum_allowed = 0x02000000;
inline constexpr std::uint32_t file_all_access = 0x001F01FF;
}  // namespace access

struct ParseError {
    enum class Kind {
        Truncated,               // `truncated` names the first missing field
        BadStructureSize,        // `value` is the StructureSize found
        NameOutOfRange,          // NameOffset + NameLength runs past the message
        BadName,                 // the name is not valid UTF-16LE (odd length, lone surrogate)
        ContextsOutOfRange,      // CreateContextsOffset + CreateContextsLength runs past it
        ContextTruncated,        // fewer than 16 bytes at `value`, a context's start in the area
        ContextNextOutOfRange,   // the context at `value` has a Next past the area's end
        ContextFieldOutOfRange,  // the name or data of the context at `value` lies outside it
        BadDisposition,          // `value` is the CreateDisposition found (6 or more)
    };
    Kind kind;
    wire::Truncated truncated{};
    std::uint64_t value = 0;

    std::string text() const;
    bool operator==(const ParseError&) const = default;
};

struct CreateContext {
    std::uint32_t code = 0;  // the four name bytes read little-endian
    wire::Bytes data;

    // A context named by four ASCII characters, e.g. CreateContext::named("MxAc", data).
    static CreateContext named(std::string_view four, wire::Bytes data);
    // The name as text: UTF-8 with replacement characters, trailing NULs removed.
    std::string tag() const;

    bool operator==(const CreateContext&) const = default;
};

struct CreateRequest {
    std::string name;  // UTF-8; empty for the share root
    std::vector<CreateContext> contexts;
    std::uint64_t smb_create_flags = 0;
    std::uint32_t impersonation_level = 0;
    std::uint32_t desired_access = 0;  // already passed through Access::specific
    std::uint32_t file_attributes = 0;
    std::uint32_t share_access = 0;
    std::uint32_t create_options = 0;
    std::uint8_t create_disposition = 0;
    std::uint8_t requested_oplock_level = 0;

    // `message` runs from the first byte of the SMB2 header to the end of this request.
    static Result<CreateRequest, ParseError> parse(wire::ByteView message);

    bool operator==(const CreateRequest&) const = default;
};

// Reads a create-context chain; offsets in errors count from the start of `area`.
Result<std::vector<CreateContext>, ParseError> parse_contexts(wire::ByteView area);

struct Access {
    // Generic rights (GENERIC_READ/WRITE/EXECUTE/ALL) replaced by the file rights they stand for;
    // every other bit, MAXIMUM_ALLOWED included, is kept.
    static std::uint32_t specific(std::uint32_t desired);
};

struct CreateResponse {
    std::vector<CreateContext> contexts;
    std::uint64_t creation_time = 0;
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t change_time = 0;
    std::uint64_t allocation_size = 0;
    std::uint64_t end_of_file = 0;
    FileId file_id;
    std::uint32_t file_attributes = 0;
    std::uint8_t create_action = 0;
    std::uint8_t oplock_level = 0;
    std::uint8_t flags = 0;

    // The response body. Errors name "create context length", "create context offset",
    // "create contexts offset" or "create contexts length".
    Result<wire::Bytes, EncodeError> encode() const;
};

}  // namespace brantel_engine::smb2::create
