/*
 * Checks how CREATE requests and their context chains are decoded, how CREATE responses are laid
 * out, and which contexts the fruit code answers. Builders assemble a valid context, chain or
 * whole message, and the refusal tests then overwrite single fields at fixed byte offsets, so
 * those offsets depend on the builders' layout. Responses are compared as hex text, which pins
 * field order, padding and the offsets and lengths written for the context area. The fruit tests
 * feed contexts straight into a request object, without parsing, and inspect the list that comes
 * back.
 */
#include "engine/smb2/create.hpp"

#include <gtest/gtest.h>

#include "engine/smb2/fruit.hpp"
#include "engine/smb2/header.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::smb2;
using brantel_test::hex;
using brantel_test::to_hex;
using K = create::ParseError::Kind;

namespace {

// Dereferences the encoder's result unchecked, so pass it text that is known to encode.
wire::Bytes utf16(std::string_view s) { return *wire::utf16le_encode(s); }

// One create context as a client lays it out: header, name at 16, data at the next 8-byte
// boundary, padded to 8.
wire::Bytes context(wire::ByteView name, wire::ByteView data, std::uint32_t next = 0) {
    // Rounds the end of the name up to a multiple of 8: a 4-byte name ends at 20 and puts data at
    // 24, a 16-byte name ends at 32 and stays there.
    const std::uint16_t data_offset = static_cast<std::uint16_t>((16 + name.size() + 7) / 8 * 8);
    wire::Writer w;
    w.u32(next).u16(16).u16(static_cast<std::uint16_t>(name.size())).u16(0);
    // Empty data gets offset 0 as well as length 0, and such a context ends after its padded name:
    // 24 bytes for a 4-byte name.
    w.u16(data.empty() ? 0 : data_offset).u32(static_cast<std::uint32_t>(data.size()));
    // The first padding must land on data_offset. It does because the writer holds nothing but
    // this context, so its size and the context's offsets agree.
    w.bytes(name).pad_to(8).bytes(data).pad_to(8);
    return w.take();
}
wire::Bytes context(std::string_view name, wire::ByteView data, std::uint32_t next = 0) {
    return context(wire::as_bytes(name), data, next);
}

// Chains contexts, setting each Next to the following context's distance.
wire::Bytes chain(std::vector<wire::Bytes> contexts) {
    wire::Bytes area;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        // The last context keeps the Next it was built with, 0 by default, which ends the chain.
        // Two 32-byte contexts therefore carry Next 32 and 0.
        if (i + 1 < contexts.size()) wire::store_u32(contexts[i].data(), contexts[i].size());
        area.insert(area.end(), contexts[i].begin(), contexts[i].end());
    }
    return area;
}

// The defaults describe a request that parses, so a test changes just the field it is about.
struct CreateFields {
    wire::Bytes name = utf16("dir\\a.txt");
    wire::Bytes contexts;
    std::uint16_t structure = 57;
    std::uint32_t disposition = 3;
    std::uint32_t access = 0x00120089;
};

// A CREATE request from the first header byte: name at 120, contexts at the next 8-byte boundary.
wire::Bytes create_message(const CreateFields& f) {
    wire::Bytes out;
    Header h;
    h.command = command::create;
    h.encode(out);
    // The 64-byte header plus 56 fixed body bytes. The refusal tests patch fields by absolute
    // position, so a change in the order or width of the writes below moves their targets.
    const std::size_t name_offset = 120;
    // For the default 18-byte name the text ends at 138 and the contexts start at 144. Without
    // contexts both offset and length are 0.
    const std::size_t ctx_offset =
        f.contexts.empty() ? 0 : (name_offset + f.name.size() + 7) / 8 * 8;
    wire::Writer w;
    w.u16(f.structure).u8(0).u8(0x09).u32(2).u64(0x10).u64(0);
    w.u32(f.access).u32(0x80).u32(7).u32(f.disposition).u32(0x40);
    w.u16(name_offset).u16(static_cast<std::uint16_t>(f.name.size()));
    w.u32(static_cast<std::uint32_t>(ctx_offset));
    w.u32(static_cast<std::uint32_t>(f.contexts.size()));
    w.bytes(f.name);
    // The writer starts at the body while ctx_offset counts from the header, hence the 64 added in
    // the padding loop.
    if (!f.contexts.empty()) {
        while (64 + w.size() < ctx_offset) w.u8(0);
        w.bytes(f.contexts);
    }
    out.insert(out.end(), w.data().begin(), w.data().end());
    return out;
}

