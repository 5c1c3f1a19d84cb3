#include "engine/objectstore/sigv4.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <sstream>

#include "engine/objectstore/r2.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using brantel_test::read_text;
using brantel_test::testdata_path;

namespace {

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string empty_hash() {
    return sigv4::hex(crypto::sha256({}));
}

// "2015-08-30T12:36:00Z" -> "20150830T123600Z"
std::string compact(std::string iso) {
    std::string out;
    for (char c : iso)
        if (c != '-' && c != ':') out.push_back(c);
    return out;
}

}  // namespace

// The published suite's cases that do not normalise paths, as S3 does not: each is rebuilt
// from its request line and context, in header form and in query (presigned) form.
TEST(SigV4, UnnormalizedSuiteVectors) {
    for (const char* name : {"get-relative-relative-unnormalized", "get-slashes-unnormalized",
                             "get-space-unnormalized"}) {
        SCOPED_TRACE(name);
        const std::string dir = testdata_path(std::string("sigv4/") + name + "/");
        auto context = nlohmann::json::parse(read_text(dir + "context.json"));
        const std::string access = context["credentials"]["access_key_id"];
        const std::string secret = context["credentials"]["secret_access_key"];
        const std::string region = context["region"], service = context["service"];
        const std::string date = compact(context["timestamp"]);
        const std::string stamp = sigv4::date_stamp_of(date);

        // Request line "GET /path HTTP/1.1", then "Host:..." lines.
        std::istringstream req(read_text(dir + "request.txt"));
        std::string line;
        std::getline(req, line);
        const std::string method = line.substr(0, line.find(' '));
        const std::string raw_path =
            line.substr(method.size() + 1, line.rfind(" HTTP/") - method.size() - 1);
        std::getline(req, line);
        const std::string host = chomp(line.substr(line.find(':') + 1));

        const auto key = sigv4::signing_key(secret, stamp, region, service);
        const std::string scope = sigv4::scope(stamp, region, service);

        sigv4::CanonicalParts header_form{method,
                                          sigv4::encode_path(raw_path),
                                          "",
                                          {{"host", host}, {"x-amz-date", date}},
                                          empty_hash()};
        const std::string creq = sigv4::canonical_request(header_form);
        EXPECT_EQ(creq, chomp(read_text(dir + "header-canonical-request.txt")));
        const std::string sts = sigv4::string_to_sign(date, scope, creq);
        EXPECT_EQ(sts, chomp(read_text(dir + "header-string-to-sign.txt")));
        EXPECT_EQ(sigv4::signature(key, sts), chomp(read_text(dir + "header-signature.txt")));

        const std::string query = sigv4::canonical_query_of(
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
            r2::query_escape(access + "/" + scope) + "&X-Amz-Date=" + date +
            "&X-Amz-SignedHeaders=host&X-Amz-Expires=3600");
        sigv4::CanonicalParts query_form{
            method, sigv4::encode_path(raw_path), query, {{"host", host}}, empty_hash()};
        const std::string qcreq = sigv4::canonical_request(query_form);
        EXPECT_EQ(qcreq, chomp(read_text(dir + "query-canonical-request.txt")));
        const std::string qsts = sigv4::string_to_sign(date, scope, qcreq);
        EXPECT_EQ(qsts, chomp(read_text(dir + "query-string-to-sign.txt")));
        EXPECT_EQ(sigv4::signature(key, qsts), chomp(read_text(dir + "query-signature.txt")));
    }
}

