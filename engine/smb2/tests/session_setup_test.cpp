/*
 * Runs SESSION_SETUP messages through the request parser and checks the bodies produced by the
 * response encoder. Most requests come from a local builder whose defaults give a well-formed
 * message; a test overrides the structure size, buffer offset or buffer length, or cuts the bytes
 * short, to cause one chosen fault. Faults are compared as whole error values, so the reported
 * position and sizes count as much as the kind.
 */
#include "engine/smb2/session_setup.hpp"

#include <gtest/gtest.h>

#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::smb2::session_setup;
using brantel_test::hex;
using brantel_test::preauth_message;
using brantel_test::to_hex;

namespace {

// A SESSION_SETUP request with the buffer right after the 24-byte fixed body.
wire::Bytes request(std::uint8_t flags, wire::ByteView buffer, std::uint16_t structure = 25,
                    std::optional<std::uint16_t> offset = std::nullopt,
                    std::optional<std::uint16_t> length = std::nullopt) {
    wire::Writer w;
    // Zeros stand in for the 64-byte header, so these requests parse without any header field
    // being filled in.
    w.zeros(64);
    w.u16(structure).u8(flags).u8(2).u32(1).u32(0);
    // 88 is 64 header bytes plus the 24-byte body. An override changes just the declared value;
    // the buffer bytes stay at 88.
    w.u16(offset.value_or(88)).u16(length.value_or(static_cast<std::uint16_t>(buffer.size())));
    w.u64(0x1122334455667788);
    w.bytes(buffer);
    return w.take();
}

}  // namespace

TEST(SessionSetup, ParsesPublishedRequests) {
    auto first = SessionSetupRequest::parse(preauth_message(3));
    // ASSERT ends the test on a failed parse, before the lines below dereference the result.
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->security_buffer.size(), 0x4Au);
    EXPECT_EQ(first->security_buffer[0], 0x60);
    EXPECT_FALSE(first->binding);
    EXPECT_EQ(first->security_mode, 1);
    EXPECT_EQ(first->previous_session_id, 0u);

    auto second = SessionSetupRequest::parse(preauth_message(5));
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(second->security_buffer.size(), 0x1CFu);
    EXPECT_EQ(second->security_buffer[0], 0xA1);
    EXPECT_FALSE(second->binding);
}

TEST(SessionSetup, RequestFields) {
    auto r = SessionSetupRequest::parse(request(0x01, hex("a1073005a0030a0100")));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->binding);
    EXPECT_EQ(r->security_mode, 2);
    EXPECT_EQ(r->previous_session_id, 0x1122334455667788u);
    EXPECT_EQ(to_hex(r->security_buffer), "a1073005a0030a0100");

    // The offset counts from the header and is not otherwise restricted.
    auto header_bytes = SessionSetupRequest::parse(request(0, {}, 25, 0, 8));
    // With an empty buffer the message is 88 bytes, so offset 0 and length 8 select the first
    // eight header zeros.
    ASSERT_TRUE(header_bytes.ok());
    EXPECT_EQ(header_bytes->security_buffer, wire::Bytes(8, 0));
}

TEST(SessionSetup, RequestFaults) {
    struct Case {
        const char* name;
        wire::Bytes message;
        DecodeError expected;
    };
    auto cut = [](wire::Bytes m, std::size_t body) {
        m.resize(64 + body);
        return m;
    };
    const auto token = hex("a1073005a0030a0100");
    // Truncation triples read as position, bytes needed, bytes left. For fixed fields the position
    // counts from the body: 20 body bytes leave 4 of the 8 needed at 16. For the buffer it counts
    // from the message start: 10 wanted at 88, 9 present.
    const Case cases[] = {
        {"no body", wire::Bytes(64, 0), {DecodeError::Kind::Truncated, {0, 2, 0}}},
        {"structure size", request(0, token, 24), {DecodeError::Kind::BadStructureSize, {}, 24}},
        {"fixed body", cut(request(0, token), 20), {DecodeError::Kind::Truncated, {16, 8, 4}}},
        {"buffer one past end",
         request(0, token, 25, 88, 10),
         {DecodeError::Kind::Truncated, {88, 10, 9}}},
        {"buffer offset past end",
         request(0, token, 25, 400, 1),
         {DecodeError::Kind::Truncated, {400, 1, 0}}},
    };
    for (const auto& c : cases) {
        auto r = SessionSetupRequest::parse(c.message);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().text();
    }
}

TEST(SessionSetup, EncodesResponse) {
    // The expected offset 0x48 is 72, the 64-byte header plus 8 fixed body bytes; 8 + 9 token
    // bytes give 17.
    auto body = encode_response(0, hex("a1073005a0030a0100"));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(to_hex(*body), "0900000048000900a1073005a0030a0100");
    EXPECT_EQ(body->size(), 17u);

    // The length field has 16 bits, so 65535 is the largest buffer; 65536 would wrap to 0 and is
    // refused.
    auto big = encode_response(0, wire::Bytes(65536));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), (EncodeError{"security buffer", 65536}));
    EXPECT_TRUE(encode_response(0, wire::Bytes(65535)).ok());
}