// Sixteen raw bytes rather than text. Its length, not its value, is what sets it apart from the
// four-byte tags.
const wire::Bytes guid_name = hex("93ad25509cb411e7b42383de968bcd7c");

}  // namespace

TEST(Smb2Create, DecodesEveryField) {
    CreateFields f;
    const auto dhnq = hex("00000000000000000000000000000000");
    f.contexts = chain({context("DHnQ", dhnq), context(guid_name, hex("0100000000000000")),
                        context("MxAc", {})});
    // The parser stores the mapped rights, so the check below expects 0x00120089 and not the
    // generic bit sent here.
    f.access = 0x80000000;  // GENERIC_READ
    auto req = *create::CreateRequest::parse(create_message(f));
    EXPECT_EQ(req.name, "dir\\a.txt");
    EXPECT_EQ(req.smb_create_flags, 0x10u);
    EXPECT_EQ(req.impersonation_level, 2u);
    EXPECT_EQ(req.desired_access, 0x00120089u);
    EXPECT_EQ(req.file_attributes, 0x80u);
    EXPECT_EQ(req.share_access, 7u);
    EXPECT_EQ(req.create_options, 0x40u);
    EXPECT_EQ(req.create_disposition, create::disposition::open_if);
    EXPECT_EQ(req.requested_oplock_level, 0x09);
    // The GUID-named context is skipped; the others keep their order and data.
    ASSERT_EQ(req.contexts.size(), 2u);
    EXPECT_EQ(req.contexts[0].tag(), "DHnQ");
    EXPECT_EQ(req.contexts[0].data, dhnq);
    EXPECT_EQ(req.contexts[1].tag(), "MxAc");
    EXPECT_TRUE(req.contexts[1].data.empty());
}

TEST(Smb2Create, EmptyNameAndTrailingContextArea) {
    CreateFields f;
    // With no name the context area begins at 120, directly after the fixed body, which is itself
    // a multiple of 8.
    f.name.clear();
    auto area = context("MxAc", {});
    area.resize(area.size() + 16, 0xEE);  // bytes after the last context (Next 0) belong to it
    f.contexts = area;
    auto req = *create::CreateRequest::parse(create_message(f));
    EXPECT_EQ(req.name, "");
    ASSERT_EQ(req.contexts.size(), 1u);
    EXPECT_EQ(req.contexts[0].tag(), "MxAc");
}

TEST(Smb2Create, RefusesMalformedRequests) {
    struct Case {
        const char* what;
        std::function<void(wire::Bytes&)> change;
        K kind;
        std::uint64_t value;
    };
    // The returned lambdas capture position and value by copy, so they stay valid after the helper
    // returns.
    auto set16 = [](std::size_t at, std::uint16_t v) {
        return [=](wire::Bytes& m) { wire::store_u16(m.data() + at, v); };
    };
    auto set32 = [](std::size_t at, std::uint32_t v) {
        return [=](wire::Bytes& m) { wire::store_u32(m.data() + at, v); };
    };
    // Positions count from the message start: 64 structure size, 100 disposition, 108 and 110 name
    // offset and length, 112 and 116 the same for contexts, 120 the name. The large offsets also
    // test the range arithmetic: 0xFFF0 plus 18 wraps to 2 in 16 bits, and 0xFFFFFFF0 plus 24
    // wraps to 8 in 32 bits. Length 17 stays inside the message, so it fails for being odd. The
    // value is nonzero just for the two kinds that report a number.
    const Case cases[] = {
        {"structure size", set16(64, 56), K::BadStructureSize, 56},
        {"name past the end", set16(110, 0x4000), K::NameOutOfRange, 0},
        {"name offset past the end", set16(108, 0xFFF0), K::NameOutOfRange, 0},
        {"odd name length", set16(110, 17), K::BadName, 0},
        {"lone surrogate", [](wire::Bytes& m) { wire::store_u16(m.data() + 120, 0xD800); },
         K::BadName, 0},
        {"contexts past the end", set32(116, 0x1000), K::ContextsOutOfRange, 0},
        {"contexts offset past the end", set32(112, 0xFFFFFFF0), K::ContextsOutOfRange, 0},
        {"disposition", set32(100, 6), K::BadDisposition, 6},
    };
    CreateFields f;
    f.contexts = context("MxAc", {});
    const auto good = create_message(f);
    // Proves the unpatched message parses, so a failure in the loop comes from the one change made
    // to it.
    ASSERT_TRUE(create::CreateRequest::parse(good).ok());
    for (const auto& c : cases) {
        auto m = good;
        c.change(m);
        auto r = create::CreateRequest::parse(m);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().value, c.value) << c.what;
    }

    // A short message names the first missing field.
    auto shortened = good;
    // One byte short of the header: 64 bytes needed at 0, 63 there.
    shortened.resize(63);
    EXPECT_EQ(create::CreateRequest::parse(shortened).error().truncated,
              (wire::Truncated{0, 64, 63}));
    shortened = good;
    // Cuts through the disposition, which takes 100 to 104, leaving 2 of its 4 bytes. The position
    // counts from the message start here, also for a body field.
    shortened.resize(102);
    auto e = create::CreateRequest::parse(shortened).error();
    EXPECT_EQ(e.kind, K::Truncated);
    EXPECT_EQ(e.truncated, (wire::Truncated{100, 4, 2}));
    EXPECT_EQ(create::CreateRequest::parse(create_message([] {
                  CreateFields g;
                  g.structure = 56;
                  return g;
              }())).error().text(),
              "create request structure size 56 is not 57");
}

