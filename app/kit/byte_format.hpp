// ByteFormat: the one formatter of byte counts the application shows.
#pragma once

#include <cstdint>
#include <string>

namespace BrantelKit::ByteFormat {

// Every count with its unit: "0 bytes" for zero or less; below 1024 the number and "bytes" ("1
// byte", "30 bytes"); otherwise one decimal and the largest unit ("KiB", "MiB", "GiB", "TiB") not
// greater than the count, as "1.5 KiB". No locale.
std::string text(int64_t bytes);

}  // namespace BrantelKit::ByteFormat
