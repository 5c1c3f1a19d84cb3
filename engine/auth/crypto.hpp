// Hashes, key derivation and SMB2 message signing (OpenSSL 3 primitives, fed as SMB 3.1.1
// requires: byte orders, zeroed signature field, truncation and limits are ours).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::crypto {


// MD4 of the UTF-16LE password: the only form in which the SMB password is kept.
struct NtHash {
    Key16 bytes{};
    static NtHash from_password(std::string_view utf8_password);
    bool operator==(const NtHash&) const = default;
};

// One value of the SMB 3.1.1 pre-authentication integrity chain (SHA-512).
struct PreauthHash {
    Digest64 value{};  // the chain starts from 64 zero bytes
    PreauthHash extended(ByteView message) const;
    bool operator==(const PreauthHash&) const = default;
};

Key16 md4(ByteView data);

// NIST SP 800-108 counter mode with HMAC-SHA256, one iteration, 128-bit output.
// `label` and `context` are used as given (a label's terminating zero byte included).
Key16 kdf_128(ByteView key, ByteView label, ByteView context);
// The SMB 3.1.1 signing key: label "SMBSigningKey\0", context the final preauth hash.
Key16 derive_signing_key(const Key16& session_key, const PreauthHash& context);

namespace algorithm {
inline constexpr std::uint8_t hmac_sha256 = 0;
inline constexpr std::uint8_t aes_cmac = 1;
inline constexpr std::uint8_t aes_gmac = 2;
inline constexpr std::uint8_t none = 0xFF;
}  // namespace algorithm

struct SigningError {
    enum class Kind { TooShort, TooLong };
    Kind kind;
    std::string text() const;
    bool operator==(const SigningError&) const = default;
};

// Nonce word bit 0 marks a message the server sends (GMAC only).
inline constexpr std::uint32_t nonce_server = 1;
inline constexpr std::uint32_t nonce_client = 0;

struct SigningKey {
    std::uint8_t algorithm = algorithm::aes_cmac;  // any value above 1 signs with AES-GMAC
    Key16 key{};

    Result<Key16, SigningError> sign_with_cancel(std::uint64_t message_id, std::uint32_t nonce_word,
                                                 ByteView message) const;
    Result<bool, SigningError> verify(std::uint64_t message_id, std::uint32_t nonce_word,
                                      ByteView message) const;
    bool operator==(const SigningKey&) const = default;
};

}  // namespace brantel_engine::crypto
