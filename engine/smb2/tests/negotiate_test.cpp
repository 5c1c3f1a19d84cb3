/*
 * Exercises the NEGOTIATE codec in both directions. Requests come from a recorded exchange or from
 * a small builder that can be told to lie about sizes, counts and offsets, and the parser's result
 * or exact error is compared. Responses are compared with the recorded answer or read back at
 * fixed offsets. Expected error offsets count from the body, while context offsets inside messages
 * count from the header, so many of the numbers differ by 64.
 */
#include "engine/smb2/negotiate.hpp"

#include <gtest/gtest.h>

#include "engine/smb2/header.hpp"
#include "engine/auth/spnego.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::smb2::negotiate;
using brantel_test::hex;
using brantel_test::preauth_message;
using brantel_test::to_hex;

namespace {

// A NEGOTIATE request: 64-byte header (content irrelevant to the codec), then the body.
struct RequestBuilder {
    std::vector<std::uint16_t> dialects{0x0311};
    std::uint16_t structure_size = 36;
    std::optional<std::uint32_t> context_offset;  // default: right after the dialects, 8-aligned
    std::optional<std::uint16_t> context_count;   // default: contexts.size()
    std::vector<std::pair<std::uint16_t, wire::Bytes>> contexts;

    // Writes the fixed part with a zero context offset, then the dialects, then the contexts, and
    // patches the offset at the end as the encoder does. The overrides change only the numbers
    // written, not the layout, so a test can make a field disagree with the bytes that follow.
    wire::Bytes build() const {
        wire::Writer w;
        w.zeros(64);
        w.u16(structure_size).u16(static_cast<std::uint16_t>(dialects.size())).u16(1).u16(0);
        w.u32(0x7F);
        for (int i = 0; i < 16; ++i) w.u8(static_cast<std::uint8_t>(i));
        const std::size_t offset_at = w.size();
        w.u32(0).u16(context_count.value_or(static_cast<std::uint16_t>(contexts.size()))).u16(0);
        for (auto d : dialects) w.u16(d);
        if (!contexts.empty()) {
            w.pad_to(8);
            // The writer began with 64 header bytes, so w.size() already counts from the header
            // and needs no correction.
            w.put_u32(offset_at, context_offset.value_or(static_cast<std::uint32_t>(w.size())));
            for (std::size_t i = 0; i < contexts.size(); ++i) {
                if (i > 0) w.pad_to(8);
                w.u16(contexts[i].first).u16(static_cast<std::uint16_t>(contexts[i].second.size()));
                w.u32(0).bytes(contexts[i].second);
            }
        } else if (context_offset) {
            w.put_u32(offset_at, *context_offset);
        }
        return w.take();
    }
};

// Data of a preauth context: both counts, the hash ids, then a salt of rising byte values. Its
// length is 4 + 2 * hashes + salt, so one hash and 32 salt bytes give 38.
wire::Bytes preauth_data(std::vector<std::uint16_t> algs, std::size_t salt_len) {
    wire::Writer w;
    w.u16(static_cast<std::uint16_t>(algs.size())).u16(static_cast<std::uint16_t>(salt_len));
    for (auto a : algs) w.u16(a);
    for (std::size_t i = 0; i < salt_len; ++i) w.u8(static_cast<std::uint8_t>(i));
    return w.take();
}

wire::Bytes signing_data(std::vector<std::uint16_t> algs) {
    wire::Writer w;
    w.u16(static_cast<std::uint16_t>(algs.size()));
    for (auto a : algs) w.u16(a);
    return w.take();
}

DecodeError trunc(std::size_t offset, std::size_t wanted, std::size_t available) {
    return DecodeError{DecodeError::Kind::Truncated, {offset, wanted, available}};
}

}  // namespace

