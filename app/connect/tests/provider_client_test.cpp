// The providers' account clients against the scripted provider on 127.0.0.1: the requests each
// operation sends, the statuses it accepts, how answers are read, and that no value put into an
// address can reach another API path.
#include <gtest/gtest.h>

#include "app/connect/provider_client.hpp"
#include "app/connect/tests/scripted_provider.hpp"
#include "app/connect/url.hpp"

namespace ConnectKit {
namespace {

using BrantelKit::Json;

// Runs the provider client against a scripted local server and compares both what each call
// returns and what the server recorded of it. A test scripts an answer for a route, makes the
// call, then reads the requests back through recorded(), which also fails the test when the server
// found a problem in one. Scripted answers and recorded requests live in the server and add up
// within a test, so reset() has to come before a new count or before a route is to give its
// built-in answer again.
class ProviderClientTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no call is made to a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(provider.ready()); }

    // The recorded requests other than the control routes, each checked by the server.
    Json recorded() {
        const Json all = provider.requests();
        // The ASSERT macros need a function returning void, so this is an EXPECT: a request with
        // problems fails the test, yet the list is still returned for the caller's own checks.
        for (const auto& r : all) EXPECT_EQ(r["problems"], Json::array()) << r.dump();
        return all;
    }

    // The server is declared before the client because members are built in declaration order and
    // the client takes its transport and hosts from it.
    test::ScriptedProvider provider;
    ProviderClient client{provider.http(), provider.hosts()};
};

TEST_F(ProviderClientTest, CloudflareOperationsSendTheirRequests) {
    // Only the account list is scripted here; the buckets, groups and token come from the server's
    // built-in answers. A null name (A2) and an absent one (A3) both fall back to the id.
    provider.answer(
        "GET /client/v4/accounts", 200,
        {{"result",
          {{{"id", "A1"}, {"name", "Main"}}, {{"id", "A2"}, {"name", nullptr}}, {{"id", "A3"}}}}});
    const auto accounts = client.r2Accounts("tok");
    ASSERT_TRUE(accounts.ok()) << accounts.error().text();
    EXPECT_EQ(accounts.value(),
              (std::vector<ProviderClient::Account>{{"A1", "Main"}, {"A2", "A2"}, {"A3", "A3"}}));
    EXPECT_EQ(client.r2Buckets("tok", "A1").value(), std::vector<std::string>{"tm-data"});
    ASSERT_TRUE(client.r2CreateBucket("tok", "A1", "tm-new").ok());
    const auto minted = client.r2MintToken("tok", "A1", "tm-data", "brantel-abc123");
    ASSERT_TRUE(minted.ok()) << minted.error().text();
    EXPECT_EQ(minted.value().id, "T1");
    EXPECT_EQ(minted.value().value, "V1");
    EXPECT_FALSE(minted.value().expiresAt);
    ASSERT_TRUE(client.r2RevokeToken("tok", "A1", "T1").ok());

    const Json r = recorded();
    // Five calls give six requests, since the mint looks up the permission groups first. The
    // ASSERT also keeps the loop below within the six rows of `expected`.
    ASSERT_EQ(r.size(), 6u);
    const std::pair<const char*, const char*> expected[] = {
        {"GET", "/client/v4/accounts"},
        {"GET", "/client/v4/accounts/A1/r2/buckets"},
        {"POST", "/client/v4/accounts/A1/r2/buckets"},
        {"GET", "/client/v4/accounts/A1/tokens/permission_groups"},  // the mint's own lookup
        {"POST", "/client/v4/accounts/A1/tokens"},
        {"DELETE", "/client/v4/accounts/A1/tokens/T1"},
    };
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i]["method"], expected[i].first);
        EXPECT_EQ(r[i]["target"], expected[i].second);
        EXPECT_EQ(r[i]["headers"]["authorization"], "Bearer tok");
    }
    // The server records a body as text, so it is parsed first and the comparison does not depend
    // on spacing or key order.
    EXPECT_EQ(Json::parse(r[2]["body"].get<std::string>()), (Json{{"name", "tm-new"}}));

    // The token document: one bucket, Write before Read, and no expiry of its own.
    const Json doc = Json::parse(r[4]["body"].get<std::string>());
    EXPECT_EQ(doc["name"], "brantel-abc123");
    EXPECT_FALSE(doc.contains("expires_on"));
    ASSERT_EQ(doc["policies"].size(), 1u);
    const Json& policy = doc["policies"][0];
    EXPECT_EQ(policy["effect"], "allow");
    // The resource key joins account and bucket with an underscore, A1 and tm-data giving
    // A1_tm-data. This is what ties the token to a single bucket.
    EXPECT_EQ(policy["resources"], (Json{{"com.cloudflare.edge.r2.bucket.A1_tm-data", "*"}}));
    EXPECT_EQ(policy["permission_groups"], Json::parse(R"([{"id":"g-write"},{"id":"g-read"}])"));
    // Exactly two members, name and policies, so an extra field in the token document fails here
    // even if no other check knows its name.
    EXPECT_EQ(doc.size(), 2u);
}

