/*
 * Checks the SPNEGO token code from both sides: the bytes the server's writers produce, and what
 * the reader makes of client tokens, well formed or broken. Expected output is spelled out in hex,
 * while most broken inputs are assembled from nested `tlv` calls, so the writer's length forms are
 * pinned down in a test of their own. Client tokens go through `parse_client_token`, which gives a
 * typed value or a precise error, and through `classify`, which gives one flat result and turns
 * the faults tried here into `Unrecognised`. The session setup messages supply real tokens for
 * both legs, used whole, cut short and with single bytes flipped.
 */
#include "engine/auth/spnego.hpp"

#include <gtest/gtest.h>

#include "engine/smb2/session_setup.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::spnego;
using brantel_test::hex;
using brantel_test::preauth_message;
using brantel_test::to_hex;

namespace {

// Joins sibling elements, since `tlv` takes its content as one run of bytes. The result is a copy,
// so the temporaries the views point into need only last until the call's full expression ends.
wire::Bytes cat(std::initializer_list<wire::ByteView> parts) {
    wire::Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The OID's content bytes alone; `tlv(tag::oid, ...)` puts the tag and length in front.
const wire::Bytes kerberos_oid = hex("2a864886f712010202");

// A GSS-API initial token around a NegTokenInit with the given mechanism OIDs and token.
wire::Bytes init_token(std::vector<wire::Bytes> oids, std::optional<wire::Bytes> mech_token) {
    wire::Bytes list;
    for (auto& o : oids) {
        auto e = tlv(tag::oid, o);
        list.insert(list.end(), e.begin(), e.end());
    }
    auto body = tlv(tag::context0, tlv(tag::sequence, list));
    // With no token the [2] element is left out altogether, which is not the same as an empty one:
    // the parser must then report no `mech_token`.
    if (mech_token) {
        auto t = tlv(tag::context2, tlv(tag::octet_string, *mech_token));
        body.insert(body.end(), t.begin(), t.end());
    }
    // The SPNEGO OID comes first inside the outer tag and the [0] element follows as its sibling,
    // so the two are joined before the outer length is computed.
    return tlv(tag::application0,
               cat({tlv(tag::oid, oid_spnego), tlv(tag::context0, tlv(tag::sequence, body))}));
}

// The second member stays at its default here; only the `Truncated` cases below fill it.
SpnegoError unexpected(std::uint8_t found, std::uint8_t expected) {
    return SpnegoError{SpnegoError::Kind::UnexpectedTag, {}, found, expected};
}

}  // namespace

TEST(Spnego, ServerTokensByteForByte) {
    EXPECT_EQ(to_hex(server_init_token()),
              "604806062b0601050502a03e303ca00e300c060a2b06010401823702020aa32a3028a0261b24" +
                  to_hex(wire::as_bytes("not_defined_in_RFC4178@please_ignore")));
    // The outer length byte 0x48 is 72, and the tag and length byte in front of it make 74.
    EXPECT_EQ(server_init_token().size(), 74u);

    EXPECT_EQ(to_hex(completed_token(NegState::AcceptCompleted, 0, std::nullopt)),
              "a1073005a0030a0100");
    const auto mic = hex("0102030405060708090a0b0c0d0e0f10");
    // The lengths nest: the MIC element takes 2 + 2 + 16 = 20 bytes and negState 5, so the
    // SEQUENCE holds 25 (0x19) and the outer element 27 (0x1b).
    EXPECT_EQ(to_hex(completed_token(NegState::AcceptCompleted, 0, wire::ByteView(mic))),
              "a11b3019a0030a0100a3120410" + to_hex(mic));

    // Challenge token: negState, supportedMech NTLMSSP, responseToken; a 200-byte NTLM message
    // needs long-form lengths at every level that carries it.
    const wire::Bytes ntlm(200, 0x4E);
    // From the inside out: 200 bytes (0xc8) with a 3-byte header make 203 (0xcb), that with its
    // own header makes 206, and adding 5 for negState and 14 for supportedMech gives 225 (0xe1),
    // then 228 (0xe4) outside.
    EXPECT_EQ(to_hex(challenge_token(NegState::AcceptIncomplete, 0, ntlm)),
              "a181e43081e1a0030a0101a10c060a2b06010401823702020aa281cb0481c8" + to_hex(ntlm));
    // The Other state writes its raw byte.
    EXPECT_EQ(to_hex(completed_token(NegState::Other, 9, std::nullopt)), "a1073005a0030a0109");
}

TEST(Spnego, TlvLengthForms) {
    // 0x7F is the longest content whose length fits in one byte. From 0x80 on, a first byte of
    // 0x80 plus a count says how many length bytes follow, so each case here needs one more than
    // the last.
    EXPECT_EQ(to_hex(tlv(0x04, wire::Bytes(0x7F))).substr(0, 4), "047f");
    EXPECT_EQ(to_hex(tlv(0x04, wire::Bytes(0x80))).substr(0, 6), "048180");
    EXPECT_EQ(to_hex(tlv(0x04, wire::Bytes(0x12C))).substr(0, 8), "0482012c");
    EXPECT_EQ(to_hex(tlv(0x04, wire::Bytes(0x10000))).substr(0, 10), "0483010000");
    // What the writer writes, the reader reads back.
    const auto e = tlv(0xA0, wire::Bytes(300, 7));
    // 300 content bytes need the four-byte header a0 82 01 2c, so the element is 304 bytes.
    // `length` covers the header too, while `content` does not.
    DerReader r(e);
    auto el = expect_tlv(r, e.size());
    ASSERT_TRUE(el.ok());
    EXPECT_EQ(el->content.size(), 300u);
    EXPECT_EQ(el->offset, 0u);
    EXPECT_EQ(el->length, e.size());
    EXPECT_EQ(r.pos(), e.size());
    // expect_tlv insists on [0] and on the limit.
    const auto other = tlv(0xA1, wire::Bytes(3));
    DerReader r2(other);
    EXPECT_EQ(expect_tlv(r2, other.size()).error(), unexpected(0xA1, 0xA0));
    DerReader r3(e);
    // The whole element is in the buffer, but its 304 bytes pass the limit of 100, and that alone
    // makes it `Truncated`.
    EXPECT_EQ(expect_tlv(r3, 100).error().kind, SpnegoError::Kind::Truncated);
}

TEST(Spnego, ParsesPublishedSessionSetupTokens) {
    // First leg: NegTokenInit offering NTLMSSP with an NTLM NEGOTIATE inside.
    auto first = smb2::session_setup::SessionSetupRequest::parse(preauth_message(3));
    ASSERT_TRUE(first.ok());
    auto init = parse_client_token(first->security_buffer);
    ASSERT_TRUE(init.ok()) << init.error().text();
    auto* i = std::get_if<ClientToken::Init>(&init->value);
    ASSERT_NE(i, nullptr);
    EXPECT_TRUE(i->offers_ntlm);
    ASSERT_TRUE(i->mech_token.has_value());
    EXPECT_EQ(to_hex(*i->mech_token),
              "4e544c4d5353500001000000978208e200000000000000000000000000000000060380250000000f");
    // The SEQUENCE header 30 0c is part of `mech_types`, 14 bytes in all, because the mechListMIC
    // is computed over the encoded list and not over the OIDs alone.
    EXPECT_EQ(to_hex(i->mech_types), "300c060a2b06010401823702020a");

    // Second leg: NegTokenResp with the AUTHENTICATE and a mechListMIC.
    auto second = smb2::session_setup::SessionSetupRequest::parse(preauth_message(5));
    ASSERT_TRUE(second.ok());
    auto resp = parse_client_token(second->security_buffer);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    auto* r = std::get_if<ClientToken::Response>(&resp->value);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->neg_state, NegState::AcceptIncomplete);
    ASSERT_TRUE(r->response_token.has_value());
    EXPECT_EQ(r->response_token->size(), 0x1A6u);
    EXPECT_EQ(to_hex(r->response_token->first(12)), "4e544c4d5353500003000000");
    ASSERT_TRUE(r->mic.has_value());
    EXPECT_EQ(to_hex(*r->mic), "0100000063775a9a5fd97f0600000000");

