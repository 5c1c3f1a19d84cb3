/*
 * Supplies wall-clock time in FILETIME units and random challenges, salts and ids. The clock goes
 * through filetime_from_unix(), and the random values come from crypto::random_array. No state is
 * kept between calls.
 */
#include "engine/env.hpp"

#include <chrono>

#include "engine/auth/crypto.hpp"
#include "base/wire.hpp"

namespace brantel_engine::env {

std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
    constexpr std::uint64_t epoch_1970 = 116444736000000000ull;
    if (seconds < 0) return epoch_1970;
    // The sum is widened to 128 bits because large second counts times 10000000 do not fit in 64.
    // Zero seconds gives 116444736000000000, the same value as epoch_1970.
    const unsigned __int128 v = (static_cast<unsigned __int128>(seconds) + 11644473600ull) * 10000000ull +
                                nanoseconds / 100;
    if (v > 0xFFFFFFFFFFFFFFFFull) return 0xFFFFFFFFFFFFFFFFull;
    return static_cast<std::uint64_t>(v);
}

std::uint64_t SystemEnvironment::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A negative remainder must not reach the unsigned nanoseconds, so -1 stands for any time
    // before 1970.
    if (ns < 0) return filetime_from_unix(-1, 0);
    return filetime_from_unix(ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000));
}

std::array<std::uint8_t, 8> SystemEnvironment::server_challenge() { return crypto::random_array<8>(); }
std::array<std::uint8_t, 32> SystemEnvironment::preauth_salt() { return crypto::random_array<32>(); }

std::uint64_t SystemEnvironment::session_id() {
    auto b = crypto::random_array<8>();
    const auto v = wire::load_u64(b.data());
    // A drawn 0 becomes 1.
    return v <= 1 ? 1 : v;
}

std::uint32_t SystemEnvironment::tree_id() {
    auto b = crypto::random_array<4>();
    const auto v = wire::load_u32(b.data());
    return v <= 1 ? 1 : v;
}

}  // namespace brantel_engine::env