TEST_F(ProviderClientTest, CloudflareStatuses) {
    struct Row {
        const char* route;
        int status;
        bool ok;
    };
    // The listings and the mint refuse 201 and 204 where listed, while bucket creation takes 200,
    // 201 and 204. Deleting a token that is already gone (404) counts as done, but creating a
    // bucket that exists (409) is an error.
    const Row rows[] = {
        {"GET /client/v4/accounts", 201, false},
        {"GET /client/v4/accounts", 204, false},
        {"GET /client/v4/accounts/A1/r2/buckets", 201, false},
        {"GET /client/v4/accounts/A1/r2/buckets", 204, false},
        {"POST /client/v4/accounts/A1/r2/buckets", 200, true},
        {"POST /client/v4/accounts/A1/r2/buckets", 201, true},
        {"POST /client/v4/accounts/A1/r2/buckets", 204, true},
        {"POST /client/v4/accounts/A1/r2/buckets", 409, false},
        {"GET /client/v4/accounts/A1/tokens/permission_groups", 201, false},
        {"POST /client/v4/accounts/A1/tokens", 201, false},
        {"DELETE /client/v4/accounts/A1/tokens/T1", 404, true},
        {"DELETE /client/v4/accounts/A1/tokens/T1", 200, true},
        {"DELETE /client/v4/accounts/A1/tokens/T1", 403, false},
        {"GET /client/v4/accounts", 401, false},
    };
    for (const auto& row : rows) {
        // Without the reset, the refusal scripted for the permission groups would still be in
        // force in the later mint row, which would then fail at its lookup and not at its own 201.
        provider.reset();
        provider.answer(row.route, row.status, {{"result", Json::array()}});
        const std::string route = row.route;
        ProviderResult<void> result;
        if (route == "GET /client/v4/accounts") {
            auto r = client.r2Accounts("tok");
            // The listings and the mint return values of other types, so only their error is
            // carried over into the common void result.
            if (!r.ok()) result = brantel_engine::Err{r.error()};
        } else if (route.starts_with("GET") && route.ends_with("buckets")) {
            auto r = client.r2Buckets("tok", "A1");
            if (!r.ok()) result = brantel_engine::Err{r.error()};
        } else if (route.starts_with("POST") && route.ends_with("buckets")) {
            // Listing and creating buckets share one path, so the method at the front of the route
            // decides between them. The DELETE routes end in the token id, match none of the
            // suffixes and fall through to the last branch.
            result = client.r2CreateBucket("tok", "A1", "b");
        } else if (route.ends_with("permission_groups")) {
            auto r = client.r2PermissionGroups("tok", "A1");
            if (!r.ok()) result = brantel_engine::Err{r.error()};
        } else if (route.ends_with("tokens")) {
            auto r = client.r2MintToken("tok", "A1", "b", "n");
            if (!r.ok()) result = brantel_engine::Err{r.error()};
        } else {
            result = client.r2RevokeToken("tok", "A1", "T1");
        }
        EXPECT_EQ(result.ok(), row.ok) << row.route << " " << row.status;
        if (!row.ok) {
            ASSERT_NE(result.error().api(), nullptr) << row.route;
            EXPECT_EQ(*result.error().api(), APIError::http(row.status)) << row.route;
            // The two classifications are checked on each refused row: 401 is unauthorized only,
            // 403 is a scope refusal only, and 409 or an unexpected 201 is neither.
            EXPECT_EQ(result.error().isUnauthorized(), row.status == 401);
            EXPECT_EQ(ProviderClient::isScopeRefusal(result.error()), row.status == 403);
        }
    }
}

