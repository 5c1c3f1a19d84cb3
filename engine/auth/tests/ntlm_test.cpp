/*
 * Checks the NTLMv2 messages, key derivation and signatures against published values, an
 * independent client's output and logons built on the spot. The recurring path is to build a
 * CHALLENGE, let the test client answer it, parse the AUTHENTICATE and verify it against an NT
 * hash, the NEGOTIATE bytes and that same CHALLENGE. The proof depends on the server challenge and
 * the MIC on the bytes of all three messages, so a test gets a chosen failure by changing one of
 * these on one side only. Server challenges, times and session keys are fixed, which keeps results
 * repeatable.
 */
#include "engine/auth/ntlm.hpp"

#include <gtest/gtest.h>

#include "engine/smb2/session_setup.hpp"
#include "engine/auth/spnego.hpp"
#include "engine/auth/tests/ntlm_client.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::ntlm;
using brantel_test::cat;
using brantel_test::hex;
using brantel_test::kClientChallenge;
using brantel_test::preauth_message;
using brantel_test::to_hex;
using brantel_test::utf16;

namespace {

// The hex text must give at least N bytes, since copy_n reads N without looking at the size;
// arr<8> therefore takes at least 16 digits.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
    auto b = hex(h);
    std::array<std::uint8_t, N> a{};
    std::copy_n(b.begin(), N, a.begin());
    return a;
}

// The NTLM message carried in a published SESSION_SETUP request.
wire::Bytes published_ntlm(int n) {
    auto req = smb2::session_setup::SessionSetupRequest::parse(preauth_message(n));
    auto c = spnego::classify(req->security_buffer);
    // Copies the token out, so the result does not depend on the request, which is gone when the
    // function returns.
    return wire::Bytes(c.mech_token->begin(), c.mech_token->end());
}

// MS-NLMP 4.2.4 inputs.
const auto kServerChallenge = arr<8>("0123456789abcdef");
// Two pairs with ids 2 and 1 and 12-byte values, then the empty id 0 pair that ends the list: 16 +
// 16 + 4 = 36 bytes. There is no MsvAvFlags pair, so a response over this blob announces no MIC.
const auto kTargetInfo =
    hex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
// Framed like NtlmClient::blob(), but with the two-pair target info, because the expected proof
// holds for exactly these bytes.
const auto kTemp = cat({hex("0101000000000000"), hex("0000000000000000"), kClientChallenge,
                        hex("00000000"), kTargetInfo, hex("00000000")});

using Client = brantel_test::NtlmClient;

// The flags are the four little-endian bytes at offset 12, 97 82 08 e2, so 0xE2088297, the default
// that test_challenge() answers. NegotiateFlags checks that this equals the token in the published
// request.
const wire::Bytes kNegotiate =
    hex("4e544c4d5353500001000000978208e200000000000000000000000000000000060380250000000f");

// The time is fixed so that the target info is too; it appears there in little-endian order as
// d8dae5adcbaed001. The result is dereferenced unchecked, so pass only flags that build() accepts.
Challenge test_challenge(std::uint32_t client_flags = 0xE2088297) {
    return *Challenge::build(client_flags, "BRANTEL", "brantel", kServerChallenge,
                             0x01D0AECBADE5DAD8);
}

// An error with nothing but its kind set, for comparing with errors that are expected to carry no
// position, field name or length.
NtlmError kind(NtlmError::Kind k) {
    return NtlmError{k};
}

}  // namespace

