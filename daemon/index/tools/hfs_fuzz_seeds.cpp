// Writes the HFS+ fuzzer's seed images into a folder: fixture volumes (HFS+ and HFSX, a catalog
// and a file spread over overflow extents, interleaved backup stamps). Built by scripts/fuzz-hfs.
#include <fstream>
#include <iostream>
#include <string>

#include "daemon/index/tests/hfs_fixture.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: hfs_fuzz_seeds FOLDER\n";
        return 2;
    }
    using namespace brantel_hfs_test;
    // The two "Docs" folders sit under different parents, 20 and 21, so lookups by name alone
    // cannot tell them apart; the parent id has to decide.
    std::vector<FixtureFolder> folders = {{20, 2, "2024-01-01-000000", 1704067200},
                                          {21, 2, "2024-02-01-000000", 1706745600},
                                          {40, 20, "Docs", 1704000000},
                                          {30, 21, "Docs", 1706000000}};
    std::vector<FixtureFile> files;
    // Files go to the four folders in turn, and their sizes vary from empty up: file 0 has 0
    // bytes, file 15 has 1455, and file 16 wraps to 1552 % 1500 = 52.
    for (std::uint32_t i = 0; i < 40; ++i)
        files.push_back({1000 + i, std::vector<std::uint32_t>{20, 21, 30, 40}[i % 4],
                         "f" + std::to_string(i), 1704000000, 0100644,
                         std::string(i * 97 % 1500, 'x'), i % 9 == 0});
    // Mode 0120755 marks a symbolic link, whose content is its target, "f1"; the loop's 0100644
    // marks regular files.
    files.push_back({2000, 40, "link", 1704000000, 0120755, "f1"});
    struct Seed {
        const char* name;
        FixtureOptions options;
    };
    FixtureOptions plain;
    plain.block_size = 512;
    // Copied from plain, as spread is below, so each variant keeps the 512-byte blocks and differs
    // only in its own feature.
    FixtureOptions hfsx = plain;
    hfsx.hfsx = hfsx.binary_compare = true;
    FixtureOptions spread = plain;
    spread.fragment_catalog = true;
    for (const auto& seed :
         {Seed{"plain.img", plain}, Seed{"hfsx.img", hfsx}, Seed{"spread.img", spread}}) {
        const auto image = build_hfs_image(seed.options, folders, files);
        std::ofstream(std::string(argv[1]) + "/" + seed.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
    return 0;
}
