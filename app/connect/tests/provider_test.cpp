// Providers as one table over the seven cases, and the one-bucket access policy.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/connect/provider.hpp"

namespace ConnectKit {
namespace {

// Checks the provider table and the bucket policy text without any network. The hosts built here
// differ from one another in each field, so an address made from the wrong field shows up as a
// mismatch. The table test walks the cases in their declared order and compares each accessor with
// its row, then repeats a few checks on the standard hosts. The policy tests compare the text with
// a stored file first and then parse it, to see that a bucket name comes back unchanged.
ProviderHosts testHosts() {
    return {
        .cloudflareDashboard = "https://cf.test",
        .digitaloceanConsole = "https://do.test",
        .backblazeSecure = "https://b2.test",
        .wasabiConsole = "https://wasabi.test",
        .awsConsole = "https://aws.test",
        .awsS3Console = "https://s3c.test",
        .r2StorageDomain = "r2.test",
        .spacesDomain = "spaces.test",
        .b2Domain = "b2d.test",
        .wasabiDomain = "wasabid.test",
        .awsDomain = "awsd.test",
        .cloudflareAPI = "https://cfapi.test",
        .digitaloceanAPI = "https://doapi.test",
    };
}

TEST(Provider, Table) {
    struct Row {
        Provider provider;
        const char* raw;
        const char* title;
        bool oauth;
        const char* kindWord;
        const char* oauthPath;
        const char* hint;
        const char* keyEntry;
        // Empty for the providers without a console page of their own, MinIO and the generic one;
        // the accessor must then return no link, not an empty string.
        std::optional<std::string> keysLink;
        std::optional<std::string> endpointLink;
        const char* revoke;
        const char* grantPath;  // for account a1, grant t9
        const char* advice;
    };
    const std::vector<Row> rows = {
        {Provider::r2, "r2", "Cloudflare R2", true, "object storage", "cloudflare",
         "https://<account>.r2.test", "https://.r2.test", "https://cf.test/?to=/:account/r2",
         "https://cf.test/?to=/:account/r2", "https://cf.test/oauth2/revoke",
         "accounts/a1/tokens/t9",
         "In Cloudflare, open R2 and choose Manage API Tokens: make a token with Object Read & "
         "Write on this one bucket."},
        {Provider::digitalocean, "digitalocean", "DigitalOcean Spaces", true, "object storage",
         "digitalocean", "https://<region>.spaces.test", "https://.spaces.test",
         "https://do.test/account/api/spacesKeys", "https://do.test/spaces",
         "https://do.test/v1/oauth/revoke", "spaces/keys/t9",
         "In DigitalOcean, open Settings, choose API, then the Spaces Keys tab. A new key shows "
         "its secret once \xE2\x80\x94 copy it then."},
        {Provider::b2, "b2", "Backblaze B2", false, "object storage", "b2",
         "https://s3.<region>.b2d.test", "https://s3..b2d.test", "https://b2.test/app_keys.htm",
         "https://b2.test/b2_buckets.htm", "about:blank", "",
         "In Backblaze, open App Keys under Account, then Add Application Key: pick this one "
         "bucket, Read and Write, name it brantel."},
        {Provider::wasabi, "wasabi", "Wasabi", false, "object storage", "wasabi",
         "https://s3.<region>.wasabid.test", "https://s3..wasabid.test", "https://wasabi.test/",
         "https://wasabi.test/", "about:blank", "",
         "In Wasabi, choose Access Keys, then Create Access Key. Use a key made for storage "
         "only, not the root key: a leaked root key can delete every bucket you own."},
        {Provider::s3, "s3", "Amazon S3", false, "object storage", "s3",
         "https://s3.<region>.awsd.test", "https://s3..awsd.test",
         "https://aws.test/iam/home#/users", "https://s3c.test/s3/", "about:blank", "",
         "In AWS, open IAM, add a user with programmatic access, and attach the policy below, so "
         "the key works on this one bucket only."},
        {Provider::minio, "minio", "MinIO", false, "self-hosted storage", "minio",
         "https://<host>:<port>", "https://:", std::nullopt, std::nullopt, "about:blank", "",
         "Paste the endpoint and keys from your MinIO server. Use https:// when the server offers "
         "it: without it, backups travel as plain text."},
        {Provider::other, "other", "Other S3-compatible", false, "any provider", "other",
         "https://", "https://", std::nullopt, std::nullopt, "about:blank", "",
         "Your provider's own page shows its endpoint and its API keys \xE2\x80\x94 copy both "
         "from there. Use https:// for the endpoint when it's offered: without it, backups travel "
         "as plain text."},
    };
    const ProviderHosts hosts = testHosts();
    // Fatal on purpose: the loop indexes allCases() by row number, so a differing length must stop
    // the test first.
    ASSERT_EQ(Provider::allCases().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const Provider p = r.provider;
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(Provider::allCases()[i], p);
        EXPECT_EQ(p.rawValue(), r.raw);
        EXPECT_EQ(p.id(), r.raw);
        // Together with the rawValue check this proves the round trip from case to raw text and
        // back.
        EXPECT_EQ(Provider::fromRaw(r.raw), p);
        EXPECT_EQ(p.title(), r.title);
        EXPECT_EQ(p.isOAuth(), r.oauth);
        EXPECT_EQ(p.kindWord(), r.kindWord);
        EXPECT_EQ(p.oauthPathName(), r.oauthPath);
        EXPECT_EQ(p.endpointHint(hosts), r.hint);
        EXPECT_EQ(p.keyEntryEndpoint(hosts), r.keyEntry);
        EXPECT_EQ(p.keysLink(hosts), r.keysLink);
        EXPECT_EQ(p.endpointLink(hosts), r.endpointLink);
        EXPECT_EQ(p.revokeTokenURL(hosts), r.revoke);
        EXPECT_EQ(p.revokeGrantPath("a1", "t9"), r.grantPath);
        EXPECT_EQ(p.keysAdvice(), r.advice);
        // The standard hosts are https hosts of the providers and fill the same forms.
        if (auto link = p.keysLink()) {
            // A search with rfind from position 0 can match only at the very front, so a result of
            // 0 means that the link starts with the prefix.
            EXPECT_EQ(link->rfind("https://", 0), 0u);
        }
        EXPECT_EQ(p.revokeTokenURL().rfind(p.isOAuth() ? "https://" : "about:blank", 0), 0u);
    }
    EXPECT_EQ(Provider(Provider::minio).keyEntryEndpoint().size(), 9u);
}

TEST(Provider, FromRawIsExact) {
    // No trimming, case folding or aliases: the title-like spelling, padded text and "aws" are all
    // refused, although "r2" and "digitalocean" are valid.
    for (const char* refused : {"DigitalOcean", "", " r2", "R2", "r2 ", "aws"})
        EXPECT_EQ(Provider::fromRaw(refused), std::nullopt) << '"' << refused << '"';
    EXPECT_EQ(Provider::fromRaw("digitalocean"), Provider(Provider::digitalocean));
}

std::string readFile(const std::string& path) {
    // Binary mode keeps the bytes as stored, since the policy is compared byte for byte. A file
    // that cannot be opened gives an empty string, which the caller has to check for.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Provider, IamPolicy) {
    const std::string expected = readFile(std::string(BRANTEL_SOURCE_DIR) +
                                          "/app/connect/tests/data/iam-policy-tm-backups.json");
    ASSERT_FALSE(expected.empty());
    // The policy does not depend on the provider: each case must give the same text for the same
    // bucket.
    for (const Provider p : Provider::allCases()) EXPECT_EQ(p.iamPolicy("tm-backups"), expected);

    const std::string policy = Provider(Provider::s3).iamPolicy("tm-backups");
    // The text ends at the closing brace, and so the stored file must have no final newline
    // either.
    EXPECT_NE(policy.back(), '\n');
    const std::string tail = "arn:aws:s3:::tm-backups\"\n    }\n  ]\n}";
    EXPECT_EQ(policy.substr(policy.size() - tail.size()), tail);
    // Sixteen line breaks without a final one make seventeen lines.
    EXPECT_EQ(std::count(policy.begin(), policy.end(), '\n'), 16);

    const auto doc = BrantelKit::Json::parse(policy);
    EXPECT_EQ(doc["Statement"][0]["Resource"], "arn:aws:s3:::tm-backups/*");
    EXPECT_EQ(doc["Statement"][1]["Resource"], "arn:aws:s3:::tm-backups");

    // An empty name still gives a well-formed policy with the name left blank. The line break
    // after the second ARN pins it as the last member of its statement, with no comma following.
    const std::string bare = Provider(Provider::r2).iamPolicy("");
    EXPECT_NE(bare.find("\"arn:aws:s3:::/*\""), std::string::npos);
    EXPECT_NE(bare.find("\"arn:aws:s3:::\"\n"), std::string::npos);
}

TEST(Provider, IamPolicyKeepsHostileNamesInsideTheirStrings) {
    // Pasted in raw, the third name would close its string early and add a second Resource of "*",
    // widening the policy to all buckets. The quote, backslash and tab need JSON escapes, while
    // the last name holds a two-byte UTF-8 letter.
    for (const std::string& name : std::vector<std::string>{"a\"b", "x\\", "b\", \"Resource\": \"*",
                                                            "tab\there", "caf\xC3\xA9"}) {
        const std::string policy = Provider(Provider::wasabi).iamPolicy(name);
        // With the last argument false, a parse error gives a discarded value and no exception, so
        // the ASSERT below can name the bucket that broke the text.
        const auto doc = BrantelKit::Json::parse(policy, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << name;
        ASSERT_EQ(doc["Statement"].size(), 2u);
        // The parsed value must equal the raw name, which shows that the escaping neither loses
        // nor doubles a character.
        EXPECT_EQ(doc["Statement"][0]["Resource"], "arn:aws:s3:::" + name + "/*");
        EXPECT_EQ(doc["Statement"][1]["Resource"], "arn:aws:s3:::" + name);
    }
}

}  // namespace
}  // namespace ConnectKit