// Follows the derivation in order: NT hash, response key, proof, base key, encrypted session key.
// Each result feeds a later step, so the first line to fail shows where the chain breaks.
TEST(Ntlm, MsNlmpNtlmv2Vectors) {
    const auto nt_hash = crypto::NtHash::from_password("Password");
    EXPECT_EQ(to_hex(nt_hash.bytes), "a4f49c406510bdcab6824ee7c30fd852");
    const auto key = response_key_nt(nt_hash, "User", utf16("Domain"));
    EXPECT_EQ(to_hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");

    // The LMv2 response is the HMAC over both challenges with the client challenge appended, 16 +
    // 8 = 24 bytes. It is put together here from the plain HMAC, which checks the response key a
    // second way.
    const auto lmv2 =
        cat({crypto::hmac_md5(key, {kServerChallenge, kClientChallenge}), kClientChallenge});
    EXPECT_EQ(to_hex(lmv2), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

    const auto proof = nt_proof_str(key, kServerChallenge, kTemp);
    EXPECT_EQ(to_hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
    const auto base = session_base_key(key, proof);
    EXPECT_EQ(to_hex(base), "8de40ccadbc14a82f15cb0ad0de95ca3");

    // RC4 works in place, so the buffer starts as the random session key and ends as the encrypted
    // key that goes on the wire.
    auto random = hex("55555555555555555555555555555555");
    Rc4(base).apply(random);
    EXPECT_EQ(to_hex(random), "c5dad2544fc9799094ce1ce90bc9d03e");

    // The user name is upper-cased, the domain is taken as sent.
    EXPECT_EQ(response_key_nt(nt_hash, "user", utf16("Domain")), key);
    EXPECT_EQ(response_key_nt(nt_hash, "USER", utf16("Domain")), key);
    EXPECT_NE(response_key_nt(nt_hash, "User", utf16("domain")), key);
}

TEST(Ntlm, VerifiesPublishedAuthenticateValues) {
    // An AUTHENTICATE carrying exactly the published NTProofStr, blob and encrypted key.
    Client c;
    c.flags = 0xE28A8233;
    const auto challenge = test_challenge();
    auto [msg, exported] = c.build(challenge, kNegotiate);
    auto auth = Authenticate::parse(msg);
    ASSERT_TRUE(auth.ok()) << auth.error().text();
    // Replaces the response in the parsed struct, not in the message bytes. That works because
    // neither the built blob nor kTemp has an MsvAvFlags pair, so no MIC over the original message
    // comes into play.
    auth->nt_response = cat({hex("68cd0ab851e51c96aabc927bebef6a1c"), kTemp});
    auth->encrypted_session_key = hex("c5dad2544fc9799094ce1ce90bc9d03e");
    auto v = auth->verify(crypto::NtHash::from_password("Password"), kNegotiate, challenge);
    ASSERT_TRUE(v.ok()) << v.error().text();
    // The key field decrypts under the base key 8de40cca... to the 16 bytes of 0x55 that
    // MsNlmpNtlmv2Vectors encrypts.
    EXPECT_EQ(to_hex(v->session_key), "55555555555555555555555555555555");
    EXPECT_EQ(v->flags, 0xE28A8233u);

    // Without KEY_EXCH, or with a key of another length, the session key is SessionBaseKey.
    auth->flags &= ~flag::key_exch;
    EXPECT_EQ(to_hex(auth->verify(crypto::NtHash::from_password("Password"), kNegotiate, challenge)
                         ->session_key),
              "8de40ccadbc14a82f15cb0ad0de95ca3");
    // The flag is set again first, so that the 8-byte length alone is what makes verify() fall
    // back to the base key.
    auth->flags |= flag::key_exch;
    auth->encrypted_session_key.resize(8);
    EXPECT_EQ(to_hex(auth->verify(crypto::NtHash::from_password("Password"), kNegotiate, challenge)
                         ->session_key),
              "8de40ccadbc14a82f15cb0ad0de95ca3");
}

TEST(Ntlm, BuildsChallenge) {
    // Worked through: 0xE2088297 masked with 0xE2088235 gives 0xE2088215, and adding 0x00820000
    // gives 0xE28A8215.
    const auto c = test_challenge();
    // The published exchange's server answered these client flags with the same flags.
    EXPECT_EQ(c.flags, 0xE28A8215u);
    const wire::Reader r(c.message);
    EXPECT_EQ(to_hex(*r.bytes(0, 12)), "4e544c4d5353500002000000");
    EXPECT_EQ(*r.u16(12), 14);
    EXPECT_EQ(*r.u16(14), 14);
    // The fixed header is 56 bytes and the name payload follows it directly. The name takes 7 * 2
    // = 14 bytes, so the target info has to start at 56 + 14 = 70.
    EXPECT_EQ(*r.u32(16), 56u);
    EXPECT_EQ(*r.u32(20), c.flags);
    EXPECT_EQ(to_hex(*r.bytes(24, 8)), "0123456789abcdef");
    EXPECT_EQ(*r.u64(32), 0u);
    EXPECT_EQ(*r.u32(44), 70u);
    EXPECT_EQ(to_hex(*r.bytes(48, 8)), "060100000000000f");
    EXPECT_EQ(to_hex(*r.bytes(56, 14)), to_hex(utf16("BRANTEL")));
    const auto info_len = *r.u16(40);
    // The pairs with ids 2, 1, 4, 3 and 7 and the end marker add up to 18 + 18 + 4 + 18 + 12 + 4 =
    // 74 bytes, each with a 4-byte header.
    EXPECT_EQ(info_len, 74);
    EXPECT_EQ(c.message.size(), 70u + info_len);
    const auto up = to_hex(utf16("BRANTEL"));
    EXPECT_EQ(to_hex(*r.bytes(70, info_len)), "02000e00" + up + "01000e00" + up + "04000000" +
                                                  "03000e00" + to_hex(utf16("brantel")) +
                                                  "07000800d8dae5adcbaed001" + "00000000");

    // The mask keeps only the echoed bits; TARGET_INFO and TARGET_TYPE_SERVER are always added.
    EXPECT_EQ(test_challenge(0xFFFFFFFF).flags, 0xE2088235u | 0x00820000u);
    // Both input bits lie within the mask, so the result is 0x00080001 with 0x00820000 added,
    // 0x008A0001.
    EXPECT_EQ(test_challenge(0x00080001).flags, 0x00880001u | 0x00020000u);

    // Unicode alone, extended session security alone and no flags at all are each refused: the
    // client has to offer both, as the accepted 0x00080001 does.
    for (std::uint32_t bad : {0x00000001u, 0x00080000u, 0u}) {
        auto refused = Challenge::build(bad, "A", "a", kServerChallenge, 0);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), kind(NtlmError::Kind::FlagsRejected));
    }
    // 40000 letters become 80000 bytes of UTF-16, more than the 65535 that a 16-bit length field
    // can state.
    auto long_name =
        Challenge::build(0x00080001, std::string(40000, 'A'), "a", kServerChallenge, 0);
    ASSERT_FALSE(long_name.ok());
    EXPECT_EQ(long_name.error(),
              (NtlmError{NtlmError::Kind::FieldTooLong, {}, "NTLM target name", 80000}));
    // Here the name itself fits, at 40000 bytes, but the target info carries it twice, under ids 2
    // and 1. That makes over 80000 bytes, so the error names the other field.
    auto long_info =
        Challenge::build(0x00080001, std::string(20000, 'A'), "a", kServerChallenge, 0);
    ASSERT_FALSE(long_info.ok());
    EXPECT_EQ(long_info.error().field, "NTLM target info");
}

TEST(Ntlm, AvPairsAndFlags) {
    wire::Bytes list;
    // Id and length are little-endian 16-bit numbers in front of the value: 7 becomes 0700, the
    // length 2 becomes 0200, then the two bytes follow.
    ASSERT_TRUE(av_pair(list, 7, hex("0102")).ok());
    EXPECT_EQ(to_hex(list), "070002000102");
    // 65536 is the first length that no longer fits the 16-bit field.
    auto too_long = av_pair(list, 1, wire::Bytes(65536));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(),
              (NtlmError{NtlmError::Kind::FieldTooLong, {}, "NTLM AV pair", 65536}));

    // A case without flags expects a Truncated error; a case with flags expects that value, where
    // 0 stands for a readable list that has no flags pair before its end.
    struct Case {
        const char* name;
        wire::Bytes list;
        std::optional<std::uint32_t> flags;
    };
    // The end marker stops the search, so a flags pair behind it does not count. A list that ends
    // cleanly after a pair is accepted without a marker. A pair that claims 5 bytes with 2 left,
    // half a header and a flags value of 2 bytes are refused.
    const Case cases[] = {
        {"flags after others", hex("02000200aaaa 06000400 02000000 00000000"), 2},
        {"eol first", hex("00000000 06000400 02000000"), 0},
        {"no eol", hex("02000200aaaa"), 0},
        {"empty", {}, 0},
        {"pair past list", hex("02000500aaaa"), std::nullopt},
        {"header cut", hex("0200"), std::nullopt},
        {"short flags value", hex("06000200 0200"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = av_flags(c.list);
        if (c.flags) {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(*r, *c.flags) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().kind, NtlmError::Kind::Truncated) << c.name;
        }
    }
}

TEST(Ntlm, NegotiateFlags) {
    // Ties the constant to the published request, so that the tests using kNegotiate work with
    // real client bytes.
    EXPECT_EQ(published_ntlm(3), kNegotiate);
    EXPECT_EQ(*negotiate_flags(kNegotiate), 0xE2088297u);
    struct Case {
        const char* name;
        wire::Bytes message;
        NtlmError expected;
    };
    // The numbers in a Truncated error are the offset, the bytes wanted there and the bytes left.
    // "no flags" holds 8 + 4 + 2 = 14 bytes, so the four flag bytes at offset 12 find two: {12, 4,
    // 2}.
    const Case cases[] = {
        {"short", hex("4e544c4d535350"), NtlmError{NtlmError::Kind::Truncated, {0, 8, 7}}},
        {"bad signature", hex("4e544c4d53535001 01000000 01000000"),
         kind(NtlmError::Kind::NotNtlmMessage)},
        {"no type", hex("4e544c4d53535000 0100"), NtlmError{NtlmError::Kind::Truncated, {8, 4, 2}}},
        {"wrong type", hex("4e544c4d53535000 03000000 01000000"),
         kind(NtlmError::Kind::NotNtlmMessage)},
        {"no flags", hex("4e544c4d53535000 01000000 0100"),
         NtlmError{NtlmError::Kind::Truncated, {12, 4, 2}}},
    };
    for (const auto& c : cases) {
        auto r = negotiate_flags(c.message);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
}

TEST(Ntlm, ParsesPublishedAuthenticate) {
    auto auth = Authenticate::parse(published_ntlm(5));
    ASSERT_TRUE(auth.ok()) << auth.error().text();
    EXPECT_EQ(auth->user, "administrator");
    // The domain stays in the UTF-16 bytes received, since it is hashed as sent, while the user
    // name is decoded to text.
    EXPECT_EQ(auth->domain, utf16("SUT311"));
    EXPECT_EQ(auth->flags, 0xE2888215u);
    EXPECT_EQ(auth->av_flags, 2u);  // the client sent a MIC
    // 0xEE is 238 bytes: 16 of proof and 222 of blob.
    EXPECT_EQ(auth->nt_response.size(), 0xEEu);
    EXPECT_EQ(auth->encrypted_session_key.size(), 16u);
    EXPECT_EQ(auth->message.size(), 0x1A6u);
    EXPECT_FALSE(auth->is_anonymous());
}

TEST(Ntlm, AuthenticateFaults) {
    const auto challenge = test_challenge();
    const auto good = Client{}.build(challenge, kNegotiate).first;
    // Overwrites bytes in a copy of the good message and never lengthens it, so the position plus
    // the patch must stay inside.
    auto patched = [&](std::size_t at, wire::Bytes bytes) {
        auto m = good;
        std::copy(bytes.begin(), bytes.end(), m.begin() + at);
        return m;
    };
    // For faults that have to be there before the message is laid out, such as a name of odd
    // length: the descriptors and offsets then still fit the payload.
    auto with = [&](auto change) {
        Client c;
        change(c);
        return c.build(challenge, kNegotiate).first;
    };
    // Offsets in `good`: payload at 88: LM 24 bytes, then the NT response at 112.
    struct Case {
        const char* name;
        wire::Bytes message;
        NtlmError::Kind expected;
    };
    // The descriptors begin at offset 12 with 8 bytes each: length, maximum length, then offset.
    // So 16 is the LM offset, 20 the NT length and 56 the key offset. The value 00100000 reads as
    // 4096, past the end; 18001800 sets an NT length of 24, the size of an NTLMv1 response. The
    // blob follows the 16-byte proof at 112 + 16 = 128, and its first two bytes must both be 1.
    const Case cases[] = {
        {"short", wire::Bytes(good.begin(), good.begin() + 6), NtlmError::Kind::Truncated},
        {"bad signature", patched(0, hex("4e544c4d53535058")), NtlmError::Kind::NotNtlmMessage},
        {"negotiate type", patched(8, hex("01000000")), NtlmError::Kind::NotNtlmMessage},
        {"fields cut", wire::Bytes(good.begin(), good.begin() + 40), NtlmError::Kind::Truncated},
        {"lm past end", patched(16, hex("00100000")), NtlmError::Kind::Truncated},
        {"nt past end", patched(20, hex("ffff")), NtlmError::Kind::Truncated},
        {"key past end", patched(56, hex("ffffff00")), NtlmError::Kind::Truncated},
        {"no unicode", with([](Client& c) { c.flags &= ~flag::unicode; }),
         NtlmError::Kind::FlagsRejected},
        {"ntlmv1 response", patched(20, hex("18001800")), NtlmError::Kind::NotNtlmV2},
        {"blob type", patched(112 + 16, hex("02")), NtlmError::Kind::NotNtlmV2},
        {"blob hi type", patched(112 + 17, hex("02")), NtlmError::Kind::NotNtlmV2},
        {"odd user name", with([](Client& c) { c.user = hex("5500730065"); }),
         NtlmError::Kind::BadUserName},
        {"unpaired surrogate", with([](Client& c) { c.user = hex("00d84100"); }),
         NtlmError::Kind::BadUserName},
        {"av pair past blob", with([](Client& c) { c.av_flags = 2; }), NtlmError::Kind::Truncated},
    };
    for (const auto& c : cases) {
        auto m = c.message;
        // The case name selects this extra patch, so keep the two in step: without it the message
        // is valid and the case fails. The position is NT response 112, proof 16, blob header 28,
        // then 2 to skip the pair's id, 158 in all.
        if (std::string_view(c.name) == "av pair past blob") {
            // Make the MsvAvFlags pair claim more than the NT response holds.
            wire::store_u16(m.data() + 112 + 16 + 28 + 2, 0x4000);
        }
        auto r = Authenticate::parse(m);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.expected) << c.name << ": " << r.error().text();
    }
    // Also checks the details: 8 signature bytes wanted at offset 0, 6 present.
    EXPECT_EQ(Authenticate::parse(wire::Bytes(good.begin(), good.begin() + 6)).error(),
              (NtlmError{NtlmError::Kind::Truncated, {0, 8, 6}}));
}

TEST(Ntlm, AnonymousLogonParses) {
    wire::Writer w;
    w.bytes(wire::as_bytes(std::string_view("NTLMSSP\0", 8))).u32(3);
    // All six fields are empty and point to offset 64, the end of this message: 12 + 6 * 8 + 4 =
    // 64. It has neither version nor MIC, so the parser must accept a message that stops after the
    // flags.
    for (int i = 0; i < 6; ++i) w.u16(0).u16(0).u32(64);
    w.u32(flag::unicode | flag::anonymous | flag::extended_session_security);
    auto a = Authenticate::parse(w.data());
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_TRUE(a->is_anonymous());
    EXPECT_EQ(a->av_flags, 0u);
    // Without the ANONYMOUS flag the empty response is no NTLMv2 response.
    auto m = w.take();
    // The flags sit at 12 + 6 * 8 = 60. Only the unicode bit is left, so the same empty response
    // no longer counts as an anonymous logon.
    wire::store_u32(m.data() + 60, flag::unicode);
    EXPECT_EQ(Authenticate::parse(m).error(), kind(NtlmError::Kind::NotNtlmV2));
}

TEST(Ntlm, VerifiesClientsAndMic) {
    const auto challenge = test_challenge();
    const auto nt_hash = crypto::NtHash::from_password("Password");
    // On success it also compares the key that verify() derives with the one the client exported,
    // so the cases below that only assert ok() check the session key too.
    auto run = [&](const Client& c) {
        auto [msg, exported] = c.build(challenge, kNegotiate);
        auto a = Authenticate::parse(msg);
        EXPECT_TRUE(a.ok());
        auto v = a->verify(nt_hash, kNegotiate, challenge);
        if (v.ok()) {
            EXPECT_EQ(v->session_key, exported);
        }
        return v;
    };

    Client with_mic;
    // 2 is the bit that announces a MIC, and it makes build() compute one.
    with_mic.av_flags = 2;
    auto ok = run(with_mic);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok->flags, 0xE2888215u);

    Client wrong_password = with_mic;
    wrong_password.password = "password";
    // A wrong password spoils the MIC as well, because the encrypted key then decrypts to
    // something else. Getting WrongResponse shows that the proof is judged before the MIC.
    EXPECT_EQ(run(wrong_password).error(), kind(NtlmError::Kind::WrongResponse));

    // Every byte of the NTProofStr counts, the last one too.
    for (std::size_t at : {std::size_t{0}, std::size_t{15}}) {
        auto flipped = Authenticate::parse(Client{}.build(challenge, kNegotiate).first);
        ASSERT_TRUE(flipped.ok());
        // Flips a bit in the parsed response only, at the first and then at the last of the 16
        // proof bytes.
        flipped->nt_response[at] ^= 0x01;
        auto v = flipped->verify(nt_hash, kNegotiate, challenge);
        ASSERT_FALSE(v.ok()) << "proof byte " << at;
        EXPECT_EQ(v.error(), kind(NtlmError::Kind::WrongResponse)) << "proof byte " << at;
    }

    Client bad_mic = with_mic;
    bad_mic.corrupt_mic = true;
    // Password and proof are still right here, so the MIC alone causes the refusal.
    EXPECT_EQ(run(bad_mic).error(), kind(NtlmError::Kind::MicMismatch));

    // The MIC is checked only when MsvAvFlags says it is there.
    Client unflagged = bad_mic;
    // The pair is still sent, but with the MIC bit clear, so build() leaves the 16 bytes at offset
    // 72 zero. They are filled with 0xEE below to show that whatever stands there is ignored.
    unflagged.av_flags = 0;
    auto [msg, exported] = unflagged.build(challenge, kNegotiate);
    std::fill_n(msg.begin() + 72, 16, 0xEE);
    auto a = Authenticate::parse(msg);
    ASSERT_TRUE(a->verify(nt_hash, kNegotiate, challenge).ok());

    // A MIC over another NEGOTIATE or CHALLENGE than the stored ones does not match.
    auto [m2, e2] = with_mic.build(challenge, kNegotiate);
    auto a2 = Authenticate::parse(m2);
    auto other_negotiate = kNegotiate;
    // Changes one flag bit on the verifying side only. The proof does not cover the NEGOTIATE, so
    // just the MIC can notice.
    other_negotiate[12] ^= 0x04;
    EXPECT_EQ(a2->verify(nt_hash, other_negotiate, challenge).error(),
              kind(NtlmError::Kind::MicMismatch));
    auto other_message = challenge;
    // Alters the stored message bytes but not the server_challenge member. The proof is computed
    // from the member and still matches, which leaves the MIC to fail.
    other_message.message.back() ^= 1;
    EXPECT_EQ(a2->verify(nt_hash, kNegotiate, other_message).error(),
              kind(NtlmError::Kind::MicMismatch));

    // Another server challenge is a wrong response.
    auto other = challenge;
    // The opposite case: the member changes and the message does not, so the proof already fails.
    other.server_challenge[0] ^= 1;
    EXPECT_EQ(a2->verify(nt_hash, kNegotiate, other).error(), kind(NtlmError::Kind::WrongResponse));

    // Keys: 8-byte EncryptedRandomSessionKey or no KEY_EXCH keep SessionBaseKey.
    Client short_key = with_mic;
    // run() compares with the exported key, which is the base key for this length, so ok() alone
    // covers the fallback.
    short_key.key_len = 8;
    ASSERT_TRUE(run(short_key).ok());
    Client no_exch = with_mic;
    no_exch.flags &= ~flag::key_exch;
    ASSERT_TRUE(run(no_exch).ok());
    // With key exchange the session key is the client's random key, without it the base key, so
    // the two logons must end with different keys.
    EXPECT_NE(run(no_exch)->session_key, ok->session_key);
}