TEST(Negotiate, ParsesPublishedSmb311Request) {
    const auto msg = preauth_message(1);
    ASSERT_EQ(msg.size(), 174u);
    auto req = NegotiateRequest::parse(msg);
    ASSERT_TRUE(req.ok()) << req.error().text();
    // Five dialects fill body bytes 36 to 46, so the first context comes after two padding bytes
    // at body 48, which is 0x70 from the header.
    EXPECT_EQ(req->dialects, (std::vector<std::uint16_t>{0x0202, 0x0210, 0x0300, 0x0302, 0x0311}));
    EXPECT_EQ(req->capabilities, 0x3Fu);
    EXPECT_EQ(req->security_mode, 0u);
    EXPECT_EQ(to_hex(req->client_guid), "ecd86f326276024f9f7752b89bb33f3a");
    ASSERT_EQ(req->contexts.size(), 2u);
    // The preauth context (DataLength 38, at 0x70) is followed by 2 padding bytes; the encryption
    // context starts at 0xA0 and is kept although nothing answers it.
    auto* preauth = req->first_preauth();
    ASSERT_NE(preauth, nullptr);
    EXPECT_EQ(preauth->hash_algorithms, std::vector<std::uint16_t>{1});
    EXPECT_EQ(to_hex(preauth->salt),
              "fa49e6578f1f3a9f4cd3e9cc14a67aa884b3d05844e0e5a118225c15887f32ff");
    // The ciphers stay in the order the client listed them, 2 before 1.
    EXPECT_EQ(req->contexts[1], (NegotiateContext{NegotiateContext::Encryption{{2, 1}}}));
    EXPECT_EQ(req->first_signing(), nullptr);
    EXPECT_TRUE(req->offers(dialect_311));
    EXPECT_FALSE(req->offers(0x0201));
}

TEST(Negotiate, ContextsAreReadOnlyFor311) {
    // Older dialects only: a nonsense context offset is never examined.
    RequestBuilder b;
    b.dialects = {0x0202, 0x0210};
    b.context_count = 2;
    // Offset 3 is unaligned and lies inside the header, so it would be refused if 0x0311 were in
    // the list.
    b.context_offset = 3;
    auto req = NegotiateRequest::parse(b.build());
    ASSERT_TRUE(req.ok()) << req.error().text();
    EXPECT_TRUE(req->contexts.empty());

    // A count of zero skips the list even with 0x0311.
    RequestBuilder z;
    // The builder's default dialect is 0x0311 and it has no contexts, so the count is 0 and the
    // odd offset 5 must not matter.
    z.context_offset = 5;
    ASSERT_TRUE(NegotiateRequest::parse(z.build()).ok());
}

