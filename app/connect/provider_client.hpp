// The client of the providers' account APIs: Cloudflare (accounts, R2 buckets, permission groups,
// bucket-scoped API tokens) and DigitalOcean (Spaces keys, and Spaces bucket creation through a
// signed S3 request). Every call is one blocking request with the sign-in's bearer token, a
// 60-second limit and no retry; call it off the GUI thread. The client keeps no state between
// calls, so copies are interchangeable.
//
// Every value put into an address (account, token and key ids, bucket names, regions) travels as
// one percent-encoded path segment or is checked first: a value holding "/", "?", "#" or ".." can
// never send the bearer token's request to another API path. Nothing is sent when an address
// cannot be formed.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/connect/connect_state.hpp"
#include "app/connect/http.hpp"
#include "app/connect/provider.hpp"
#include "app/connect/records.hpp"
#include "app/kit/json_read.hpp"
#include "base/result.hpp"

namespace ConnectKit {

class ConnectionManager;

// The provider refused or answered in a way the operation cannot use. No sentence for people: the
// connection screens choose their wording from the case.
struct APIError {
    enum class Kind { http, badShape, accountNotVisible, invalidGrant };
    Kind kind = Kind::http;
    int status = 0;    // `http`: the status (0 when the answer was not HTTP)
    std::string text;  // `badShape`: what was missing; `accountNotVisible`: the account id

    static APIError http(int status) { return {Kind::http, status, {}}; }
    static APIError badShape(std::string text) { return {Kind::badShape, 0, std::move(text)}; }
    static APIError accountNotVisible(std::string id) {
        return {Kind::accountNotVisible, 0, std::move(id)};
    }
    static APIError invalidGrant() { return {Kind::invalidGrant, 0, {}}; }

    bool isUnauthorized() const { return kind == Kind::http && status == 401; }
    bool operator==(const APIError&) const = default;
};

// The one error of a provider call: the provider's answer (`APIError`), a transfer that failed
// (`HttpError`), or an accepted answer that does not decode (`DecodeError`).
struct ProviderError {
    std::variant<APIError, HttpError, BrantelKit::DecodeError> cause;

    ProviderError(APIError e) : cause(std::move(e)) {}
    ProviderError(HttpError e) : cause(std::move(e)) {}
    ProviderError(BrantelKit::DecodeError e) : cause(std::move(e)) {}

    const APIError* api() const { return std::get_if<APIError>(&cause); }
    const HttpError* transport() const { return std::get_if<HttpError>(&cause); }
    const BrantelKit::DecodeError* decoding() const {
        return std::get_if<BrantelKit::DecodeError>(&cause);
    }
    bool isUnauthorized() const { return api() && api()->isUnauthorized(); }
    // For logs: never holds a token, a secret or a request body.
    std::string text() const;
};

template <class T>
using ProviderResult = brantel_engine::Result<T, ProviderError>;

class ProviderClient {
  public:
    // One bucket offered for choice; its identity is its name.
    struct BucketInfo {
        std::string name;
        std::optional<std::string> region;
        const std::string& id() const { return name; }
        bool operator==(const BucketInfo&) const = default;
    };
    struct Account {
        std::string id;
        std::string name;
        bool operator==(const Account&) const = default;
    };
    struct PermissionGroup {
        std::string id;
        std::string name;
        bool operator==(const PermissionGroup&) const = default;
    };
    struct MintedToken {
        std::string id;
        std::string value;
        std::optional<Instant> expiresAt;
    };
    struct SpacesKey {
        std::string id;  // the same text as the access key
        std::string accessKey;
        std::string secret;
    };

    static constexpr std::array<std::string_view, 9> spacesRegions{
        "nyc3", "sfo3", "ams3", "sgp1", "fra1", "syd1", "tor1", "lon1", "blr1"};
    static constexpr std::string_view kWriteGroup = "Workers R2 Storage Bucket Item Write";
    static constexpr std::string_view kReadGroup = "Workers R2 Storage Bucket Item Read";

    // The client sends through `http`, which must outlive it, to the addresses of `hosts`.
    explicit ProviderClient(Http& http, ProviderHosts hosts = ProviderHosts::standard());

    // Cloudflare.
    ProviderResult<std::vector<Account>> r2Accounts(std::string_view accessToken) const;
    ProviderResult<std::vector<std::string>> r2Buckets(std::string_view accessToken,
                                                       std::string_view accountID) const;
    ProviderResult<void> r2CreateBucket(std::string_view accessToken, std::string_view accountID,
                                        std::string_view name) const;
    ProviderResult<std::vector<PermissionGroup>> r2PermissionGroups(
        std::string_view accessToken, std::string_view accountID) const;
    // A token that may only read and write the objects of `bucket`. It carries no expiry of its
    // own: it lives until a disconnect revokes it, since nothing mints a successor. An expiry the
    // provider reports anyway is returned.
    ProviderResult<MintedToken> r2MintToken(std::string_view accessToken,
                                            std::string_view accountID, std::string_view bucket,
                                            std::string_view tokenName) const;
    // A token that is already gone (404) counts as revoked.
    ProviderResult<void> r2RevokeToken(std::string_view accessToken, std::string_view accountID,
                                       std::string_view tokenID) const;
    static S3Credentials s3CredentialsFromToken(std::string_view id, std::string_view value);
    // True exactly for `http` 403: the sign-in lacks a permission the operation needs.
    static bool isScopeRefusal(const ProviderError& error);

    // DigitalOcean.
    std::vector<BucketInfo> doSpacesBuckets() const;
    ProviderResult<SpacesKey> doMintSpacesKey(std::string_view accessToken,
                                              std::string_view keyName,
                                              std::string_view bucket) const;
    // {"grants":[{"bucket":…,"permission":"readwrite"}],"name":…}, compact, names sorted.
    static brantel_engine::Result<std::string, APIError> doMintBody(std::string_view bucket,
                                                                    std::string_view name);
    // PUT https://<region>.<Spaces domain>/<name> with an empty body, signed with the key pair.
    ProviderResult<void> doCreateBucketS3(std::string_view name, std::string_view region,
                                          std::string_view accessKeyID,
                                          std::string_view secretAccessKey) const;
    // A key that is already gone (404) counts as revoked.
    ProviderResult<void> doRevokeSpacesKey(std::string_view accessToken,
                                           std::string_view keyID) const;

    // Runs `body` with the freshest grant of the account's sign-in row (the given grant when the
    // row cannot be read), renewing it first when due; after an `http` 401 it forces one renewal
    // and runs `body` once more. The body runs at most twice.
    static ProviderResult<void> withFreshToken(
        const ConnectState::Account& account, ConnectionManager& manager, const OAuthGrant& grant,
        const std::function<ProviderResult<void>(const OAuthGrant&)>& body,
        std::stop_token stop = {});

    const ProviderHosts& hosts() const { return hosts_; }

  private:
    struct Accepts {
        int low;
        int high;
        bool notFoundToo = false;
        bool operator()(int status) const {
            return (status >= low && status <= high) || (notFoundToo && status == 404);
        }
    };
    ProviderResult<HttpResponse> call(std::string_view method, const std::string& url,
                                      std::string_view accessToken, const std::string* body,
                                      Accepts accepts) const;

    Http* http_;
    ProviderHosts hosts_;
};

// A Spaces region label: lower-case letters and digits only (nyc3, ams3, ...).
bool plainRegionLabel(std::string_view region);

}  // namespace ConnectKit