TEST(Ntlm, UserAndDomainCase) {
    const auto challenge = test_challenge();
    const auto nt_hash = crypto::NtHash::from_password("Password");
    // Dereferences the parse result unchecked, so it suits only clients whose message parses.
    auto verify = [&](const Client& c) {
        auto a = Authenticate::parse(c.build(challenge, kNegotiate).first);
        return a->verify(nt_hash, kNegotiate, challenge);
    };
    // The user name is upper-cased by both sides whatever the client typed.
    for (const char* typed : {"user", "USER", "uSeR"}) {
        Client c;
        // Only the name sent changes; hashed_user stays "USER". The logon therefore succeeds only
        // if verify() upper-cases the received name itself.
        c.user = utf16(typed);
        EXPECT_TRUE(verify(c).ok()) << typed;
    }
    // The domain enters the hash as sent: each spelling verifies with the bytes received, and
    // the two spellings give different proofs.
    Client lower, upper;
    lower.domain = utf16("domain");
    upper.domain = utf16("DOMAIN");
    EXPECT_TRUE(verify(lower).ok());
    EXPECT_TRUE(verify(upper).ok());
    EXPECT_NE(Client{lower}.build(challenge, kNegotiate).first,
              Client{upper}.build(challenge, kNegotiate).first);
    auto a = Authenticate::parse(lower.build(challenge, kNegotiate).first);
    // The client hashed "domain" and verify() now hashes "DOMAIN", so the proofs differ although
    // password and user name are right.
    a->domain = utf16("DOMAIN");
    EXPECT_EQ(a->verify(nt_hash, kNegotiate, challenge).error(),
              kind(NtlmError::Kind::WrongResponse));
}

