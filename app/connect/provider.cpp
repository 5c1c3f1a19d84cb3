/*
 * Holds what is fixed for each storage provider: constant texts in one table, and addresses built
 * by switches from a `ProviderHosts` value. Raw text enters through `fromRaw`, or through `read`
 * when it comes from JSON, and the resulting case then selects a table row or a switch branch. A
 * case's enum value is also its row number, so the enum, `kRows` and `allCases` must stay in one
 * order. The functions keep no state between calls and need no particular call order.
 */
#include "app/connect/provider.hpp"

#include <cctype>

#include "app/connect/connect_strings.hpp"

namespace ConnectKit {
namespace {

// The constant texts of one provider. `raw` is the text that `fromRaw` matches, so changing it
// makes previously written values unreadable; `kindKey` is a key for `localized`, while `title`
// and `advice` are returned as they stand.
struct Row {
    std::string_view raw;
    std::string_view title;
    std::string_view kindKey;
    std::string_view oauthPath;
    std::string_view advice;
};

// One row per case, in case order.
constexpr std::array<Row, 7> kRows{{
    {"r2", "Cloudflare R2", "provider.kind.default", "cloudflare",
     "In Cloudflare, open R2 and choose Manage API Tokens: make a token with Object Read & Write "
     "on this one bucket."},
    {"digitalocean", "DigitalOcean Spaces", "provider.kind.default", "digitalocean",
     "In DigitalOcean, open Settings, choose API, then the Spaces Keys tab. A new key shows its "
     "secret once \u2014 copy it then."},
    {"b2", "Backblaze B2", "provider.kind.default", "b2",
     "In Backblaze, open App Keys under Account, then Add Application Key: pick this one bucket, "
     "Read and Write, name it brantel."},
    {"wasabi", "Wasabi", "provider.kind.default", "wasabi",
     "In Wasabi, choose Access Keys, then Create Access Key. Use a key made for storage only, not "
     "the root key: a leaked root key can delete every bucket you own."},
    {"s3", "Amazon S3", "provider.kind.default", "s3",
     "In AWS, open IAM, add a user with programmatic access, and attach the policy below, so the "
     "key works on this one bucket only."},
    {"minio", "MinIO", "provider.kind.minio", "minio",
     "Paste the endpoint and keys from your MinIO server. Use https:// when the server offers it: "
     "without it, backups travel as plain text."},
    {"other", "Other S3-compatible", "provider.kind.other", "other",
     "Your provider's own page shows its endpoint and its API keys \u2014 copy both from there. "
     "Use https:// for the endpoint when it's offered: without it, backups travel as plain text."},
}};

// Indexes the table without a bounds check, which holds as long as every enum case has its row:
// `b2` has the value 2 and finds the third row. A new case needs a row at the same position and a
// larger array size.
const Row& row(Provider p) {
    return kRows[p.value()];
}

// The name as the content of a JSON string: quote, backslash and control characters escaped,
// everything else (UTF-8 included) unchanged.
std::string jsonStringContent(std::string_view text) {
    const std::string quoted =
        BrantelKit::Json(std::string(text))
            .dump(-1, ' ', false, BrantelKit::Json::error_handler_t::replace);
    // Drops the quotes that `dump` puts around a string. They are there even for empty text, so
    // the size is at least 2 and the subtraction cannot wrap.
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

const ProviderHosts& ProviderHosts::standard() {
    // Built once, on first use, and kept until the program ends, so the reference can serve as a
    // default argument throughout the kit.
    static const ProviderHosts hosts{
        .cloudflareDashboard = "https://dash.cloudflare.com",
        .digitaloceanConsole = "https://cloud.digitalocean.com",
        .backblazeSecure = "https://secure.backblaze.com",
        .wasabiConsole = "https://console.wasabisys.com",
        .awsConsole = "https://console.aws.amazon.com",
        .awsS3Console = "https://s3.console.aws.amazon.com",
        .r2StorageDomain = "r2.cloudflarestorage.com",
        .spacesDomain = "digitaloceanspaces.com",
        .b2Domain = "backblazeb2.com",
        .wasabiDomain = "wasabisys.com",
        .awsDomain = "amazonaws.com",
        .cloudflareAPI = "https://api.cloudflare.com",
        .digitaloceanAPI = "https://api.digitalocean.com",
    };
    return hosts;
}

// The sign-in host's address for Cloudflare's and DigitalOcean's path names ("auth" and
// "authorize", ...); providers without browser sign-in have none, and nothing is ever sent to
// "about:blank".
namespace {
// The two providers differ in both the path prefix and the last name, so each caller passes one
// name per provider and the case picks which is used.
std::string oauthAddress(const ProviderHosts& h, Provider p, std::string_view cloudflareName,
                         std::string_view digitaloceanName) {
    switch (p.value()) {
        case Provider::r2:
            return h.cloudflareDashboard + "/oauth2/" + std::string(cloudflareName);
        case Provider::digitalocean:
            return h.digitaloceanConsole + "/v1/oauth/" + std::string(digitaloceanName);
        default:
            return "about:blank";
    }
}
}  // namespace

// Gives a path ending in "/oauth2/auth" for Cloudflare and "/v1/oauth/authorize" for DigitalOcean.
std::string ProviderHosts::oauthAuthorizeURL(Provider provider) const {
    return oauthAddress(*this, provider, "auth", "authorize");
}

std::string ProviderHosts::oauthTokenURL(Provider provider) const {
    return oauthAddress(*this, provider, "token", "token");
}

// Scans the rows and turns the index of the match back into a case: "wasabi" is found at index 3,
// which is `Provider::wasabi`. Empty text and other letter cases match no row and give nothing.
std::optional<Provider> Provider::fromRaw(std::string_view raw) {
    for (size_t i = 0; i < kRows.size(); ++i)
        if (kRows[i].raw == raw) return Provider(static_cast<Case>(i));
    return std::nullopt;
}

const std::array<Provider, 7>& Provider::allCases() {
    static constexpr std::array<Provider, 7> all{r2, digitalocean, b2, wasabi, s3, minio, other};
    return all;
}

std::string_view Provider::rawValue() const {
    return row(*this).raw;
}
std::string_view Provider::title() const {
    return row(*this).title;
}
std::string_view Provider::kindWordKey() const {
    return row(*this).kindKey;
}
std::string Provider::kindWord() const {
    return localized(kindWordKey());
}
std::string_view Provider::oauthPathName() const {
    return row(*this).oauthPath;
}
std::string_view Provider::keysAdvice() const {
    return row(*this).advice;
}

// The "<region>" marker is more than display text: `regionEndpoint` searches for exactly this
// spelling, so a hint that writes it differently would give no endpoint for its provider.
std::string Provider::endpointHint(const ProviderHosts& h) const {
    switch (c_) {
        case r2:
            return "https://<account>." + h.r2StorageDomain;
        case digitalocean:
            return "https://<region>." + h.spacesDomain;
        case b2:
            return "https://s3.<region>." + h.b2Domain;
        case wasabi:
            return "https://s3.<region>." + h.wasabiDomain;
        case s3:
            return "https://s3.<region>." + h.awsDomain;
        case minio:
            return "https://<host>:<port>";
        case other:
            break;
    }
    return "https://";
}

// The hint's form with the placeholders taken out and the dots around them kept, so "s3.<region>."
// becomes "s3..". The result is a start for typing, not a usable address, until the gap is filled.
std::string Provider::keyEntryEndpoint(const ProviderHosts& h) const {
    switch (c_) {
        case r2:
            return "https://." + h.r2StorageDomain;
        case digitalocean:
            return "https://." + h.spacesDomain;
        case b2:
            return "https://s3.." + h.b2Domain;
        case wasabi:
            return "https://s3.." + h.wasabiDomain;
        case s3:
            return "https://s3.." + h.awsDomain;
        case minio:
            return "https://:";
        case other:
            break;
    }
    return "https://";
}

std::optional<std::string> Provider::regionEndpoint(std::string_view region,
                                                    const ProviderHosts& h) const {
    // The empty check comes first because `front` and `back` need at least one character. The dot
    // checks refuse empty labels, as in ".eu", "eu." or "a..b".
    if (region.empty() || region.front() == '.' || region.back() == '.' ||
        region.find("..") != std::string_view::npos)
        return std::nullopt;
    // The cast is needed because `isalnum` is undefined for negative values, which a plain `char`
    // holds for non-ASCII bytes on many platforms.
    for (const char c : region)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return std::nullopt;
    // A host label neither starts nor ends with "-" ("-", "eu-", "us-east-" while typed).
    for (size_t i = 0; i < region.size(); ++i)
        if (region[i] == '-' &&
            (i == 0 || i + 1 == region.size() || region[i - 1] == '.' || region[i + 1] == '.'))
            return std::nullopt;
    // The hint's form with the region in its place.
    constexpr std::string_view kRegion = "<region>";
    // Starting from the hint keeps the two forms from drifting apart. For Wasabi and the region
    // "eu-central-1", the part "s3.<region>." becomes "s3.eu-central-1.".
    std::string endpoint = endpointHint(h);
    const size_t at = endpoint.find(kRegion);
    // R2 has "<account>" in its hint, MinIO "<host>:<port>" and the last case no placeholder, so
    // these end here even with a well-formed region.
    if (at == std::string::npos) return std::nullopt;
    return endpoint.replace(at, kRegion.size(), region);
}

std::optional<std::string> Provider::keysLink(const ProviderHosts& h) const {
    switch (c_) {
        case r2:
            // The ":account" part is literal text in the link; nothing here puts an account id in
            // its place.
            return h.cloudflareDashboard + "/?to=/:account/r2";
        case digitalocean:
            return h.digitaloceanConsole + "/account/api/spacesKeys";
        case b2:
            return h.backblazeSecure + "/app_keys.htm";
        case wasabi:
            return h.wasabiConsole + "/";
        case s3:
            return h.awsConsole + "/iam/home#/users";
        case minio:
        case other:
            break;
    }
    return std::nullopt;
}

// R2 and Wasabi use their key page for the endpoint too, so a change to their `keysLink` also
// changes this link.
std::optional<std::string> Provider::endpointLink(const ProviderHosts& h) const {
    switch (c_) {
        case r2:
        case wasabi:
            return keysLink(h);
        case digitalocean:
            return h.digitaloceanConsole + "/spaces";
        case b2:
            return h.backblazeSecure + "/b2_buckets.htm";
        case s3:
            return h.awsS3Console + "/s3/";
        case minio:
        case other:
            break;
    }
    return std::nullopt;
}

// Both sign-in providers use the same last name, "revoke", under their own path prefix.
std::string Provider::revokeTokenURL(const ProviderHosts& h) const {
    return oauthAddress(h, *this, "revoke", "revoke");
}

std::string Provider::iamPolicy(std::string_view bucket) const {
    // Escaped once and used in both resources, so the two statements name the same bucket.
    const std::string b = jsonStringContent(bucket);
    return "{\n"
           "  \"Version\": \"2012-10-17\",\n"
           "  \"Statement\": [\n"
           "    {\n"
           "      \"Sid\": \"BucketObjects\",\n"
           "      \"Effect\": \"Allow\",\n"
           "      \"Action\": [\"s3:GetObject\", \"s3:PutObject\", \"s3:DeleteObject\"],\n"
           "      \"Resource\": \"arn:aws:s3:::" +
           b +
           "/*\"\n"
           "    },\n"
           "    {\n"
           "      \"Sid\": \"ListBucket\",\n"
           "      \"Effect\": \"Allow\",\n"
           "      \"Action\": \"s3:ListBucket\",\n"
           "      \"Resource\": \"arn:aws:s3:::" +
           b +
           "\"\n"
           "    }\n"
           "  ]\n"
           "}";
}

// Only R2 uses the account id; DigitalOcean's path needs the key's id alone. The paths have no
// leading slash, and an empty result means there is no such path for the provider.
std::string Provider::revokeGrantPath(std::string_view accountID, std::string_view grantID) const {
    switch (c_) {
        case r2:
            return "accounts/" + std::string(accountID) + "/tokens/" + std::string(grantID);
        case digitalocean:
            return "spaces/keys/" + std::string(grantID);
        default:
            return {};
    }
}

// Returns nothing on success and a message on failure. `out` is assigned only after the text
// matched, so a failed read leaves the caller's value as it was.
std::optional<std::string> read(const BrantelKit::Json& j, Provider& out) {
    if (!j.is_string())
        return std::string("expected text, found ") + BrantelKit::json_read::typeName(j);
    auto p = Provider::fromRaw(j.get_ref<const std::string&>());
    if (!p) return "\"" + j.get<std::string>() + "\" is not a known provider";
    out = *p;
    return std::nullopt;
}

}  // namespace ConnectKit
