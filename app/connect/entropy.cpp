#include "app/connect/entropy.hpp"

#include <openssl/sha.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace ConnectKit::entropy {
namespace {
std::atomic<bool> failForTest{false};
}  // namespace

void failRandomForTest(bool fail) {
    failForTest = fail;
}

Random<std::vector<std::uint8_t>> randomBytes(std::size_t count) {
    if (failForTest) return brantel_engine::Err{RandomError{EIO}};
    std::vector<std::uint8_t> out(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t n = getrandom(out.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return brantel_engine::Err{RandomError{errno}};
        }
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

}  // namespace ConnectKit::entropy
