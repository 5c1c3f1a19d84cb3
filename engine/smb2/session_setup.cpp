/*
 * Decodes SESSION_SETUP requests and encodes the response body around an opaque token. The parser
 * reads the fixed fields from the body but takes the security buffer from the whole message,
 * because its offset counts from the header. Errors carry the offset in whichever of the two was
 * being read.
 */
#include "engine/smb2/session_setup.hpp"

#include <fmt/format.h>

#include "engine/smb2/header.hpp"

namespace brantel_engine::smb2::session_setup {

std::string DecodeError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return "session setup request: " + truncated.text();
        case Kind::BadStructureSize:
            return fmt::format("session setup request structure size {} is not 25", structure_size);
    }
    return {};
}

std::string EncodeError::text() const {
    return fmt::format("session setup response: {} of {} bytes does not fit its field", field,
                       length);
}

namespace {

DecodeError truncated(wire::Truncated t) {
    return DecodeError{DecodeError::Kind::Truncated, t};
}

// Fixed fields after StructureSize, in wire order (body offset, size).
constexpr std::pair<std::size_t, std::size_t> fixed_fields[] = {{2, 1},  {3, 1},  {4, 4}, {8, 4},
                                                                {12, 2}, {14, 2}, {16, 8}};

}  // namespace

Result<SessionSetupRequest, DecodeError> SessionSetupRequest::parse(wire::ByteView message) {
    const wire::ByteView body =
        message.size() > header_size ? message.subspan(header_size) : wire::ByteView{};
    const auto structure = TRY_MAP(wire::Reader(body).u16(0), truncated);
    if (structure != request_structure_size)
        return Err{DecodeError{DecodeError::Kind::BadStructureSize, {}, structure}};
    // Must pass before the unchecked loads below: the last entry, 8 bytes at 16, means that the
    // body holds at least 24 bytes.
    for (auto [off, size] : fixed_fields)
        if (body.size() < off + size) return Err{truncated(wire::truncated_at(body, off, size))};

    SessionSetupRequest req;
    const std::uint8_t flags = body[2];
    // Only bit 0 is kept; the other flag bits are dropped without an error.
    req.binding = (flags & flag_binding) != 0;
    req.security_mode = body[3];
    const auto buffer_offset = wire::load_u16(body.data() + 12);
    const auto buffer_length = wire::load_u16(body.data() + 14);
    req.previous_session_id = wire::load_u64(body.data() + 16);

    // The offset counts from the header and is otherwise unrestricted: the buffer only has to
    // lie inside the message.
    const auto buffer =
        TRY_MAP(wire::Reader(message).bytes(buffer_offset, buffer_length), truncated);
    // Copied, so the request does not depend on the message buffer after parsing.
    req.security_buffer.assign(buffer.begin(), buffer.end());
    return req;
}

Result<wire::Bytes, EncodeError> encode_response(std::uint16_t session_flags,
                                                 wire::ByteView token) {
    // The length field has 16 bits, so 65535 bytes is the longest token accepted.
    if (token.size() > 0xFFFF) return Err{EncodeError{field_security_buffer, token.size()}};
    wire::Writer w(8 + token.size());
    // The offset is 72 even when the token is empty; the zero length then marks it as absent.
    w.u16(response_structure_size).u16(session_flags).u16(response_buffer_offset);
    w.u16(static_cast<std::uint16_t>(token.size()));
    w.bytes(token);
    return w.take();
}

}  // namespace brantel_engine::smb2::session_setup
