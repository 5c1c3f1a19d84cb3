/*
 * Talks to the account APIs of Cloudflare and DigitalOcean to list R2 accounts and buckets, create
 * buckets, and mint and revoke storage keys. The bearer-token operations go through `call`, which
 * sends the request and turns refused statuses into errors; small JSON helpers then take the
 * needed members from the body. Creating a Spaces bucket skips `call`, because that request is
 * signed with a storage key instead. Steps joined by `TRY` stop at the first error. Minting an R2
 * token takes two requests in order: the permission groups, then the token whose policy names
 * their ids.
 */
#include "app/connect/provider_client.hpp"

#include "app/connect/sigv4.hpp"
#include "app/connect/url.hpp"

namespace ConnectKit {
namespace {

using brantel_engine::Err;
using BrantelKit::Decoded;
using BrantelKit::DecodeError;
using BrantelKit::Json;
using BrantelKit::json_read::ObjectReader;

constexpr const char* kInvalidAddress = "invalid request address";

// The `false` argument turns off nlohmann's exceptions: malformed text, an empty body included,
// comes back as a discarded value, which becomes an ordinary decode error here.
Decoded<Json> parseBody(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) return Err{DecodeError{"the answer is not JSON"}};
    return j;
}

// A required member of an object: present and not null; its type is checked by its reader.
Decoded<Json> member(const Json& j, std::string_view type, const char* key) {
    // Checked before the lookup so that a list or a plain value in place of the object gives an
    // error naming the type that was found.
    if (!j.is_object())
        return Err{DecodeError{std::string(type) + ": expected an object, found " +
                               BrantelKit::json_read::typeName(j)}};
    const auto it = j.find(key);
    if (it == j.end()) return Err{DecodeError{std::string(type) + "." + key + ": missing"}};
    // Missing and null get separate messages, so the error tells whether the provider left the
    // member out or sent it empty.
    if (it->is_null())
        return Err{DecodeError{std::string(type) + "." + key + ": null where a value is required"}};
    return *it;
}

// The envelope's "result", which every Cloudflare answer must carry.
Decoded<Json> resultOf(const std::string& body) {
    // Only "result" is read; no other member of the envelope is looked at, so success is judged by
    // the HTTP status in `call` and by this member being present.
    const Json j = TRY(parseBody(body));
    return member(j, "Wrapper", "result");
}

// Reads the elements in order and gives up at the first that fails, so a caller gets the whole
// list or an error, not a shortened list. An empty array is a valid, empty list.
template <class T, class F>
Decoded<std::vector<T>> readList(const Json& j, const char* type, F&& readOne) {
    if (!j.is_array())
        return Err{DecodeError{std::string(type) + ": expected a list, found " +
                               BrantelKit::json_read::typeName(j)}};
    std::vector<T> out;
    for (const auto& element : j) out.push_back(TRY(readOne(element)));
    return out;
}

// The address of an account path: the API base, "/client/v4/accounts/", the id as one segment,
// and `rest`; nothing when the id cannot be a segment.
std::optional<std::string> accountURL(const std::string& base, std::string_view accountID,
                                      std::string_view rest) {
    const auto segment = pathSegment(accountID);
    // The id comes from outside the program's constants, so it is encoded or refused before it
    // joins the path; otherwise a "/" in it could point the request at another operation.
    if (!segment) return std::nullopt;
    return base + "/client/v4/accounts/" + *segment + std::string(rest);
}

// What goes before a failed request: a refused address is a `badShape`, and nothing is sent.
ProviderError invalidAddress() {
    return APIError::badShape(kInvalidAddress);
}

}  // namespace

// Tries the API error, then the transfer error, and takes what is left as a decode error.
// `decoding()` is dereferenced without a check, so a further kind of cause would need its own
// branch before the last line.
std::string ProviderError::text() const {
    if (const auto* a = api()) {
        switch (a->kind) {
            case APIError::Kind::http:
                return "the provider answered HTTP " + std::to_string(a->status);
            case APIError::Kind::badShape:
                return a->text;
            case APIError::Kind::accountNotVisible:
                return "account " + a->text + " is not visible to this sign-in";
            case APIError::Kind::invalidGrant:
                return "the provider refused the renewing token";
        }
    }
    if (const auto* t = transport()) return "transfer failed: " + t->text;
    return "the answer did not decode: " + decoding()->text;
}

// Keeps the address of `http` and does not own it, so the transport must outlive the client.
ProviderClient::ProviderClient(Http& http, ProviderHosts hosts)
    : http_(&http), hosts_(std::move(hosts)) {}

