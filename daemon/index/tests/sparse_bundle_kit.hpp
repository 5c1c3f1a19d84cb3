// Test kit: turns a raw disk image into a sparse bundle as a Mac lays one out (an "Info.plist"
// carrying "band-size" and "size", and a "bands" folder whose files are named by the band
// number in lower-case hexadecimal, bands that hold only zeros left out) and back again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace brantel_index_test {

inline constexpr std::uint64_t kDefaultBandSize = 8388608;

struct BundleLayout {
    std::uint64_t band_size = 0;
    std::uint64_t size = 0;        // the image's length in bytes
    std::uint64_t bands = 0;       // bands the image spans
    std::uint64_t band_files = 0;  // band files written (bands that hold a non-zero byte)
};

// Writes `bundle` (a new folder) from the image file. The band size must be a non-zero multiple
// of 4096.
brantel_engine::Result<BundleLayout, std::string> image_to_bundle(
    const std::filesystem::path& image, const std::filesystem::path& bundle,
    std::uint64_t band_size = kDefaultBandSize);

// Reads the bundle's Info.plist: band size and image size.
brantel_engine::Result<BundleLayout, std::string> read_bundle_layout(
    const std::filesystem::path& bundle);

// Writes the image the bundle holds: every band in order, missing bands and band tails as zeros,
// cut to the size the bundle records.
brantel_engine::Result<BundleLayout, std::string> bundle_to_image(
    const std::filesystem::path& bundle, const std::filesystem::path& image);

}  // namespace brantel_index_test
