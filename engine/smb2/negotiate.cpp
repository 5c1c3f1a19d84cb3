/*
 * Decodes a client's NEGOTIATE request and encodes the server's answer. On the way in, the fixed
 * fields are bounds-checked first, then the dialect list is read, and the contexts follow if the
 * list holds 3.1.1; every fault ends the parse with a typed error. On the way out, the fixed part
 * is written with a zero context offset that is patched once the padded position of the first
 * context is known. Both directions work on the body and convert by the 64-byte header size where
 * the wire counts from the header.
 */
#include "engine/smb2/negotiate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/smb2/header.hpp"

namespace brantel_engine::smb2::negotiate {

std::string DecodeError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return "negotiate request: " + truncated.text();
        case Kind::BadStructureSize:
            return fmt::format("negotiate request structure size {} is not 36", structure_size);
        case Kind::BadContextOffset:
            return fmt::format("negotiate context offset {} is not usable", context_offset);
    }
    return {};
}

std::string EncodeError::text() const {
    return fmt::format("negotiate response: {} of {} bytes does not fit its field", field, length);
}

namespace {

DecodeError truncated(wire::Truncated t) {
    return DecodeError{DecodeError::Kind::Truncated, t};
}

// Fixed request fields in wire order (body offset, size): each must fit before the next is read.
constexpr std::pair<std::size_t, std::size_t> fixed_fields[] = {
    {2, 2}, {4, 2}, {6, 2}, {8, 4}, {12, 16}, {28, 4}, {32, 2}, {34, 2}};

// Rounds up to a multiple of 8: 46 + 7 = 53, and clearing the low three bits gives 48, while 48 +
// 7 = 55 falls back to 48.
std::size_t align8(std::size_t n) {
    return (n + 7) & ~std::size_t{7};
}

}  // namespace

Result<std::vector<std::uint16_t>, wire::Truncated> read_u16_list(const wire::Reader& reader,
                                                                  std::size_t& offset,
                                                                  std::size_t count) {
    std::vector<std::uint16_t> out;
    // The count comes from the wire: never reserve more than the input could hold.
    out.reserve(std::min(count, reader.size() / 2));
    for (std::size_t i = 0; i < count; ++i) {
        // A failed read returns with `offset` still at the value that was missing; it is not put
        // back to the start of the list.
        out.push_back(TRY(reader.u16(offset)));
        offset += 2;
    }
    return out;
}

// `data` spans exactly one context's DataLength, so a count that is too large ends in a Truncated
// error instead of reading into the next context. Bytes left over after the decoded fields are
// ignored.
Result<NegotiateContext, wire::Truncated> parse_context(std::uint16_t type, wire::ByteView data) {
    wire::Reader r(data);
    std::size_t pos = 0;
    switch (type) {
        case context_type::preauth_integrity: {
            const auto hash_count = TRY(r.u16(0));
            const auto salt_len = TRY(r.u16(2));
            // The hash list starts after the two 16-bit counts, and reading it moves `pos` to the
            // salt: with two hashes the salt begins at 4 + 2 * 2 = 8.
            pos = 4;
            NegotiateContext::PreauthIntegrity p;
            p.hash_algorithms = TRY(read_u16_list(r, pos, hash_count));
            auto salt = TRY(r.bytes(pos, salt_len));
            p.salt.assign(salt.begin(), salt.end());
            return NegotiateContext{p};
        }
        case context_type::encryption: {
            const auto count = TRY(r.u16(0));
            pos = 2;
            return NegotiateContext{
                NegotiateContext::Encryption{TRY(read_u16_list(r, pos, count))}};
        }
        case context_type::signing: {
            const auto count = TRY(r.u16(0));
            pos = 2;
            return NegotiateContext{NegotiateContext::Signing{TRY(read_u16_list(r, pos, count))}};
        }
        default:
            return NegotiateContext{
                NegotiateContext::Other{type, wire::Bytes(data.begin(), data.end())}};
    }
}

Result<NegotiateRequest, DecodeError> NegotiateRequest::parse(wire::ByteView message) {
    // A message no longer than the header gives an empty body, so subspan is not called past the
    // end and the read of StructureSize reports the truncation.
    const wire::ByteView body =
        message.size() > header_size ? message.subspan(header_size) : wire::ByteView{};
    const wire::Reader r(body);

    const auto structure = TRY_MAP(r.u16(0), truncated);
    if (structure != request_structure_size)
        return Err{DecodeError{DecodeError::Kind::BadStructureSize, {}, structure}};
    // The loads below do no bounds checks of their own and rely on this loop. It also names the
    // first field that is cut: a 30-byte body fails at offset 28, with 2 of 4 bytes there.
    for (auto [off, size] : fixed_fields)
        if (body.size() < off + size) return Err{truncated(wire::truncated_at(body, off, size))};

    NegotiateRequest req;
    const auto dialect_count = wire::load_u16(body.data() + 2);
    req.security_mode = wire::load_u16(body.data() + 4);
    req.capabilities = wire::load_u32(body.data() + 8);
    std::copy_n(body.data() + 12, 16, req.client_guid.begin());
    const auto context_offset = wire::load_u32(body.data() + 28);
    const auto context_count = wire::load_u16(body.data() + 32);

    // The dialects follow the 36-byte fixed part directly. They must be read before the contexts,
    // because offers() below searches them.
    std::size_t pos = request_structure_size;
    req.dialects = TRY_MAP(read_u16_list(r, pos, dialect_count), truncated);

    // Contexts belong to 3.1.1 only; for older dialect lists the offset is never looked at.
    if (context_count == 0 || !req.offers(dialect_311)) return req;
    // The lower bound keeps the subtraction below from wrapping. An offset equal to the message
    // size passes here and fails in the loop, where the context header is reported as truncated.
    if (context_offset % 8 != 0 || context_offset < header_size || context_offset > message.size())
        return Err{DecodeError{DecodeError::Kind::BadContextOffset, {}, 0, context_offset}};

    pos = context_offset - header_size;
    // Each round consumes at least the 8-byte context header, so the message size limits the work
    // whatever the count claims.
    for (std::size_t i = 0; i < context_count; ++i) {
        // Padding is skipped before a following context, not after the last one, so a message may
        // end right after its last data byte. The header is 64 bytes long, so aligning the body
        // offset also aligns the message offset.
        if (i > 0) pos = align8(pos);
        const auto head = TRY_MAP(r.bytes(pos, 8), truncated);
        const auto type = wire::load_u16(head.data());
        const auto data_len = wire::load_u16(head.data() + 2);
        const auto data = TRY_MAP(r.bytes(pos + 8, data_len), truncated);
        // Offsets inside a context's data are moved to body offsets for the caller.
        const std::size_t data_at = pos + 8;
        auto ctx = TRY_MAP(parse_context(type, data), [&](wire::Truncated t) {
            return truncated(wire::Truncated{t.offset + data_at, t.wanted, t.available});
        });
        req.contexts.push_back(std::move(ctx));
        pos = data_at + data_len;
    }
    return req;
}

