// Codec of the SMB2 SESSION_SETUP request and response bodies. The security buffer is carried
// as bytes; reading the SPNEGO token inside it is the spnego module's business and the session
// flow is the connection's.
//
// Entry points:
//   SessionSetupRequest::parse(message)          whole SMB2 message -> request | DecodeError
//   encode_response(session_flags, token)        response body (after the header) | EncodeError
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb2::session_setup {

inline constexpr std::uint16_t request_structure_size = 25;
inline constexpr std::uint16_t response_structure_size = 9;
// 64-byte header + 8-byte fixed response body.
inline constexpr std::uint16_t response_buffer_offset = 72;
// Flags bit 0 of the request: bind this session to another channel.
inline constexpr std::uint8_t flag_binding = 0x01;

struct DecodeError {
    enum class Kind { Truncated, BadStructureSize };
    Kind kind;
    // Offsets of the fixed fields count from the start of the body; the security buffer's
    // from the start of the header (as SecurityBufferOffset does).
    wire::Truncated truncated{};
    std::uint16_t structure_size = 0;  // BadStructureSize: the value found

    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

struct SessionSetupRequest {
    wire::Bytes security_buffer;
    std::uint64_t previous_session_id = 0;
    bool binding = false;
    std::uint8_t security_mode = 0;

    static Result<SessionSetupRequest, DecodeError> parse(wire::ByteView message);
};

struct EncodeError {
    std::string field;  // "security buffer"
    std::size_t length = 0;

    std::string text() const;
    bool operator==(const EncodeError&) const = default;
};

inline constexpr const char* field_security_buffer = "security buffer";

Result<wire::Bytes, EncodeError> encode_response(std::uint16_t session_flags, wire::ByteView token);

}  // namespace brantel_engine::smb2::session_setup
