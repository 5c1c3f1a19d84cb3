/*
 * Converts between the 64 wire bytes of an SMB2 header and a Header value. Parsing checks
 * identifier, structure size and field lengths in wire order, so the error describes the first
 * problem met, and HeaderError::text turns it into a message. Encoding appends to a caller's
 * buffer and cannot fail. Both directions use the same fixed offsets, so a layout change has to be
 * made in each.
 */
#include "engine/smb2/header.hpp"

#include <fmt/format.h>

namespace brantel_engine::smb2::header {

std::string HeaderError::text() const {
    switch (kind) {
        case Kind::Truncated: return truncated.text();
        case Kind::MissingProtocolId: return "missing SMB2 protocol identifier";
        case Kind::BadStructureSize:
            return fmt::format("header structure size {} is not 64", structure_size);
    }
    return {};
}

namespace {
HeaderError trunc(wire::ByteView in, std::size_t offset, std::size_t wanted) {
    return HeaderError{HeaderError::Kind::Truncated, wire::truncated_at(in, offset, wanted), 0};
}
}  // namespace

Result<Header, HeaderError> Header::parse(wire::ByteView in) {
    if (in.size() < 4) return Err{trunc(in, 0, 4)};
    if (!std::equal(protocol_id.begin(), protocol_id.end(), in.begin()))
        return Err{HeaderError{HeaderError::Kind::MissingProtocolId}};
    // The structure size is judged before the later fields are length-checked, so a wrong size is
    // reported even when the input is also too short.
    if (in.size() < 6) return Err{trunc(in, 4, 2)};
    const auto structure = wire::load_u16(in.data() + 4);
    if (structure != 64) return Err{HeaderError{HeaderError::Kind::BadStructureSize, {}, structure}};

    // Each field in wire order needs its bytes.
    auto need = [&](std::size_t offset, std::size_t size) { return in.size() >= offset + size; };
    static constexpr std::pair<std::size_t, std::size_t> leading[] = {
        {6, 2}, {8, 4}, {12, 2}, {14, 2}, {16, 4}, {20, 4}, {24, 8}};
    // Stops at the first field that does not fit: 10 bytes hold {6, 2} but not {8, 4}, so the
    // error names offset 8, width 4.
    for (auto [off, size] : leading)
        if (!need(off, size)) return Err{trunc(in, off, size)};

    Header h;
    h.credit_charge = wire::load_u16(in.data() + 6);
    h.status = wire::load_u32(in.data() + 8);
    h.command = wire::load_u16(in.data() + 12);
    h.credits = wire::load_u16(in.data() + 14);
    h.flags = wire::load_u32(in.data() + 16);
    h.next_command = wire::load_u32(in.data() + 20);
    h.message_id = wire::load_u64(in.data() + 24);
    // The flag decides how bytes 32 to 39 are read: one 64-bit id, or two 32-bit fields.
    if (h.flags & flags::async_command) {
        if (!need(32, 8)) return Err{trunc(in, 32, 8)};
        h.form = Async{wire::load_u64(in.data() + 32)};
    } else {
        if (!need(32, 4)) return Err{trunc(in, 32, 4)};
        if (!need(36, 4)) return Err{trunc(in, 36, 4)};
        h.form = Sync{wire::load_u32(in.data() + 32), wire::load_u32(in.data() + 36)};
    }
    if (!need(40, 8)) return Err{trunc(in, 40, 8)};
    h.session_id = wire::load_u64(in.data() + 40);
    if (!need(48, 16)) return Err{trunc(in, 48, 16)};
    std::copy(in.begin() + 48, in.begin() + 64, h.signature.begin());
    return h;
}

void Header::encode(wire::Bytes& out) const {
    const auto start = out.size();
    out.resize(start + header_size);
    // Taken after the resize, which may move the buffer.
    std::uint8_t* p = out.data() + start;
    std::copy(protocol_id.begin(), protocol_id.end(), p);
    wire::store_u16(p + 4, 64);
    wire::store_u16(p + 6, credit_charge);
    wire::store_u32(p + 8, status);
    wire::store_u16(p + 12, command);
    wire::store_u16(p + 14, credits);
    wire::store_u32(p + 16, flags);
    wire::store_u32(p + 20, next_command);
    wire::store_u64(p + 24, message_id);
    // The layout follows form, not flags; the caller keeps async_command in step with it, or parse
    // would read these bytes as the other form.
    if (auto* a = std::get_if<Async>(&form)) {
        wire::store_u64(p + 32, a->async_id);
    } else {
        const auto& s = std::get<Sync>(form);
        wire::store_u32(p + 32, s.reserved);
        wire::store_u32(p + 36, s.tree_id);
    }
    wire::store_u64(p + 40, session_id);
    std::copy(signature.begin(), signature.end(), p + 48);
}

}  // namespace brantel_engine::smb2::header