TEST_F(ProviderClientTest, CloudflareAnswersAreReadStrictly) {
    // A listing without "result" is a decoding failure, not a provider refusal.
    provider.answer("GET /client/v4/accounts", 200, {{"success", true}});
    const auto noResult = client.r2Accounts("tok");
    ASSERT_FALSE(noResult.ok());
    EXPECT_NE(noResult.error().decoding(), nullptr);
    provider.answer("GET /client/v4/accounts", 200, "not json");
    EXPECT_NE(client.r2Accounts("tok").error().decoding(), nullptr);
    // An empty list is a valid answer and must come back as an empty value, not as an error.
    provider.answer("GET /client/v4/accounts", 200, {{"result", Json::array()}});
    EXPECT_TRUE(client.r2Accounts("tok").value().empty());

    // Only the Read group: no token request at all.
    provider.reset();
    provider.answer("GET /client/v4/accounts/A1/tokens/permission_groups", 200,
                    {{"result", {{{"id", "g-read"}, {"name", ProviderClient::kReadGroup}}}}});
    const auto noWrite = client.r2MintToken("tok", "A1", "tm-data", "n");
    ASSERT_NE(noWrite.error().api(), nullptr);
    EXPECT_EQ(*noWrite.error().api(),
              APIError::badShape("R2 permission groups missing from the account"));
    // The single request is the group lookup itself: the mint stops on its answer, before it would
    // create a token lacking write access.
    EXPECT_EQ(recorded().size(), 1u);

    struct Row {
        Json result;
        bool ok;
        std::optional<std::string> expiry;
    };
    // An empty token value is refused just like a missing one. An expiry that cannot be read does
    // not fail the mint: "soon" and the form with fractional seconds (.000Z) leave expiresAt
    // unset, and only the whole-second form is kept.
    const Row rows[] = {
        {{{"id", "T1"}, {"value", ""}}, false, {}},
        {{{"id", "T1"}}, false, {}},
        {{{"id", "T1"}, {"value", "V"}, {"expires_on", "2025-07-01T09:30:00.000Z"}}, true, {}},
        {{{"id", "T1"}, {"value", "V"}, {"expires_on", "2025-07-01T09:30:00Z"}},
         true,
         "2025-07-01T09:30:00Z"},
        {{{"id", "T1"}, {"value", "V"}, {"expires_on", "soon"}}, true, {}},
    };
    for (const auto& row : rows) {
        // This also drops the answer with only the Read group scripted above; with it still in
        // place no row would reach the token request.
        provider.reset();
        provider.answer("POST /client/v4/accounts/A1/tokens", 200, {{"result", row.result}});
        const auto minted = client.r2MintToken("tok", "A1", "tm-data", "n");
        ASSERT_EQ(minted.ok(), row.ok) << row.result.dump();
        if (!row.ok) {
            EXPECT_EQ(*minted.error().api(),
                      APIError::badShape("token value missing from the create answer"));
            continue;
        }
        EXPECT_EQ(minted.value().expiresAt.has_value(), row.expiry.has_value());
        if (row.expiry) {
            EXPECT_EQ(BrantelKit::Iso8601::format(*minted.value().expiresAt), *row.expiry);
        }
    }
}

TEST(ProviderClientStatic, TokenKeysAndScopeRefusal) {
    const std::string value = "cf-token-value";
    // The expected secret is the token value's SHA-256 in hex, computed by a separate tool. printf
    // %s adds no newline, which would change the digest, and cut keeps the 64 hex digits without
    // the file name column. The value stands unquoted in the command, so it must hold no character
    // the shell interprets.
    const auto sum = test::shellCommand("printf %s " + value + " | sha256sum | cut -c1-64");
    ASSERT_TRUE(sum);
    EXPECT_EQ(ProviderClient::s3CredentialsFromToken("T9", value), (S3Credentials{"T9", *sum}));

    // Only an HTTP 403 is a scope refusal; transport and decoding errors, which carry no provider
    // status, must not be taken for one.
    const std::pair<ProviderError, bool> rows[] = {
        {APIError::http(403), true},
        {APIError::http(401), false},
        {APIError::http(404), false},
        {APIError::badShape("x"), false},
        {APIError::accountNotVisible("A"), false},
        {HttpError{HttpError::Kind::transport, "refused"}, false},
        {BrantelKit::DecodeError{"x"}, false},
    };
    for (const auto& [error, refusal] : rows)
        EXPECT_EQ(ProviderClient::isScopeRefusal(error), refusal) << error.text();
}

