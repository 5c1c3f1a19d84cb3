/*
 * Turns an S3 request into one signed with AWS Signature Version 4. sign_request_parts derives
 * host and path from endpoint, bucket and key, hashes the body, builds the canonical request, puts
 * its hash into the string to sign and signs that with a key derived from the secret. The host,
 * path, payload hash and date that were signed are also the ones sent, since a store recomputes
 * the signature from what it receives. No state is kept between calls.
 */
#include "engine/objectstore/sigv4.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace brantel_engine::sigv4 {

namespace {

wire::ByteView bytes_of(std::string_view s) {
    return wire::as_bytes(s);
}

// Header values are signed with surrounding blanks removed and inner runs of blanks collapsed.
std::string trim_all(std::string_view v) {
    std::string out;
    bool pending_space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing blanks vanish: "  a   b " gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool is_ipv4_dotted(std::string_view host) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        // Reading up to a fourth digit lets 1234 be rejected by its length, while value stays at
        // 9999 or less and cannot overflow.
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 4) {
            value = value * 10 + unsigned(host[i] - '0');
            ++i;
        }
        std::size_t digits = i - start;
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (i == host.size()) break;
        if (host[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool is_ipv6_literal(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

}  // namespace

// Names are written as they stand, so they must arrive in lower case and sorted; the canonical
// request and the authorization header both use this list and must agree.
std::string signed_header_list(const r2::Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers) {
        if (!out.empty()) out.push_back(';');
        out += name;
    }
    return out;
}

std::string canonical_request(const CanonicalParts& p) {
    std::string headers;
    for (const auto& [name, value] : p.headers)
        headers += fmt::format("{}:{}\n", name, trim_all(value));
    // Each header line ends in a newline and the format adds another, which makes the blank line
    // required between the headers and the signed names.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", p.method, p.uri, p.query, headers,
                       signed_header_list(p.headers), p.payload_hash);
}

std::string scope(std::string_view date_stamp, std::string_view region_name,
                  std::string_view service_name) {
    return fmt::format("{}/{}/{}/{}", date_stamp, region_name, service_name, terminator);
}

std::string string_to_sign(std::string_view date, std::string_view scope_text,
                           std::string_view canonical_request_text) {
    return fmt::format("{}\n{}\n{}\n{}", algorithm, date, scope_text,
                       hex(crypto::sha256({bytes_of(canonical_request_text)})));
}

// Chains four HMACs, each result keying the next: date, region, service, terminator. The key
// therefore fits one day, region and service only, and these must equal the ones written into the
// scope.
crypto::Digest32 signing_key(std::string_view secret_key, std::string_view date_stamp,
                             std::string_view region_name, std::string_view service_name) {
    std::string first = fmt::format("AWS4{}", secret_key);
    auto k_date = crypto::hmac_sha256(bytes_of(first), {bytes_of(date_stamp)});
    // The derived key material is as sensitive as the secret; do not leave a copy behind.
    std::fill(first.begin(), first.end(), '\0');
    auto k_region = crypto::hmac_sha256(k_date, {bytes_of(region_name)});
    auto k_service = crypto::hmac_sha256(k_region, {bytes_of(service_name)});
    return crypto::hmac_sha256(k_service, {bytes_of(terminator)});
}

std::string signature(const crypto::Digest32& key, std::string_view string_to_sign_text) {
    return hex(crypto::hmac_sha256(key, {bytes_of(string_to_sign_text)}));
}

std::string date_stamp_of(std::string_view date) {
    if (date.size() < 8) return {};
    std::string_view stamp = date.substr(0, 8);
    // Eight bytes may end inside a multi-byte character; such a date gives an empty stamp, as a
    // too short one does.
    if (!wire::valid_utf8(stamp)) return {};
    return std::string(stamp);
}

// The port is kept because it belongs in the host header: "localhost:9000/" becomes
// "localhost:9000".
std::string authority_of(std::string_view endpoint) {
    std::string_view a = endpoint;
    while (a.starts_with("https://")) a.remove_prefix(8);
    while (a.starts_with("http://")) a.remove_prefix(7);
    while (a.ends_with('/')) a.remove_suffix(1);
    return std::string(a);
}

// Brackets are checked first because an IPv6 address contains colons: "[::1]:9000" gives "[::1]",
// while "localhost:9000" is cut at its colon. The result is a view into the argument and must not
// outlive it.
std::string_view host_part_of(std::string_view authority) {
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close != std::string_view::npos) return authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// Decides where the bucket goes: a literal IP address cannot take it as a subdomain, so there, and
// on localhost, it goes into the path.
bool is_path_style(std::string_view endpoint) {
    std::string authority = authority_of(endpoint);
    std::string_view host = host_part_of(authority);
    return iequals(host, "localhost") || is_ipv4_dotted(host) || is_ipv6_literal(host);
}

std::string encode_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps bytes above 7F positive, so each formats as two hex digits: C3 A9
    // becomes %C3%A9.
    for (unsigned char c : text) {
        if (unreserved(c) || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Names and values must already be percent-encoded; pieces are only sorted and empty ones dropped,
// so "prefix=a&&list-type=2" becomes "list-type=2&prefix=a".
std::string canonical_query_of(std::string_view query) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::size_t end = amp == std::string_view::npos ? query.size() : amp;
        if (end > start) pieces.push_back(query.substr(start, end - start));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    std::sort(pieces.begin(), pieces.end());
    std::string out;
    for (auto p : pieces) {
        if (!out.empty()) out.push_back('&');
        out += p;
    }
    return out;
}

std::string hex(const crypto::Digest32& digest) {
    return wire::to_hex(digest);
}

std::string scheme_of(std::string_view endpoint) {
    auto pos = endpoint.find("://");
    if (pos == std::string_view::npos) return "https";
    return std::string(endpoint.substr(0, pos));
}

Signed sign_request_parts(std::string_view access_key, std::string_view secret_key,
                          std::string_view endpoint, std::string_view bucket, std::string_view key,
                          std::string_view query, std::string_view method, r2::Body body,
                          std::string_view date, const r2::Headers& signed_extra) {
    if (!body) body = r2::empty_body();
    const std::string stamp = date_stamp_of(date);
    const std::string authority = authority_of(endpoint);
    const bool path_style = is_path_style(endpoint);
    const std::string host = path_style ? authority : fmt::format("{}.{}", bucket, authority);

    // For bucket "b" and key "a b", path style gives /b/a%20b; otherwise the bucket is already in
    // the host and the path is /a%20b.
    std::string uri = "/";
    if (path_style) {
        uri += encode_path(bucket);
        if (!key.empty()) uri += "/" + encode_path(key);
    } else {
        uri += encode_path(key);
    }

    const std::string payload_hash = hex(crypto::sha256({*body}));

    CanonicalParts parts;
    parts.method = std::string(method);
    parts.uri = uri;
    parts.query = canonical_query_of(query);
    parts.headers = {
        {"host", host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", std::string(date)}};
    for (const auto& h : signed_extra) parts.headers.push_back(h);
    // Signature Version 4 wants headers in name order, so extras are slotted in: x-amz-copy-source
    // falls between x-amz-content-sha256 and x-amz-date. The comparison is bytewise, so extra
    // names must be in lower case.
    std::stable_sort(parts.headers.begin(), parts.headers.end(),
                     [](const r2::Header& a, const r2::Header& b) { return a.first < b.first; });
    parts.payload_hash = payload_hash;

    Signed out;
    out.canonical_request = canonical_request(parts);
    const std::string scope_text = scope(stamp, region, service);
    out.string_to_sign = string_to_sign(date, scope_text, out.canonical_request);
    out.signature = signature(signing_key(secret_key, stamp, region, service), out.string_to_sign);

    const std::string authorization =
        fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", algorithm, access_key,
                    scope_text, signed_header_list(parts.headers), out.signature);

    out.request.method = std::string(method);
    // The URL keeps the caller's query order although the sorted form was signed; the store sorts
    // what it receives before checking.
    out.request.url = query.empty()
                          ? fmt::format("{}://{}{}", scheme_of(endpoint), host, uri)
                          : fmt::format("{}://{}{}?{}", scheme_of(endpoint), host, uri, query);
    // The authorization header carries the signature, so it cannot be among the signed ones. The
    // extras below must be sent too, because the signature covers them.
    out.request.headers = {{"host", host},
                           {"x-amz-content-sha256", payload_hash},
                           {"x-amz-date", std::string(date)},
                           {"authorization", authorization}};
    for (const auto& h : signed_extra) out.request.headers.push_back(h);
    out.request.body = std::move(body);
    return out;
}

r2::WireRequest sign_request(std::string_view access_key, std::string_view secret_key,
                             std::string_view endpoint, std::string_view bucket,
                             std::string_view key, std::string_view query, std::string_view method,
                             r2::Body body, std::string_view date,
                             const r2::Headers& signed_extra) {
    return sign_request_parts(access_key, secret_key, endpoint, bucket, key, query, method,
                              std::move(body), date, signed_extra)
        .request;
}

}  // namespace brantel_engine::sigv4
