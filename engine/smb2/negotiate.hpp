// Codec of the SMB2 NEGOTIATE exchange: the client's request with its dialect list and SMB 3.1.1
// negotiate contexts, and the server's response. It decides nothing; the connection chooses the
// dialect and signing algorithm, requires what it needs and fills the response.
//
// Entry points:
//   NegotiateRequest::parse(message)        whole SMB2 message -> NegotiateRequest | DecodeError
//   NegotiateRequest::offers(dialect)       is a dialect in the list
//   NegotiateRequest::first_preauth()       first PreauthIntegrityCapabilities context or null
//   NegotiateRequest::first_signing()       first SigningCapabilities context or null
//   NegotiateResponse::encode()             response body (after the 64-byte header) | EncodeError
//   read_u16_list(reader, offset, count)    u16 list at a position, advancing it
//   parse_context(type, data)               one context's data -> NegotiateContext
//
// Offsets carried inside the messages (context offset, security buffer offset) count from the
// first byte of the SMB2 header; offsets in decode errors count from the first byte of the body.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::negotiate {

inline constexpr std::uint16_t dialect_311 = 0x0311;
// DialectRevision of the answer to an SMB1 NEGOTIATE that asks for SMB2.
inline constexpr std::uint16_t dialect_wildcard = 0x02FF;

namespace context_type {
inline constexpr std::uint16_t preauth_integrity = 1;
inline constexpr std::uint16_t encryption = 2;
inline constexpr std::uint16_t netname = 5;
inline constexpr std::uint16_t signing = 8;
}  // namespace context_type

inline constexpr std::uint16_t hash_sha512 = 1;
inline constexpr std::uint16_t request_structure_size = 36;
inline constexpr std::uint16_t response_structure_size = 65;
// 64-byte header + 64-byte fixed response body.
inline constexpr std::uint16_t security_buffer_offset = 128;

struct DecodeError {
    enum class Kind { Truncated, BadStructureSize, BadContextOffset };
    Kind kind;
    wire::Truncated truncated{};       // Truncated: offsets from the start of the body
    std::uint16_t structure_size = 0;  // BadStructureSize: the value found
    std::uint32_t context_offset = 0;  // BadContextOffset: the value found

    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

// One negotiate context of a request, decoded by type.
struct NegotiateContext {
    struct PreauthIntegrity {
        std::vector<std::uint16_t> hash_algorithms;
        wire::Bytes salt;
        bool operator==(const PreauthIntegrity&) const = default;
    };
    struct Encryption {
        std::vector<std::uint16_t> ciphers;
        bool operator==(const Encryption&) const = default;
    };
    struct Signing {
        std::vector<std::uint16_t> algorithms;
        bool operator==(const Signing&) const = default;
    };
    struct Other {
        std::uint16_t context_type = 0;
        wire::Bytes data;  // as received
        bool operator==(const Other&) const = default;
    };

    std::variant<PreauthIntegrity, Encryption, Signing, Other> value;
    bool operator==(const NegotiateContext&) const = default;
};

struct NegotiateRequest {
    std::vector<std::uint16_t> dialects;
    // Parsed only when NegotiateContextCount is not zero and 0x0311 is offered; else empty.
    std::vector<NegotiateContext> contexts;
    std::array<std::uint8_t, 16> client_guid{};
    std::uint32_t capabilities = 0;
    std::uint16_t security_mode = 0;

    static Result<NegotiateRequest, DecodeError> parse(wire::ByteView message);

    bool offers(std::uint16_t dialect) const;
    const NegotiateContext::PreauthIntegrity* first_preauth() const;
    const NegotiateContext::Signing* first_signing() const;
};

// Reads `count` little-endian u16 values at `offset` and advances it past them.
Result<std::vector<std::uint16_t>, wire::Truncated> read_u16_list(const wire::Reader& reader,
                                                                  std::size_t& offset,
                                                                  std::size_t count);

// Decodes one context's data; offsets of a Truncated error count inside `data`.
Result<NegotiateContext, wire::Truncated> parse_context(std::uint16_t type, wire::ByteView data);

// A context the server can write.
struct ResponseContext {
    struct PreauthIntegrity {
        std::uint16_t hash_algorithm = hash_sha512;
        wire::Bytes salt;
        bool operator==(const PreauthIntegrity&) const = default;
    };
    struct Signing {
        std::uint16_t algorithm = 0;
        bool operator==(const Signing&) const = default;
    };
    struct Netname {
        wire::Bytes data;
        bool operator==(const Netname&) const = default;
    };

    std::variant<PreauthIntegrity, Signing, Netname> value;
    bool operator==(const ResponseContext&) const = default;
};

// A field that does not fit its wire width; `field` is one of the names below.
struct EncodeError {
    std::string field;
    std::size_t length = 0;

    std::string text() const;
    bool operator==(const EncodeError&) const = default;
};

namespace field {
inline constexpr const char* security_buffer = "security buffer";
inline constexpr const char* context_count = "negotiate context count";
inline constexpr const char* context_offset = "negotiate context offset";
inline constexpr const char* preauth_context = "preauth context";
inline constexpr const char* netname_context = "netname context";
}  // namespace field

struct NegotiateResponse {
    std::uint16_t security_mode = 1;
    std::uint16_t dialect = dialect_311;
    std::array<std::uint8_t, 16> server_guid{};
    std::uint32_t capabilities = 0;
    std::uint32_t max_transact_size = 0;
    std::uint32_t max_read_size = 0;
    std::uint32_t max_write_size = 0;
    std::uint64_t system_time = 0;  // FILETIME
    wire::Bytes security_buffer;
    std::vector<ResponseContext> contexts;

    // The body that follows the 64-byte header.
    Result<wire::Bytes, EncodeError> encode() const;
};

}  // namespace brantel_engine::smb2::negotiate
