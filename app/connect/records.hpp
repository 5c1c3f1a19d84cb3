// The small value records that the sign-in, the account clients, the connect wizard and token
// refresh pass between them, and the random names the kit gives to what it creates at a provider.
// No record does input or output; `PKCE` and `RandomName` draw from the system random generator
// and report an error when it cannot supply bytes, so nothing predictable is ever used.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/kit/json_read.hpp"
#include "base/result.hpp"

namespace ConnectKit {

using Instant = BrantelKit::Iso8601::Instant;
// A point in time with fractions of a second, as seconds since 1970 in a double.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// The system random generator could not supply bytes.
struct RandomError {
    int osError = 0;
    std::string text() const;
    bool operator==(const RandomError&) const = default;
};

template <class T>
using Random = brantel_engine::Result<T, RandomError>;

// One sign-in's tokens. The debug form of a grant never shows the tokens.
struct OAuthGrant {
    std::string accessToken;
    std::string refreshToken;
    std::optional<Date> expiresAt;
    std::string grantedScopes;
    std::string providerUserID;

    // True exactly when the expiry is present and less than 24 hours after `now`.
    bool needsRenewal(Date now) const;
    // True when this grant's refresh token differs from `other`'s.
    bool rotatedRefreshToken(const OAuthGrant& other) const;

    // Keyed form: the field names as keys; "expiresAt" only when present, as seconds since 1970.
    BrantelKit::OrderedJson toJson() const;
    static BrantelKit::Decoded<OAuthGrant> fromJson(const BrantelKit::Json& j);

    bool operator==(const OAuthGrant&) const = default;
};

// The proof-key triple of one browser sign-in (RFC 7636, S256).
struct PKCE {
    std::string verifier;   // 86 base64url characters from 64 random bytes
    std::string challenge;  // 43 characters: base64url of SHA-256 of the verifier
    std::string state;      // 32 characters from 24 random bytes

    static Random<PKCE> make();
    // Standard base64 with the URL alphabet and no "=" padding.
    static std::string base64URL(std::span<const std::uint8_t> bytes);

    bool operator==(const PKCE&) const = default;
};

// One S3 access-key pair.
struct S3Credentials {
    std::string accessKeyID;
    std::string secretAccessKey;

    // The key pair Cloudflare R2 accepts for an API token: the token id, and the SHA-256 of the
    // token value in lower-case hexadecimal.
    static S3Credentials r2(std::string_view tokenID, std::string_view tokenValue);

    bool operator==(const S3Credentials&) const = default;
};

// One account at a provider.
struct ProviderAccount {
    std::string id;
    std::string label;
    bool operator==(const ProviderAccount&) const = default;
};

// A reference to one bucket.
struct BucketRef {
    std::string id;
    std::optional<std::string> region;
    bool operator==(const BucketRef&) const = default;
};

// Random names for things the kit creates at a provider.
namespace RandomName {
// `count` characters of "a-z0-9", one random byte each (byte value modulo 36).
Random<std::string> suffix(std::size_t count);
// "brantel-" and six random characters: a minted API token's name.
Random<std::string> token();
// "brantel-" and six random characters: a suggested new bucket's name.
Random<std::string> bucket();
// "brantel-" and the first label of the host name, lower-cased, with every character outside
// a-z, 0-9 and "-" made a "-", dashes trimmed from both ends; "mac" when nothing is left.
std::string spacesKey(std::string_view host);
}  // namespace RandomName

// Debug forms that never show a token, a secret, a verifier or a state.
std::ostream& operator<<(std::ostream& os, const OAuthGrant& g);
std::ostream& operator<<(std::ostream& os, const PKCE& p);
std::ostream& operator<<(std::ostream& os, const S3Credentials& c);

}  // namespace ConnectKit

template <>
struct std::hash<ConnectKit::ProviderAccount> {
    std::size_t operator()(const ConnectKit::ProviderAccount& a) const noexcept {
        return std::hash<std::string>{}(a.id) ^ (std::hash<std::string>{}(a.label) << 1);
    }
};

template <>
struct std::hash<ConnectKit::BucketRef> {
    std::size_t operator()(const ConnectKit::BucketRef& b) const noexcept {
        return std::hash<std::string>{}(b.id) ^
               (std::hash<std::optional<std::string>>{}(b.region) << 1);
    }
};
