// Digests, MACs and random bytes over OpenSSL 3: the primitives every part of the system uses
// (object-store signing, file names, tokens, machine identity), kept apart from the SMB engine.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::crypto {

using wire::ByteView;
using Key16 = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;
using Slices = std::initializer_list<ByteView>;

Key16 md5(Slices slices);
Key16 hmac_md5(ByteView key, Slices slices);
Digest32 sha256(Slices slices);
Digest32 hmac_sha256(ByteView key, Slices slices);
Digest64 sha512(Slices slices);

// The operating system's entropy source could not be read.
struct RandomError {
    int os_error = 0;
    std::string text() const;
};

// Fills `out` from the kernel's entropy source, or says why it could not.
Result<void, RandomError> try_random_bytes(std::span<std::uint8_t> out);
// The same, for callers with no way to go on without randomness: a failure is an internal fault.
void random_bytes(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a{};
    random_bytes(a);
    return a;
}

// Constant-time comparison of two equally long runs.
bool equal_ct(ByteView a, ByteView b);

namespace detail {
// One digest named as OpenSSL names it, from `libctx` (nullptr: the default context).
void digest_into(OSSL_LIB_CTX* libctx, const char* name, Slices slices, std::span<std::uint8_t> out);
// One MAC computation (HMAC with a digest, or CMAC with a cipher) over several slices.
void mac_into(const char* mac_name, const char* param_name, const char* param_value, ByteView key,
              Slices slices, std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> digest(OSSL_LIB_CTX* libctx, const char* name, Slices slices) {
    std::array<std::uint8_t, N> out{};
    digest_into(libctx, name, slices, out);
    return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> mac(const char* mac_name, const char* param_name, const char* param_value,
                                ByteView key, Slices slices) {
    std::array<std::uint8_t, N> out{};
    mac_into(mac_name, param_name, param_value, key, slices, out);
    return out;
}
[[noreturn]] void openssl_fault(const char* what);
}  // namespace detail

}  // namespace brantel_engine::crypto