TEST(Ntlm, SharpSKeepsItsLength) {
    // "straße": clients upper-case code point by code point, so ß stays one code point.
    EXPECT_EQ(upper_simple_utf16le("straße"), utf16("STRAßE"));
    // Six code points of two bytes each; expanding ß to two letters would give 14.
    EXPECT_EQ(upper_simple_utf16le("straße").size(), 12u);
    // Capital and small sharp s each map to themselves, so neither is turned into the other.
    EXPECT_EQ(upper_simple_utf16le("ẞß"), utf16("ẞß"));

    const auto challenge = test_challenge();
    Client c;
    c.user = utf16("straße");
    // The hashed name has to be given by hand, since the test client does no upper-casing of its
    // own.
    c.hashed_user = utf16("STRAßE");
    auto a = Authenticate::parse(c.build(challenge, kNegotiate).first);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->user, "straße");
    EXPECT_TRUE(a->verify(crypto::NtHash::from_password("Password"), kNegotiate, challenge).ok());

    // A client that expanded ß to SS computed another hash: no logon.
    c.hashed_user = utf16("STRASSE");
    // The name sent is still "straße" and only the hashed one differs, so the message parses and
    // the failure comes from the proof.
    auto b = Authenticate::parse(c.build(challenge, kNegotiate).first);
    EXPECT_EQ(b->verify(crypto::NtHash::from_password("Password"), kNegotiate, challenge).error(),
              kind(NtlmError::Kind::WrongResponse));
}