TEST_F(ProviderClientTest, DigitalOceanOperations) {
    // This call yields nine regions with empty ids and takes no token. The count of one recorded
    // request after the mint below shows that it sent nothing.
    const auto regions = client.doSpacesBuckets();
    ASSERT_EQ(regions.size(), 9u);
    EXPECT_EQ(regions.front().region, "nyc3");
    EXPECT_EQ(regions.back().region, "blr1");
    for (const auto& r : regions) EXPECT_EQ(r.id(), "");

    // The body is compared as exact text, compact and with grants before name, and the request
    // recorded below must carry the same bytes.
    EXPECT_EQ(ProviderClient::doMintBody("b1", "k1").value(),
              R"({"grants":[{"bucket":"b1","permission":"readwrite"}],"name":"k1"})");

    const auto key = client.doMintSpacesKey("tok", "k1", "b1");
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(key.value().id, "AK1");
    EXPECT_EQ(key.value().accessKey, "AK1");
    EXPECT_EQ(key.value().secret, "SK1");
    Json r = recorded();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["method"], "POST");
    EXPECT_EQ(r[0]["target"], "/v2/spaces/keys");
    EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer tok");
    EXPECT_EQ(r[0]["body"], R"({"grants":[{"bucket":"b1","permission":"readwrite"}],"name":"k1"})");

    struct Row {
        int status;
        Json body;
        std::optional<APIError> error;
        std::string secret;
    };
    // A complete key under status 202 is still refused. An empty secret_key is accepted, unlike an
    // empty Cloudflare token value, while an absent one is an error.
    const Row rows[] = {
        {200, {{"key", {{"access_key", "AK2"}, {"secret_key", "S"}}}}, {}, "S"},
        {201, {{"key", {{"access_key", "AK2"}, {"secret_key", ""}}}}, {}, ""},
        {202, {{"key", {{"access_key", "AK2"}, {"secret_key", "S"}}}}, APIError::http(202), ""},
        {201,
         {{"key", {{"access_key", "AK2"}}}},
         APIError::badShape("secret_key missing from the create answer"),
         ""},
    };
    for (const auto& row : rows) {
        provider.answer("POST /v2/spaces/keys", row.status, row.body);
        const auto minted = client.doMintSpacesKey("tok", "k1", "b1");
        ASSERT_EQ(minted.ok(), !row.error) << row.status << row.body.dump();
        if (row.error) {
            EXPECT_EQ(*minted.error().api(), *row.error);
        } else {
            EXPECT_EQ(minted.value().id, minted.value().accessKey);
            EXPECT_EQ(minted.value().secret, row.secret);
        }
    }
    // A missing access_key is a decoding failure, whereas the missing secret_key above is reported
    // as a bad shape; callers can tell the two apart.
    provider.answer("POST /v2/spaces/keys", 201, {{"key", {{"secret_key", "S"}}}});
    EXPECT_NE(client.doMintSpacesKey("tok", "k1", "b1").error().decoding(), nullptr);

    provider.reset();
    // A key that no longer exists counts as revoked, so repeating a revocation succeeds; a 500
    // remains an error.
    provider.answer("DELETE /v2/spaces/keys/AK1", 404);
    EXPECT_TRUE(client.doRevokeSpacesKey("tok", "AK1").ok());
    provider.answer("DELETE /v2/spaces/keys/AK1", 500);
    EXPECT_EQ(*client.doRevokeSpacesKey("tok", "AK1").error().api(), APIError::http(500));
    r = recorded();
    EXPECT_EQ(r[0]["method"], "DELETE");
    EXPECT_EQ(r[0]["target"], "/v2/spaces/keys/AK1");
}

