/*
 * Checks the crypto module against fixed answers: the hash primitives, the SMB 3.x key derivation,
 * the preauthentication hash chain and the three message signing algorithms. Most tests compare
 * hex text, so a failure prints both values. The signing tests share one message and one fixed key
 * through key_for, and the last test checks signing and verification against each other instead of
 * against stored values.
 */
#include "engine/auth/crypto.hpp"

#include <gtest/gtest.h>

#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using brantel_test::hex;
using brantel_test::to_hex;

// The emoji is U+1F600, whose surrogates D83D DE00 become the bytes 3D D8 00 DE in UTF-16LE. The
// last line pins the starting value: extending a fresh chain by an empty message equals SHA-512
// over 64 zero bytes.
TEST(Crypto, PrimitiveKnownAnswers) {
    EXPECT_EQ(to_hex(crypto::md4({})), "31d6cfe0d16ae931b73c59d7e0c089c0");
    EXPECT_EQ(to_hex(crypto::hmac_md5(wire::as_bytes("Jefe"), {wire::as_bytes("what do ya want for nothing?")})),
              "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(to_hex(crypto::NtHash::from_password("Password").bytes), "a46ecfd7d3e5be03630ec990b6f5164d");
    // A character outside the BMP hashes as its surrogate pair.
    EXPECT_EQ(crypto::NtHash::from_password("\xF0\x9F\x98\x80").bytes, crypto::md4(hex("3dd800de")));
    EXPECT_EQ(crypto::PreauthHash{}.extended({}).value, crypto::sha512({wire::Bytes(64, 0)}));
}

TEST(Crypto, Smb30KeyDerivationVectors) {
    auto key = hex("b4546771b515f766a86735532dd6c4f0");
    // Lengths are passed explicitly because the terminating NUL is part of each label and context:
    // "SMB2AESCCM" has 10 characters and is passed as 11. The trailing space in "ServerIn " counts
    // too, giving 9 characters plus the NUL.
    auto kdf = [&](const char* label, std::size_t label_len, const char* ctx, std::size_t ctx_len) {
        return to_hex(crypto::kdf_128(key, wire::ByteView((const std::uint8_t*)label, label_len),
                                      wire::ByteView((const std::uint8_t*)ctx, ctx_len)));
    };
    EXPECT_EQ(kdf("SMB2AESCCM", 11, "ServerIn ", 10), "261b72350558f2e9dcf613070383edbf");
    EXPECT_EQ(kdf("SMB2AESCCM", 11, "ServerOut", 10), "8fe2b57ec34d2db5b1a9727f526bbdb5");
    EXPECT_EQ(kdf("SMB2AESCMAC", 12, "SmbSign", 8), "f773cd23c18fd1e08ee510cada7cf852");
}

// Each value feeds the next, so one wrong step also breaks all later ones and the signing key; the
// first failing message is the one to look at.
TEST(Crypto, Smb311PreauthChainAndSigningKey) {
    const char* expected[] = {
        "dd94efc5321bb618a2e208ba8920d2f422992526947a409b5037de1e0fe8c7362b8c47122594cde0ce26aa9dfc8bcdbde0621957672623351a7540f1e54a0426",
        "324bfa92a4f3a190e466ebea08d9c110dc88bfed758d9846ecc6f541cc1d02ae3c94a79f36011e997e13f841b91b50957ad07b19c8e2539c0b23fdae09d2c513",
        "ac0b0f2b9986257700365e416d142a6edc96df03594a19e52a15f6bd0d041cd5d432f8ed42c55e33197a50c9ec00f1462b50c592211b1471a04b56088fdfd5f9",
        "2729e3440dfddd839e37193f6e8f20c20cefb3469e453a70cd980eec06b8835740a73760085633364c8989895ece81bf102deeb14d4b7d48afa76901a7a38387",
        "0dd13628cc3ed218ef9df9772d436d0887ab9814bfae63a80aa845f36909db7928622dddad522d9751640a459762c5a9d6bb084cbb3ce6bdadef5d5bce3c6c01",
    };
    crypto::PreauthHash h;
    for (int i = 0; i < 5; ++i) {
        // extended returns a new value instead of changing h, so the result must be assigned back.
        h = h.extended(brantel_test::preauth_message(i + 1));
        EXPECT_EQ(to_hex(h.value), expected[i]) << "message " << i + 1;
    }
    crypto::Key16 session{};
    auto sk = hex("270e1ba896585eeb7af3472d3b4c75a7");
    std::copy(sk.begin(), sk.end(), session.begin());
    EXPECT_EQ(to_hex(crypto::derive_signing_key(session, h)), "73fe7a9a77bef0bde49c650d8ccb5f76");
}

namespace {
// Signatures below were computed independently with python3-cryptography over this message.
const char* kMessage =
    "fe534d424000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa0000000000000000000000000000000068656c6c6f207369676e656420626f64792121";
// The key is the bytes 00 to 0F, which the stored signatures depend on.
crypto::SigningKey key_for(std::uint8_t alg) {
    crypto::SigningKey k;
    k.algorithm = alg;
    for (int i = 0; i < 16; ++i) k.key[i] = static_cast<std::uint8_t>(i);
    return k;
}
}  // namespace

// The HMAC rows expect the same signature for nonce words 0 and 1, while the AES-GMAC rows expect
// different ones, showing that the word enters the GMAC nonce but not the HMAC.
TEST(Crypto, SigningMatchesIndependentComputation) {
    auto msg = hex(kMessage);
    const std::uint64_t mid = 0x1122334455667788;
    struct Case {
        std::uint8_t alg;
        std::uint32_t nonce_word;
        const char* sig;
    } cases[] = {
        {crypto::algorithm::hmac_sha256, 0, "c49f6650f975e870e86c7a9ad0dba991"},
        {crypto::algorithm::hmac_sha256, 1, "c49f6650f975e870e86c7a9ad0dba991"},
        {crypto::algorithm::aes_cmac, 1, "0a45b59dfe43508e45238e7dd1384bda"},
        {crypto::algorithm::aes_gmac, 0, "b165f942e85828b74dd636bae5b6b8a5"},
        {crypto::algorithm::aes_gmac, 1, "197f989bd95625abd8ac09f3bb81348f"},
        {3, 1, "197f989bd95625abd8ac09f3bb81348f"},  // any value above 2 is AES-GMAC
    };
    for (auto c : cases) {
        auto sig = key_for(c.alg).sign_with_cancel(mid, c.nonce_word, msg);
        ASSERT_TRUE(sig.ok());
        // The cast makes the algorithm print as a number, since a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(to_hex(*sig), c.sig) << int(c.alg) << "/" << c.nonce_word;
    }
}

TEST(Crypto, VerifyCoversEverythingButTheSignatureField) {
    for (std::uint8_t alg : {0, 1, 2}) {
        auto k = key_for(alg);
        auto msg = hex(kMessage);
        // Signed while bytes 48 to 63 still hold the AA filler, then verified with the signature
        // stored there; both agree only if the field's own content does not affect the result.
        auto sig = *k.sign_with_cancel(9, 0, msg);
        std::copy(sig.begin(), sig.end(), msg.begin() + 48);
        EXPECT_TRUE(*k.verify(9, 0, msg));
        auto flipped = msg;
        // Byte 70 lies beyond the 64-byte header, so this covers the body.
        flipped[70] ^= 1;
        EXPECT_FALSE(*k.verify(9, 0, flipped));
        // Starts again from the intact message so that only the stored signature, at byte 50, is
        // altered this time.
        flipped = msg;
        flipped[50] ^= 1;
        EXPECT_FALSE(*k.verify(9, 0, flipped));

        // A bare 64-byte header is the shortest message accepted; at 63 bytes both calls must
        // fail.
        wire::Bytes header_only(msg.begin(), msg.begin() + 64);
        EXPECT_TRUE(k.sign_with_cancel(1, 0, header_only).ok());
        header_only.pop_back();
        EXPECT_FALSE(k.sign_with_cancel(1, 0, header_only).ok());
        EXPECT_FALSE(k.verify(1, 0, header_only).ok());  // an error, not a mismatch
    }
}
