/*
 * Checks that an image survives the way into a sparse bundle and back, and that the bundle on disk
 * has the expected shape. One test takes a real APFS image through three band sizes, the other a
 * small made-up image whose non-zero bands are known by number. Both compare the rebuilt image
 * with the source byte for byte.
 */
#include <gtest/gtest.h>

#include "daemon/index/band_sources.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "daemon/index/tests/sparse_bundle_kit.hpp"

namespace {

using namespace brantel_index_test;

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(SparseBundleKit, RoundTripsTheApfsImageByteForByte) {
    TempDir dir;
    const auto image = testdata_path("images/apfs.raw");
    ASSERT_TRUE(std::filesystem::exists(image)) << image;
    // The image's 4153344 bytes make 64 bands at the first size, 4 at the second and a single
    // short one at the default size.
    for (std::uint64_t band_size :
         {std::uint64_t{65536}, std::uint64_t{1048576}, kDefaultBandSize}) {
        SCOPED_TRACE(band_size);
        const auto bundle = dir / ("apfs-" + std::to_string(band_size) + ".sparsebundle");
        auto made = image_to_bundle(image, bundle, band_size);
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_EQ(made->size, 4153344u);
        // Not strictly less: with large bands there may be no band that holds only zeros.
        EXPECT_LE(made->band_files, made->bands);

        const std::string plist = slurp(bundle / "Info.plist");
        EXPECT_NE(plist.find("<key>band-size</key>"), std::string::npos);
        EXPECT_NE(plist.find("<integer>" + std::to_string(band_size) + "</integer>"),
                  std::string::npos);

        // Band files carry lower-case hexadecimal names; every one holds a non-zero byte.
        std::uint64_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(bundle / "bands")) {
            const auto name = e.path().filename().string();
            EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
            EXPECT_NE(slurp(e.path()).find_first_not_of('\0'), std::string::npos) << name;
            ++files;
        }
        EXPECT_EQ(files, made->band_files);

        // The container superblock's magic, read through the index's band source.
        brantel_daemon::index::walker::LocalBands bands(bundle / "bands");
        auto head = bands.read_band(0, 32, 4);
        ASSERT_TRUE(head.ok());
        EXPECT_EQ(std::string(head->begin(), head->end()), "NXSB");

        auto back = bundle_to_image(bundle, dir / "back.raw");
        ASSERT_TRUE(back.ok()) << back.error();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two images of about 4 MB.
        EXPECT_TRUE(slurp(dir / "back.raw") == slurp(image));
    }
    // At 64 KiB the image has all-zero bands, and they are left out.
    const auto small = dir / "apfs-65536.sparsebundle";
    // Counts the files on disk and sets them against the 64 bands that follow from the plist.
    const auto written = std::distance(std::filesystem::directory_iterator(small / "bands"),
                                       std::filesystem::directory_iterator{});
    EXPECT_LT(static_cast<std::uint64_t>(written), read_bundle_layout(small)->bands);
}

TEST(SparseBundleKit, HexNamesAndOmittedZeroBands) {
    TempDir dir;
    // Twenty bands of 4096 bytes, all zero but for one byte at the start of band 10 and one inside
    // band 19, so exactly two files are expected.
    std::vector<std::uint8_t> bytes(4096 * 20, 0);
    bytes[4096 * 10] = 1;      // band 10: "a"
    bytes[4096 * 19 + 5] = 2;  // band 19: "13"
    write_file(dir / "img.raw", bytes);
    auto made = image_to_bundle(dir / "img.raw", dir / "B.sparsebundle", 4096);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->bands, 20u);
    EXPECT_EQ(made->band_files, 2u);
    EXPECT_TRUE(std::filesystem::exists(dir / "B.sparsebundle/bands/a"));
    EXPECT_TRUE(std::filesystem::exists(dir / "B.sparsebundle/bands/13"));
    ASSERT_TRUE(bundle_to_image(dir / "B.sparsebundle", dir / "back.raw").ok());
    EXPECT_TRUE(slurp(dir / "back.raw") == slurp(dir / "img.raw"));
    // 1000 is not a multiple of 4096, so the call is refused.
    EXPECT_FALSE(image_to_bundle(dir / "img.raw", dir / "C.sparsebundle", 1000).ok());
}

}  // namespace
