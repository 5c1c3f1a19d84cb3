// Small helpers shared by the engine's tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

// Runs a shell command; its exit status (-1 when it did not exit normally) and merged output.
struct Run {
    int status = -1;
    std::string output;
};
inline Run run(const std::string& command) {
    Run r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string to_hex(brantel_engine::wire::ByteView b) { return brantel_engine::wire::to_hex(b); }

// Message `n` (1-based) of the published SMB 3.1.1 preauth exchange.
inline brantel_engine::wire::Bytes preauth_message(int n) {
    std::istringstream lines(read_text(testdata_path("smb/preauth-messages.hex")));
    std::string line;
    for (int i = 1; std::getline(lines, line);)
        if (!line.empty() && i++ == n) return hex(line);
    throw std::runtime_error("missing preauth message");
}

}  // namespace brantel_test
