/*
 * Turns a checked address, a method and a payload into the headers and the exact address to send.
 * The path and query are first brought to one encoded form, which goes into both the signature and
 * the outgoing address. From there each step feeds the next: canonical request, string to sign,
 * signature, Authorization header. A single timestamp supplies the date header, the scope and the
 * string to sign, so they cannot disagree.
 */
#include "app/connect/sigv4.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/connect/entropy.hpp"
#include "engine/objectstore/r2.hpp"
#include "engine/objectstore/sigv4.hpp"

namespace ConnectKit {

namespace sigv4 = brantel_engine::sigv4;

std::string SigV4::timestamp(Date date) {
    // Floor, not truncation, so times before 1970 round down too: -0.5 becomes -1, not 0.
    const double seconds = std::floor(date.time_since_epoch().count());
    time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char buf[32];
    // The remainder keeps a year past 9999 to four digits, so the first eight characters stay the
    // date that sign cuts out.
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", (utc.tm_year + 1900) % 10000,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

std::string SigV4::uriEncodePath(std::string_view decodedPath) {
    // The object store's path encoding keeps "/" and encodes everything outside the unreserved
    // set in each piece between, byte by byte, with upper-case digits.
    return sigv4::encode_path(decodedPath);
}

// For example, "b=2&a=1&&flag" gives "a=1&b=2&flag=": the empty item is dropped and a bare name
// gains "=".
std::string SigV4::canonicalQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> items;
    for (size_t start = 0; start <= query.size();) {
        const size_t amp = std::min(query.find('&', start), query.size());
        const std::string_view item = query.substr(start, amp - start);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            const std::string name = percentDecode(item.substr(0, eq));
            const std::string value =
                eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1));
            // Decoding first keeps an encoded item from being encoded twice: "a%20b" stays so
            // instead of becoming "a%2520b".
            items.emplace_back(brantel_engine::r2::query_escape(name),
                               brantel_engine::r2::query_escape(value));
        }
        start = amp + 1;
    }
    // Sorted after encoding, because Signature Version 4 orders items by their encoded form.
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& [name, value] : items) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

SignedRequest SigV4::sign(const Url& url, std::string_view method, std::string_view payload,
                          std::string_view accessKeyID, std::string_view secretAccessKey,
                          Date now) const {
    const std::string amzDate = timestamp(now);
    const std::string dateStamp = amzDate.substr(0, 8);
    const std::string payloadHash = sigv4::hex(entropy::sha256(payload));
    sigv4::CanonicalParts parts;
    parts.method = std::string(method);
    // An empty path is signed as "/", which is also what goes into the outgoing address.
    parts.uri = uriEncodePath(url.path.empty() ? std::string("/") : percentDecode(url.path));
    parts.query = url.query ? canonicalQuery(*url.query) : std::string();
    // The names are lower-case and already in sorted order, as the canonical form needs. The
    // values must match those in the sent headers below.
    parts.headers = {
        {"host", url.authority}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", amzDate}};
    parts.payload_hash = payloadHash;

    SignedRequest out;
    out.method = std::string(method);
    // The request goes out with the path and query exactly as signed.
    out.url = url.scheme + "://" + url.authority + parts.uri +
              (parts.query.empty() ? std::string() : "?" + parts.query);
    out.canonicalRequest = sigv4::canonical_request(parts);
    const std::string scope = sigv4::scope(dateStamp, region, service);
    out.stringToSign = sigv4::string_to_sign(amzDate, scope, out.canonicalRequest);
    out.signature = sigv4::signature(
        sigv4::signing_key(secretAccessKey, dateStamp, region, service), out.stringToSign);
    out.headers = {
        {"Host", url.authority},
        {"x-amz-date", amzDate},
        {"x-amz-content-sha256", payloadHash},
        {"Authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(accessKeyID) + "/" + scope +
                              ", SignedHeaders=" + sigv4::signed_header_list(parts.headers) +
                              ", Signature=" + out.signature},
    };
    return out;
}

}  // namespace ConnectKit