TEST_F(ProviderClientTest, SpacesBucketCreationIsASignedPut) {
    // The server is given the secret too, so it can check the signature itself and report it as
    // signature_ok. The slash and plus in the secret show that it is used as it stands.
    provider.script({{"spaces_keys", {{"AKSPACES", "secret/with+chars"}}}});
    const auto made = client.doCreateBucketS3("tm-new", "ams3", "AKSPACES", "secret/with+chars");
    ASSERT_TRUE(made.ok()) << made.error().text();
    const Json r = recorded();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["method"], "PUT");
    // The region goes into the host and the bucket into the path. The region must also appear in
    // the signature's scope, checked below, or host and signature would disagree.
    EXPECT_EQ(r[0]["host"], "ams3." + provider.hosts().spacesDomain);
    EXPECT_EQ(r[0]["target"], "/tm-new");
    EXPECT_EQ(r[0]["body"], "");
    EXPECT_EQ(r[0]["signature_ok"], true);
    EXPECT_NE(r[0]["headers"]["authorization"].get<std::string>().find("/ams3/s3/aws4_request"),
              std::string::npos);

    provider.answer("PUT /tm-new", 409);
    EXPECT_EQ(
        *client.doCreateBucketS3("tm-new", "ams3", "AKSPACES", "secret/with+chars").error().api(),
        APIError::http(409));
}

TEST_F(ProviderClientTest, UnsafeValuesNeverReachAnotherPath) {
    // Ids travel as one percent-encoded segment.
    for (const std::string id : {"A1/../../user/tokens", "a?b=c", "a#frag", "x/y"}) {
        // The reset makes indexes 0 to 2 below belong to this id alone. The results of the calls
        // are ignored, as only the recorded targets matter: x/y has to arrive as x%2Fy.
        provider.reset();
        (void)client.r2Buckets("tok", id);
        (void)client.r2RevokeToken("tok", "A1", id);
        (void)client.doRevokeSpacesKey("tok", id);
        const Json r = recorded();
        ASSERT_EQ(r.size(), 3u) << id;
        EXPECT_EQ(r[0]["target"], "/client/v4/accounts/" + percentEncode(id) + "/r2/buckets");
        EXPECT_EQ(r[1]["target"], "/client/v4/accounts/A1/tokens/" + percentEncode(id));
        EXPECT_EQ(r[2]["target"], "/v2/spaces/keys/" + percentEncode(id));
    }
    // Values that cannot be a segment or a name fail before anything is sent.
    provider.reset();
    const ProviderError invalid = APIError::badShape("invalid request address");
    auto expectInvalid = [&](const ProviderError& e) {
        // Inside a lambda a failed ASSERT leaves only the lambda. It protects the dereference on
        // the next line, and the test goes on with the next value.
        ASSERT_NE(e.api(), nullptr) << e.text();
        EXPECT_EQ(*e.api(), *invalid.api());
    };
    // Percent-encoding leaves dots as they are, and URL handling resolves "." and ".." as path
    // steps, so encoding cannot help with these. An empty id would drop the segment altogether.
    for (const std::string id : {"..", ".", ""}) {
        expectInvalid(client.r2Buckets("tok", id).error());
        expectInvalid(client.r2RevokeToken("tok", "A1", id).error());
        expectInvalid(client.doRevokeSpacesKey("tok", id).error());
    }
    // Unlike ids, bucket names with a slash, question mark or hash are refused and not encoded.
    for (const std::string bucket : {"a/b", "a?b", "..", "", "b#1"}) {
        expectInvalid(client.r2CreateBucket("tok", "A1", bucket).error());
        expectInvalid(client.r2MintToken("tok", "A1", bucket, "n").error());
        expectInvalid(client.doMintSpacesKey("tok", "k", bucket).error());
        expectInvalid(client.doCreateBucketS3(bucket, "ams3", "AK", "SK").error());
    }
    // The region becomes part of the host name, so a dot or slash in it could send the signed
    // request to a different host. Upper case is refused as well.
    for (const std::string region : {"ams3/x", "ams3.evil.example", "", "AMS3", "a?b"})
        expectInvalid(client.doCreateBucketS3("b", region, "AK", "SK").error());
    // Covers all 34 calls since the reset (9 with ids, 20 with buckets, 5 with regions). For the
    // mint it also means the bucket is checked before the group lookup.
    EXPECT_EQ(recorded().size(), 0u);

    // Provider calls go over https only.
    ProviderHosts plain = provider.hosts();
    // Only this copy of the hosts is changed. The error must be the invalid address one; a
    // transport error would mean that a connection had been tried.
    plain.cloudflareAPI = "http://127.0.0.1:1";
    expectInvalid(ProviderClient(provider.http(), plain).r2Accounts("tok").error());
}

}  // namespace
}  // namespace ConnectKit
