/*
 * Decodes a CREATE request and builds the body of its answer. CreateRequest::parse first proves
 * that the fixed part is complete, then follows the name and context offsets found there, both
 * counted from the start of the SMB2 header; parse_contexts walks the chain, whose inner offsets
 * count from the context holding them. The first failed check ends parsing with a ParseError.
 * CreateResponse::encode writes the fixed body, lays out the contexts apart from it, then patches
 * in their position and appends them.
 */
#include "engine/smb2/create.hpp"

#include <fmt/format.h>

#include <limits>

namespace brantel_engine::smb2::create {

std::string ParseError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return truncated.text();
        case Kind::BadStructureSize:
            return fmt::format("create request structure size {} is not {}", value,
                               request_structure_size);
        case Kind::NameOutOfRange:
            return "create name runs past the message";
        case Kind::BadName:
            return "create name is not valid UTF-16LE";
        case Kind::ContextsOutOfRange:
            return "create contexts run past the message";
        case Kind::ContextTruncated:
            return fmt::format("create context at offset {} is shorter than its header", value);
        case Kind::ContextNextOutOfRange:
            return fmt::format("create context at offset {} points past the context area", value);
        case Kind::ContextFieldOutOfRange:
            return fmt::format("create context at offset {} has its name or data outside it",
                               value);
        case Kind::BadDisposition:
            return fmt::format("create disposition {} is out of range", value);
    }
    return {};
}

namespace {

ParseError truncated(wire::Truncated t) {
    return ParseError{ParseError::Kind::Truncated, t};
}
ParseError error(ParseError::Kind kind, std::uint64_t value = 0) {
    return ParseError{kind, {}, value};
}

// The fields of the fixed part in wire order, to name the first one a short request lacks.
constexpr std::pair<std::size_t, std::size_t> fixed_fields[] = {
    {0, 64}, {64, 2}, {66, 1},  {67, 1},  {68, 4},  {72, 8},  {80, 8},  {88, 4},
    {92, 4}, {96, 4}, {100, 4}, {104, 4}, {108, 2}, {110, 2}, {112, 4}, {116, 4}};

// Subtracts instead of adding, so a huge offset or length cannot wrap round and pass. With limit
// 120, offset 100 and length 30 fail because 30 > 20, while offset 120 with length 0 still fits.
bool fits(std::size_t offset, std::size_t length, std::size_t limit) {
    return offset <= limit && length <= limit - offset;
}

}  // namespace

CreateContext CreateContext::named(std::string_view four, wire::Bytes data) {
    std::uint8_t name[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 4 && i < four.size(); ++i)
        name[i] = static_cast<std::uint8_t>(four[i]);
    // The same little-endian load is used when parsing, so codes compare equal whichever way a
    // context was made; "MxAc" gives 0x6341784D.
    return CreateContext{wire::load_u32(name), std::move(data)};
}

