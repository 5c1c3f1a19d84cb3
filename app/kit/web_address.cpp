/*
 * Splits an address into scheme, host, port and remainder from left to right, giving none for a
 * malformed piece rather than a partial result. The loopback check builds on that parse, so it
 * sees the host without user info or brackets, and decides from the numeric IPv4 address with no
 * name lookup.
 */
#include "app/kit/web_address.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace BrantelKit {

std::optional<WebAddress> parseWebAddress(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    WebAddress out;
    out.scheme = std::string(text.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(out.scheme[0]))) return std::nullopt;
    for (char c : out.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    out.rest = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
    // User info ends at the last '@', so "a@b@host:80" leaves "host:80"; an '@' after the first
    // '/', '?' or '#' is already in `rest`.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Colons inside the brackets belong to the host: "[::1]:80" has `close` at 4, which gives
        // host "::1" and port "80".
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    out.host = std::string(host);
    if (!port.empty()) {
        int p = 0;
        const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        // from_chars stops at the first character it can't use, so the pointer test is what
        // rejects "80x".
        if (ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535)
            return std::nullopt;
        out.port = p;
    }
    return out;
}

bool isLoopbackHTTPS(std::string_view text) {
    const auto address = parseWebAddress(text);
    if (!address || address->scheme != "https") return false;
    in_addr a{};
    if (::inet_pton(AF_INET, address->host.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace BrantelKit
