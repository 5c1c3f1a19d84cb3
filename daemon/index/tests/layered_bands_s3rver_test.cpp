// A layered read against a real S3 server: the first bytes of a band are on local disk, the rest
// only in the bucket, as after the share's storage truncated an uploaded band file.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "daemon/index/band_sources.hpp"
#include "daemon/index/store.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "tests/support/s3rver_process.hpp"
#include "base/digest.hpp"
#include "engine/objectstore/r2.hpp"
#include "engine/objectstore/transport.hpp"

namespace {

using namespace brantel_daemon::index::walker;
using brantel_daemon::index::store::RemoteBands;
using brantel_index_test::pattern;
using brantel_index_test::TempDir;

std::shared_ptr<const brantel_engine::r2::Client> client_for(const std::string& endpoint,
                                                             const std::string& secret) {
    auto c = std::make_shared<brantel_engine::r2::Client>(
        endpoint, "bands", "AKINDEXTEST", secret,
        std::make_unique<brantel_engine::transport::HttpsTransport>());
    c->set_wait_for_test([](std::chrono::milliseconds) {});
    return c;
}

TEST(LayeredBandsS3rver, LocalHeadThenBucketTail) {
    if (!std::filesystem::exists(brantel_test::s3rver_script())) {
        GTEST_SKIP() << "scripts/s3rver-start is not in this tree";
    }
    if (!brantel_test::s3rver_installed()) {
        GTEST_SKIP() << "the S3 server package is not installed (scripts/setup installs it)";
    }
    Bytes key(16);
    brantel_engine::crypto::random_bytes(key);
    const std::string secret = brantel_engine::wire::to_hex(key);
    brantel_test::S3rverProcess server("bands", "AKINDEXTEST", secret);
    ASSERT_TRUE(server.running());
    auto client = client_for(server.endpoint(), secret);

    const std::size_t band_size = 1048576;
    const auto band = pattern(band_size);
    ASSERT_TRUE(client->put_object("tm/abc/X.sparsebundle/bands/1a", band).ok());
    ASSERT_TRUE(client->put_object("tm/abc/X.sparsebundle/bands/1b", pattern(100)).ok());

    TempDir dir;
    const auto bundle = dir / "X.sparsebundle";
    brantel_index_test::write_file(bundle / "bands/1a", Bytes(band.begin(), band.begin() + 100000));

    auto remote = RemoteBands::over("tm/abc", client);
    auto layered = remote->layered(bundle);
    // Local head, bucket tail in one read.
    auto read = layered.read_band(26, 90000, 200000);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_TRUE(*read == Bytes(band.begin() + 90000, band.begin() + 290000));
    // Wholly in the bucket, wholly missing, and past the end of a short object.
    EXPECT_TRUE(*layered.read_band(26, 500000, 4096) ==
                Bytes(band.begin() + 500000, band.begin() + 504096));
    EXPECT_EQ(*layered.read_band(99, 0, 4096), Bytes(4096, 0));
    auto tail = layered.read_band(27, 50, 100);
    ASSERT_TRUE(tail.ok()) << tail.error().text();
    Bytes expect(pattern(50, 50));
    expect.resize(100, 0);
    EXPECT_EQ(*tail, expect);
    EXPECT_EQ(*layered.read_band(27, 4096, 64), Bytes(64, 0));

    // A band file the share's storage emptied after its commit: full length, no bytes, marked.
    brantel_index_test::write_file(bundle / "bands/1a", Bytes(band_size, 0));
    ASSERT_EQ(::setxattr((bundle / "bands/1a").c_str(), "user.brantel.band", "bucket", 6, 0), 0);
    auto emptied = layered.read_band(26, 4096, 8192);
    ASSERT_TRUE(emptied.ok()) << emptied.error().text();
    EXPECT_TRUE(*emptied == Bytes(band.begin() + 4096, band.begin() + 12288));

    // A refused signature is an error that names the key.
    LayeredBands wrong(bundle, "tm/abc",
                       r2_ranges(client_for(server.endpoint(), "not-the-secret")));
    auto refused = wrong.read_band(30, 0, 16);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, IndexError::Kind::RemoteBand);
    EXPECT_EQ(refused.error().text().rfind(
                  "remote band read failed: tm/abc/X.sparsebundle/bands/1e: ", 0),
              0u)
        << refused.error().text();
}

}  // namespace
