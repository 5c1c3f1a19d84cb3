// ByteFormat: the one formatter of byte counts the application shows.
#pragma once

#include <cstdint>
#include <string>

namespace BrantelKit::ByteFormat {

// "0" for zero or less; the plain number below 1024; otherwise one decimal and the largest unit
// ("KiB", "MiB", "GiB", "TiB") not greater than the count, as "1.5 KiB". No locale.
std::string text(int64_t bytes);

}  // namespace BrantelKit::ByteFormat