std::string CreateContext::tag() const {
    std::uint8_t name[4];
    wire::store_u32(name, code);
    std::string text = utf8_lossy(wire::ByteView(name, 4));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::uint32_t Access::specific(std::uint32_t desired) {
    // Drops the four generic bits first, then ORs in their file rights, so specific bits already
    // asked for survive. For example 0x82000000 becomes 0x02000000 | 0x00120089 = 0x02120089.
    std::uint32_t rights = desired & 0x0FFFFFFFu;
    if (desired & 0x80000000u) rights |= 0x00120089u;  // GENERIC_READ
    if (desired & 0x40000000u) rights |= 0x00130116u;  // GENERIC_WRITE, with DELETE
    if (desired & 0x20000000u) rights |= 0x001200A0u;  // GENERIC_EXECUTE
    if (desired & 0x10000000u) rights |= 0x001F01FFu;  // GENERIC_ALL
    return rights;
}

Result<std::vector<CreateContext>, ParseError> parse_contexts(wire::ByteView area) {
    std::vector<CreateContext> contexts;
    std::size_t pos = 0;
    for (;;) {
        // pos cannot pass area.size(), since next is checked against what is left, so the
        // subtraction does not wrap. An empty area fails here; parse makes the call only for a
        // nonzero length.
        if (area.size() - pos < context_header_size)
            return Err{error(ParseError::Kind::ContextTruncated, pos)};
        const std::uint8_t* p = area.data() + pos;
        const std::uint32_t next = wire::load_u32(p);
        std::size_t end = area.size();
        if (next != 0) {
            // A Next that lands exactly on the area's end passes here, but once the fields pass
            // too, the following round fails: with 24 bytes and next 24, ContextTruncated is
            // reported at 24.
            if (next > area.size() - pos)
                return Err{error(ParseError::Kind::ContextNextOutOfRange, pos)};
            end = pos + next;
        }
        const std::size_t length = end - pos;
        const std::size_t name_offset = wire::load_u16(p + 4);
        const std::size_t name_length = wire::load_u16(p + 6);
        const std::size_t data_offset = wire::load_u16(p + 10);
        const std::size_t data_length = wire::load_u32(p + 12);
        // Both ranges are held to this context's own length, so they cannot reach into the
        // following one. A context whose name would be skipped can still fail the chain here.
        if (!fits(name_offset, name_length, length) || !fits(data_offset, data_length, length))
            return Err{error(ParseError::Kind::ContextFieldOutOfRange, pos)};
        // Only four-byte names are ours to understand; GUID-named contexts and any other
        // length are skipped, as a server must ignore contexts it does not know.
        if (name_length == 4) {
            const std::uint8_t* data = p + data_offset;
            contexts.push_back(CreateContext{wire::load_u32(p + name_offset),
                                             wire::Bytes(data, data + data_length)});
        }
        if (next == 0) return contexts;
        pos = end;
    }
}

Result<CreateRequest, ParseError> CreateRequest::parse(wire::ByteView message) {
    // The ranges run without a gap up to byte 120, so passing this loop keeps the fixed-offset
    // loads below inside the message. A 90-byte message stops at {88, 4}, as 92 > 90.
    for (auto [offset, width] : fixed_fields)
        if (message.size() < offset + width)
            return Err{truncated(wire::truncated_at(message, offset, width))};
    const std::uint8_t* m = message.data();
    const std::uint16_t structure = wire::load_u16(m + 64);
    if (structure != request_structure_size)
        return Err{error(ParseError::Kind::BadStructureSize, structure)};

    CreateRequest req;
    const std::size_t name_offset = wire::load_u16(m + 108);
    const std::size_t name_length = wire::load_u16(m + 110);
    if (!fits(name_offset, name_length, message.size()))
        return Err{error(ParseError::Kind::NameOutOfRange)};
    auto name = wire::utf16le_decode(message.subspan(name_offset, name_length));
    if (!name) return Err{error(ParseError::Kind::BadName)};
    req.name = std::move(*name);

    const std::size_t contexts_offset = wire::load_u32(m + 112);
    const std::size_t contexts_length = wire::load_u32(m + 116);
    if (contexts_length != 0) {
        if (!fits(contexts_offset, contexts_length, message.size()))
            return Err{error(ParseError::Kind::ContextsOutOfRange)};
        req.contexts = TRY(parse_contexts(message.subspan(contexts_offset, contexts_length)));
    }

    const std::uint32_t disposition = wire::load_u32(m + 100);
    // Compared while still 32 bits wide: narrowed first, 256 would turn into 0 and pass as
    // supersede.
    if (disposition >= 6) return Err{error(ParseError::Kind::BadDisposition, disposition)};

    req.requested_oplock_level = m[67];
    req.impersonation_level = wire::load_u32(m + 68);
    req.smb_create_flags = wire::load_u64(m + 72);
    req.desired_access = Access::specific(wire::load_u32(m + 88));
    req.file_attributes = wire::load_u32(m + 92);
    req.share_access = wire::load_u32(m + 96);
    req.create_disposition = static_cast<std::uint8_t>(disposition);
    req.create_options = wire::load_u32(m + 104);
    return req;
}

Result<wire::Bytes, EncodeError> CreateResponse::encode() const {
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    wire::Writer body(response_fixed_size);
    body.u16(response_structure_size)
        .u8(oplock_level)
        .u8(flags)
        .u32(create_action)
        .u64(creation_time)
        .u64(last_access_time)
        .u64(last_write_time)
        .u64(change_time)
        .u64(allocation_size)
        .u64(end_of_file)
        .u32(file_attributes)
        .u32(0);
    file_id.write(body);
    // The fields before FileId take 64 bytes and FileId 16, which puts these two at 80 and 84; a
    // field added above would move both.
    body.u32(0).u32(0);  // CreateContextsOffset and CreateContextsLength, set below
    if (contexts.empty()) return body.take();

    wire::Writer area;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        const auto& c = contexts[i];
        if (c.data.size() > u32_max) return Err{EncodeError{"create context length"}};
        const std::size_t off = area.size();
        // The distance is known only now that this context's start is fixed. The last context
        // keeps the 0 written below, which marks the end of the chain.
        if (i > 0) {
            // Next of the previous context: the distance from it to this one.
            if (off - previous > u32_max) return Err{EncodeError{"create context offset"}};
            area.put_u32(previous, static_cast<std::uint32_t>(off - previous));
        }
        // The 16 header bytes, four name bytes and four zero bytes put the data at 24. Five data
        // bytes end at 29 and are padded to 32, so the next context starts on a multiple of 8,
        // while DataLength stays 5.
        area.u32(0).u16(16).u16(4).u16(0).u16(24).u32(static_cast<std::uint32_t>(c.data.size()));
        area.u32(c.code).u32(0).bytes(c.data);
        while ((area.size() - off) % 8 != 0) area.u8(0);
        previous = off;
    }
    // Counts from the SMB2 header although body starts after it: 64 + 88 = 152, where the area
    // lands when appended at body offset 88.
    constexpr std::uint64_t contexts_offset = 64 + response_fixed_size;
    if (contexts_offset > u32_max) return Err{EncodeError{"create contexts offset"}};
    if (area.size() > u32_max) return Err{EncodeError{"create contexts length"}};
    body.put_u32(80, static_cast<std::uint32_t>(contexts_offset));
    body.put_u32(84, static_cast<std::uint32_t>(area.size()));
    body.bytes(area.data());
    return body.take();
}

}  // namespace brantel_engine::smb2::create
