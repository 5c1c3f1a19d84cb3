// Small helpers shared by the index's tests: a temporary folder per test and file writes.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace brantel_index_test {

// The test data kept in the repository (tests/data).
inline std::string testdata_path(const std::string& rel) {
    return (std::filesystem::path(BRANTEL_TESTDATA_DIR) / rel).string();
}

// A fresh folder under /var/tmp (a real disk file system), removed with everything in it.
using brantel_test::TempDir;

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Bytes 0..n-1 of a recognisable pattern that starts at `from`.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 7 + 1);
    return out;
}

}  // namespace brantel_index_test
