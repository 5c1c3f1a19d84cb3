/*
 * Takes web addresses apart, puts them back together, and escapes or checks the text placed in
 * them. Parsing cuts from the outside in: scheme, fragment, authority, then path and query. Except
 * for the lower-cased scheme, the parts keep their original spelling, and nothing is decoded on
 * the way.
 */
#include "app/connect/url.hpp"

#include "engine/objectstore/r2.hpp"

namespace ConnectKit {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be rejected
    // as control characters.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Url url;
    for (char c : text.substr(0, sep)) url.scheme += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const size_t end = rest.find_first_of("/?");
    url.authority = std::string(rest.substr(0, end));
    // Credentials in an address are never used.
    if (url.authority.find('@') != std::string::npos || url.authority.empty() ||
        url.authority.front() == ':')
        return std::nullopt;
    if (end == std::string_view::npos) return url;
    rest = rest.substr(end);
    // The rest starts with "/" or "?", so "?x=1" gives an empty path; a lone "?" gives an empty
    // but present query, which text() writes back.
    const size_t q = rest.find('?');
    url.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) url.query = std::string(rest.substr(q + 1));
    return url;
}

std::string Url::text() const {
    std::string out = scheme + "://" + authority + path;
    if (query) out += "?" + *query;
    return out;
}

std::string percentEncode(std::string_view text) {
    return brantel_engine::r2::query_escape(text);
}

// Names are not escaped, so callers must pass ones that need no escaping.
std::string formBody(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string body;
    for (const auto& [name, value] : pairs) {
        if (!body.empty()) body += '&';
        body += std::string(name) + "=" + percentEncode(value);
    }
    return body;
}

std::optional<std::string> pathSegment(std::string_view value) {
    // Dots survive percent-encoding, so these two values must be refused before it.
    if (value.empty() || value == "." || value == "..") return std::nullopt;
    return percentEncode(value);
}

bool plainBucketName(std::string_view bucket) {
    if (bucket.empty() || bucket == "." || bucket == "..") return false;
    for (char c : bucket) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, which is "/". Output is not scanned again, so
                // "%252F" becomes "%2F"; a "+" stays a plus.
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace ConnectKit
