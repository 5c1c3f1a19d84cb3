// The kit's Signature Version 4 requests (header authorization, the three signed headers host,
// x-amz-content-sha256 and x-amz-date), built on the object store's signing pieces. The host is
// signed and sent exactly as the address names it, with ":" and the port when it has one, so
// stores on an explicit port (MinIO and the like) verify the signature.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connect/records.hpp"
#include "app/connect/url.hpp"

namespace ConnectKit {

struct SignedRequest {
    std::string url;
    std::string method;
    // "Host", "x-amz-date", "x-amz-content-sha256", "Authorization", in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;
};

struct SigV4 {
    std::string region;
    std::string service;

    // Signs `url` (an absolute http(s) address the caller has checked with Url::parse). The
    // payload is hashed, not attached: the caller sends the very bytes it passed.
    SignedRequest sign(const Url& url, std::string_view method, std::string_view payload,
                       std::string_view accessKeyID, std::string_view secretAccessKey,
                       Date now) const;

    // "yyyyMMddTHHmmssZ" in UTC with ASCII digits, whatever the locale and time zone.
    static std::string timestamp(Date date);
    // Each "/"-separated piece percent-encoded with the unreserved set; empty pieces kept.
    static std::string uriEncodePath(std::string_view decodedPath);
    // Decoded query items, encoded with the unreserved set, sorted by name then value.
    static std::string canonicalQuery(std::string_view query);
};

}  // namespace ConnectKit