// The five worked examples of the S3 documentation.
TEST(SigV4, S3DocumentationExamples) {
    // Sections of the file: "== title", then "--canonical request--", "--string to sign--",
    // "--signing key-- hex", "--signature-- hex".
    struct Expected {
        std::string canonical, string_to_sign, signing_key, signature;
    };
    std::map<std::string, Expected> sections;
    {
        std::istringstream in(read_text(testdata_path("sigv4/s3-doc-examples.txt")));
        std::string line, title, *target = nullptr;
        while (std::getline(in, line)) {
            if (line.starts_with("== ")) {
                title = line.substr(3);
                target = nullptr;
            } else if (line == "--canonical request--") {
                target = &sections[title].canonical;
            } else if (line == "--string to sign--") {
                target = &sections[title].string_to_sign;
            } else if (line.starts_with("--signing key-- ")) {
                sections[title].signing_key = line.substr(16);
                target = nullptr;
            } else if (line.starts_with("--signature-- ")) {
                sections[title].signature = line.substr(14);
                target = nullptr;
            } else if (target) {
                if (!target->empty()) target->push_back('\n');
                *target += line;
            }
        }
    }
    ASSERT_EQ(sections.size(), 5u);

    const std::string access = "AKIAIOSFODNN7EXAMPLE";
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    const std::string date = "20130524T000000Z";
    const std::string host = "examplebucket.s3.amazonaws.com";
    const std::string put_hash =
        sigv4::hex(crypto::sha256({wire::as_bytes("Welcome to Amazon S3.")}));
    const std::string scope = sigv4::scope("20130524", "us-east-1", "s3");

    struct Case {
        std::string title;
        sigv4::CanonicalParts parts;
    };
    const std::vector<Case> cases = {
        {"GET Object (Range)",
         {"GET",
          "/" + sigv4::encode_path("test.txt"),
          "",
          {{"host", host},
           {"range", "bytes=0-9"},
           {"x-amz-content-sha256", empty_hash()},
           {"x-amz-date", date}},
          empty_hash()}},
        {"PUT Object",
         {"PUT",
          "/" + sigv4::encode_path("test$file.text"),
          "",
          {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"host", host},
           {"x-amz-content-sha256", put_hash},
           {"x-amz-date", date},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
          put_hash}},
        {"GET Bucket lifecycle",
         {"GET",
          "/",
          sigv4::canonical_query_of("lifecycle="),
          {{"host", host}, {"x-amz-content-sha256", empty_hash()}, {"x-amz-date", date}},
          empty_hash()}},
        {"GET Bucket (ListObjects)",
         {"GET",
          "/",
          sigv4::canonical_query_of("prefix=J&max-keys=2"),
          {{"host", host}, {"x-amz-content-sha256", empty_hash()}, {"x-amz-date", date}},
          empty_hash()}},
        {"Presigned GET (query auth, X-Amz-Expires=86400)",
         {"GET",
          "/test.txt",
          sigv4::canonical_query_of("X-Amz-Date=" + date +
                                    "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=86400" +
                                    "&X-Amz-SignedHeaders=host&X-Amz-Credential=" +
                                    r2::query_escape(access + "/" + scope)),
          {{"host", host}},
          "UNSIGNED-PAYLOAD"}},
    };
    const auto key = sigv4::signing_key(secret, "20130524", "us-east-1", "s3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(sections.count(c.title));
        const Expected& want = sections[c.title];
        const std::string creq = sigv4::canonical_request(c.parts);
        EXPECT_EQ(creq, want.canonical);
        const std::string sts = sigv4::string_to_sign(date, scope, creq);
        EXPECT_EQ(sts, want.string_to_sign);
        EXPECT_EQ(sigv4::hex(key), want.signing_key);
        EXPECT_EQ(sigv4::signature(key, sts), want.signature);
    }
}

