// Runs a fixed test command line through /bin/sh: either feeds `input` to its standard input (so
// a secret is never an argument) or collects its output, with trailing line feeds removed.
// Nothing when the command fails.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace ConnectKit::test {

inline std::optional<std::string> shellCommand(const std::string& command,
                                               const std::string* input = nullptr) {
    FILE* p = popen(command.c_str(), input ? "w" : "r");
    if (!p) return std::nullopt;
    std::string out;
    if (input) {
        fwrite(input->data(), 1, input->size(), p);
    } else {
        std::array<char, 256> buf{};
        while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    }
    if (pclose(p) != 0) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace ConnectKit::test