TEST(Negotiate, KeepsFirstContextsAndUnknownTypes) {
    RequestBuilder b;
    // Types 8 and 1 both appear twice with different contents, so a lookup that returned the later
    // one would be noticed. Type 3 has no decoder and must come back with its bytes unchanged. The
    // differing data lengths also make the parser skip padding between contexts.
    b.contexts = {{8, signing_data({0, 1})},
                  {1, preauth_data({1, 2}, 32)},
                  {3, hex("0100000000000000")},
                  {8, signing_data({2})},
                  {1, preauth_data({2}, 0)}};
    auto req = NegotiateRequest::parse(b.build());
    ASSERT_TRUE(req.ok()) << req.error().text();
    ASSERT_EQ(req->contexts.size(), 5u);
    EXPECT_EQ(req->first_signing()->algorithms, (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(req->first_preauth()->hash_algorithms, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(req->first_preauth()->salt.size(), 32u);
    EXPECT_EQ(req->contexts[2],
              (NegotiateContext{NegotiateContext::Other{3, hex("0100000000000000")}}));
}

TEST(Negotiate, RequestFaults) {
    struct Case {
        const char* name;
        wire::Bytes message;
        DecodeError expected;
    };
    // Baseline for the offset cases: one dialect ends at body 38, the context starts at 40, and 8
    // + 38 bytes bring the body to 86, or 150 with the header.
    const auto good = [] {
        RequestBuilder b;
        b.contexts = {{1, preauth_data({1}, 32)}};
        return b;
    };
    std::vector<Case> cases;
    cases.push_back({"header only", wire::Bytes(64, 0), trunc(0, 2, 0)});
    // Ten bytes are less than a header; the parser treats the body as empty and reports the same
    // error as for a bare header.
    cases.push_back({"short message", wire::Bytes(10, 0), trunc(0, 2, 0)});
    {
        RequestBuilder b;
        b.structure_size = 24;
        cases.push_back({"structure size", b.build(),
                         DecodeError{DecodeError::Kind::BadStructureSize, {}, 24}});
    }
    {
        auto m = good().build();
        // 30 body bytes end in the middle of the context offset field at 28, leaving 2 of its 4
        // bytes.
        m.resize(64 + 30);
        cases.push_back({"fixed fields", m, trunc(28, 4, 2)});
    }
    {
        RequestBuilder b;
        b.dialects = {0x0202, 0x0210, 0x0311};
        auto m = b.build();
        // The body is 39 bytes long: the first dialect fills 36 and 37, and the second, at 38, has
        // one byte left.
        m.resize(64 + 36 + 3);  // one and a half dialects
        cases.push_back({"dialects", m, trunc(38, 2, 1)});
    }
    {
        auto b = good();
        // 0x74 is 116, inside the 150-byte message and past the header, but 116 % 8 is 4, so
        // alignment alone makes it fail.
        b.context_offset = 0x74;
        cases.push_back({"unaligned offset", b.build(),
                         DecodeError{DecodeError::Kind::BadContextOffset, {}, 0, 0x74}});
    }
    {
        auto b = good();
        // 0x400 is a multiple of 8, so this case gets past the alignment test and fails on the
        // message size.
        b.context_offset = 0x400;
        cases.push_back({"offset past end", b.build(),
                         DecodeError{DecodeError::Kind::BadContextOffset, {}, 0, 0x400}});
    }
    {
        auto b = good();
        // 0x38 is 56: aligned and inside the message, but below the 64 bytes of the header.
        b.context_offset = 0x38;
        cases.push_back({"offset in header", b.build(),
                         DecodeError{DecodeError::Kind::BadContextOffset, {}, 0, 0x38}});
    }
    {
        auto b = good();
        b.context_count = 2;  // the second context is missing: its header is cut
        auto m = b.build();
        // first context at body 40, 8 + 38 bytes -> ends at 86, next header at 88 (past the end)
        cases.push_back({"missing context", m, trunc(88, 8, 0)});
    }
    {
        // The salt runs past DataLength: reported at its body offset.
        auto data = preauth_data({1, 2}, 32);
        // Keeps the two counts, both hash ids and 20 of the 32 salt bytes. The salt starts 8 bytes
        // into the data, which itself starts 8 bytes after the context at body 40, hence offset
        // 56.
        data.resize(4 + 4 + 20);
        RequestBuilder b;
        b.contexts = {{1, data}};
        cases.push_back({"salt past data", b.build(), trunc(40 + 8 + 8, 32, 20)});
    }
    {
        RequestBuilder b;
        // The list claims five algorithms but holds one, so the second, 4 bytes into the data, is
        // the first value missing.
        b.contexts = {{8, hex("0500 0000")}};
        cases.push_back({"signing list", b.build(), trunc(40 + 8 + 4, 2, 0)});
    }
    for (const auto& c : cases) {
        auto r = NegotiateRequest::parse(c.message);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().text();
    }
}

TEST(Negotiate, ReadU16ListAdvances) {
    const auto in = hex("0102030405");
    const wire::Reader r(in);
    std::size_t pos = 0;
    auto list = read_u16_list(r, pos, 2);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(*list, (std::vector<std::uint16_t>{0x0201, 0x0403}));
    EXPECT_EQ(pos, 4u);
    // A count of zero gives an empty list and leaves `pos` at 4, which the failing read below
    // relies on.
    EXPECT_TRUE(read_u16_list(r, pos, 0)->empty());
    auto bad = read_u16_list(r, pos, 1);
    ASSERT_FALSE(bad.ok());
    // Position 4 holds the last of the five bytes, so a 2-byte value finds only 1.
    EXPECT_EQ(bad.error(), (wire::Truncated{4, 2, 1}));
    // A huge count from the wire fails at the first missing value without reserving for it.
    pos = 0;
    EXPECT_FALSE(read_u16_list(r, pos, 0xFFFF).ok());
}

TEST(Negotiate, EncodesResponseLikePublishedExchange) {
    // Message 2 of the published exchange answers with preauth and encryption contexts; ours
    // carries a signing context of the same size in the second place and never sends a
    // ServerStartTime. Everything else must come out byte for byte.
    const auto published = preauth_message(2);
    const wire::ByteView body = wire::ByteView(published).subspan(64);
    const wire::Reader r(body);

    NegotiateResponse resp;
    resp.security_mode = *r.u16(2);
    resp.dialect = *r.u16(4);
    std::copy_n(body.begin() + 8, 16, resp.server_guid.begin());
    resp.capabilities = *r.u32(24);
    resp.max_transact_size = *r.u32(28);
    resp.max_read_size = *r.u32(32);
    resp.max_write_size = *r.u32(36);
    resp.system_time = *r.u64(40);
    // The wire offset counts from the header and `r` starts at the body, hence the 64 taken off
    // here and for the contexts below.
    const auto buf = *r.bytes(*r.u16(56) - 64, *r.u16(58));
    resp.security_buffer.assign(buf.begin(), buf.end());
    const std::size_t ctx = *r.u32(60) - 64;
    // Skips the 8-byte context header and the 6 bytes of hash count, salt length and hash id to
    // reach the salt.
    const auto salt = *r.bytes(ctx + 8 + 6, 32);
    resp.contexts = {
        ResponseContext{ResponseContext::PreauthIntegrity{1, {salt.begin(), salt.end()}}},
        ResponseContext{ResponseContext::Signing{2}}};

    wire::Bytes expected(body.begin(), body.end());
    std::fill_n(expected.begin() + 48, 8, 0);  // ServerStartTime
    // The first context takes 8 header bytes and 6 + 32 = 38 data bytes; rounding its end up to 8
    // finds the second one.
    const std::size_t second = (ctx + 8 + 38 + 7) & ~std::size_t{7};
    ASSERT_EQ(expected[second], 2);  // ENCRYPTION_CAPABILITIES -> SIGNING_CAPABILITIES
    // Just the low byte of the type is changed. The data length, the count and the value 2 must
    // therefore already match what the signing context above encodes to.
    expected[second] = 8;

    auto encoded = resp.encode();
    ASSERT_TRUE(encoded.ok()) << encoded.error().text();
    EXPECT_EQ(to_hex(*encoded), to_hex(expected));
}

TEST(Negotiate, EncodesDaemonResponseLayout) {
    NegotiateResponse resp;
    resp.security_mode = 3;
    resp.capabilities = 15;
    resp.max_transact_size = resp.max_read_size = resp.max_write_size = 8 << 20;
    resp.system_time = 0x01D0AECBADE5DAD8;
    resp.security_buffer = spnego::server_init_token();
    resp.contexts = {ResponseContext{ResponseContext::PreauthIntegrity{1, wire::Bytes(32, 0xAB)}},
                     ResponseContext{ResponseContext::Signing{1}}};
    auto enc = resp.encode();
    ASSERT_TRUE(enc.ok());
    const auto& b = *enc;
    const wire::Reader r(b);
    EXPECT_EQ(*r.u16(0), 65);
    EXPECT_EQ(*r.u16(6), 2);
    EXPECT_EQ(*r.u64(48), 0u);
    EXPECT_EQ(*r.u16(56), 128);
    EXPECT_EQ(*r.u16(58), 74);
    // Token ends at body 64 + 74 = 138; the first context starts 8-aligned at 144 (header 208).
    EXPECT_EQ(*r.u32(60), 208u);
    // First of the six padding bytes between the token's end at 138 and the context at 144.
    EXPECT_EQ(b[138], 0);
    EXPECT_EQ(*r.u16(144), 1);
    EXPECT_EQ(*r.u16(146), 38);
    // Data of the preauth context after its 8-byte header, in little-endian order: one hash, salt
    // length 0x20 = 32, hash id 1.
    EXPECT_EQ(to_hex(*r.bytes(152, 6)), "010020000100");
    // The preauth context takes 46 bytes (144..190); the signing context starts at 192.
    EXPECT_EQ(to_hex(*r.bytes(192, 12)), "080004000000000001000100");
    // The signing context ends at 192 + 12 = 204 and nothing follows it: the last context gets no
    // padding.
    EXPECT_EQ(b.size(), 204u);
}

TEST(Negotiate, EncodesSmb1UpgradeAnswerWithoutContexts) {
    NegotiateResponse resp;
    resp.dialect = dialect_wildcard;
    resp.capabilities = 15 & 7;
    resp.security_buffer = spnego::server_init_token();
    auto enc = resp.encode();
    ASSERT_TRUE(enc.ok());
    const wire::Reader r(*enc);
    EXPECT_EQ(*r.u16(4), 0x02FF);
    EXPECT_EQ(*r.u16(6), 0);
    // With no contexts the placeholder written by encode() is not patched, so the offset stays
    // zero.
    EXPECT_EQ(*r.u32(60), 0u);
    EXPECT_EQ(enc->size(), 64u + 74u);  // no padding without contexts
}

TEST(Negotiate, EncodeRefusesOversizedFields) {
    struct Case {
        const char* name;
        NegotiateResponse resp;
        EncodeError expected;
    };
    std::vector<Case> cases(4);
    cases[0].name = "security buffer";
    cases[0].resp.security_buffer.resize(65536);
    cases[0].expected = {"security buffer", 65536};
    cases[1].name = "preauth salt";
    cases[1].resp.contexts = {
        ResponseContext{ResponseContext::PreauthIntegrity{1, wire::Bytes(65530)}}};
    // The reported length is that of the whole context data, 65530 + 6 = 65536, not that of the
    // salt.
    cases[1].expected = {"preauth context", 65536};
    cases[2].name = "netname";
    cases[2].resp.contexts = {ResponseContext{ResponseContext::Netname{wire::Bytes(65536)}}};
    cases[2].expected = {"netname context", 65536};
    cases[3].name = "context count";
    // One more context than the 16-bit count can hold; encode() refuses this before it writes
    // anything.
    cases[3].resp.contexts.assign(65536, ResponseContext{ResponseContext::Signing{1}});
    cases[3].expected = {"negotiate context count", 65536};
    for (const auto& c : cases) {
        auto r = c.resp.encode();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    // The largest salt that fits is accepted.
    NegotiateResponse fits;
    // 65529 + 6 = 65535, exactly the largest DataLength.
    fits.contexts = {ResponseContext{ResponseContext::PreauthIntegrity{1, wire::Bytes(65529)}}};
    EXPECT_TRUE(fits.encode().ok());
}

TEST(Negotiate, ParserSurvivesDamagedPublishedRequest) {
    const auto in = preauth_message(1);
    // Every shorter prefix has to fail because the last context ends on the last byte: 0xA0 + 8 +
    // 6 = 174, the full message size.
    for (std::size_t n = 0; n < in.size(); ++n)
        EXPECT_FALSE(NegotiateRequest::parse(wire::ByteView(in.data(), n)).ok()) << n;
    // Starts at 64 because the parser does not look at header bytes. A flipped byte may still
    // leave a valid request, so the result is ignored; the test asks only that the parser returns.
    for (std::size_t i = 64; i < in.size(); ++i) {
        // A fresh copy for each round, so exactly one byte differs from the recorded message.
        auto damaged = in;
        damaged[i] ^= 0xFF;
        (void)NegotiateRequest::parse(damaged);
    }
}
