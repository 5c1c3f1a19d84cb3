// Small helpers shared by the index's tests: a temporary folder per test and file writes.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tests/temp_dir.hpp"

namespace brantel_index_test {

// The shared test data: beside the source tree, or beside a folder above it when the tree is a
// worktree nested one level deeper.
inline std::string testdata_path(const std::string& rel) {
    std::filesystem::path dir = BRANTEL_TESTDATA_DIR;
    if (!std::filesystem::exists(dir)) {
        for (auto up = std::filesystem::path(BRANTEL_SOURCE_DIR); up.has_relative_path();
             up = up.parent_path()) {
            if (std::filesystem::exists(up / "shared/testdata")) {
                dir = up / "shared/testdata";
                break;
            }
        }
    }
    return (dir / rel).string();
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
