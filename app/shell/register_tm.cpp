#include "app/shell/register_tm.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/activation/host_steps.hpp"
#include "platform/process.hpp"

namespace Brantel::RegisterTM {
namespace {

std::optional<std::string>& toolOverride() {
    static std::optional<std::string> path;
    return path;
}

// Reads `fd` to its end; none on a read error.
std::optional<std::string> readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values beyond the last code point do not decode.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
            (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

bool whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && whitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && whitespace(s.back())) s.remove_suffix(1);
    return s;
}

// The query's exit status, with its output and errors on our own streams; 64 when it cannot run.
int runTmutil(const std::vector<std::string>& args) {
    BrantelActivation::CommandSpec spec = BrantelActivation::HostCommands::destinationInfo();
    if (toolOverride()) spec.executable = *toolOverride();
    spec.arguments = args;
    brantel_platform::process::Options options;
    options.capture_out = false;
    options.capture_err = false;
    std::fflush(stdout);
    auto outcome = brantel_platform::process::run(spec.executable, spec.arguments, options);
    if (!outcome.ok()) return kUsage;
    const auto& o = outcome.value();
    if (o.signal != 0) return 128 + o.signal;
    return o.exit_status;
}

}  // namespace

void setToolPathForTesting(std::optional<std::string> path) {
    toolOverride() = std::move(path);
}

std::optional<Target> parse(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end > start) lines.push_back(text.substr(start, end - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (lines.size() == 1 && lines[0] == "info") return Target::info;
    return std::nullopt;
}

std::optional<int> runIfRequested(const std::vector<std::string>& args, int input_fd) {
    if (std::find(args.begin(), args.end(), kSwitch) == args.end()) return std::nullopt;
    const auto input = readAll(input_fd);
    if (!input || !validUTF8(*input) || trim(*input).empty()) {
        std::fputs(kNeedsRequest, stderr);
        return kUsage;
    }
    const auto target = parse(trim(*input));
    if (!target) {
        std::fputs(kUnknownRequest, stderr);
        return kUsage;
    }
    return runTmutil({"destinationinfo"});
}

}  // namespace Brantel::RegisterTM
