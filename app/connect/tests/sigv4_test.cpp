// The kit's request signer: the published S3 examples that sign exactly our three headers, and
// botocore's S3 signer as an oracle for a table of addresses, queries, payloads and times.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/connect/sigv4.hpp"
#include "app/connect/tests/shell_command.hpp"
#include "base/wire.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyID = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

Date utc(int y, unsigned m, unsigned d, std::chrono::seconds time = 0s) {
    return std::chrono::sys_days{std::chrono::year{y} / m / d} + time;
}

Url url(const std::string& text) {
    auto u = Url::parse(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(Url{});
}

// One example of the published vectors: its canonical request, string to sign and signature.
struct Example {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;
};

Example example(const std::string& title) {
    std::ifstream in(std::string(BRANTEL_SOURCE_DIR) + "/tests/data/sigv4/s3-doc-examples.txt");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const size_t at = text.find("== " + title + "\n");
    EXPECT_NE(at, std::string::npos) << title;
    auto section = [&](const std::string& from, const std::string& to) {
        const size_t a = text.find(from, at) + from.size();
        const size_t b = text.find(to, a);
        return text.substr(a, b - a - 1);  // without the line feed before the next marker
    };
    Example e;
    e.canonicalRequest = section("--canonical request--\n", "--string to sign--");
    e.stringToSign = section("--string to sign--\n", "--signing key--");
    const size_t sig = text.find("--signature-- ", at) + 14;
    e.signature = text.substr(sig, 64);
    return e;
}

TEST(SigV4, PublishedExamples) {
    const SigV4 signer{"us-east-1", "s3"};
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"GET Bucket lifecycle", "https://examplebucket.s3.amazonaws.com/?lifecycle"},
        {"GET Bucket (ListObjects)", "https://examplebucket.s3.amazonaws.com/?prefix=J&max-keys=2"},
    };
    for (const auto& [title, address] : cases) {
        const Example e = example(title);
        const SignedRequest r =
            signer.sign(url(address), "GET", "", kKeyID, kSecret, utc(2013, 5, 24));
        EXPECT_EQ(r.canonicalRequest, e.canonicalRequest) << title;
        EXPECT_EQ(r.stringToSign, e.stringToSign) << title;
        EXPECT_EQ(r.signature, e.signature) << title;
        ASSERT_EQ(r.headers.size(), 4u);
        EXPECT_EQ(r.headers[0],
                  (std::pair<std::string, std::string>{"Host", "examplebucket.s3.amazonaws.com"}));
        EXPECT_EQ(r.headers[1].second, "20130524T000000Z");
        EXPECT_EQ(
            r.headers[3].second,
            std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                        "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                        "Signature=") +
                e.signature);
    }
}

TEST(SigV4, CanonicalForms) {
    const SigV4 signer{"auto", "s3"};
    struct Case {
        const char* address;
        const char* uri;
        const char* query;
        const char* sentUrl;
    };
    const std::vector<Case> cases = {
        {"https://h.example", "/", "", "https://h.example/"},
        {"https://h.example/a//b/", "/a//b/", "", "https://h.example/a//b/"},
        {"https://h.example/k%25ey%20%C3%A9", "/k%25ey%20%C3%A9", "",
         "https://h.example/k%25ey%20%C3%A9"},
        {"https://h.example/?a-b=1&a=2", "/", "a=2&a-b=1", "https://h.example/?a=2&a-b=1"},
        {"https://h.example/?b=2&a=1&a=0&uploads", "/",
         "a=0&a=1&b=2&uploads=", "https://h.example/?a=0&a=1&b=2&uploads="},
        {"http://127.0.0.1:9000/bucket/x?list-type=2&prefix=.p%2Fq", "/bucket/x",
         "list-type=2&prefix=.p%2Fq", "http://127.0.0.1:9000/bucket/x?list-type=2&prefix=.p%2Fq"},
    };
    for (const auto& c : cases) {
        const SignedRequest r = signer.sign(url(c.address), "GET", "", "k", "s", utc(2024, 1, 2));
        std::istringstream lines(r.canonicalRequest);
        std::string method, uri, query;
        std::getline(lines, method);
        std::getline(lines, uri);
        std::getline(lines, query);
        EXPECT_EQ(uri, c.uri) << c.address;
        EXPECT_EQ(query, c.query) << c.address;
        EXPECT_EQ(r.url, c.sentUrl) << c.address;
    }
    // The host is signed and sent with its port.
    const auto r =
        signer.sign(url("http://127.0.0.1:9000/b"), "PUT", "x", "k", "s", utc(2024, 1, 2));
    EXPECT_EQ(r.headers[0].second, "127.0.0.1:9000");
    EXPECT_NE(r.canonicalRequest.find("\nhost:127.0.0.1:9000\n"), std::string::npos);
}

