// The storage providers a person can connect, with everything that is fixed per provider: title,
// kind word, whether it connects by browser sign-in, the endpoint forms of the access-key form, the
// console pages for keys and endpoints, the advice on making keys, the one-bucket access policy,
// the sign-in redirect path name and the sign-in revocation endpoint. Every other part of the kit
// and the connection screens take these values from here.
//
// The providers' public hosts are one table (`ProviderHosts`); every function that names a host
// takes the table, so tests pass their own loopback hosts and never reach a provider.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/kit/json_read.hpp"

namespace ConnectKit {

class Provider;

// The providers' public https hosts and storage domains. `standard()` holds the real ones.
struct ProviderHosts {
    std::string cloudflareDashboard;  // console, sign-in and revocation host of Cloudflare
    std::string digitaloceanConsole;  // console, sign-in and revocation host of DigitalOcean
    std::string backblazeSecure;      // Backblaze's account site
    std::string wasabiConsole;
    std::string awsConsole;    // AWS management console (IAM)
    std::string awsS3Console;  // AWS S3 console
    // Public storage domains used in the endpoint forms (no scheme).
    std::string r2StorageDomain;
    std::string spacesDomain;
    std::string b2Domain;
    std::string wasabiDomain;
    std::string awsDomain;
    // Account APIs (scheme and host; the operations' paths follow).
    std::string cloudflareAPI;
    std::string digitaloceanAPI;

    // The browser sign-in's authorization and token addresses, on the sign-in hosts above.
    std::string oauthAuthorizeURL(Provider provider) const;
    std::string oauthTokenURL(Provider provider) const;

    static const ProviderHosts& standard();
};

class Provider {
  public:
    enum Case : std::uint8_t { r2, digitalocean, b2, wasabi, s3, minio, other };

    constexpr Provider(Case c) : c_(c) {}

    // Exact, case-sensitive match of one of the seven raw values.
    static std::optional<Provider> fromRaw(std::string_view raw);
    static const std::array<Provider, 7>& allCases();

    constexpr Case value() const { return c_; }
    std::string_view rawValue() const;
    std::string_view id() const { return rawValue(); }
    std::string_view title() const;  // plain, not localized
    bool isOAuth() const { return c_ == r2 || c_ == digitalocean; }
    std::string kindWord() const;  // localized
    std::string_view kindWordKey() const;
    std::string_view oauthPathName() const;
    std::string_view keysAdvice() const;  // plain, not localized

    std::string endpointHint(const ProviderHosts& hosts = ProviderHosts::standard()) const;
    std::string keyEntryEndpoint(const ProviderHosts& hosts = ProviderHosts::standard()) const;
    // The endpoint of the provider's storage in `region`, for the providers whose endpoint names
    // a region (DigitalOcean, Backblaze B2, Wasabi, Amazon S3): the hint's form with the region in
    // its place. None for the others, and none for a region that cannot stand in a host name
    // (empty, or with a character other than a letter, a digit, "-" or "."; never with an empty
    // label or one that starts or ends with "-"), so no endpoint made here is malformed.
    std::optional<std::string> regionEndpoint(
        std::string_view region, const ProviderHosts& hosts = ProviderHosts::standard()) const;
    std::optional<std::string> keysLink(
        const ProviderHosts& hosts = ProviderHosts::standard()) const;
    std::optional<std::string> endpointLink(
        const ProviderHosts& hosts = ProviderHosts::standard()) const;
    // "about:blank" for the providers without browser sign-in; nothing is ever sent there.
    std::string revokeTokenURL(const ProviderHosts& hosts = ProviderHosts::standard()) const;

    // A policy document that limits a key to the one bucket. The name is written as JSON string
    // content, so a quote or a backslash in it cannot break the document or widen what it grants;
    // every real bucket name appears unchanged.
    std::string iamPolicy(std::string_view bucket) const;
    // Account-API path, relative to the provider's API base, of a credential the kit minted.
    std::string revokeGrantPath(std::string_view accountID, std::string_view grantID) const;

    bool operator==(const Provider&) const = default;

  private:
    Case c_;
};

// Reads a provider from its raw value text (strict).
std::optional<std::string> read(const BrantelKit::Json& j, Provider& out);

}  // namespace ConnectKit

template <>
struct std::hash<ConnectKit::Provider> {
    std::size_t operator()(const ConnectKit::Provider& p) const noexcept {
        return std::hash<std::string_view>{}(p.rawValue());
    }
};
