// AWS Signature Version 4 for the object store: turns one call (endpoint, bucket, key, query,
// method, body, date) into a complete signed request. Pure: the caller passes the date, so equal
// inputs give equal output. The general pieces (canonical request, string to sign, key chain)
// are exposed so they can be checked against published vectors of other regions and services.
#pragma once

#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "engine/objectstore/r2_wire.hpp"

namespace brantel_engine::sigv4 {

inline constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view region = "auto";
inline constexpr std::string_view service = "s3";
inline constexpr std::string_view terminator = "aws4_request";

// --- General Signature Version 4 pieces ---

struct CanonicalParts {
    std::string method;
    std::string uri;      // already encoded
    std::string query;    // already canonical (sorted, encoded)
    r2::Headers headers;  // lower-case names, sorted by name; values trimmed on output
    std::string payload_hash;
};

// "host;x-amz-content-sha256;x-amz-date" for the given (sorted) headers.
std::string signed_header_list(const r2::Headers& headers);
std::string canonical_request(const CanonicalParts& parts);
// "{date stamp}/{region}/{service}/aws4_request"
std::string scope(std::string_view date_stamp, std::string_view region_name,
                  std::string_view service_name);
std::string string_to_sign(std::string_view date, std::string_view scope_text,
                           std::string_view canonical_request_text);
crypto::Digest32 signing_key(std::string_view secret_key, std::string_view date_stamp,
                             std::string_view region_name, std::string_view service_name);
// Lower-case hexadecimal HMAC-SHA256 of the string to sign under the signing key.
std::string signature(const crypto::Digest32& key, std::string_view string_to_sign_text);

// --- The object store's own choices ---

// The first 8 characters of the date (year, month, day); empty when that is not possible.
std::string date_stamp_of(std::string_view date);
// The endpoint without its scheme prefixes and trailing slashes; a port stays.
std::string authority_of(std::string_view endpoint);
// The host of an authority: up to the first ':', or a whole bracketed IPv6 literal.
std::string_view host_part_of(std::string_view authority);
// Path-style (bucket in the path) for "localhost", an IPv4 address or a bracketed IPv6
// literal; virtual-hosted (bucket in the host name) otherwise.
bool is_path_style(std::string_view endpoint);
// Percent-encodes every byte except ASCII letters, digits, '-', '.', '_', '~' and '/'.
std::string encode_path(std::string_view text);
// The query's '&'-separated pieces, empty ones dropped, sorted as whole texts, joined by '&'.
std::string canonical_query_of(std::string_view query);
std::string hex(const crypto::Digest32& digest);
// Text before the first "://", else "https".
std::string scheme_of(std::string_view endpoint);

// Everything one signing produced, for diagnostics and tests.
struct Signed {
    r2::WireRequest request;
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
};

// Signs one call. `signed_extra` are headers (lower-case names) that are sent and signed
// besides host, x-amz-content-sha256 and x-amz-date: every x-amz-* header a call adds must be
// signed for stores such as AWS S3 and MinIO to accept it.
Signed sign_request_parts(std::string_view access_key, std::string_view secret_key,
                          std::string_view endpoint, std::string_view bucket, std::string_view key,
                          std::string_view query, std::string_view method, r2::Body body,
                          std::string_view date, const r2::Headers& signed_extra = {});

r2::WireRequest sign_request(std::string_view access_key, std::string_view secret_key,
                             std::string_view endpoint, std::string_view bucket,
                             std::string_view key, std::string_view query, std::string_view method,
                             r2::Body body, std::string_view date,
                             const r2::Headers& signed_extra = {});

}  // namespace brantel_engine::sigv4
