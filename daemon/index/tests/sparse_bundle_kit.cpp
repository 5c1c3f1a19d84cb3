/*
 * Cuts a raw disk image into band files plus an Info.plist, and joins such a folder back into one
 * image. Writing goes bands first and plist last; reading goes the other way, since the plist
 * gives the band size and image size that fix how many bands to ask for. Both directions round the
 * band count up, so the last band may be shorter than the rest. Band names come from the index's
 * own band_file_name, and bands are read back through its LocalBands. Failures come back as text
 * that mostly carries the path concerned.
 */
#include "daemon/index/tests/sparse_bundle_kit.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "daemon/index/band_sources.hpp"

namespace brantel_index_test {

using brantel_engine::Err;
using Fail = std::string;

namespace {

// plist_free releases a node with all its children, so the one handle on the root dictionary is
// enough to free the values put into it.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Fail io_failure(const std::string& what, const std::filesystem::path& p) {
    return fmt::format("{} {}", what, p.string());
}

// The bundle folder must exist already, because the stream creates only the file.
// read_bundle_layout needs just "band-size" and "size" of these keys.
brantel_engine::Result<void, Fail> write_info_plist(const std::filesystem::path& bundle,
                                                    std::uint64_t band_size, std::uint64_t size) {
    Plist dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "CFBundleInfoDictionaryVersion", plist_new_string("6.0"));
    plist_dict_set_item(dict.get(), "band-size", plist_new_uint(band_size));
    plist_dict_set_item(dict.get(), "bundle-backingstore-version", plist_new_uint(1));
    plist_dict_set_item(dict.get(), "diskimage-bundle-type",
                        plist_new_string("com.apple.diskimage.sparsebundle"));
    plist_dict_set_item(dict.get(), "size", plist_new_uint(size));
    char* xml = nullptr;
    std::uint32_t len = 0;
    // xml starts out null and stays so when the conversion fails, which is what the next check
    // relies on.
    plist_to_xml(dict.get(), &xml, &len);
    if (!xml) return Err{Fail("plist_to_xml failed")};
    std::ofstream f(bundle / "Info.plist", std::ios::binary | std::ios::trunc);
    f.write(xml, len);
    // Freed before the stream is checked, so the error return below does not leak the buffer.
    plist_to_xml_free(xml);
    if (!f) return Err{io_failure("cannot write", bundle / "Info.plist")};
    return {};
}

}  // namespace

brantel_engine::Result<BundleLayout, Fail> image_to_bundle(const std::filesystem::path& image,
                                                           const std::filesystem::path& bundle,
                                                           std::uint64_t band_size) {
    // Zero is tested first because a remainder by zero is undefined; the check also covers the
    // division that computes the band count.
    if (band_size == 0 || band_size % 4096 != 0) {
        return Err{fmt::format("band size {} is not a multiple of 4096", band_size)};
    }
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(image, ec);
    if (ec) return Err{io_failure("cannot stat", image)};
    std::filesystem::create_directories(bundle / "bands", ec);
    if (ec) return Err{io_failure("cannot create", bundle / "bands")};

    // Rounds up: 4153344 bytes in bands of 65536 make 64 bands, 63 full ones and a last one of
    // 24576 bytes. An empty image has 0 bands and skips the loop.
    BundleLayout layout{band_size, size, (size + band_size - 1) / band_size, 0};
    std::ifstream in(image, std::ios::binary);
    if (!in) return Err{io_failure("cannot open", image)};
    std::vector<char> buf(band_size);
    for (std::uint64_t band = 0; band < layout.bands; ++band) {
        const std::uint64_t want = std::min(band_size, size - band * band_size);
        in.read(buf.data(), static_cast<std::streamsize>(want));
        // Catches an image that got shorter after its size was taken.
        if (static_cast<std::uint64_t>(in.gcount()) != want)
            return Err{io_failure("short read of", image)};
        // Only the first `want` bytes count: behind a short last band the buffer still holds bytes
        // of the band before it.
        const bool zeros = std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want),
                                       [](char c) { return c == 0; });
        if (zeros) continue;  // a sparse bundle leaves out bands that hold only zeros
        const auto path = bundle / "bands" / brantel_daemon::index::walker::band_file_name(band);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(buf.data(), static_cast<std::streamsize>(want));
        if (!out) return Err{io_failure("cannot write", path)};
        ++layout.band_files;
    }
    TRY(write_info_plist(bundle, band_size, size));
    return layout;
}

// band_files stays 0 here, since the plist does not record it; bundle_to_image counts the files
// itself.
brantel_engine::Result<BundleLayout, Fail> read_bundle_layout(const std::filesystem::path& bundle) {
    std::ifstream f(bundle / "Info.plist", std::ios::binary);
    if (!f) return Err{io_failure("cannot open", bundle / "Info.plist")};
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    plist_t raw = nullptr;
    // A failed parse leaves raw null, which the check of dict below turns into an error.
    plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &raw);
    Plist dict(raw);
    if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) {
        return Err{Fail("Info.plist is not a dictionary")};
    }
    // A missing key and a value of another type both give nullopt. The node still belongs to the
    // dictionary and must not be freed here.
    auto uint_of = [&](const char* key) -> std::optional<std::uint64_t> {
        plist_t node = plist_dict_get_item(dict.get(), key);
        if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
        std::uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return v;
    };
    const auto band_size = uint_of("band-size");
    const auto size = uint_of("size");
    // A band size of 0 would divide by zero below, while a size of 0 is a valid empty image.
    if (!band_size || *band_size == 0 || !size) {
        return Err{Fail("Info.plist lacks band-size or size")};
    }
    return BundleLayout{*band_size, *size, (*size + *band_size - 1) / *band_size, 0};
}

brantel_engine::Result<BundleLayout, Fail> bundle_to_image(const std::filesystem::path& bundle,
                                                           const std::filesystem::path& image) {
    auto layout = TRY(read_bundle_layout(bundle));
    // Read through the index's own band source, so the round trip also checks it.
    brantel_daemon::index::walker::LocalBands bands(bundle / "bands");
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    if (!out) return Err{io_failure("cannot create", image)};
    for (std::uint64_t band = 0; band < layout.bands; ++band) {
        // Only counts the file; the band is read either way, and a missing one comes back as
        // zeros.
        if (std::filesystem::exists(bundle / "bands" /
                                    brantel_daemon::index::walker::band_file_name(band))) {
            ++layout.band_files;
        }
        const std::uint64_t want =
            std::min(layout.band_size, layout.size - band * layout.band_size);
        auto bytes = bands.read_band(band, 0, want);
        if (!bytes.ok()) return Err{bytes.error().text()};
        out.write(reinterpret_cast<const char*>(bytes->data()),
                  static_cast<std::streamsize>(bytes->size()));
    }
    // Stream errors stick, so this one check after the flush also covers the writes in the loop.
    if (!out.flush()) return Err{io_failure("cannot write", image)};
    return layout;
}

}  // namespace brantel_index_test
