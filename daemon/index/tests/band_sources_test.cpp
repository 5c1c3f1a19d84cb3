/*
 * Checks how ranges of band files are read from a local folder, from a storage bucket behind it,
 * and through a wrapper holding either source. A layered read takes what the local file has, asks
 * the bucket for the remainder and fills what neither holds with zeros. FakeBucket stands in for
 * the storage and logs its GETs, so the tests can check which bytes were requested as well as
 * which were returned. The expected data comes from pattern(count, start), whose bytes depend on
 * position, so a range taken from the wrong offset does not match.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include "daemon/index/band_sources.hpp"
#include "daemon/index/tests/index_test_support.hpp"

namespace {

using namespace brantel_daemon::index::walker;
using brantel_index_test::pattern;
using brantel_index_test::TempDir;
using brantel_index_test::write_file;

// A bucket in memory that records every ranged GET it answers.
class FakeBucket : public ObjectRanges {
  public:
    std::map<std::string, Bytes> objects;
    std::string fail_with;  // when set, every GET fails with this storage error text
    // Mutable because get_object is const yet has to record the call.
    mutable std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> gets;

    // The call is logged before anything can fail, so failed GETs count too. A missing object
    // gives an empty optional, an offset at or past the end gives an empty body, and a range
    // running over the end gives the shorter body that exists.
    brantel_engine::Result<std::optional<Bytes>, std::string> get_object(
        const std::string& key, std::uint64_t offset, std::uint64_t length) const override {
        gets.emplace_back(key, offset, length);
        if (!fail_with.empty()) return brantel_engine::Err{fail_with};
        auto it = objects.find(key);
        if (it == objects.end()) return std::optional<Bytes>{};
        const auto& o = it->second;
        if (offset >= o.size()) return std::optional<Bytes>{Bytes{}};
        const auto end = std::min<std::uint64_t>(o.size(), offset + length);
        return std::optional<Bytes>{Bytes(o.begin() + offset, o.begin() + end)};
    }
};

Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BandSources, BandFileNamesAreLowerCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(band_file_name(0), "0");
    EXPECT_EQ(band_file_name(26), "1a");
    EXPECT_EQ(band_file_name(0xABCDEF), "abcdef");
}

TEST(BandSources, LocalReadsRangesAndZeroFillsWhatNoFileHolds) {
    TempDir dir;
    write_file(dir / "bands/1a", pattern(100));
    LocalBands local(dir / "bands");
    // Band 26 is file "1a". Bytes 10 to 29 of it equal 20 pattern bytes counted from position 10.
    EXPECT_EQ(*local.read_band(26, 10, 20), pattern(20, 10));
    // The range 50 to 149 passes the end of the 100-byte file, so 50 bytes come from the file and
    // 50 are zeros.
    EXPECT_EQ(*local.read_band(26, 50, 100), cat(pattern(50, 50), zeros(50)));
    EXPECT_EQ(*local.read_band(26, 500, 8), zeros(8));
    EXPECT_EQ(*local.read_band(27, 0, 16), zeros(16));  // a band left out of the bundle
    EXPECT_EQ(local.read_band(26, 0, 0)->size(), 0u);
}

// Only a missing file may read as zeros. Any other failure has to surface with the path in its
// text, or a damaged bundle would look like an empty one.
TEST(BandSources, LocalReportsOpenFailuresOtherThanAMissingFile) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bands/3");  // a folder where a band file belongs
    LocalBands local(dir / "bands");
    auto r = local.read_band(3, 0, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IndexError::Kind::Message);
    EXPECT_NE(r.error().text().find((dir / "bands/3").string()), std::string::npos);
}

// Opening a FIFO for reading normally waits for a writer. None exists here, so a plain blocking
// open would hang the test instead of failing it.
TEST(BandSources, AFifoInPlaceOfABandFileIsRefusedAtOnce) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bands");
    ASSERT_EQ(::mkfifo((dir / "bands/4").c_str(), 0600), 0);
    LocalBands local(dir / "bands");
    auto r = local.read_band(4, 0, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find((dir / "bands/4").string()), std::string::npos);
}

TEST(BandSources, ObjectKeyNamesPrefixBundleAndHexBand) {
    // The trailing slash must not cost the bundle its name in the key.
    LayeredBands layered("/data/volumes/X.sparsebundle/", "tm/abc", nullptr);
    EXPECT_EQ(layered.object_key(26), "tm/abc/X.sparsebundle/bands/1a");
    LayeredBands bad(std::string("/v/\xff\xfe.sparsebundle"), "tm/abc", nullptr);
    // A bundle name that is not valid UTF-8 is left out of the key, which shows as two slashes in
    // a row.
    EXPECT_EQ(bad.object_key(0), "tm/abc//bands/0");
}

struct LayeredFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<FakeBucket> bucket = std::make_shared<FakeBucket>();
    // Must stay below dir, since members are initialised in the order they are declared and this
    // one is built from it.
    std::filesystem::path bundle = dir / "X.sparsebundle";
    std::string key(const char* band) { return std::string("tm/abc/X.sparsebundle/bands/") + band; }
};

TEST_F(LayeredFixture, ShortLocalFileContinuesFromTheBucket) {
    write_file(bundle / "bands/1a", pattern(100));
    bucket->objects[key("1a")] = pattern(4096);
    LayeredBands layered(bundle, "tm/abc", bucket);
    EXPECT_EQ(*layered.read_band(26, 50, 100), pattern(100, 50));
    ASSERT_EQ(bucket->gets.size(), 1u);
    // The file ends at byte 100 and the range at 150, so the one GET starts at 100 and asks for
    // the missing 50 bytes only.
    EXPECT_EQ(bucket->gets[0], std::make_tuple(key("1a"), 100ull, 50ull));

    // Without a bucket the same short file is padded with zeros, just as the purely local source
    // does.
    LayeredBands local_only(bundle, "tm/abc", nullptr);
    EXPECT_EQ(*local_only.read_band(26, 50, 100), cat(pattern(50, 50), zeros(50)));
}

TEST_F(LayeredFixture, FileTruncatedWhileReadContinuesFromTheBucket) {
    write_file(bundle / "bands/4", pattern(4096));
    bucket->objects[key("4")] = pattern(4096);
    LayeredBands layered(bundle, "tm/abc", bucket);
    // The hook runs once the file's size is known but before its bytes are read. The read then
    // gets 1000 bytes instead of 4096, and the GET must start from what really arrived: offset
    // 1000, length 3096.
    layered.set_after_size_for_test(
        [&] { std::filesystem::resize_file(bundle / "bands/4", 1000); });
    EXPECT_EQ(*layered.read_band(4, 0, 4096), pattern(4096));
    ASSERT_EQ(bucket->gets.size(), 1u);
    EXPECT_EQ(bucket->gets[0], std::make_tuple(key("4"), 1000ull, 3096ull));
}

TEST_F(LayeredFixture, MissingLocalFileReadsTheBucketAndMissingObjectReadsZeros) {
    bucket->objects[key("2")] = pattern(64);
    LayeredBands layered(bundle, "tm/abc", bucket);
    EXPECT_EQ(*layered.read_band(2, 8, 16), pattern(16, 8));
    // Band 3 exists in neither place, which counts as a hole in the sparse bundle and not as an
    // error.
    EXPECT_EQ(*layered.read_band(3, 0, 16), zeros(16));
    // A body shorter than asked leaves the rest zero.
    EXPECT_EQ(*layered.read_band(2, 60, 8), cat(pattern(4, 60), zeros(4)));
}

TEST_F(LayeredFixture, WholeLocalRangeNeverTouchesTheBucket) {
    write_file(bundle / "bands/0", pattern(100));
    LayeredBands layered(bundle, "tm/abc", bucket);
    EXPECT_EQ(*layered.read_band(0, 0, 100), pattern(100));
    EXPECT_TRUE(bucket->gets.empty());
}

// Band 5 has no local file, so the read depends on the bucket. The storage failure must not turn
// into zeros, which would pass for a real hole.
TEST_F(LayeredFixture, StorageErrorNamesTheKey) {
    bucket->fail_with = "status 500";
    LayeredBands layered(bundle, "tm/abc", bucket);
    auto r = layered.read_band(5, 0, 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "remote band read failed: tm/abc/X.sparsebundle/bands/5: status 500");
}

TEST_F(LayeredFixture, RepeatedRangesAreFetchedOnceAndTheCacheStaysBounded) {
    bucket->objects[key("1")] = pattern(3 * 1048576);
    LayeredBands layered(bundle, "tm/abc", bucket);
    ASSERT_TRUE(layered.read_band(1, 0, 4096).ok());
    ASSERT_TRUE(layered.read_band(1, 0, 4096).ok());
    EXPECT_EQ(bucket->gets.size(), 1u);
    ASSERT_TRUE(layered.read_band(1, 0, 4095).ok());  // another length is another page
    EXPECT_EQ(bucket->gets.size(), 2u);

    // 512 KiB pages: the third evicts the least recently used one.
    const std::uint64_t half = 524288;
    ASSERT_TRUE(layered.read_band(1, 0, half).ok());
    ASSERT_TRUE(layered.read_band(1, half, half).ok());
    EXPECT_LE(layered.cached_bytes_for_test(), LayeredBands::kCacheBytes);
    // Four GETs so far: the 4096-byte page, the 4095-byte page and the two halves. The counts
    // below are relative to this.
    const auto before = bucket->gets.size();
    ASSERT_TRUE(layered.read_band(1, half, half).ok());  // still cached
    EXPECT_EQ(bucket->gets.size(), before);
    ASSERT_TRUE(layered.read_band(1, 0, 4096).ok());  // evicted by the two large pages
    EXPECT_EQ(bucket->gets.size(), before + 1);

    // A body above the cache's size is never cached.
    auto big = layered.read_band(1, 0, LayeredBands::kCacheBytes + 1);
    ASSERT_TRUE(big.ok());
    // The same oversized range is fetched a second time. With the re-read of the evicted page that
    // makes three more GETs than before.
    ASSERT_TRUE(layered.read_band(1, 0, LayeredBands::kCacheBytes + 1).ok());
    EXPECT_EQ(bucket->gets.size(), before + 3);
}

TEST_F(LayeredFixture, EitherForwardsToTheSourceItHolds) {
    write_file(bundle / "bands/0", pattern(10));
    bucket->objects[key("0")] = pattern(20);
    EitherBands local{LocalBands(bundle / "bands")};
    EitherBands layered{LayeredBands(bundle, "tm/abc", bucket)};
    // The two sources differ on the same band: the local one pads its 10 bytes with zeros, while
    // the layered one takes the other 10 from the bucket. The results therefore show which source
    // answered.
    EXPECT_EQ(*local.read_band(0, 0, 20), cat(pattern(10), zeros(10)));
    EXPECT_EQ(*layered.read_band(0, 0, 20), pattern(20));
}

}  // namespace
