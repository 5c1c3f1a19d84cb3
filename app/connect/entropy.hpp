// The kit's two cryptographic needs: checked random bytes and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/connect/records.hpp"

namespace ConnectKit::entropy {

// `count` bytes from the system random generator, or the reason it could not supply them.
Random<std::vector<std::uint8_t>> randomBytes(std::size_t count);

// Makes every later draw of this process fail (true) or work again (false).
void failRandomForTest(bool fail);

std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace ConnectKit::entropy
