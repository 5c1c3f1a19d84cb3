// Helpers of the APFS reader's tests: an in-memory band source, sparse bundles made from an
// image, a plain listing of a volume's whole tree, and running the outside oracles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/index/apfs/volume.hpp"
#include "daemon/index/apfs/walk.hpp"
#include "daemon/index/tests/index_test_support.hpp"

namespace brantel_apfs_test {

using Bytes = std::vector<std::uint8_t>;
namespace apfs = brantel_daemon::index::apfs;

// An image held in memory and cut into bands of `band_size`; bytes past its end read as zeros.
class MemoryBands final : public brantel_daemon::index::walker::BandSource {
  public:
    MemoryBands(Bytes image, std::uint64_t band_size)
        : image_(std::move(image)), band_size_(band_size) {}
    brantel_daemon::index::walker::IndexResult<Bytes> read_band(
        std::uint64_t band, std::uint64_t offset, std::uint64_t length) const override {
        Bytes out(length, 0);
        if (offset >= band_size_) return out;
        const std::uint64_t take = std::min(length, band_size_ - offset);
        const std::uint64_t at = band * band_size_ + offset;
        for (std::uint64_t i = 0; i < take && at + i < image_.size(); ++i) out[i] = image_[at + i];
        ++reads_;
        return out;
    }
    std::uint64_t band_size() const { return band_size_; }
    Bytes& image() { return image_; }
    std::uint64_t reads() const { return reads_; }

  private:
    Bytes image_;
    std::uint64_t band_size_;
    mutable std::uint64_t reads_ = 0;
};

Bytes read_file(const std::string& path);
void write_image(const std::filesystem::path& path, const Bytes& image);
// A sparse bundle folder: Info.plist with the band size and the bands, all-zero bands left out.
void write_bundle(const std::filesystem::path& bundle, const Bytes& image, std::uint64_t band_size);

// Every entry below the volume root as "/name", "/dir/name", ... in tree order, depth first.
std::vector<std::string> list_tree(const apfs::volume::ApfsVolume& volume);

struct CommandRun {
    int status = -1;
    std::string output;
};
// Runs a command line (test inputs only) and collects its standard output and error.
CommandRun run(const std::string& command);
bool have_tool(const std::string& path);
// The paths fsapfsinfo -H prints below each volume's folder, as "/name", "/dir/name", ..., one
// list per volume in the order it prints them.
std::vector<std::vector<std::string>> fsapfsinfo_trees(const std::filesystem::path& image);
inline std::vector<std::string> fsapfsinfo_tree(const std::filesystem::path& image) {
    auto all = fsapfsinfo_trees(image);
    return all.empty() ? std::vector<std::string>{} : all[0];
}

}  // namespace brantel_apfs_test
