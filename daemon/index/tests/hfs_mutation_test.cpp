// Damaged and truncated volumes are refused cleanly: a deterministic mutation loop over real and
// fixture volumes. Every run must end in a result or an IndexError with a fixed sentence, never a
// crash, a hang or an unbounded allocation.
#include <gtest/gtest.h>

#include <random>

#include "daemon/index/hfs_catalog.hpp"
#include "daemon/index/hfs_volume.hpp"
#include "daemon/index/tests/hfs_fixture.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "engine/tests/test_support.hpp"

namespace {

using namespace brantel_daemon::index::walker;
using brantel_hfs_test::build_hfs_image;
using brantel_hfs_test::FixtureLayout;
using brantel_hfs_test::FixtureOptions;
using brantel_hfs_test::memory_bands;

// Everything the index does with a volume: open it, list and group its catalog, look names up
// and read file bytes. Returns the error text, or empty when every step succeeded.
std::string exercise(Bytes image) {
    auto volume = probe_volume(memory_bands(std::move(image), 16384), 16384);
    if (!volume.ok()) return volume.error().text();
    std::string last;
    auto listed = list_catalog(*volume);
    if (!listed.ok()) last = listed.error().text();
    auto stamps = collect_stamps(*volume, {});
    if (!stamps.ok()) last = stamps.error().text();
    auto catalog = CatalogDescender::open(*volume);
    if (!catalog.ok()) return catalog.error().text();
    for (const auto& name : {"2024-01-01-000000", "a_directory", "zz"}) {
        auto hit = catalog->lookup(kRootFolderId, name);
        if (!hit.ok()) {
            last = hit.error().text();
            continue;
        }
        if (*hit && std::holds_alternative<CatalogFileHit>(**hit)) {
            auto bytes = read_file_data(*volume, std::get<CatalogFileHit>(**hit), 4096);
            if (!bytes.ok()) last = bytes.error().text();
        }
    }
    if (listed.ok()) {
        for (const auto& n : *listed) {
            if (n.is_folder) continue;
            auto bytes = read_file_data(
                *volume,
                {n.id, n.mode, n.data_fork.logical_size, n.data_fork.extents, std::nullopt}, 4096);
            if (!bytes.ok()) last = bytes.error().text();
        }
    }
    return last;
}

// The byte ranges worth damaging: the volume header and every B-tree node.
std::vector<std::pair<std::uint64_t, std::uint64_t>> metadata(const FixtureLayout& layout,
                                                              std::uint16_t node_size) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out = {{layout.volume_offset + 1024, 512}};
    for (auto off : layout.catalog_node_offsets) out.emplace_back(off, node_size);
    for (auto off : layout.extents_node_offsets) out.emplace_back(off, node_size);
    return out;
}

void mutate_and_run(const Bytes& base,
                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                    std::uint32_t seed, int rounds) {
    std::mt19937 rng(seed);
    std::size_t refused = 0;
    for (int round = 0; round < rounds; ++round) {
        Bytes image = base;
        const int kind = static_cast<int>(rng() % 8);
        if (kind == 0) {
            image.resize(rng() % image.size());  // truncated volume
        } else {
            const int flips = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < flips; ++i) {
                const auto& [start, len] = ranges[rng() % ranges.size()];
                const auto at = start + rng() % len;
                if (at >= image.size()) continue;
                switch (rng() % 4) {
                    case 0:
                        image[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                        break;
                    case 1:
                        image[at] = 0xFF;
                        break;
                    case 2:
                        image[at] = 0;
                        break;
                    default:
                        image[at] = static_cast<std::uint8_t>(rng());
                        break;
                }
            }
        }
        const auto error = exercise(std::move(image));
        if (!error.empty()) ++refused;
    }
    // The loop must have reached the refusals, not only harmless bytes.
    EXPECT_GT(refused, static_cast<std::size_t>(rounds / 20)) << "seed " << seed;
}

TEST(HfsMutation, FixtureVolumesAreRefusedCleanly) {
    brantel_hfs_test::FixtureFolder stamp{20, 2, "2024-01-01-000000", 1704067200};
    std::vector<brantel_hfs_test::FixtureFolder> folders = {stamp, {21, 20, "Docs", 1704000000}};
    std::vector<brantel_hfs_test::FixtureFile> files;
    for (std::uint32_t i = 0; i < 120; ++i)
        files.push_back({1000 + i, i % 2 ? 21u : 20u, "f" + std::to_string(i), 1704000000, 0100644,
                         std::string(i * 37 % 3000, 'x'), i % 7 == 0});
    for (bool fragmented : {false, true}) {
        FixtureOptions o;
        o.block_size = fragmented ? 512 : 1024;
        o.fragment_catalog = fragmented;
        FixtureLayout layout;
        const auto image = build_hfs_image(o, folders, files, &layout);
        ASSERT_EQ(exercise(image), "");
        mutate_and_run(image, metadata(layout, o.node_size), fragmented ? 7 : 11, 3000);
    }
}

TEST(HfsMutation, RealVolumeIsRefusedCleanly) {
    auto text = brantel_test::read_text(brantel_index_test::testdata_path("images/hfsplus.raw"));
    const Bytes image(text.begin(), text.end());
    ASSERT_EQ(exercise(image), "");
    // The header, and the extents and catalog files (blocks 1 to 9 and the catalog's blocks).
    auto volume = *probe_volume(memory_bands(image), 65536);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{1024, 512}};
    for (const auto& e : volume.catalog_extents)
        ranges.emplace_back(std::uint64_t{e.start_block} * 4096,
                            std::uint64_t{e.block_count} * 4096);
    for (const auto& e : volume.extents_file_extents)
        ranges.emplace_back(std::uint64_t{e.start_block} * 4096,
                            std::uint64_t{e.block_count} * 4096);
    mutate_and_run(image, ranges, 3, 1000);
}

}  // namespace