// The shared path of the bearer-token requests. An answer is handed on only when `accepts` takes
// its status; the body is not examined here, so decoding is left to the caller.
ProviderResult<HttpResponse> ProviderClient::call(std::string_view method, const std::string& url,
                                                  std::string_view accessToken,
                                                  const std::string* body, Accepts accepts) const {
    // Comes before the request is built, so an address that does not parse never has the access
    // token sent with it.
    if (!Url::parse(url)) return Err{invalidAddress()};
    HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.headers.emplace_back("Authorization", "Bearer " + std::string(accessToken));
    // A null `body` means a request without content and without a Content-Type header, as the GET
    // and DELETE callers want.
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = *body;
    }
    auto answer = http_->send(request);
    if (!answer.ok()) {
        // Two transfer errors are recast as API errors: an address the transport refuses looks the
        // same as one refused above, and an answer that was not HTTP becomes status 0. Other
        // failures keep their `HttpError`.
        if (answer.error().kind == HttpError::Kind::invalidAddress) return Err{invalidAddress()};
        if (answer.error().kind == HttpError::Kind::notHttp) return Err{APIError::http(0)};
        return Err{std::move(answer).error()};
    }
    if (!accepts(answer.value().status)) return Err{APIError::http(answer.value().status)};
    return std::move(answer).value();
}

// Cloudflare

ProviderResult<std::vector<ProviderClient::Account>> ProviderClient::r2Accounts(
    std::string_view accessToken) const {
    const auto answer = TRY(call("GET", hosts_.cloudflareAPI + "/client/v4/accounts", accessToken,
                                 nullptr, {200, 200}));
    const Json result = TRY(resultOf(answer.body));
    return TRY(readList<Account>(result, "Wrapper.result", [](const Json& j) {
        Account account;
        // The name is optional in the answer. An account without one shows its id instead, so the
        // list has no blank entry caused by a missing name.
        std::optional<std::string> name;
        auto read = ObjectReader(j, "Wrapper.Account")
                        .required("id", account.id)
                        .optional("name", name)
                        .finish(0);
        if (!read.ok()) return Decoded<Account>(Err{std::move(read).error()});
        account.name = name ? *name : account.id;
        return Decoded<Account>(std::move(account));
    }));
}

ProviderResult<std::vector<std::string>> ProviderClient::r2Buckets(
    std::string_view accessToken, std::string_view accountID) const {
    const auto url = accountURL(hosts_.cloudflareAPI, accountID, "/r2/buckets");
    if (!url) return Err{invalidAddress()};
    const auto answer = TRY(call("GET", *url, accessToken, nullptr, {200, 200}));
    const Json result = TRY(resultOf(answer.body));
    // The list sits one level deeper than in the accounts answer: "result" is an object whose
    // "buckets" member holds the array.
    const Json buckets = TRY(member(result, "Wrapper.Buckets", "buckets"));
    return TRY(readList<std::string>(buckets, "Wrapper.Buckets.buckets", [](const Json& j) {
        std::string name;
        auto read = ObjectReader(j, "Wrapper.Bucket").required("name", name).finish(0);
        if (!read.ok()) return Decoded<std::string>(Err{std::move(read).error()});
        return Decoded<std::string>(std::move(name));
    }));
}

ProviderResult<void> ProviderClient::r2CreateBucket(std::string_view accessToken,
                                                    std::string_view accountID,
                                                    std::string_view name) const {
    const auto url = accountURL(hosts_.cloudflareAPI, accountID, "/r2/buckets");
    // Both checks run before anything is sent, so a refused account id or bucket name creates
    // nothing.
    if (!url || !plainBucketName(name)) return Err{invalidAddress()};
    const std::string body = Json{{"name", std::string(name)}}.dump();
    // Only the status matters here; the answer's body is not decoded, so an unexpected body cannot
    // turn a created bucket into an error.
    TRY(call("POST", *url, accessToken, &body, {200, 299}));
    return {};
}

ProviderResult<std::vector<ProviderClient::PermissionGroup>> ProviderClient::r2PermissionGroups(
    std::string_view accessToken, std::string_view accountID) const {
    const auto url = accountURL(hosts_.cloudflareAPI, accountID, "/tokens/permission_groups");
    if (!url) return Err{invalidAddress()};
    const auto answer = TRY(call("GET", *url, accessToken, nullptr, {200, 200}));
    const Json result = TRY(resultOf(answer.body));
    return TRY(readList<PermissionGroup>(result, "Wrapper.result", [](const Json& j) {
        PermissionGroup group;
        auto read = ObjectReader(j, "Wrapper.Group")
                        .required("id", group.id)
                        .required("name", group.name)
                        .finish(0);
        if (!read.ok()) return Decoded<PermissionGroup>(Err{std::move(read).error()});
        return Decoded<PermissionGroup>(std::move(group));
    }));
}