TEST(SigV4, BotocoreAgrees) {
    struct Case {
        std::string address;
        std::string method;
        std::string payload;
        std::string region;
        Date when;
    };
    const Date day = utc(2024, 3, 1);
    const std::vector<Case> cases = {
        {"https://b.s3.example.com/dir/my%20file%20%C3%A9t%C3%A9.txt", "PUT", "hello", "us-east-1",
         day},
        {"https://b.s3.example.com/100%25%20sure", "GET", "", "us-east-1", day},
        {"https://b.s3.example.com/a//b", "GET", "", "eu-west-1", day},
        {"https://b.s3.example.com/dir/", "DELETE", "", "us-east-1", day},
        {"https://b.s3.example.com", "GET", "", "us-east-1", day},
        {"https://b.s3.example.com/?lifecycle", "GET", "", "us-east-1", day},
        {"https://b.s3.example.com/?prefix=z&list-type=2&prefix=a&max-keys=100", "GET", "", "auto",
         day},
        {"https://b.s3.example.com/?a-b=1&a=2", "GET", "", "us-east-1", day},
        {"http://127.0.0.1:9000/bucket/.probe-1", "PUT", std::string(512, '\x7f'), "us-east-1",
         day},
        {"https://b.s3.example.com/k", "PUT", "", "us-east-1", day - 1s},
        {"https://b.s3.example.com/k", "PUT", "", "us-east-1", day},
    };
    BrantelKit::Json requests = BrantelKit::Json::array();
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        const SigV4 signer{c.region, "s3"};
        const SignedRequest r =
            signer.sign(url(c.address), c.method, c.payload, kKeyID, kSecret, c.when);
        ours.push_back(r.headers[3].second);
        requests.push_back({{"url", r.url},
                            {"method", c.method},
                            {"body", c.payload},
                            {"headers", BrantelKit::Json::array()},
                            {"region", c.region},
                            {"date", SigV4::timestamp(c.when)}});
    }
    // The object store's botocore oracle, fed through a private file.
    brantel_test::TempDir tmp;
    std::ofstream(tmp / "cases.json") << BrantelKit::Json{
        {"access", kKeyID},
        {"secret", kSecret},
        {"date", "20240301T000000Z"},
        {"requests", requests}}.dump();
    const auto out = test::shellCommand("/usr/bin/python3 " + std::string(BRANTEL_SOURCE_DIR) +
                                        "/engine/objectstore/tests/botocore_sigv4.py < " +
                                        (tmp / "cases.json").string());
    ASSERT_TRUE(out);
    std::istringstream lines(*out);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string theirs;
        std::getline(lines, theirs);
        EXPECT_EQ(ours[i], theirs) << cases[i].address;
    }
    EXPECT_NE(ours[9], ours[10]);
    EXPECT_NE(ours[9].find("/20240229/"), std::string::npos);
    EXPECT_NE(ours[10].find("/20240301/"), std::string::npos);
}

TEST(SigV4, TimestampIgnoresZoneAndLocale) {
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
    setenv("LC_ALL", "ar_EG.UTF-8", 1);
    tzset();
    const std::string stamp = SigV4::timestamp(utc(2024, 2, 29, 23h + 59min + 59s));
    if (oldTz) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    unsetenv("LC_ALL");
    tzset();
    EXPECT_EQ(stamp, "20240229T235959Z");
    EXPECT_EQ(SigV4::timestamp(utc(1999, 12, 31, 1s)), "19991231T000001Z");
    EXPECT_EQ(SigV4::timestamp(Date(std::chrono::duration<double>(0.999))), "19700101T000000Z");
}

}  // namespace
}  // namespace ConnectKit
