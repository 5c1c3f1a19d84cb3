// The object-store client against a real S3 server that verifies SigV4 signatures
// (@20minutes/s3rver, started through scripts/s3rver-start on a free loopback port), with
// botocore reading back what we stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/objectstore/r2.hpp"
#include "engine/objectstore/sigv4.hpp"
#include "tests/support/s3rver_process.hpp"
#include "engine/objectstore/transport.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using Kind = r2::StorageError::Kind;
using brantel_test::pattern;

namespace {

constexpr const char* access_key = "BRANTELPEERKEY";
constexpr const char* secret_key = "peer/secret+Key0123456789";
constexpr const char* bucket = "brantel-peer";
constexpr std::size_t MiB = 1024 * 1024;

// Counts the listing pages that go out, to show a listing really took several.
class CountingTransport : public r2::Transport {
  public:
    explicit CountingTransport(std::atomic<int>* pages) : pages_(pages) {}
    std::string describe() const override { return "CountingTransport"; }
    Result<r2::WireResponse, r2::StorageError> exchange(r2::WireRequest request) override {
        if (request.method == "GET" && request.url.find("list-type=2") != std::string::npos)
            ++*pages_;
        return inner_.exchange(std::move(request));
    }

  private:
    transport::HttpsTransport inner_;
    std::atomic<int>* pages_;
};

wire::Bytes slice(const wire::Bytes& b, std::size_t from, std::size_t len) {
    return wire::Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                       b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

std::string sha256_line(const wire::Bytes& b) {
    return sigv4::hex(crypto::sha256({b})) + " " + std::to_string(b.size());
}

class S3rverPeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_.start(bucket, access_key, secret_key);
        port_ = server_.port();
        ASSERT_GT(port_, 0) << "scripts/s3rver-start printed no port (is scripts/setup done?)";
    }

    static void TearDownTestSuite() { server_.stop(); }

    static std::string endpoint() { return "http://127.0.0.1:" + std::to_string(port_); }

    static std::unique_ptr<r2::Client> client(std::string secret = secret_key,
                                              std::unique_ptr<r2::Transport> t = nullptr) {
        if (!t) t = std::make_unique<transport::HttpsTransport>();
        return std::make_unique<r2::Client>(endpoint(), bucket, access_key, std::move(secret),
                                            std::move(t));
    }

    // botocore's view of the keys: "sha256 size" or "missing" per key.
    static std::vector<std::string> botocore(const std::vector<std::string>& keys,
                                             std::string put = {}, std::string put_text = {}) {
        const std::string in_path =
            ::testing::TempDir() + "/botocore_objects_" + std::to_string(getpid()) + ".json";
        {
            std::ofstream f(in_path);
            f << nlohmann::json{{"endpoint", endpoint()}, {"bucket", bucket},
                                {"access", access_key},   {"secret", secret_key},
                                {"keys", keys},           {"put", put},
                                {"put_text", put_text}}
                     .dump();
        }
        const std::string cmd = std::string("/usr/bin/python3 ") + BRANTEL_SOURCE_DIR +
                                "/engine/objectstore/tests/botocore_objects.py < " + in_path +
                                " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << out;
        std::remove(in_path.c_str());
        std::vector<std::string> lines;
        std::istringstream s(out);
        for (std::string l; std::getline(s, l);) lines.push_back(l);
        return lines;
    }

    static inline brantel_test::S3rverProcess server_;
    static inline int port_ = 0;
};

}  // namespace

TEST_F(S3rverPeer, MultipartUploadOfTwentyMebibytes) {
    auto c = client();
    const std::string key = "tm/0123456789abcdef/Mac Book.sparsebundle/bands/1a";
    const wire::Bytes data = pattern(20 * MiB, 1);
    auto id = c->create_multipart(key);
    ASSERT_TRUE(id.ok()) << id.error().text();
    std::vector<r2::CompletedPart> parts;
    for (std::uint32_t n = 1; n <= 3; ++n) {
        std::size_t from = (n - 1) * 8 * MiB;
        std::size_t len = std::min<std::size_t>(8 * MiB, data.size() - from);
        auto etag = c->upload_part(key, *id, n, slice(data, from, len));
        ASSERT_TRUE(etag.ok()) << etag.error().text();
        EXPECT_EQ(etag->size(), 32u) << "no quotes left around " << *etag;
        parts.push_back({*etag, n});
    }
    auto done = c->complete_multipart(key, *id, parts);
    ASSERT_TRUE(done.ok()) << done.error().text();

    auto length = c->head_object(key);
    ASSERT_TRUE(length.ok()) << length.error().text();
    EXPECT_EQ(length->value_or(0), 20 * MiB);

    struct Range {
        std::uint64_t offset, length;
    };
    for (Range r : {Range{0, 100}, Range{8 * MiB - 10, 20}, Range{20 * MiB - 5, 5},
                    Range{3 * MiB, 8 * MiB}}) {
        auto got = c->get_object(key, r.offset, r.length);
        ASSERT_TRUE(got.ok()) << got.error().text();
        ASSERT_TRUE(got->has_value());
        EXPECT_TRUE(**got == slice(data, r.offset, r.length)) << "range at " << r.offset;
    }
    // The whole object is more than one exchange may hold in memory.
    auto too_big = c->get_object(key, 0, 20 * MiB);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().kind, Kind::Severed);

    EXPECT_EQ(botocore({key}), std::vector<std::string>{sha256_line(data)});

    // This server has no AbortMultipartUpload: the refusal surfaces as an HTTP error.
    auto id2 = c->create_multipart(key + ".second");
    ASSERT_TRUE(id2.ok());
    auto abort = c->abort_multipart(key + ".second", *id2);
    ASSERT_FALSE(abort.ok());
    EXPECT_EQ(abort.error().status, 405);
    EXPECT_EQ(abort.error().code, "MethodNotAllowed");
}