bool NegotiateRequest::offers(std::uint16_t dialect) const {
    return std::find(dialects.begin(), dialects.end(), dialect) != dialects.end();
}

// The pointer refers into `contexts`: it is valid while this request lives and the vector is not
// changed. Null means that the client sent no such context.
const NegotiateContext::PreauthIntegrity* NegotiateRequest::first_preauth() const {
    for (const auto& c : contexts)
        if (auto* p = std::get_if<NegotiateContext::PreauthIntegrity>(&c.value)) return p;
    return nullptr;
}

const NegotiateContext::Signing* NegotiateRequest::first_signing() const {
    for (const auto& c : contexts)
        if (auto* s = std::get_if<NegotiateContext::Signing>(&c.value)) return s;
    return nullptr;
}

namespace {

// Appends one context (header and data) to `w`; lengths are checked before anything is written.
Result<void, EncodeError> write_context(wire::Writer& w, const ResponseContext& ctx) {
    if (auto* p = std::get_if<ResponseContext::PreauthIntegrity>(&ctx.value)) {
        // The 6 bytes are the hash count, the salt length and the one hash id, so the longest salt
        // that fits is 65535 - 6 = 65529 bytes. DataLength leaves out the 8-byte context header.
        const std::size_t data_len = 6 + p->salt.size();
        if (data_len > 0xFFFF) return Err{EncodeError{field::preauth_context, data_len}};
        w.u16(context_type::preauth_integrity).u16(static_cast<std::uint16_t>(data_len)).u32(0);
        w.u16(1).u16(static_cast<std::uint16_t>(p->salt.size())).u16(p->hash_algorithm);
        w.bytes(p->salt);
    } else if (auto* s = std::get_if<ResponseContext::Signing>(&ctx.value)) {
        w.u16(context_type::signing).u16(4).u32(0);
        w.u16(1).u16(s->algorithm);
    } else {
        const auto& n = std::get<ResponseContext::Netname>(ctx.value);
        if (n.data.size() > 0xFFFF) return Err{EncodeError{field::netname_context, n.data.size()}};
        w.u16(context_type::netname).u16(static_cast<std::uint16_t>(n.data.size())).u32(0);
        w.bytes(n.data);
    }
    return {};
}

}  // namespace

Result<wire::Bytes, EncodeError> NegotiateResponse::encode() const {
    if (security_buffer.size() > 0xFFFF)
        return Err{EncodeError{field::security_buffer, security_buffer.size()}};
    if (contexts.size() > 0xFFFF) return Err{EncodeError{field::context_count, contexts.size()}};

    wire::Writer w(64 + security_buffer.size() + 64);
    w.u16(response_structure_size).u16(security_mode).u16(dialect);
    w.u16(static_cast<std::uint16_t>(contexts.size()));
    w.bytes(server_guid);
    w.u32(capabilities).u32(max_transact_size).u32(max_read_size).u32(max_write_size);
    w.u64(system_time).u64(0);  // ServerStartTime is never sent
    w.u16(security_buffer_offset).u16(static_cast<std::uint16_t>(security_buffer.size()));
    // Remembers where the context offset goes, since its value depends on the security buffer
    // written after it. Without contexts the zero stays.
    const std::size_t context_offset_at = w.size();
    w.u32(0);
    w.bytes(security_buffer);

    if (!contexts.empty()) {
        // The body starts 8-aligned (after the 64-byte header), so body alignment is header
        // alignment.
        w.pad_to(8);
        // With a 74-byte security buffer the body reaches 64 + 74 = 138, is padded to 144, and the
        // offset sent is 144 + 64 = 208.
        const std::size_t offset = w.size() + header_size;
        if (offset > 0xFFFFFFFFu) return Err{EncodeError{field::context_offset, offset}};
        w.put_u32(context_offset_at, static_cast<std::uint32_t>(offset));
        for (std::size_t i = 0; i < contexts.size(); ++i) {
            if (i > 0) w.pad_to(8);
            // An error here drops the writer with everything written so far, so the caller gets no
            // partial body.
            TRY(write_context(w, contexts[i]));
        }
    }
    return w.take();
}

}  // namespace brantel_engine::smb2::negotiate