TEST(Smb2Create, RefusesMalformedContextChains) {
    struct Case {
        const char* what;
        wire::Bytes area;
        K kind;
        std::uint64_t value;
    };
    // A 32-byte context: header to 16, name at 16, data from 24 to 32, Next 0. The variants below
    // are copies with one field patched.
    auto mxac = context("MxAc", hex("0102030405060708"));
    auto past = mxac;
    wire::store_u32(past.data(), 64);  // Next beyond the area
    auto name_out = mxac;
    wire::store_u16(name_out.data() + 4, 30);  // name at 30..34 of a 32-byte context
    auto data_out = mxac;
    wire::store_u32(data_out.data() + 12, 9);  // data 24..33 of a 32-byte context
    auto data_off = mxac;
    wire::store_u16(data_off.data() + 10, 0x7FFF);
    auto to_end = mxac;
    wire::store_u32(to_end.data(), 32);  // Next lands exactly on the area's end
    auto next_small = chain({mxac, mxac});
    wire::store_u32(next_small.data(), 8);  // the first context would end inside its header
    // Two limits are at work. A header must fit in what remains of the area, otherwise the context
    // is truncated; name and data must fit inside the context's own extent, which a nonzero Next
    // cuts short. So Next 8 leaves a readable header, but the name at 16 lies outside. The value
    // is a position in the area: 32 for the second header that Next 32 promises, 0 when the first
    // context is at fault.
    const Case cases[] = {
        {"shorter than a header", hex("0000000010000400"), K::ContextTruncated, 0},
        {"next past the area", past, K::ContextNextOutOfRange, 0},
        {"name outside", name_out, K::ContextFieldOutOfRange, 0},
        {"data outside", data_out, K::ContextFieldOutOfRange, 0},
        {"data offset outside", data_off, K::ContextFieldOutOfRange, 0},
        {"next reaching the end", to_end, K::ContextTruncated, 32},
        {"next inside the header", next_small, K::ContextFieldOutOfRange, 0},
    };
    for (const auto& c : cases) {
        auto r = create::parse_contexts(c.area);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().value, c.value) << c.what;
        // The same area inside a whole request fails the request.
        CreateFields f;
        f.contexts = c.area;
        EXPECT_EQ(create::CreateRequest::parse(create_message(f)).error().kind, c.kind) << c.what;
    }

    // A second context after an aligned Next, and Next values that are not multiples of 8.
    auto odd = context("MxAc", {});
    odd.push_back(0);  // 25 bytes: Next 25 is accepted
    wire::store_u32(odd.data(), 25);
    // This context starts at 25, and its offsets count from its own start, so its name is at 41
    // and its data at 49 in the area.
    auto second = context("AAPL", hex("01000000"));
    odd.insert(odd.end(), second.begin(), second.end());
    auto list = *create::parse_contexts(odd);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].tag(), "AAPL");
    EXPECT_EQ(list[1].data, hex("01000000"));
}

TEST(Smb2Create, NamesOfOtherLengthsAreSkipped) {
    // Skipped contexts must still be stepped over by their Next. They take 40, 24 and 16 bytes, so
    // the one that is kept begins at 80.
    auto area = chain({context(guid_name, hex("00")), context("Ab", {}), context("", {}),
                       context("RqLs", hex("aa"))});
    auto list = *create::parse_contexts(area);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tag(), "RqLs");
    EXPECT_EQ(list[0].data, hex("aa"));
}