TEST(Ntlm, SimpleUpperTable) {
    // Besides plain letters this covers the awkward ones: 0x00F7 is a sign among letters and
    // stays, 0x0131 and 0x017F map into ASCII, and 0x03C2 and 0x03C3 share one capital. 0x0149 and
    // 0x0390 have no single-code-point capital and stay as they are.
    const std::pair<char32_t, char32_t> cases[] = {
        {U'a', U'A'},     {U'z', U'Z'},       {U'A', U'A'},     {U'1', U'1'},     {0x00E4, 0x00C4},
        {0x00F7, 0x00F7}, {0x00FE, 0x00DE},   {0x00FF, 0x0178}, {0x00B5, 0x039C}, {0x00DF, 0x00DF},
        {0x0101, 0x0100}, {0x0131, U'I'},     {0x0138, 0x0138}, {0x013A, 0x0139}, {0x0149, 0x0149},
        {0x0151, 0x0150}, {0x017E, 0x017D},   {0x017F, U'S'},   {0x03B1, 0x0391}, {0x03C2, 0x03A3},
        {0x03C3, 0x03A3}, {0x03AC, 0x0386},   {0x03CE, 0x038F}, {0x0390, 0x0390}, {0x03D0, 0x0392},
        {0x03F2, 0x03F9}, {0x0430, 0x0410},   {0x044F, 0x042F}, {0x0451, 0x0401}, {0x0463, 0x0462},
        {0x04C2, 0x04C1}, {0x04CF, 0x04C0},   {0x04D1, 0x04D0}, {0x0527, 0x0526}, {0x01C6, 0x01C6},
        {0x1E9E, 0x1E9E}, {0x1F600, 0x1F600},
    };
    // The values are cast to integers so that a failure prints as numbers, with the input in hex.
    for (auto [in, out] : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(simple_upper(in)), static_cast<std::uint32_t>(out))
            << std::hex << static_cast<std::uint32_t>(in);
    // Surrogate pairs pass through untouched.
    EXPECT_EQ(upper_simple_utf16le("a\xF0\x9F\x98\x80"), hex("41003dd800de"));
}