TEST(SigV4, AddressingHostAndUrl) {
    struct Case {
        std::string endpoint, key, query;
        std::string url, host;
    };
    const std::vector<Case> cases = {
        {"http://localhost:9000", "k", "", "http://localhost:9000/b/k", "localhost:9000"},
        {"http://LocalHost:9000", "k", "", "http://LocalHost:9000/b/k", "LocalHost:9000"},
        {"https://127.0.0.1:4443", "k", "", "https://127.0.0.1:4443/b/k", "127.0.0.1:4443"},
        {"https://acct.r2.cloudflarestorage.com", "k", "",
         "https://b.acct.r2.cloudflarestorage.com/k", "b.acct.r2.cloudflarestorage.com"},
        {"store.example", "k", "", "https://b.store.example/k", "b.store.example"},
        {"http://[::1]:9000", "k", "", "http://[::1]:9000/b/k", "[::1]:9000"},
        {"http://[::1]", "", "", "http://[::1]/b", "[::1]"},
        {"http://256.1.1.1:80", "k", "", "http://b.256.1.1.1:80/k", "b.256.1.1.1:80"},
        {"http://127.0.0.1:9000", "", "", "http://127.0.0.1:9000/b", "127.0.0.1:9000"},
        {"https://s3.example", "", "", "https://b.s3.example/", "b.s3.example"},
        {"http://127.0.0.1:9000", "dir/a b\xC3\xA9.txt", "",
         "http://127.0.0.1:9000/b/dir/a%20b%C3%A9.txt", "127.0.0.1:9000"},
        {"http://127.0.0.1:9000", "", "b=2&a=1&&", "http://127.0.0.1:9000/b?b=2&a=1&&",
         "127.0.0.1:9000"},
        {"http://127.0.0.1:9000", "k",
         "uploads=", "http://127.0.0.1:9000/b/k?uploads=", "127.0.0.1:9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.key);
        auto s = sigv4::sign_request_parts("AK", "SK", c.endpoint, "b", c.key, c.query, "GET",
                                           r2::empty_body(), "20240102T030405Z");
        EXPECT_EQ(s.request.url, c.url);
        ASSERT_EQ(s.request.headers.size(), 4u);
        EXPECT_EQ(s.request.headers[0], (r2::Header{"host", c.host}));
        EXPECT_EQ(s.request.headers[1].first, "x-amz-content-sha256");
        EXPECT_EQ(s.request.headers[2], (r2::Header{"x-amz-date", "20240102T030405Z"}));
        EXPECT_EQ(s.request.headers[3].first, "authorization");
    }
}

TEST(SigV4, CanonicalFormsAndDeterminism) {
    EXPECT_EQ(sigv4::canonical_query_of("b=2&a=1&&"), "a=1&b=2");
    EXPECT_EQ(sigv4::canonical_query_of("uploads="), "uploads=");
    EXPECT_EQ(sigv4::encode_path("a b\xC3\xA9/c~d+e"), "a%20b%C3%A9/c~d%2Be");
    EXPECT_EQ(sigv4::date_stamp_of("2024"), "");
    EXPECT_EQ(sigv4::scheme_of("store.example"), "https");
    EXPECT_EQ(sigv4::authority_of("https://https://x.example//"), "x.example");

    auto body = r2::make_body(wire::Bytes{'h', 'i'});
    auto a = sigv4::sign_request_parts("AK", "SK", "http://127.0.0.1:1", "b", "k", "b=2&a=1&&",
                                       "PUT", body, "20240102T030405Z");
    auto b = sigv4::sign_request("AK", "SK", "http://127.0.0.1:1", "b", "k", "b=2&a=1&&", "PUT",
                                 body, "20240102T030405Z");
    EXPECT_EQ(a.request.headers, b.headers);
    EXPECT_EQ(b.body.get(), body.get()) << "the body is shared, not copied";
    EXPECT_EQ(a.canonical_request, "PUT\n/b/k\na=1&b=2\nhost:127.0.0.1:1\nx-amz-content-sha256:" +
                                       sigv4::hex(crypto::sha256({*body})) +
                                       "\nx-amz-date:20240102T030405Z\n\n"
                                       "host;x-amz-content-sha256;x-amz-date\n" +
                                       sigv4::hex(crypto::sha256({*body})));
    EXPECT_EQ(a.request.headers[3].second,
              "AWS4-HMAC-SHA256 Credential=AK/20240102/auto/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                  a.signature);
    EXPECT_EQ(a.request.headers[3].second.find("SK"), std::string::npos);

    // Extra signed headers join the sorted canonical set and follow the four fixed headers.
    auto copy = sigv4::sign_request_parts(
        "AK", "SK", "http://127.0.0.1:1", "b", "k", "", "PUT", r2::empty_body(), "20240102T030405Z",
        {{"x-amz-copy-source", "/b/s%20k"}, {"x-amz-copy-source-range", "bytes=0-9"}});
    EXPECT_NE(copy.request.headers[3].second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-"
                                                  "copy-source;x-amz-copy-source-range;x-amz-date"),
              std::string::npos);
    ASSERT_EQ(copy.request.headers.size(), 6u);
    EXPECT_EQ(copy.request.headers[4].first, "x-amz-copy-source");
}

// botocore, the reference implementation behind the AWS command line, signs the same requests
// (same URL, body, extra headers and date) and must produce the same Authorization value.
TEST(SigV4, MatchesBotocore) {
    struct Case {
        std::string endpoint, key, query, method;
        std::string body;
        r2::Headers extra;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9000", "tm/0123/bands/1a", "", "PUT", "band bytes", {}},
        {"http://127.0.0.1:9000",
         "",
         "list-type=2&prefix=" + r2::query_escape("tm/a b/"),
         "GET",
         "",
         {}},
        {"http://localhost:9000", "dir/with space/\xC3\xA9t\xC3\xA9.bin", "", "DELETE", "", {}},
        {"http://127.0.0.1:9000",
         "k",
         "partNumber=3&uploadId=" + r2::query_escape("id/+="),
         "PUT",
         "",
         {{"x-amz-copy-source", "/b/" + sigv4::encode_path("src key/\xC3\xA9")},
          {"x-amz-copy-source-range", "bytes=0-8388607"}}},
        {"https://acct.storage.example", "obj", "uploads=", "POST", "", {}},
        {"http://[::1]:9000", "v6/k", "", "GET", "", {}},
        {"https://acct.storage.example:8443",
         "a/b",
         "uploadId=xyz",
         "POST",
         "<CompleteMultipartUpload/>",
         {}},
    };
    nlohmann::json input = nlohmann::json::array();
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        auto body = r2::make_body(wire::Bytes(c.body.begin(), c.body.end()));
        auto s = sigv4::sign_request("AKIDBRANTEL", "secret/with+chars", c.endpoint, "b", c.key,
                                     c.query, c.method, body, "20240229T235959Z", c.extra);
        nlohmann::json extra = nlohmann::json::object();
        for (const auto& [n, v] : c.extra) extra[n] = v;
        input.push_back(
            {{"method", c.method}, {"url", s.url}, {"body", c.body}, {"headers", extra}});
        ours.push_back(s.headers[3].second);
    }
    const std::string in_path = ::testing::TempDir() + "/botocore_in.json";
    {
        std::ofstream f(in_path);
        f << nlohmann::json{{"access", "AKIDBRANTEL"},
                            {"secret", "secret/with+chars"},
                            {"date", "20240229T235959Z"},
                            {"requests", input}}
                 .dump();
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + BRANTEL_SOURCE_DIR +
                            "/engine/objectstore/tests/botocore_sigv4.py < " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    std::istringstream lines(out);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string theirs;
        ASSERT_TRUE(std::getline(lines, theirs)) << out;
        EXPECT_EQ(ours[i], theirs) << "case " << i;
    }
}