TEST(Smb2Create, TagsAsText) {
    // The code holds the tag in little-endian order: M is 0x4D in the lowest byte and c is 0x63 in
    // the highest.
    EXPECT_EQ(create::CreateContext::named("MxAc", {}).code, 0x6341784Du);
    EXPECT_EQ(create::CreateContext::named("mxac", {}).tag(), "mxac");
    EXPECT_EQ((create::CreateContext{0x00004241u, {}}).tag(), "AB");  // trailing NULs removed
    // 0xFF is not valid UTF-8 and comes out as U+FFFD. The literal is split because the letters A
    // would otherwise be read as more digits of the hex escape.
    EXPECT_EQ((create::CreateContext{0x414141FFu, {}}).tag(), "\xEF\xBF\xBD" "AAA");
}

TEST(Smb2Create, GenericAccessBecomesFileRights) {
    // Each generic bit is replaced by a set of file rights, and other bits pass through. In the
    // last row 0x00120089 and 0x00130116 combine to 0x0013019F, which already contains the extra
    // 0x80.
    struct Case {
        std::uint32_t in, out;
    } cases[] = {
        {0x80000000, 0x00120089}, {0x40000000, 0x00130116}, {0x20000000, 0x001200A0},
        {0x10000000, 0x001F01FF}, {0x02000000, 0x02000000}, {0x00000001, 0x00000001},
        {0xC0000080, 0x0013019F},
    };
    for (auto c : cases) EXPECT_EQ(create::Access::specific(c.in), c.out) << std::hex << c.in;
}

TEST(Smb2Create, ResponseWithoutContexts) {
    create::CreateResponse r;
    r.creation_time = 1;
    r.last_access_time = 2;
    r.last_write_time = 3;
    r.change_time = 4;
    r.allocation_size = 4096;
    r.end_of_file = 10;
    r.file_id = FileId{5, 1};
    r.file_attributes = 0x20;
    r.create_action = create::action::opened;
    // The structure size field reads 0x59, 89, although the body without contexts has 88 bytes.
    // Context offset and length are both 0.
    auto body = *r.encode();
    EXPECT_EQ(to_hex(body),
              "5900" "00" "00" "01000000"
              "0100000000000000" "0200000000000000" "0300000000000000" "0400000000000000"
              "0010000000000000" "0a00000000000000"
              "20000000" "00000000"
              "0500000000000000" "0100000000000000"
              "00000000" "00000000");
}

TEST(Smb2Create, ResponseWithMaximalAccessAndLease) {
    create::CreateResponse r;
    r.oplock_level = fruit::oplock_level_lease;
    fruit::LeaseKey key{};
    // Sixteen different bytes, so a reordered or shifted key would show in the dump.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    r.contexts = {create::CreateContext::named("MxAc", hex("00000000ff011f00")),
                  fruit::lease_response(key, false, 0)};
    auto body = *r.encode();
    // 88 fixed bytes, then 32 for MxAc (24 + 8) and 56 for the lease (24 + 32), which happen to
    // add up to 88 again.
    ASSERT_EQ(body.size(), 88u + 88u);
    EXPECT_EQ(body[2], 0xFF);
    // The offset counts from the header, 64 + 88 = 152, not from the start of this body.
    EXPECT_EQ(to_hex(wire::ByteView(body).subspan(80, 8)), "98000000" "58000000");  // 152, 88
    EXPECT_EQ(to_hex(wire::ByteView(body).subspan(88)),
              // MxAc: Next 32, name at 16 (4 bytes), data at 24 (8 bytes)
              "20000000" "1000" "0400" "0000" "1800" "08000000" "4d784163" "00000000"
              "00000000ff011f00"
              // RqLs version 1: Next 0, 32 data bytes
              "00000000" "1000" "0400" "0000" "1800" "20000000" "52714c73" "00000000"
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" "00000000" "00000000" "0000000000000000");
}

TEST(Smb2Create, EveryContextIsPaddedToEight) {
    create::CreateResponse r;
    r.contexts = {create::CreateContext::named("AbCd", hex("01")),
                  create::CreateContext::named("EfGh", hex("0203"))};
    // Data lengths keep the real sizes 1 and 2, while Next and the area length include the
    // padding, the last context's too.
    auto body = *r.encode();
    EXPECT_EQ(to_hex(wire::ByteView(body).subspan(84, 4)), "40000000");  // 2 x 32
    EXPECT_EQ(to_hex(wire::ByteView(body).subspan(88)),
              "20000000" "1000" "0400" "0000" "1800" "01000000" "41624364" "00000000"
              "01" "00000000000000"
              "00000000" "1000" "0400" "0000" "1800" "02000000" "45664768" "00000000"
              "0203" "000000000000");
}