TEST(Ntlm, Rc4KnownAnswer) {
    // Encrypting zeros yields the bare keystream, which is what the known answer lists. The 5-byte
    // key also shows that the cipher takes lengths other than 16.
    wire::Bytes zeros(16, 0);
    Rc4 rc4(hex("0102030405"));
    rc4.apply(zeros);
    EXPECT_EQ(to_hex(zeros), "b2396305f03dc027ccc3524a0a1118a8");  // RFC 6229
}

TEST(Ntlm, MessageSigner) {
    // Signatures computed independently (Python: hashlib, hmac, ARC4 of python3-cryptography)
    // over the mechTypes of the published exchange with session key 0x55 * 16.
    const auto key = arr<16>("55555555555555555555555555555555");
    const auto mech = hex("300c060a2b06010401823702020a");
    struct Case {
        std::uint32_t flags;
        bool server_to_client;
        const char* first;
        const char* second;
    };
    // Compared with 0xE2888215, 0xA2888215 lacks KEY_EXCH (0x40000000), 0xC2888215 lacks the
    // 128-bit flag (0x20000000), and 0x42888215 lacks that and the 56-bit flag (0x80000000). Each
    // signature is 16 bytes: 4 of version, 8 of checksum, 4 of sequence number.
    const Case cases[] = {
        {0xE2888215, true, "010000007dd6da05648a73ae00000000", "01000000b3d14f82a390277e01000000"},
        {0xE2888215, false, "0100000022a3984fefbb9c3200000000", "0100000002b314b9fccd331001000000"},
        {0xA2888215, true, "010000003bdec7b235306e4700000000", "010000009b15685580cb0b5901000000"},
        {0xA2888215, false, "010000002646f52a31a2c3ee00000000", "01000000f5d3407818d6441601000000"},
        {0xC2888215, true, "01000000ed0635b9ef101fc900000000", "0100000038ce660b05ba35ef01000000"},
        {0x42888215, false, "010000003afa859b310b000300000000", "010000002a109216f4ba1f1401000000"},
    };
    for (const auto& c : cases) {
        MessageSigner s(key, c.flags, c.server_to_client);
        EXPECT_EQ(to_hex(s.sign(mech)), c.first) << std::hex << c.flags;
        // The same text signed again must give another signature, because the signer has moved on
        // to sequence number 1. Sign in the order in which the messages are sent.
        EXPECT_EQ(to_hex(s.sign(mech)), c.second) << std::hex << c.flags;
        EXPECT_EQ(s.sequence(), 2u);

        // A fresh signer is needed, since the first one already stands at sequence 2 and would not
        // accept a signature numbered 0.
        MessageSigner v(key, c.flags, c.server_to_client);
        // This signature is genuine but numbered 1, while the signer still expects 0, so it is
        // refused.
        EXPECT_FALSE(v.verify(mech, hex(c.second)));
        const auto first = hex(c.first);
        EXPECT_FALSE(v.verify(mech, wire::ByteView(first).first(15)));
        // The refused signatures must leave the state alone: the count stays 0 and the right
        // signature still verifies next. Had a refusal advanced it, one bad message would break
        // all that follow.
        EXPECT_EQ(v.sequence(), 0u);
        EXPECT_TRUE(v.verify(mech, hex(c.first)));
        EXPECT_EQ(v.sequence(), 1u);
        // The next signature of that signer carries sequence number 1.
        EXPECT_EQ(to_hex(v.sign(mech)).substr(24), "01000000");
    }
    // The directions use different keys: a client's MIC does not verify as the server's.
    MessageSigner server(key, 0xE2888215, true);
    EXPECT_FALSE(server.verify(mech, hex("0100000022a3984fefbb9c3200000000")));
}

