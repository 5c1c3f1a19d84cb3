/*
 * Turns an SMB2 LOCK request into a list of byte ranges with their flags and builds the fixed
 * reply body. Parsing reads the whole message, so its offsets count from the SMB2 header, and it
 * returns the first fault it meets; a request comes back complete or not at all.
 */
#include "engine/smb2/lock.hpp"

#include <fmt/format.h>

namespace brantel_engine::smb2::lock {

std::string ParseError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return truncated.text();
        case Kind::BadStructureSize:
            return fmt::format("lock request structure size {} is not {}", value,
                               request_structure_size);
        case Kind::NoLocks:
            return "lock request carries no lock elements";
    }
    return {};
}

Result<LockRequest, ParseError> LockRequest::parse(wire::ByteView message) {
    const wire::Reader in(message);
    auto trunc = [](wire::Truncated t) { return ParseError{ParseError::Kind::Truncated, t}; };
    const std::uint16_t structure = TRY_MAP(in.u16(64), trunc);
    if (structure != request_structure_size)
        return Err{ParseError{ParseError::Kind::BadStructureSize, {}, structure}};
    const std::uint16_t count = TRY_MAP(in.u16(66), trunc);
    if (count == 0) return Err{ParseError{ParseError::Kind::NoLocks}};

    LockRequest req;
    req.lock_sequence = TRY_MAP(in.u32(68), trunc);
    req.file_id = TRY_MAP(FileId::read(in, 72), trunc);
    // The count is 16 bits wide, so at most 65535 elements are reserved before the first is read.
    req.elements.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Element 0 starts at 88, element 2 at 88 + 2 * 24 = 136. Taking all 24 bytes at once
        // keeps the unchecked loads below in range; the last four bytes are not used.
        const std::size_t at = request_fixed_size + i * element_size;
        auto element = TRY_MAP(in.bytes(at, element_size), trunc);
        req.elements.push_back(LockElement{wire::load_u64(element.data()),
                                           wire::load_u64(element.data() + 8),
                                           wire::load_u32(element.data() + 16)});
    }
    return req;
}

wire::Bytes lock_response() {
    return wire::Writer(4).u16(4).u16(0).take();
}

}  // namespace brantel_engine::smb2::lock
