/*
 * Draws random bytes and computes SHA-256 digests through the engine's crypto layer, with a
 * process-wide switch that makes the draws fail on demand.
 */
#include "app/connect/entropy.hpp"

#include <atomic>
#include <cerrno>

#include "base/digest.hpp"

namespace ConnectKit::entropy {
namespace {
std::atomic<bool> failForTest{false};
}  // namespace

void failRandomForTest(bool fail) {
    failForTest = fail;
}

Random<std::vector<std::uint8_t>> randomBytes(std::size_t count) {
    // Fails with EIO before a buffer is allocated, in the same shape as a real failure.
    if (failForTest) return brantel_engine::Err{RandomError{EIO}};
    std::vector<std::uint8_t> out(count);
    auto filled = brantel_engine::crypto::try_random_bytes(out);
    if (!filled.ok()) return brantel_engine::Err{RandomError{filled.error().os_error}};
    return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    return brantel_engine::crypto::sha256({brantel_engine::wire::as_bytes(data)});
}

}  // namespace ConnectKit::entropy