    auto c = classify(second->security_buffer);
    EXPECT_EQ(c.token_class, TokenClass::Response);
    // For a response, `classify` hands over the responseToken as `mech_token`, so both legs
    // deliver their NTLM message in the same field.
    EXPECT_EQ(c.mech_token->size(), 0x1A6u);
    EXPECT_EQ(c.mic->size(), 16u);
    auto c0 = classify(first->security_buffer);
    EXPECT_EQ(c0.token_class, TokenClass::Initial);
    EXPECT_TRUE(c0.offers_ntlm);
    EXPECT_EQ(c0.mech_types.size(), 14u);
    EXPECT_FALSE(c0.mic.has_value());
}

TEST(Spnego, MechanismOffers) {
    // NTLMSSP stands second here, so the whole list has to be searched and not just the preferred
    // first entry.
    auto both = parse_client_token(
        init_token({kerberos_oid, wire::Bytes(oid_ntlmssp.begin(), oid_ntlmssp.end())}, hex("01")));
    ASSERT_TRUE(both.ok());
    EXPECT_TRUE(std::get<ClientToken::Init>(both->value).offers_ntlm);

    auto krb_only = parse_client_token(init_token({kerberos_oid}, std::nullopt));
    // A list without NTLMSSP is still a valid token; the reader reports it through `offers_ntlm`
    // and not as an error.
    ASSERT_TRUE(krb_only.ok());
    const auto& k = std::get<ClientToken::Init>(krb_only->value);
    EXPECT_FALSE(k.offers_ntlm);
    EXPECT_FALSE(k.mech_token.has_value());

    // mech_types is the SEQUENCE exactly as received, even in a non-minimal length form.
    const auto ntlm_oid = tlv(tag::oid, oid_ntlmssp);
    // The OID element is 12 bytes, so the list reads 30 81 0c where the shortest form is 30 0c.
    // `init_token` would write the short form, hence the token built by hand.
    const auto list =
        cat({hex("30 81"), wire::Bytes{static_cast<std::uint8_t>(ntlm_oid.size())}, ntlm_oid});
    const auto token = tlv(tag::application0,
                           cat({tlv(tag::oid, oid_spnego),
                                tlv(tag::context0, tlv(tag::sequence, tlv(tag::context0, list)))}));
    auto nm = parse_client_token(token);
    ASSERT_TRUE(nm.ok()) << nm.error().text();
    // Encoding the list afresh would give 14 bytes in place of the 15 received, and a MIC computed
    // over them would not match the client's.
    EXPECT_EQ(to_hex(std::get<ClientToken::Init>(nm->value).mech_types), to_hex(list));
    EXPECT_TRUE(std::get<ClientToken::Init>(nm->value).offers_ntlm);
}

