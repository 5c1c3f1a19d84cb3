/*
 * Turns grants to and from JSON, makes proof-key triples, derives S3 key pairs and produces names.
 * Random bytes come from `entropy` and pass through either the base64url encoder or the
 * 36-character name alphabet; `TRY` hands a failed draw straight back to the caller, so no
 * half-filled value comes out. The stream operators at the end print the records with their
 * secrets left out.
 */
#include "app/connect/records.hpp"

#include <cstring>
#include <ostream>

#include "app/connect/entropy.hpp"
#include "base/wire.hpp"

namespace ConnectKit {
namespace {

constexpr std::string_view kNamePrefix = "brantel-";
constexpr std::string_view kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Random<std::string> randomBase64URL(std::size_t byteCount) {
    auto bytes = TRY(entropy::randomBytes(byteCount));
    return PKCE::base64URL(bytes);
}

Random<std::string> prefixedName() {
    auto suffix = TRY(RandomName::suffix(6));
    return std::string(kNamePrefix) + suffix;
}

}  // namespace

std::string RandomError::text() const {
    return std::string("the system random generator could not supply bytes: ") +
           std::strerror(osError);
}

// OAuthGrant

bool OAuthGrant::needsRenewal(Date now) const {
    // An absent expiry gives false, one already past gives true because the difference is
    // negative, and exactly 86400 seconds left still gives false.
    return expiresAt && *expiresAt - now < std::chrono::seconds(86400);
}

bool OAuthGrant::rotatedRefreshToken(const OAuthGrant& other) const {
    return refreshToken != other.refreshToken;
}

BrantelKit::OrderedJson OAuthGrant::toJson() const {
    BrantelKit::OrderedJson o;
    o["accessToken"] = accessToken;
    o["refreshToken"] = refreshToken;
    if (expiresAt) o["expiresAt"] = expiresAt->time_since_epoch().count();
    o["grantedScopes"] = grantedScopes;
    o["providerUserID"] = providerUserID;
    return o;
}

BrantelKit::Decoded<OAuthGrant> OAuthGrant::fromJson(const BrantelKit::Json& j) {
    OAuthGrant g;
    BrantelKit::json_read::ObjectReader r(j, "grant");
    r.required("accessToken", g.accessToken)
        .required("refreshToken", g.refreshToken)
        .required("grantedScopes", g.grantedScopes)
        .required("providerUserID", g.providerUserID);
    auto grant = r.finish(std::move(g));
    // The expiry is stored through `grant.value()` below, which needs a decoded grant, so a
    // failure in the required fields returns first.
    if (!grant.ok()) return grant;
    const auto it = j.find("expiresAt");
    // A missing key and an explicit null both leave the expiry empty; any other non-number, such
    // as a quoted "1700000000", fails the whole decode.
    if (it != j.end() && !it->is_null()) {
        if (!it->is_number())
            return brantel_engine::Err{
                BrantelKit::DecodeError{"grant.expiresAt: expected a number"}};
        grant.value().expiresAt = Date(std::chrono::duration<double>(it->get<double>()));
    }
    return grant;
}

// PKCE

Random<PKCE> PKCE::make() {
    PKCE p;
    p.verifier = TRY(randomBase64URL(64));
    // The hash covers the 86 characters of the verifier, not the 64 raw bytes, because under RFC
    // 7636 the server hashes the verifier text it is sent.
    const auto digest = entropy::sha256(p.verifier);
    p.challenge = base64URL(digest);
    p.state = TRY(randomBase64URL(24));
    return p;
}

std::string PKCE::base64URL(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The exact unpadded length, rounded up: 64 bytes give 258 / 3 = 86 and 32 bytes give 130 / 3
    // = 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kBase64URL[(v >> 18) & 63];
        out += kBase64URL[(v >> 12) & 63];
        out += kBase64URL[(v >> 6) & 63];
        out += kBase64URL[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two leftover bytes become two or three characters, the missing low bits being
        // zero. The single byte 0xFF gives the indexes 63 and 48, so "_w".
        const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kBase64URL[(v >> 18) & 63];
        out += kBase64URL[(v >> 12) & 63];
        if (rest == 2) out += kBase64URL[(v >> 6) & 63];
    }
    return out;
}

// S3Credentials

S3Credentials S3Credentials::r2(std::string_view tokenID, std::string_view tokenValue) {
    const auto digest = entropy::sha256(tokenValue);
    return {std::string(tokenID), brantel_engine::wire::to_hex(digest)};
}

// RandomName

Random<std::string> RandomName::suffix(std::size_t count) {
    auto bytes = TRY(entropy::randomBytes(count));
    std::string out;
    out.reserve(count);
    // The remainder keeps the index inside the alphabet: byte 37 gives index 1, so "b".
    for (std::uint8_t b : bytes) out += kNameAlphabet[b % kNameAlphabet.size()];
    return out;
}

Random<std::string> RandomName::token() {
    return prefixedName();
}

Random<std::string> RandomName::bucket() {
    return prefixedName();
}

// Has no random part, so the same host gives the same name each time: "Build_Box.local" is cut to
// "Build_Box" and becomes "brantel-build-box".
std::string RandomName::spacesKey(std::string_view host) {
    std::string_view label = host;
    // Skips empty labels, so ".foo.bar" gives "foo". An empty host, or one of dots alone, leaves
    // `label` as the whole host, which the trimming below reduces to nothing.
    for (std::size_t start = 0; start <= host.size();) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        if (dot > start) {
            label = host.substr(start, dot - start);
            break;
        }
        start = dot + 1;
    }
    std::string name;
    for (const char c : label) {
        // One "-" per character: the continuation bytes of a multi-byte UTF-8 character add none.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        const char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        const bool kept =
            (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-';
        name += kept ? lower : '-';
    }
    const auto first = name.find_first_not_of('-');
    name = first == std::string::npos ? std::string()
                                      : name.substr(first, name.find_last_not_of('-') - first + 1);
    if (name.empty()) name = "mac";
    return std::string(kNamePrefix) + name;
}

// Debug forms

std::ostream& operator<<(std::ostream& os, const OAuthGrant& g) {
    os << "OAuthGrant{expiresAt: "
       << (g.expiresAt
               ? BrantelKit::Iso8601::format(std::chrono::floor<std::chrono::seconds>(*g.expiresAt))
               : std::string("none"))
       << ", grantedScopes: \"" << g.grantedScopes << "\", providerUserID: \"" << g.providerUserID
       << "\", tokens hidden}";
    return os;
}

std::ostream& operator<<(std::ostream& os, const PKCE&) {
    return os << "PKCE{hidden}";
}

std::ostream& operator<<(std::ostream& os, const S3Credentials& c) {
    return os << "S3Credentials{accessKeyID: \"" << c.accessKeyID << "\", secret hidden}";
}

}  // namespace ConnectKit
