/*
 * Turns a serial file into a usable serial or nothing: the text is trimmed, checked for printable
 * characters and compared with known placeholders, and a failure at any step gives the same empty
 * result.
 */
#include "platform/serial_number.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/durable_file.hpp"

namespace brantel_platform::serial_number {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool is_placeholder(std::string_view trimmed) {
    static constexpr std::array<std::string_view, 14> kPlaceholders = {
        "",
        "to be filled by o.e.m.",
        "to be filled by oem",
        "default string",
        "0",
        "none",
        "not specified",
        "not applicable",
        "system serial number",
        "chassis serial number",
        "0123456789",
        "123456789",
        "n/a",
        "unknown",
    };
    auto l = lower(trimmed);
    // An empty text matches the table's first entry and returns here, which keeps l.front() below
    // from being called on an empty string.
    if (std::find(kPlaceholders.begin(), kPlaceholders.end(), l) != kPlaceholders.end())
        return true;
    // Runs of one repeated character ("0000000", "xxxxxxxx", "        ") name nothing either.
    return std::all_of(l.begin(), l.end(), [&](char c) { return c == l.front(); }) &&
           (l.front() == '0' || l.front() == 'x' || l.front() == 'f' || l.front() == '.');
}

std::optional<std::string> read(std::string_view path) {
    auto text = durable_file::read_no_follow(std::string(path));
    if (!text) return std::nullopt;
    auto first = text->find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    auto last = text->find_last_not_of(" \t\r\n");
    std::string serial = text->substr(first, last - first + 1);
    // Checked after trimming, since a final newline would fail it; a space inside passes, while a
    // tab or a byte above 0x7e rejects the whole text.
    for (unsigned char c : serial)
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (is_placeholder(serial)) return std::nullopt;
    return serial;
}

}  // namespace brantel_platform::serial_number