TEST_F(S3rverPeer, ObjectsWithSpacesAndNonAsciiKeys) {
    auto c = client();
    const std::vector<std::string> keys = {
        "odd/dir with space/file name.bin",
        "odd/\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
        "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt",
        "odd/Bob's MacBook.sparsebundle/bands/1f",
        "odd/a+b&c=d;e,f(g)!*.txt",
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        wire::Bytes body = pattern(1000 + i * 37, 10 + i);
        auto put = c->put_object(keys[i], body);
        ASSERT_TRUE(put.ok()) << put.error().text();
        auto length = c->head_object(keys[i]);
        ASSERT_TRUE(length.ok()) << length.error().text();
        EXPECT_EQ(length->value_or(0), body.size());
        auto got = c->get_object(keys[i], 0, body.size());
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(got->has_value() && **got == body);
        expected.push_back(sha256_line(body));
    }
    EXPECT_EQ(botocore(keys), expected);

    auto listed = c->list_objects("odd/");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    // This server escapes key text twice in listings ("&" arrives as "&amp;amp;", botocore reads
    // it wrongly too), so only keys without '&', '<', '>' or '\'' can be compared here.
    std::set<std::string> names, want;
    for (const auto& o : *listed) {
        names.insert(o.key);
        EXPECT_TRUE(o.last_modified.has_value());
    }
    for (const auto& k : keys)
        if (k.find_first_of("&<>'") == std::string::npos) want.insert(k);
    EXPECT_EQ(listed->size(), keys.size());
    for (const auto& k : want) EXPECT_TRUE(names.count(k)) << k;

    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(c->delete_object(key).ok());
        auto head = c->head_object(key);
        ASSERT_TRUE(head.ok()) << head.error().text();
        EXPECT_FALSE(head->has_value());
        auto get = c->get_object(key, 0, 10);
        ASSERT_TRUE(get.ok()) << get.error().text();
        EXPECT_FALSE(get->has_value());
    }
    EXPECT_EQ(botocore({keys[0]}), std::vector<std::string>{"missing"});
}

TEST_F(S3rverPeer, ListingsAcrossPages) {
    std::atomic<int> pages{0};
    auto c = client(secret_key, std::make_unique<CountingTransport>(&pages));
    constexpr int count = 1005;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = w; i < count; i += 4)
                if (!c->put_object(fmt::format("many/k{:05}", i), wire::Bytes(i % 7, 'x')).ok())
                    ++failures;
        });
    for (auto& t : workers) t.join();
    ASSERT_EQ(failures.load(), 0);
    for (const char* k : {"tree/a/1", "tree/b/2", "tree/c"}) ASSERT_TRUE(c->put_object(k, {}).ok());

    pages = 0;
    auto listed = c->list_objects("many/");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_EQ(pages.load(), 2);
    ASSERT_EQ(listed->size(), std::size_t(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ((*listed)[i].key, fmt::format("many/k{:05}", i));
        EXPECT_EQ((*listed)[i].size, std::uint64_t(i % 7));
    }
    auto prefixes = c->list_prefixes("tree/");
    ASSERT_TRUE(prefixes.ok()) << prefixes.error().text();
    EXPECT_EQ(*prefixes, (std::vector<std::string>{"tree/a/", "tree/b/"}));
    auto top = c->list_prefixes("");
    ASSERT_TRUE(top.ok()) << top.error().text();
    EXPECT_NE(std::find(top->begin(), top->end(), "many/"), top->end());
    EXPECT_NE(std::find(top->begin(), top->end(), "tree/"), top->end());
}

TEST_F(S3rverPeer, WrongSecretGetsTheServersSignatureError) {
    auto c = client("not-the-secret");
    auto put = c->put_object("denied", wire::Bytes{1, 2, 3});
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().text(),
              "SignatureDoesNotMatch: The request signature we calculated does not match the "
              "signature you "
              "provided. Check your key and signing method. (HTTP 403)");
    EXPECT_EQ(put.error().text().find("not-the-secret"), std::string::npos);
    auto get = c->get_object("denied", 0, 3);
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().code, "SignatureDoesNotMatch");
    auto listed = c->list_objects("");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().status, 403);
}

TEST_F(S3rverPeer, ReadsWhatBotocoreWrote) {
    const std::string key = "from-botocore/h\xC3\xA9llo world.txt";
    botocore({}, key, "written by botocore, read by brantel");
    auto c = client();
    auto got = c->get_object(key, 11, 8);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "botocore");
    auto length = c->head_object(key);
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(length->value_or(0), 36u);
}
