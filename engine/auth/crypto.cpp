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

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

[[noreturn]] void openssl_fault(const char* what) { internal_fault("cryptography library failed", what); }

// MD4 lives in OpenSSL's legacy provider; load it into a library context of our own so the
// process-wide default context keeps its default algorithm set.
OSSL_LIB_CTX* legacy_context() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (!c) openssl_fault("OSSL_LIB_CTX_new");
        if (!OSSL_PROVIDER_load(c, "legacy")) openssl_fault("loading the legacy provider");
        if (!OSSL_PROVIDER_load(c, "default")) openssl_fault("loading the default provider");
        return c;
    }();
    return ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(OSSL_LIB_CTX* libctx, const char* name, Slices slices) {
    EVP_MD* md = EVP_MD_fetch(libctx, name, nullptr);
    if (!md) openssl_fault(name);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr);
    for (auto s : slices) ok = ok && EVP_DigestUpdate(ctx.get(), s.data(), s.size());
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    EVP_MD_free(md);
    if (!ok || len != N) openssl_fault(name);
    return out;
}

// One MAC computation (HMAC with a digest, or CMAC with a cipher) over several slices.
template <std::size_t N>
std::array<std::uint8_t, N> mac(const char* mac_name, const char* param_name, const char* param_value,
                                ByteView key, Slices slices) {
    std::unique_ptr<EVP_MAC, MacFree> m(EVP_MAC_fetch(nullptr, mac_name, nullptr));
    if (!m) openssl_fault(mac_name);
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(m.get()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(param_name, const_cast<char*>(param_value), 0),
        OSSL_PARAM_construct_end()};
    static const std::uint8_t empty_key = 0;
    const std::uint8_t* kp = key.empty() ? &empty_key : key.data();
    bool ok = ctx && EVP_MAC_init(ctx.get(), kp, key.size(), params);
    for (auto s : slices) ok = ok && EVP_MAC_update(ctx.get(), s.data(), s.size());
    std::array<std::uint8_t, N> out{};
    std::size_t len = 0;
    ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size());
    if (!ok || len != N) openssl_fault(mac_name);
    return out;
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
    std::vector<std::uint8_t> le(u.size() * 2);
    for (std::size_t i = 0; i < u.size(); ++i) wire::store_u16(le.data() + 2 * i, u[i]);
    return NtHash{md4(le)};
}

PreauthHash PreauthHash::extended(ByteView message) const {
    return PreauthHash{sha512({ByteView(value), message})};
}

Key16 md4(ByteView data) { return digest<16>(legacy_context(), "MD4", {data}); }
Key16 md5(Slices slices) { return digest<16>(nullptr, "MD5", slices); }
Digest32 sha256(Slices slices) { return digest<32>(nullptr, "SHA256", slices); }
Digest64 sha512(Slices slices) { return digest<64>(nullptr, "SHA512", slices); }

Key16 hmac_md5(ByteView key, Slices slices) {
    return mac<16>("HMAC", OSSL_MAC_PARAM_DIGEST, "MD5", key, slices);
}
Digest32 hmac_sha256(ByteView key, Slices slices) {
    return mac<32>("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA256", key, slices);
}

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
        return mac<16>("CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", key, {head, ByteView(zero16), tail});

    // AES-GMAC: GCM with an empty plaintext and the zero-patched message as associated data.
    if (message.size() > (std::uint64_t{1} << 36)) return Err{SigningError{SigningError::Kind::TooLong}};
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
    return equal_ct(sig, message.subspan(48, 16));
}

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t step = std::min<std::size_t>(out.size() - done, 256);
        if (getentropy(out.data() + done, step) != 0)
            internal_fault("the operating system RNG is available", std::strerror(errno));
        done += step;
    }
}

bool equal_ct(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brantel_engine::crypto
