/*
 * Provides MD4 password hashes, the SHA-512 preauth chain, a one-block key derivation, and the
 * signing and checking of SMB2 messages. The preauth hash is the context from which
 * derive_signing_key obtains a key through kdf_128, and SigningKey turns such a key into 16-byte
 * tags. Checking means signing again and comparing. Messages of unsuitable length come back as
 * SigningError, while OpenSSL failures go to openssl_fault. The only state shared between calls is
 * the library context built on the first MD4 use.
 */
#include "engine/auth/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fault.hpp"

namespace brantel_engine::crypto {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

using detail::openssl_fault;

// MD4 lives in OpenSSL's legacy provider; load it into a library context of our own so the
// process-wide default context keeps its default algorithm set.
OSSL_LIB_CTX* legacy_context() {
    // The initializer runs once, even when threads race to the first MD4 call, and the context
    // then stays for the life of the process. The default provider is loaded by name because
    // loading any provider into a context turns off OpenSSL's automatic fallback to it.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (!c) openssl_fault("OSSL_LIB_CTX_new");
        if (!OSSL_PROVIDER_load(c, "legacy")) openssl_fault("loading the legacy provider");
        if (!OSSL_PROVIDER_load(c, "default")) openssl_fault("loading the default provider");
        return c;
    }();
    return ctx;
}

constexpr std::uint8_t zero16[16] = {};

}  // namespace

NtHash NtHash::from_password(std::string_view utf8_password) {
    // Unpaired surrogates cannot come from UTF-8 text; invalid UTF-8 is hashed by its code
    // units after replacement so a password always has a hash.
    auto units = wire::utf8_to_utf16(utf8_password);
    std::u16string u = units ? *units : std::u16string();
    if (!units)
        for (unsigned char c : utf8_password) u += static_cast<char16_t>(c);
    // The hash covers UTF-16LE without a terminator: "Ab" becomes the four bytes 41 00 62 00.
    std::vector<std::uint8_t> le(u.size() * 2);
    for (std::size_t i = 0; i < u.size(); ++i) wire::store_u16(le.data() + 2 * i, u[i]);
    return NtHash{md4(le)};
}

// The previous value goes in before the message, so the result depends on the earlier messages and
// their order. The object itself does not change; the caller must keep the returned one.
PreauthHash PreauthHash::extended(ByteView message) const {
    return PreauthHash{sha512({ByteView(value), message})};
}

Key16 md4(ByteView data) { return detail::digest<16>(legacy_context(), "MD4", {data}); }

// The HMAC input order is fixed: counter 1, label, zero separator, context, then the output length
// 0x80 = 128 bits, both numbers big-endian. The first 16 of the 32 result bytes are the key.
Key16 kdf_128(ByteView key, ByteView label, ByteView context) {
    static constexpr std::uint8_t counter[4] = {0, 0, 0, 1};
    static constexpr std::uint8_t separator[1] = {0};
    static constexpr std::uint8_t bits[4] = {0, 0, 0, 0x80};
    auto full = hmac_sha256(key, {ByteView(counter), label, ByteView(separator), context, ByteView(bits)});
    Key16 out{};
    std::memcpy(out.data(), full.data(), 16);
    return out;
}

Key16 derive_signing_key(const Key16& session_key, const PreauthHash& context) {
    static constexpr char label[] = "SMBSigningKey";  // sizeof includes the zero byte
    return kdf_128(session_key, ByteView(reinterpret_cast<const std::uint8_t*>(label), sizeof label),
                   context.value);
}

std::string SigningError::text() const {
    switch (kind) {
        case Kind::TooShort: return "message is shorter than an SMB2 header";
        case Kind::TooLong: return "message exceeds the AES-GMAC associated-data limit";
    }
    return {};
}

Result<Key16, SigningError> SigningKey::sign_with_cancel(std::uint64_t message_id,
                                                         std::uint32_t nonce_word,
                                                         ByteView message) const {
    // The signature occupies bytes 48 to 63, so a full 64-byte header is needed. Testing first
    // keeps both subspans in range; a message of exactly 64 bytes has an empty tail.
    if (message.size() < 64) return Err{SigningError{SigningError::Kind::TooShort}};
    const ByteView head = message.subspan(0, 48);
    const ByteView tail = message.subspan(64);
    if (algorithm == algorithm::hmac_sha256) {
        auto full = hmac_sha256(key, {head, ByteView(zero16), tail});
        Key16 out{};
        std::memcpy(out.data(), full.data(), 16);
        return out;
    }
    if (algorithm == algorithm::aes_cmac)
        return detail::mac<16>("CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", key, {head, ByteView(zero16), tail});

    // AES-GMAC: GCM with an empty plaintext and the zero-patched message as associated data.
    if (message.size() > (std::uint64_t{1} << 36)) return Err{SigningError{SigningError::Kind::TooLong}};
    // The nonce is the message id in 8 bytes, then the nonce word in 4. GMAC needs a different
    // nonce for each message under one key; the word keeps a reply apart from a request with the
    // same id.
    std::uint8_t nonce[12];
    wire::store_u64(nonce, message_id);
    wire::store_u32(nonce + 8, nonce_word);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int outl = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce);
    // Associated data fed in pieces equals the zero-patched copy fed at once.
    for (ByteView s : {head, ByteView(zero16), tail}) {
        std::size_t done = 0;
        while (ok && done < s.size()) {
            // EVP_EncryptUpdate takes an int length, so long input goes in steps of at most 1 GiB.
            const std::size_t step = std::min<std::size_t>(s.size() - done, 1u << 30);
            ok = EVP_EncryptUpdate(ctx.get(), nullptr, &outl, s.data() + done, static_cast<int>(step));
            done += step;
        }
    }
    std::uint8_t sink[16];
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), sink, &outl);
    Key16 tag{};
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    if (!ok) openssl_fault("AES-128-GCM");
    return tag;
}

Result<bool, SigningError> SigningKey::verify(std::uint64_t message_id, std::uint32_t nonce_word,
                                              ByteView message) const {
    auto sig = TRY(sign_with_cancel(message_id, nonce_word, message));
    // Signing succeeded, so at least 64 bytes exist and the subspan is in range. A mismatch is a
    // false value, not an error, so callers must look at both.
    return equal_ct(sig, message.subspan(48, 16));
}

}  // namespace brantel_engine::crypto