// Mints a token limited to one bucket. The address and the bucket name are checked first, then the
// account's permission groups are fetched, and only when both needed groups are found is the
// create request sent.
ProviderResult<ProviderClient::MintedToken> ProviderClient::r2MintToken(
    std::string_view accessToken, std::string_view accountID, std::string_view bucket,
    std::string_view tokenName) const {
    const auto url = accountURL(hosts_.cloudflareAPI, accountID, "/tokens");
    if (!url || !plainBucketName(bucket)) return Err{invalidAddress()};
    const auto groups = TRY(r2PermissionGroups(accessToken, accountID));
    // These point into `groups`, which must stay alive and unchanged until the policy below has
    // copied the ids.
    const PermissionGroup* write = nullptr;
    const PermissionGroup* read = nullptr;
    // The groups are found by exact name because the policy needs their ids. If a name occurs
    // twice, the first one is used.
    for (const auto& g : groups) {
        if (!write && g.name == kWriteGroup) write = &g;
        if (!read && g.name == kReadGroup) read = &g;
    }
    // A token with only one of the two rights is not made; the run ends here, before the create
    // request.
    if (!write || !read)
        return Err{APIError::badShape("R2 permission groups missing from the account")};

    // The resource name joins the account and the bucket with an underscore: account "abc" and
    // bucket "photos" end in "bucket.abc_photos". This is what limits the token to the one bucket.
    const std::string resource =
        "com.cloudflare.edge.r2.bucket." + std::string(accountID) + "_" + std::string(bucket);
    // nlohmann reads a brace list of pairs that start with a string as an object, which is wanted
    // for the policy itself. `Json::array` states where a list is meant, so the groups and the
    // policies stay lists.
    const Json policy{
        {"effect", "allow"},
        {"resources", {{resource, "*"}}},
        {"permission_groups", Json::array({{{"id", write->id}}, {{"id", read->id}}})}};
    // The token name may hold any bytes; `replace` swaps invalid UTF-8 for U+FFFD, where a plain
    // `dump` would throw.
    const std::string body =
        Json{{"name", std::string(tokenName)}, {"policies", Json::array({policy})}}.dump(
            -1, ' ', false, Json::error_handler_t::replace);
    const auto answer = TRY(call("POST", *url, accessToken, &body, {200, 200}));

    const Json result = TRY(resultOf(answer.body));
    MintedToken token;
    std::optional<std::string> value;
    std::optional<std::string> expiresOn;
    TRY(ObjectReader(result, "Wrapper.Result")
            .required("id", token.id)
            .optional("value", value)
            .optional("expires_on", expiresOn)
            .finish(0));
    // "value" is read as optional so that a missing, null or empty one ends in this specific
    // message. Without the value the token could not be used to sign storage requests.
    if (!value || value->empty())
        return Err{APIError::badShape("token value missing from the create answer")};
    token.value = std::move(*value);
    // Whole seconds only: a fractional form gives no date, and the mint still succeeds.
    if (expiresOn && expiresOn->find('.') == std::string::npos)
        token.expiresAt = BrantelKit::Iso8601::parse(*expiresOn);
    return token;
}

ProviderResult<void> ProviderClient::r2RevokeToken(std::string_view accessToken,
                                                   std::string_view accountID,
                                                   std::string_view tokenID) const {
    // The address and the token id are both checked before either is dereferenced. The id is added
    // as one encoded segment after "/tokens/".
    const auto segment = pathSegment(tokenID);
    const auto url = accountURL(hosts_.cloudflareAPI, accountID, "/tokens/");
    if (!url || !segment) return Err{invalidAddress()};
    TRY(call("DELETE", *url + *segment, accessToken, nullptr, {200, 299, true}));
    return {};
}

S3Credentials ProviderClient::s3CredentialsFromToken(std::string_view id, std::string_view value) {
    return S3Credentials::r2(id, value);
}

// True only for an HTTP 403 from the provider. A 401, a failed transfer or an answer that did not
// decode gives false.
bool ProviderClient::isScopeRefusal(const ProviderError& error) {
    const auto* api = error.api();
    return api && api->kind == APIError::Kind::http && api->status == 403;
}

// DigitalOcean

std::vector<ProviderClient::BucketInfo> ProviderClient::doSpacesBuckets() const {
    // Sends no request: it makes one entry for each region in `spacesRegions`, with the first
    // field empty, so the result is a list of regions and not of existing buckets.
    std::vector<BucketInfo> out;
    for (const auto region : spacesRegions) out.push_back({"", std::string(region)});
    return out;
}

