/*
 * Quotes text as JSON and picks single members out of a request body. json_string() builds its
 * output by hand, byte by byte, while the two readers let nlohmann::json parse the body and then
 * look up one key. Each read parses the whole body again, and a broken body, a missing key and an
 * unsuitable type all give nothing, without telling which it was.
 */
#include "daemon/control/json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace brantel_daemon::control {
namespace {

// One whole JSON value; nothing when the body is not JSON (trailing white space is allowed).
std::optional<nlohmann::json> parse(std::string_view body) {
    auto v = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The pointer leads into `object`, so callers keep the parsed value in a local variable for as
// long as they use it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &*it;
}

// The shortest round-trip decimal of `v`, written without an exponent.
std::string plain_decimal(double v) {
    char buf[64];
    // Fixed format turns 1.5e3 into "1500" and 0.1 into "0.1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return {};
    return std::string(buf, end);
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and
        // pass the test for control characters below.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                // `continue` in the cases above moves on to the next byte; only bytes without a
                // short escape leave the switch and reach the checks below.
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            continue;
        }
        // U+0080..U+009F are the two bytes C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", next);
                out += buf;
                ++i;
                continue;
            }
        }
        // Other bytes pass through as they are, so the output is valid UTF-8 only if the input
        // was.
        out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> json_field(std::string_view body, std::string_view key) {
    auto v = parse(body);
    if (!v) return std::nullopt;
    const auto* m = member(*v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::string> json_field_or_number(std::string_view body, std::string_view key) {
    auto v = parse(body);
    if (!v) return std::nullopt;
    const auto* m = member(*v, key);
    if (!m) return std::nullopt;
    if (m->is_string()) return m->get<std::string>();
    // Unsigned is tested first because is_number_integer() is true for unsigned values too. Read
    // as signed, 18446744073709551615 would come out as -1.
    if (m->is_number_unsigned()) return std::to_string(m->get<std::uint64_t>());
    if (m->is_number_integer()) return std::to_string(m->get<std::int64_t>());
    if (m->is_number_float()) {
        const double d = m->get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return plain_decimal(d);
    }
    // Booleans, null, arrays and objects have no text form here.
    return std::nullopt;
}

}  // namespace brantel_daemon::control
