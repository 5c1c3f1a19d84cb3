// The client side of an NTLMv2 logon inside SPNEGO, built the way MS-NLMP 3.1.5.1.2 describes,
// with the fields a test wants to vary. Shared by the NTLM tests and the connection's logon tests.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/auth/crypto.hpp"
#include "engine/auth/ntlm.hpp"
#include "engine/auth/spnego.hpp"
#include "engine/tests/test_support.hpp"

namespace brantel_test {

// Dereferences the encoder's result without a check, so pass only text it can encode. Tests that
// need malformed UTF-16 assign raw hex() bytes to the client's fields instead.
inline brantel_engine::wire::Bytes utf16(std::string_view s) {
    return *brantel_engine::wire::utf16le_encode(s);
}

inline brantel_engine::wire::Bytes cat(std::initializer_list<brantel_engine::wire::ByteView> parts) {
    brantel_engine::wire::Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The client challenge of the MS-NLMP 4.2.4 examples.
inline const brantel_engine::wire::Bytes kClientChallenge = hex("aaaaaaaaaaaaaaaa");

// Nothing here is random or read from a clock, so the same fields and the same challenge give the
// same bytes. The fields are read when build() runs, so set them before calling it.
struct NtlmClient {
    std::string password = "Password";
    brantel_engine::wire::Bytes user = utf16("User");
    // The name the client hashes; clients upper-case it one code point at a time.
    brantel_engine::wire::Bytes hashed_user = utf16("USER");
    brantel_engine::wire::Bytes domain = utf16("Domain");
    std::uint32_t flags = 0xE2888215;
    std::optional<std::uint32_t> av_flags;  // adds MsvAvFlags to the blob
    std::array<std::uint8_t, 16> random_key = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                               0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    // Must not exceed 16, because build() copies this many bytes out of random_key.
    std::size_t key_len = 16;  // EncryptedRandomSessionKey length sent
    bool corrupt_mic = false;

    brantel_engine::wire::Bytes blob() const {
        brantel_engine::wire::Bytes av;
        if (av_flags) {
            std::uint8_t v[4];
            brantel_engine::wire::store_u32(v, *av_flags);
            (void)brantel_engine::ntlm::av_pair(av, 6, v);
        }
        (void)brantel_engine::ntlm::av_pair(av, 2, utf16("Domain"));
        (void)brantel_engine::ntlm::av_pair(av, 0, {});
        // The fixed part takes 8 + 8 + 8 + 4 = 28 bytes, so the AV pairs start at blob offset 28.
        // With av_flags set, the MsvAvFlags pair comes first, and AuthenticateFaults relies on
        // that to patch its length field.
        return cat({hex("0101000000000000"), hex("0000000000000000"), kClientChallenge,
                    hex("00000000"), av, hex("00000000")});
    }

    // Hashes hashed_user, not user, so a test can let the name sent differ from the name hashed.
    // The name goes before the domain.
    brantel_engine::crypto::Key16 key() const {
        return brantel_engine::crypto::hmac_md5(
            brantel_engine::crypto::NtHash::from_password(password).bytes, {hashed_user, domain});
    }

    // Returns the message and the exported session key the client ends up with.
    std::pair<brantel_engine::wire::Bytes, brantel_engine::crypto::Key16> build(
        const brantel_engine::ntlm::Challenge& challenge,
        brantel_engine::wire::ByteView negotiate) const {
        namespace wire = brantel_engine::wire;
        namespace crypto = brantel_engine::crypto;
        namespace ntlm = brantel_engine::ntlm;
        const auto k = key();
        const auto b = blob();
        // The proof covers the blob exactly as it is sent, so the NT response is these 16 bytes
        // followed by that same blob.
        const auto proof = crypto::hmac_md5(k, {challenge.server_challenge, b});
        const auto nt = cat({proof, b});
        const auto base = crypto::hmac_md5(k, {proof});
        wire::Bytes enc(random_key.begin(), random_key.begin() + key_len);
        ntlm::Rc4(base).apply(enc);
        // Without KEY_EXCH, or with key_len 8 for example, the encrypted field is still sent, but
        // both sides are to end up with the base key.
        const bool exchanged = key_len == 16 && (flags & ntlm::flag::key_exch);
        const crypto::Key16 exported = exchanged ? random_key : base;

        const auto lm = wire::Bytes(24, 0);
        const auto ws = utf16("WS");
        wire::Writer w;
        w.bytes(wire::as_bytes(std::string_view("NTLMSSP\0", 8))).u32(3);
        // The payload starts behind signature 8, type 4, six descriptors of 8, flags 4, version 8
        // and MIC 16: 8 + 4 + 48 + 4 + 8 + 16 = 88.
        std::size_t at = 88;
        // One list drives both the descriptors and the payload, so the offsets match the bytes
        // written. With LM first, the NT response lands at 88 + 24 = 112.
        const std::array<const wire::Bytes*, 6> fields{&lm, &nt, &domain, &user, &ws, &enc};
        for (const wire::Bytes* f : fields) {
            w.u16(static_cast<std::uint16_t>(f->size())).u16(static_cast<std::uint16_t>(f->size()));
            w.u32(static_cast<std::uint32_t>(at));
            at += f->size();
        }
        w.u32(flags).bytes(hex("0a00614a0000000f")).zeros(16);
        for (const wire::Bytes* f : fields) w.bytes(*f);
        auto msg = w.take();
        if (av_flags && (*av_flags & 2)) {
            // The HMAC must run while the MIC field in msg is still zero; the result is copied
            // over it only afterwards, at 8 + 4 + 48 + 4 + 8 = 72.
            auto mic = crypto::hmac_md5(exported, {negotiate, challenge.message, msg});
            if (corrupt_mic) mic[0] ^= 1;
            std::copy(mic.begin(), mic.end(), msg.begin() + 72);
        }
        return {msg, exported};
    }
};

// The client's second SPNEGO token: a NegTokenResp carrying the AUTHENTICATE and, when given,
// a mechListMIC.
inline brantel_engine::wire::Bytes spnego_response(
    brantel_engine::wire::ByteView authenticate,
    std::optional<brantel_engine::wire::ByteView> mech_list_mic = std::nullopt) {
    namespace spnego = brantel_engine::spnego;
    auto fields = spnego::tlv(spnego::tag::context2, spnego::tlv(spnego::tag::octet_string, authenticate));
    if (mech_list_mic) {
        const auto mic = spnego::tlv(spnego::tag::context3,
                                     spnego::tlv(spnego::tag::octet_string, *mech_list_mic));
        // The MIC element follows the token inside the same sequence, in rising tag order.
        fields.insert(fields.end(), mic.begin(), mic.end());
    }
    return spnego::tlv(spnego::tag::context1, spnego::tlv(spnego::tag::sequence, fields));
}

}  // namespace brantel_test