brantel_engine::Result<std::string, APIError> ProviderClient::doMintBody(std::string_view bucket,
                                                                         std::string_view name) {
    // nlohmann's object keeps its members sorted by name.
    const Json body{
        {"name", std::string(name)},
        {"grants", Json::array({{{"bucket", std::string(bucket)}, {"permission", "readwrite"}}})}};
    // `dump` without a handler throws on invalid UTF-8. The exception is caught and returned as a
    // `badShape`, so a key name that cannot be encoded is refused here, unlike an R2 token name,
    // which is altered and sent.
    try {
        return body.dump();
    } catch (const Json::exception& e) {
        return Err{
            APIError::badShape(std::string("request body could not be encoded: ") + e.what())};
    }
}

ProviderResult<ProviderClient::SpacesKey> ProviderClient::doMintSpacesKey(
    std::string_view accessToken, std::string_view keyName, std::string_view bucket) const {
    if (!plainBucketName(bucket)) return Err{invalidAddress()};
    const std::string body = TRY(doMintBody(bucket, keyName));
    const auto answer = TRY(
        call("POST", hosts_.digitaloceanAPI + "/v2/spaces/keys", accessToken, &body, {200, 201}));
    const Json j = TRY(parseBody(answer.body));
    const Json keyObject = TRY(member(j, "Wrapper", "key"));
    SpacesKey key;
    std::optional<std::string> secret;
    TRY(ObjectReader(keyObject, "Wrapper.Key")
            .required("access_key", key.accessKey)
            .optional("secret_key", secret)
            .finish(0));
    // Read as optional above so that its absence gives this message. A key without its secret is
    // of no use, as the secret is needed for signing.
    if (!secret) return Err{APIError::badShape("secret_key missing from the create answer")};
    // The answer's access key serves as the id as well; no separate id is read.
    key.id = key.accessKey;
    key.secret = std::move(*secret);
    return key;
}

// Creates the bucket through the storage interface, not the account API, so it takes a key pair in
// place of the bearer token.
ProviderResult<void> ProviderClient::doCreateBucketS3(std::string_view name,
                                                      std::string_view region,
                                                      std::string_view accessKeyID,
                                                      std::string_view secretAccessKey) const {
    // The region becomes part of the host name, so it is held to one plain label; a dot or slash
    // in it could otherwise send the signed request to another host.
    if (!plainBucketName(name) || !plainRegionLabel(region)) return Err{invalidAddress()};
    // The region goes in the host and the bucket in the path: region "nyc3" and bucket "photos"
    // give a host starting with "nyc3." and the path "/photos".
    const auto url = Url::parse("https://" + std::string(region) + "." + hosts_.spacesDomain + "/" +
                                std::string(name));
    if (!url) return Err{invalidAddress()};
    // The signature covers the method, the address and the time, so the request below must use the
    // same "PUT" and the signed address and headers unchanged. It is made just before sending
    // because signed requests are accepted only for a short time.
    const auto signed_ = SigV4{std::string(region), "s3"}.sign(
        *url, "PUT", "", accessKeyID, secretAccessKey, std::chrono::system_clock::now());
    HttpRequest request{"PUT", signed_.url, signed_.headers, {}};
    auto answer = http_->send(request);
    if (!answer.ok()) {
        // The same recasting as in `call`, repeated because this request does not pass through it,
        // so callers see the same errors either way.
        if (answer.error().kind == HttpError::Kind::invalidAddress) return Err{invalidAddress()};
        if (answer.error().kind == HttpError::Kind::notHttp) return Err{APIError::http(0)};
        return Err{std::move(answer).error()};
    }
    const int status = answer.value().status;
    if (status < 200 || status > 299) return Err{APIError::http(status)};
    return {};
}

// The id is encoded as one path segment and refused before sending when it cannot be one.
ProviderResult<void> ProviderClient::doRevokeSpacesKey(std::string_view accessToken,
                                                       std::string_view keyID) const {
    const auto segment = pathSegment(keyID);
    if (!segment) return Err{invalidAddress()};
    TRY(call("DELETE", hosts_.digitaloceanAPI + "/v2/spaces/keys/" + *segment, accessToken, nullptr,
             {200, 299, true}));
    return {};
}

// Compares ASCII ranges directly, so the result does not depend on the locale. It is stricter than
// `Provider::regionEndpoint`: "nyc3" passes, but "us-east-1", "NYC3" and the empty text do not.
bool plainRegionLabel(std::string_view region) {
    if (region.empty()) return false;
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace ConnectKit
