#include "daemon/index/bundles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::index::walker {

using brantel_engine::Err;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUndecided =
    ": this index cannot tell whether the image is encrypted, so nothing in this bundle is indexed";

}  // namespace

bool is_bundle_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == kBundleExtension;
}

namespace find_bundles {

void visit(const fs::path& folder, unsigned depth, std::vector<fs::path>& found) {
    if (depth > kMaxBundleDepth) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& p = it->path();
        if (is_bundle_name(p.filename().string())) {
            found.push_back(p);
            continue;
        }
        std::error_code dir_ec;
        if (fs::is_directory(p, dir_ec)) visit(p, depth + 1, found);
    }
}

}  // namespace find_bundles

std::vector<fs::path> sorted_bundles(const fs::path& volumes) {
    std::vector<fs::path> out;
    find_bundles::visit(volumes, 0, out);
    std::sort(out.begin(), out.end());
    return out;
}

IndexResult<std::uint64_t> read_band_size(const fs::path& bundle) {
    const fs::path plist = bundle / "Info.plist";
    // A regular file only, opened without waiting: a FIFO in its place would hold the index.
    const auto read = brantel_platform::durable_file::read_no_follow(plist);
    if (!read) {
        return Err{IndexError::message(
            fmt::format("{}: missing, unreadable or not a regular file", plist.string()))};
    }
    const std::string& text = *read;
    const auto key = text.find("<key>band-size</key>");
    if (key == std::string::npos) {
        return Err{IndexError::message("Info.plist carries no band-size")};
    }
    constexpr std::string_view kOpen = "<integer>";
    const auto open = text.find(kOpen, key);
    if (open == std::string::npos) return Err{IndexError::message("band-size value missing")};
    const auto from = open + kOpen.size();
    const auto close = text.find("</integer>", from);
    std::string_view value(text);
    value = value.substr(from, close == std::string::npos ? std::string_view::npos : close - from);
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    while (!value.empty() && space(value.back())) value.remove_suffix(1);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    const auto not_a_number = [] { return Err{IndexError::message("band-size is not a number")}; };
    if (value.empty()) return not_a_number();
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return not_a_number();
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return not_a_number();
        n = n * 10 + d;
    }
    if (n == 0 || n % 4096 != 0) {
        return Err{IndexError::message(fmt::format("implausible band-size {}", n))};
    }
    return n;
}

IndexResult<void> refuse_encrypted_image(const fs::path& bundle) {
    const fs::path token = bundle / "token";
    struct stat st {};
    if (::lstat(token.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Err{IndexError::unsupported_volume(fmt::format(
            "the bundle carries an entry named token whose length could not be read ({}){}",
            std::strerror(errno), kUndecided))};
    }
    if (S_ISLNK(st.st_mode) && ::stat(token.c_str(), &st) != 0) {
        return Err{IndexError::unsupported_volume(fmt::format(
            "the bundle carries an entry named token whose length could not be read ({}){}",
            std::strerror(errno), kUndecided))};
    }
    if (S_ISDIR(st.st_mode)) {
        return Err{IndexError::unsupported_volume(fmt::format(
            "the bundle carries an entry named token that is a directory{}", kUndecided))};
    }
    if (st.st_size == 0) return {};
    return Err{IndexError::unsupported_volume(fmt::format(
        "the bundle carries a token file of {} bytes: this index reads a bundle's bands as they "
        "are stored and has no way to decrypt them, so nothing in this bundle is indexed",
        st.st_size))};
}

std::string bundle_rel_name(const fs::path& bundle) {
    std::string name = bundle.filename().string();
    if (name.empty()) name = bundle.parent_path().filename().string();
    return brantel_engine::wire::valid_utf8(name) ? name : std::string();
}

std::optional<std::int64_t> plist_mtime(const fs::path& bundle) {
    struct stat st {};
    if (::stat((bundle / "Info.plist").c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::string bundle_of_key(std::string_view key) {
    std::size_t start = 0;
    while (start <= key.size()) {
        const auto slash = key.find('/', start);
        const auto part =
            key.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (is_bundle_name(part)) return std::string(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {};
}

}  // namespace brantel_daemon::index::walker