TEST(Ntlm, AccountNameMatching) {
    EXPECT_TRUE(account_name_matches("timemachine", "TimeMachine"));
    EXPECT_TRUE(account_name_matches("straße", "STRAßE"));
    EXPECT_FALSE(account_name_matches("jürgen", "JÜRGEN"));  // non-ASCII case is not folded
    EXPECT_FALSE(account_name_matches("user", "user1"));
    // '@' is 0x40 and '`' is 0x60, apart by the same 0x20 as an upper and a lower case letter, so
    // a comparison that just ignores that bit would wrongly match them.
    EXPECT_FALSE(account_name_matches("a@b", "a`b"));  // only letters fold
}

// The whole two-leg exchange as the connection runs it, with a client built from the
// published first leg.
TEST(Ntlm, SessionSetupExchange) {
    auto first_req = smb2::session_setup::SessionSetupRequest::parse(preauth_message(3));
    ASSERT_TRUE(first_req.ok());
    const auto first = spnego::classify(first_req->security_buffer);
    ASSERT_EQ(first.token_class, spnego::TokenClass::Initial);
    ASSERT_TRUE(first.offers_ntlm && first.mech_token);
    // The exact bytes of the NEGOTIATE and of the mechTypes are kept from the first leg, because
    // the second leg needs them: the first for the MIC, the other for the mechListMIC.
    const wire::Bytes negotiate(first.mech_token->begin(), first.mech_token->end());
    const wire::Bytes mech_types(first.mech_types.begin(), first.mech_types.end());

    auto challenge = Challenge::build(*negotiate_flags(negotiate), "BRANTEL", "brantel",
                                      kServerChallenge, 0x01D0AECBADE5DAD8);
    ASSERT_TRUE(challenge.ok());
    const auto challenge_tok =
        spnego::challenge_token(spnego::NegState::AcceptIncomplete, 0, challenge->message);
    ASSERT_TRUE(smb2::session_setup::encode_response(0, challenge_tok).ok());
    // The client reads the CHALLENGE back out of the token.
    auto seen = spnego::parse_client_token(challenge_tok);
    ASSERT_TRUE(seen.ok());
    const auto& seen_resp = std::get<spnego::ClientToken::Response>(seen->value);
    EXPECT_EQ(seen_resp.neg_state, spnego::NegState::AcceptIncomplete);
    EXPECT_EQ(to_hex(*seen_resp.response_token), to_hex(challenge->message));

    // Second leg: AUTHENTICATE with a MIC, and a mechListMIC over the mechTypes.
    Client client;
    client.av_flags = 2;
    auto [auth_msg, client_key] = client.build(*challenge, negotiate);
    // false selects the client-to-server direction. A new signer starts at sequence 0, so this is
    // the first signature under the session key.
    const auto client_mic = MessageSigner(client_key, client.flags, false).sign(mech_types);
    const auto second_tok = brantel_test::spnego_response(auth_msg, wire::ByteView(client_mic));

    const auto second = spnego::classify(second_tok);
    ASSERT_EQ(second.token_class, spnego::TokenClass::Response);
    auto auth = Authenticate::parse(*second.mech_token);
    ASSERT_TRUE(auth.ok()) << auth.error().text();
    // Compares the names without regard to ASCII case, as the client sends "User"; the password
    // check comes after it.
    ASSERT_TRUE(account_name_matches("user", auth->user));
    auto verified = auth->verify(crypto::NtHash::from_password("Password"), negotiate, *challenge);
    ASSERT_TRUE(verified.ok()) << verified.error().text();
    EXPECT_EQ(verified->session_key, client_key);
    ASSERT_TRUE(second.mic);
    // Uses the key and flags that verify() returned and the client's direction, so it succeeds
    // only if both sides derived the same session key.
    EXPECT_TRUE(MessageSigner(verified->session_key, verified->flags, false)
                    .verify(mech_types, *second.mic));
    ASSERT_TRUE(verified->flags & flag::sign);
    // The server signs the same mechTypes, but in its own direction and with its own sequence
    // starting at 0.
    const auto server_mic =
        MessageSigner(verified->session_key, verified->flags, true).sign(mech_types);
    const auto done =
        spnego::completed_token(spnego::NegState::AcceptCompleted, 0, wire::ByteView(server_mic));
    // The lengths nest: the 16-byte MIC gives 04 10 and a3 12, the state element a0 03 0a 01 00
    // adds 5 bytes, so the sequence is 20 + 5 = 25 (0x19) and the outer element 27 (0x1b). No
    // response token is included.
    EXPECT_EQ(to_hex(done).substr(0, 26), "a11b3019a0030a0100a3120410");
    // The client checks the server's mechListMIC with its own server-to-client signer.
    EXPECT_TRUE(MessageSigner(client_key, client.flags, true).verify(mech_types, server_mic));
}