TEST(Smb2Fruit, AnswersKnownContextsInOrder) {
    create::CreateRequest req;
    wire::Bytes aapl_query = hex("01000000" "00000000" "0700000000000000" "0000000000000000");
    wire::Bytes lease_v2(52, 0);
    for (int i = 0; i < 16; ++i) lease_v2[i] = static_cast<std::uint8_t>(i + 1);
    // State 7 is requested, yet the answer expected below carries state 0: the key is echoed and
    // nothing is granted.
    wire::store_u32(lease_v2.data() + 16, 7);  // requested state: read, handle, write
    req.contexts = {create::CreateContext::named("RqLs", lease_v2),
                    create::CreateContext::named("DHnQ", wire::Bytes(16, 0)),
                    create::CreateContext::named("AAPL", aapl_query),
                    create::CreateContext::named("mxac", {})};
    // Answers come back as MxAc, AAPL, RqLs although the request lists the lease first. The
    // lowercase tag is answered in its usual spelling, and DHnQ gets no answer.
    auto answers = fruit::response_contexts(req, 0x001F01FF);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].tag(), "MxAc");
    EXPECT_EQ(to_hex(answers[0].data), "00000000ff011f00");
    EXPECT_EQ(answers[1].tag(), "AAPL");
    EXPECT_EQ(answers[1].data.size(), 54u);
    EXPECT_EQ(answers[2].tag(), "RqLs");
    // A 52-byte lease request gets the longer answer: the 32 bytes of version 1, 16 zero bytes,
    // then 1 and 0 as 16-bit values.
    EXPECT_EQ(to_hex(answers[2].data),
              "0102030405060708090a0b0c0d0e0f10" "00000000" "00000000" "0000000000000000"
              "00000000000000000000000000000000" "0100" "0000");
    EXPECT_TRUE(fruit::is_lease(answers[2]));
    EXPECT_FALSE(fruit::is_lease(answers[0]));
}

TEST(Smb2Fruit, IgnoresWhatItDoesNotAnswer) {
    // Forty digits make 20 bytes, so a command plus this tail has the 24 bytes of a full query,
    // and command 2 is not refused for its length.
    const std::string zeros20(40, '0');
    struct Case {
        const char* what;
        create::CreateContext context;
    } cases[] = {
        {"AAPL command 2", create::CreateContext::named("AAPL", hex("02000000" + zeros20))},
        {"AAPL too short", create::CreateContext::named("AAPL", hex("01000000" "00000000"))},
        {"lease too short", create::CreateContext::named("RqLs", wire::Bytes(23, 0))},
        {"fourth byte 0", create::CreateContext::named("MxA", {})},
        {"durable handle", create::CreateContext::named("DH2Q", wire::Bytes(32, 0))},
    };
    for (const auto& c : cases) {
        create::CreateRequest req;
        req.contexts = {c.context};
        EXPECT_TRUE(fruit::response_contexts(req, 1).empty()) << c.what;
    }
    // Only the first context of a kind is examined.
    create::CreateRequest req;
    req.contexts = {create::CreateContext::named("AAPL", hex("02000000" + zeros20)),
                    create::CreateContext::named("AAPL", hex("01000000" + zeros20))};
    EXPECT_TRUE(fruit::response_contexts(req, 1).empty());
}

TEST(Smb2Fruit, ServerQueryAnswer) {
    auto c = *fruit::aapl_response(fruit::model_name);
    EXPECT_EQ(c.tag(), "AAPL");
    // The last length, 0x0E, counts bytes: seven UTF-16 units without a terminator. With the 40
    // bytes before the text this makes the 54 expected in the ordering test.
    EXPECT_EQ(to_hex(c.data),
              "01000000" "00000000" "0700000000000000" "0d00000000000000" "0400000000000000"
              "00000000" "0e000000" "4200720061006e00740065006c00");
}

TEST(Smb2Fruit, LeaseAnswerVersions) {
    fruit::LeaseKey key{};
    // Marks both ends of the key, so a reversed or shortened copy would be noticed.
    key[0] = 0x11;
    key[15] = 0xFF;
    auto v1 = fruit::lease_response(key, false, 0);
    EXPECT_EQ(v1.data.size(), 32u);
    EXPECT_EQ(to_hex(v1.data),
              "110000000000000000000000000000ff" "00000000" "00000000" "0000000000000000");
    auto v2 = fruit::lease_response(key, true, 0);
    EXPECT_EQ(v2.data.size(), 52u);
    // The flag passed as true selects the longer form; this compares the 20 bytes that follow the
    // part shared with version 1.
    EXPECT_EQ(to_hex(wire::ByteView(v2.data).subspan(32)),
              "00000000000000000000000000000000" "0100" "0000");
}
