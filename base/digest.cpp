/*
 * Computes digests and MACs through OpenSSL and reads random bytes from the kernel. The public
 * functions pick an algorithm name and an output size, and digest_into() or mac_into() feeds the
 * slices in order, as if they were one joined message. A failure in OpenSSL ends the process, so
 * callers get a full result or none; only try_random_bytes() reports its error.
 */
#include "base/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fault.hpp"

namespace brantel_engine::crypto {
namespace detail {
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

}  // namespace

void openssl_fault(const char* what) { internal_fault("cryptography library failed", what); }

void digest_into(OSSL_LIB_CTX* libctx, const char* name, Slices slices, std::span<std::uint8_t> out) {
    EVP_MD* md = EVP_MD_fetch(libctx, name, nullptr);
    if (!md) openssl_fault(name);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    // The size is compared before anything is written, because EVP_DigestFinal_ex is not told how
    // much room `out` has: SHA256 into 16 bytes stops here. Once `ok` is false the later calls are
    // skipped, and `md` is still freed before the fault.
    bool ok = ctx && static_cast<std::size_t>(EVP_MD_get_size(md)) == out.size() &&
              EVP_DigestInit_ex(ctx.get(), md, nullptr);
    for (auto s : slices) ok = ok && EVP_DigestUpdate(ctx.get(), s.data(), s.size());
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    EVP_MD_free(md);
    if (!ok || len != out.size()) openssl_fault(name);
}

void mac_into(const char* mac_name, const char* param_name, const char* param_value, ByteView key,
              Slices slices, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_MAC, MacFree> m(EVP_MAC_fetch(nullptr, mac_name, nullptr));
    if (!m) openssl_fault(mac_name);
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(m.get()));
    // A length of 0 makes OpenSSL measure the string itself. The cast only satisfies the parameter
    // type.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(param_name, const_cast<char*>(param_value), 0),
        OSSL_PARAM_construct_end()};
    // EVP_MAC_init takes a null key pointer to mean that no key is given. An empty key may have a
    // null data(), so it is passed as a valid pointer with length zero.
    static const std::uint8_t empty_key = 0;
    const std::uint8_t* kp = key.empty() ? &empty_key : key.data();
    bool ok = ctx && EVP_MAC_init(ctx.get(), kp, key.size(), params);
    for (auto s : slices) ok = ok && EVP_MAC_update(ctx.get(), s.data(), s.size());
    std::size_t len = 0;
    ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size());
    if (!ok || len != out.size()) openssl_fault(mac_name);
}

}  // namespace detail

Key16 md5(Slices slices) { return detail::digest<16>(nullptr, "MD5", slices); }
Digest32 sha256(Slices slices) { return detail::digest<32>(nullptr, "SHA256", slices); }
Digest64 sha512(Slices slices) { return detail::digest<64>(nullptr, "SHA512", slices); }

Key16 hmac_md5(ByteView key, Slices slices) {
    return detail::mac<16>("HMAC", OSSL_MAC_PARAM_DIGEST, "MD5", key, slices);
}
Digest32 hmac_sha256(ByteView key, Slices slices) {
    return detail::mac<32>("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA256", key, slices);
}

std::string RandomError::text() const {
    return std::string("cannot read the system's random source: ") + std::strerror(os_error);
}

Result<void, RandomError> try_random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getentropy accepts at most 256 bytes a call, so 600 bytes are read as 256, 256 and 88.
        // An empty `out` makes no call and succeeds.
        const std::size_t step = std::min<std::size_t>(out.size() - done, 256);
        if (getentropy(out.data() + done, step) != 0) return Err{RandomError{errno}};
        done += step;
    }
    return {};
}

void random_bytes(std::span<std::uint8_t> out) {
    auto r = try_random_bytes(out);
    if (!r) internal_fault("the operating system RNG is available", r.error().text());
}

// Different lengths return at once, so the length is not hidden; for equal lengths the time does
// not depend on where the bytes differ.
bool equal_ct(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brantel_engine::crypto
