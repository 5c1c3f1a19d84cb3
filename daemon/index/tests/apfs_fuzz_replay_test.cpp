// The fuzz corpus of the APFS reader replayed, and a short deterministic mutation pass over it:
// every input ends in an answer or a refusal, never a crash or a hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "daemon/index/apfs/tools/apfs_fuzz_harness.hpp"
#include "daemon/index/tests/apfs_fixture.hpp"
#include "daemon/index/tests/apfs_test_support.hpp"

namespace {

namespace fx = brantel_apfs_fixture;
using brantel_apfs_fuzz::Bytes;

const std::filesystem::path kCorpus =
    std::filesystem::path(BRANTEL_SOURCE_DIR) / "daemon/index/apfs/tools/fuzz_corpus";

std::vector<Bytes> corpus() {
    std::vector<Bytes> out;
    if (!std::filesystem::exists(kCorpus)) return out;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(kCorpus)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out.push_back(brantel_apfs_test::read_file(f.string()));
    return out;
}

// Writes the seeds from fixture containers (run once by hand with BRANTEL_WRITE_FUZZ_SEEDS set;
// the seeds are kept in the repository).
TEST(ApfsFuzzCorpus, SeedsFromFixtures) {
    const char* target = std::getenv("BRANTEL_WRITE_FUZZ_SEEDS");
    if (!target) GTEST_SKIP() << "seeds are written only on request";
    auto base = fx::empty_container();
    ASSERT_TRUE(base);
    const auto text = [](const std::string& s) { return fx::Bytes(s.begin(), s.end()); };
    fx::Volume dated;
    dated.live.dirs = {"2024-01-01-000000", "2024-01-01-000000/a"};
    dated.live.files = {{"2024-01-01-000000/a/f", text("f"), 1}};
    dated.live.links = {{"2024-01-01-000000/l", "a/f"}};
    fx::Volume snaps;
    fx::Snapshot s;
    s.name = "com.apple.TimeMachine.2024-01-01-000000.backup";
    s.tree.dirs = {"2023-12-31-000000.previous"};
    s.tree.files = {{"2023-12-31-000000.previous/x", text("x"), 1}};
    snaps.snapshots = {s};
    snaps.live = s.tree;
    int n = 0;
    for (const fx::Volume& v : {dated, snaps}) {
        auto img = fx::build(*base, {v}, nullptr);
        ASSERT_TRUE(img);
        // The space manager, reaper and bitmaps are never read by the index; they stay out.
        std::map<std::uint64_t, Bytes> kept;
        for (const auto& [b, bytes] : img->blocks) {
            if (b <= 2 || (b >= 20000 && b < 21000)) kept[b] = bytes;
        }
        // Resealed inputs: the fuzzer's byte changes then reach past the checksums.
        const Bytes seed = brantel_apfs_fuzz::encode(kept, true);
        EXPECT_GE(brantel_apfs_fuzz::run_one(seed.data(), seed.size()), 1);
        brantel_index_test::write_file(
            std::filesystem::path(target) / ("seed-" + std::to_string(n++)), seed);
    }
}

TEST(ApfsFuzzCorpus, ReplayAndMutate) {
    const auto inputs = corpus();
    ASSERT_FALSE(inputs.empty()) << "no corpus at " << kCorpus;
    std::mt19937_64 rng(20261214);
    int answered = 0;
    for (const Bytes& input : inputs) {
        if (brantel_apfs_fuzz::run_one(input.data(), input.size()) >= 0) ++answered;
        for (int round = 0; round < 200; ++round) {
            Bytes m = input;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                const std::size_t at = 1 + rng() % (m.size() - 1);
                switch (rng() % 3) {
                    case 0:
                        m[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                        break;
                    case 1:
                        m[at] = static_cast<std::uint8_t>(rng());
                        break;
                    default:
                        m[at] = (rng() % 2) ? 0xFF : 0x00;
                        break;
                }
            }
            if (rng() % 8 == 0) m.resize(1 + rng() % m.size());  // a cut-off input
            (void)brantel_apfs_fuzz::run_one(m.data(), m.size());
        }
    }
    EXPECT_GT(answered, 0);
}

}  // namespace