TEST(Spnego, NegStateForms) {
    struct Case {
        const char* name;
        wire::Bytes token;
        // `nullopt` stands both for a negState that is missing and for an ENUMERATED with no
        // content (0a 00); neither is an error.
        std::optional<NegState> state;
        std::uint8_t raw;
    };
    const Case cases[] = {
        {"accept-completed", hex("a1073005a0030a0100"), NegState::AcceptCompleted, 0},
        {"request-mic", hex("a1073005a0030a0103"), NegState::RequestMic, 3},
        {"other", hex("a1073005a0030a0107"), NegState::Other, 7},
        {"empty", hex("a1063004a0020a00"), std::nullopt, 0},
        {"absent", hex("a1083006a2040402aabb"), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto t = parse_client_token(c.token);
        ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().text();
        const auto& r = std::get<ClientToken::Response>(t->value);
        EXPECT_EQ(r.neg_state, c.state) << c.name;
        // The raw byte is compared only when a state is expected, so `raw` in the last two cases
        // is a filler.
        if (c.state) {
            EXPECT_EQ(r.neg_state_raw, c.raw) << c.name;
        }
    }
    // supportedMech and unknown elements are skipped.
    auto t = parse_client_token(hex("a1123010a10c060a2b06010401823702020aa400"));
    ASSERT_TRUE(t.ok()) << t.error().text();
}

TEST(Spnego, TokenFaults) {
    struct Case {
        const char* name;
        wire::Bytes token;
        SpnegoError expected;
    };
    const SpnegoError not_spnego{SpnegoError::Kind::NotSpnego};
    const SpnegoError bad_length{SpnegoError::Kind::BadLength};
    // The three numbers of a `Truncated` error are the offset, the bytes needed there and the
    // bytes left. In a1 05 30 03 the inner element at offset 2 needs 2 + 3 = 5 bytes and 2 are
    // left, giving {2, 5, 2}; the outer length is too long as well, but the inner element is the
    // one reported.
    const Case cases[] = {
        {"empty", {}, SpnegoError{SpnegoError::Kind::Truncated, {0, 1, 0}}},
        {"raw ntlmssp", hex("4e544c4d5353500001000000"), not_spnego},
        {"kerberos mechanism",
         tlv(tag::application0, cat({tlv(tag::oid, kerberos_oid), hex("a0023000")})), not_spnego},
        {"spnego oid wrong length",
         tlv(tag::application0, cat({tlv(tag::oid, hex("2b0601050502ff")), hex("a0023000")})),
         not_spnego},
        {"first inner not an oid", tlv(tag::application0, hex("0403010203")),
         unexpected(0x04, 0x06)},
        {"init not [0]", tlv(tag::application0, cat({tlv(tag::oid, oid_spnego), hex("a1023000")})),
         unexpected(0xA1, 0xA0)},
        {"init not a sequence",
         tlv(tag::application0, cat({tlv(tag::oid, oid_spnego), hex("a0020400")})),
         unexpected(0x04, 0x30)},
        {"mechtypes not a sequence",
         tlv(tag::application0, cat({tlv(tag::oid, oid_spnego), hex("a0063004a0020400")})),
         unexpected(0x04, 0x30)},
        {"mechtypes item not an oid",
         tlv(tag::application0, cat({tlv(tag::oid, oid_spnego), hex("a0083006a00430020400")})),
         unexpected(0x04, 0x06)},
        {"mechtoken not an octet string",
         tlv(tag::application0, cat({tlv(tag::oid, oid_spnego), hex("a0063004a2023000")})),
         unexpected(0x30, 0x04)},
        {"indefinite length", hex("a180"), bad_length},
        {"five length bytes", hex("a1850000000001"), bad_length},
        {"element past buffer", hex("a1053003"),
         SpnegoError{SpnegoError::Kind::Truncated, {2, 5, 2}}},
        {"tag without length", hex("a1033001a0"),
         SpnegoError{SpnegoError::Kind::Truncated, {5, 1, 0}}},
        {"negstate not enumerated", hex("a1073005a0030201ff"), unexpected(0x02, 0x0A)},
        {"resp not a sequence", hex("a1023100"), unexpected(0x31, 0x30)},
        {"mic not an octet string", hex("a1063004a3020500"), unexpected(0x05, 0x04)},
        {"unknown first byte", hex("3000"), not_spnego},
    };
    for (const auto& c : cases) {
        auto r = parse_client_token(c.token);
        // An accepted token has no error to compare, so the test ends here; the checks after it
        // let the remaining cases run.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().text();
        EXPECT_EQ(classify(c.token).token_class, TokenClass::Unrecognised) << c.name;
    }
    // Four length bytes (here non-minimal) are accepted.
    auto four = parse_client_token(hex("a18400000007 3005a0030a0100"));
    ASSERT_TRUE(four.ok()) << four.error().text();
    EXPECT_EQ(std::get<ClientToken::Response>(four->value).neg_state, NegState::AcceptCompleted);
}

TEST(Spnego, ReaderSurvivesDamagedPublishedTokens) {
    for (int n : {3, 5}) {
        auto req = smb2::session_setup::SessionSetupRequest::parse(preauth_message(n));
        ASSERT_TRUE(req.ok());
        const auto& in = req->security_buffer;
        // Each proper prefix is tried, from empty to one byte short, and none may pass for a
        // shorter valid token.
        for (std::size_t len = 0; len < in.size(); ++len)
            EXPECT_EQ(classify(wire::ByteView(in.data(), len)).token_class,
                      TokenClass::Unrecognised)
                << len;
        // No result is expected of a flipped byte, since one inside the NTLM message can leave the
        // token readable. The loop only shows that `classify` returns, whichever tag, length or
        // content byte is hit.
        for (std::size_t i = 0; i < in.size(); ++i) {
            // A fresh copy each time keeps the damage to one byte; the XOR with 0xFF inverts every
            // bit, so that byte is sure to change.
            auto damaged = in;
            damaged[i] ^= 0xFF;
            (void)classify(damaged);
        }
    }
}
