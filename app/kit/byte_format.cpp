#include "app/kit/byte_format.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace BrantelKit::ByteFormat {
namespace {

constexpr std::array<std::pair<const char*, int64_t>, 4> kUnits{{
    {"TiB", int64_t(1) << 40},
    {"GiB", int64_t(1) << 30},
    {"MiB", int64_t(1) << 20},
    {"KiB", int64_t(1) << 10},
}};

}  // namespace

std::string text(int64_t bytes) {
    // A bare number reads as no size at all ("30" where 30 bytes were meant).
    if (bytes <= 0) return "0 bytes";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    for (const auto& [unit, size] : kUnits) {
        if (size > bytes) continue;
        // to_chars, not printf: a locale set by the application must not turn the point into a
        // comma.
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, double(bytes) / double(size),
                                       std::chars_format::fixed, 1);
        return std::string(buf, end) + " " + unit;
    }
    return std::to_string(bytes);
}

}  // namespace BrantelKit::ByteFormat