// Every prefix and every single-byte corruption of the published messages is either parsed or
// refused with an error; none reads outside its input (run under the sanitizers to see it).
TEST(Ntlm, DecodersSurviveDamagedPublishedMessages) {
    const wire::Bytes inputs[] = {published_ntlm(3), published_ntlm(5)};
    for (const auto& in : inputs) {
        // Stops one byte short of the full message, so each prefix really is cut.
        for (std::size_t n = 0; n < in.size(); ++n) {
            const wire::ByteView prefix(in.data(), n);
            (void)negotiate_flags(prefix);
            // Up to 63 bytes the flags at offset 60 are incomplete, so parsing must fail. Longer
            // prefixes may go either way.
            EXPECT_FALSE(Authenticate::parse(prefix).ok() && n < 64);
        }
        for (std::size_t i = 0; i < in.size(); ++i) {
            auto damaged = in;
            damaged[i] ^= 0xFF;
            (void)negotiate_flags(damaged);
            auto a = Authenticate::parse(damaged);
            // Password, NEGOTIATE and challenge need not belong to the message, since the outcome
            // is dropped and only getting through the call matters.
            if (a.ok()) (void)a->verify(crypto::NtHash::from_password("x"), in, test_challenge());
        }
    }
}

// An AUTHENTICATE and mechListMIC values produced by an independent client (python3-impacket's
// NTLM code, NTLMv2 with key exchange) for the CHALLENGE built below. That code leaves out the
// Version and MIC fields its own offsets count on; the 24 zero bytes at 64 put them back.
TEST(Ntlm, VerifiesIndependentClient) {
    // Server challenge, names and time must stay as they are: the recorded response was computed
    // for this challenge, and any change to its 8 challenge bytes makes the proof fail.
    const auto challenge =
        *Challenge::build(0xE2088297, "BRANTEL", "brantel", ServerChallenge{1, 2, 3, 4, 5, 6, 7, 8},
                          0x01D0AECBADE5DAD8);
    const auto auth_msg = hex(
        "4e544c4d5353500003000000180018008000000096009600980000001200120058000000160016006a000000"
        "0000000080000000100010002e010000978208e2000000000000000000000000000000000000000000000000"
        "57004f0052004b00470052004f0055005000540069006d0065004d0061006300680069006e0065005d0cb802"
        "0023171c261dec3d62e57f794d4645745735456a80a26f02dfc914021dfd19b7a498b7f90101000000000000"
        "d8dae5adcbaed0014d4645745735456a0000000002000e004200520041004e00540045004c0001000e004200"
        "520041004e00540045004c000400000003000e006200720061006e00740065006c0007000800d8dae5adcbae"
        "d0010900180063006900660073002f004200520041004e00540045004c000000000000000000244b13921fd7"
        "a8fa85ed621733af1295");
    auto auth = Authenticate::parse(auth_msg);
    ASSERT_TRUE(auth.ok()) << auth.error().text();
    EXPECT_EQ(auth->user, "TimeMachine");
    EXPECT_EQ(auth->domain, utf16("WORKGROUP"));
    EXPECT_TRUE(account_name_matches("timemachine", auth->user));
    // The recorded blob has no pair with id 6, so the zero MIC field is not checked and the
    // NEGOTIATE passed here does not affect the result.
    auto v = auth->verify(crypto::NtHash::from_password("Secret pw"), kNegotiate, challenge);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(to_hex(v->session_key), "654d76705a47796d7248394638645867");
    EXPECT_EQ(v->flags, 0xE2088297u);
    // The letter case of the password counts, unlike that of the user name.
    EXPECT_EQ(
        auth->verify(crypto::NtHash::from_password("Secret PW"), kNegotiate, challenge).error(),
        kind(NtlmError::Kind::WrongResponse));

    const auto mech = hex("300c060a2b06010401823702020a");
    // Checks both directions against the other implementation: its client signature must verify
    // here, and the server signature made below must equal the recorded one.
    EXPECT_TRUE(MessageSigner(v->session_key, v->flags, false)
                    .verify(mech, hex("01000000506cdcd387c90e4200000000")));
    EXPECT_EQ(to_hex(MessageSigner(v->session_key, v->flags, true).sign(mech)),
              "01000000754d51a6a8c7de6000000000");
}
