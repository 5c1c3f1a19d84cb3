// Small helpers shared by the engine's tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "engine/wire.hpp"

namespace brantel_test {

inline std::string testdata_path(const std::string& rel) { return std::string(BRANTEL_TESTDATA_DIR) + "/" + rel; }

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline brantel_engine::wire::Bytes hex(std::string_view h) {
    auto b = brantel_engine::wire::from_hex(h);
    if (!b) throw std::runtime_error("bad hex in test");
    return *b;
}

inline std::string to_hex(brantel_engine::wire::ByteView b) { return brantel_engine::wire::to_hex(b); }

}  // namespace brantel_test
