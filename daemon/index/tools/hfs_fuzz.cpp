// libFuzzer entry for the HFS+ reader: the input is a disk image. Every step the index takes
// with a volume (open, list, group per stamp, look up, read bytes) must end in a value or an
// IndexError, never a crash, a hang or an unbounded allocation. Built and run by
// scripts/fuzz-hfs with clang++ -fsanitize=fuzzer,address,undefined.
#include <cstdint>
#include <cstring>
#include <memory>

#include "daemon/index/hfs_catalog.hpp"
#include "daemon/index/hfs_volume.hpp"

namespace {

using namespace brantel_daemon::index::walker;

constexpr std::uint64_t kBand = 16384;

class InputBands final : public BandSource {
  public:
    InputBands(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    IndexResult<Bytes> read_band(std::uint64_t band, std::uint64_t offset,
                                 std::uint64_t length) const override {
        Bytes out(length, 0);
        const std::uint64_t start = band * kBand + offset;
        if (start < size_)
            std::memcpy(out.data(), data_ + start, std::min<std::uint64_t>(length, size_ - start));
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto volume = probe_volume(std::make_shared<InputBands>(data, size), kBand);
    if (!volume.ok()) return 0;
    auto listed = list_catalog(*volume);
    (void)collect_stamps(*volume, {{"2024-01-01-000000", 0}});
    auto catalog = CatalogDescender::open(*volume);
    if (catalog.ok()) {
        for (const char* name : {"2024-01-01-000000", "a_directory", "Docs", "zz"}) {
            auto hit = catalog->lookup(kRootFolderId, name);
            if (hit.ok() && *hit && std::holds_alternative<CatalogFileHit>(**hit))
                (void)read_file_data(*volume, std::get<CatalogFileHit>(**hit), 4096);
        }
    }
    if (listed.ok()) {
        for (const auto& n : *listed) {
            if (!n.is_folder)
                (void)read_file_data(
                    *volume,
                    {n.id, n.mode, n.data_fork.logical_size, n.data_fork.extents, std::nullopt},
                    4096);
        }
    }
    return 0;
}
