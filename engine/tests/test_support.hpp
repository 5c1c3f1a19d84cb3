// Small helpers shared by the engine's tests.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/wire.hpp"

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

// `n` varied bytes, the same for the same seed (xorshift).
inline brantel_engine::wire::Bytes pattern(std::size_t n, std::uint64_t seed) {
    brantel_engine::wire::Bytes out(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// A FileRenameInformation buffer naming `name`, replacing an existing target when asked.
inline brantel_engine::wire::Bytes rename_buffer(std::string_view name, bool replace = false) {
    auto utf16 = *brantel_engine::wire::utf16le_encode(name);
    brantel_engine::wire::Writer w;
    w.u8(replace ? 1 : 0).zeros(7).u64(0).u32(static_cast<std::uint32_t>(utf16.size()));
    w.bytes(brantel_engine::wire::ByteView(utf16));
    return w.take();
}

// Makes new files through `make` (given a count, it makes one and answers its path) until the
// host gives one the inode number of the file `gone` was taken of, which it freed. Whether one got
// it: the host hands out the lowest free number first, so a file given a higher one means another
// process took it, and so does reaching `most` files.
inline bool make_until_reused(const struct stat& gone,
                              const std::function<std::filesystem::path(int)>& make,
                              int most = 5000) {
    for (int n = 0; n < most; ++n) {
        struct stat st {};
        if (::stat(make(n).c_str(), &st) != 0) continue;
        if (st.st_dev == gone.st_dev && st.st_ino == gone.st_ino) return true;
        if (st.st_dev == gone.st_dev && st.st_ino > gone.st_ino) return false;
    }
    return false;
}

// Message `n` (1-based) of the published SMB 3.1.1 preauth exchange.
inline brantel_engine::wire::Bytes preauth_message(int n) {
    std::istringstream lines(read_text(testdata_path("smb/preauth-messages.hex")));
    std::string line;
    for (int i = 1; std::getline(lines, line);)
        if (!line.empty() && i++ == n) return hex(line);
    throw std::runtime_error("missing preauth message");
}

// Keeps the calling thread busy until it has used `amount` of processor time: the cost of a job
// as the blocking pool counts it, however long the system takes to give it that time.
inline void use_processor_for(std::chrono::nanoseconds amount) {
    const auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto until = now() + amount;
    while (now() < until) {
    }
}

}  // namespace brantel_test
