// Index figures: how fast the snapshot writers fill the store, and how long a name search takes
// over 1,000,000 distinct names (median and 95th percentile of a term query, a prefix query and
// a query for a term that one name in ten carries). Prints figures; it is not a test.
//
//   build/bench/index_bench [names]      (default 1000000; the database goes under /var/tmp)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "daemon/index/snapshot_writers.hpp"
#include "daemon/index/store.hpp"

namespace {

using namespace brantel_daemon::index;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLimit = 100;  // rows a question asks for
constexpr int kQueries = 300;

// Joins two to four syllables of two letters each, giving words of 4 to 8 letters. There are 400 +
// 8,000 + 160,000 = 168,400 possible words, so the vocabulary may hold a few duplicates.
std::string word(std::mt19937_64& rng) {
    static const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "be", "do",
                                 "fa", "gu", "ha", "ji", "pe", "qo", "we", "xi", "yo", "zu"};
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += syll[rng() % 20];
    return w;
}

struct Figures {
    double median_us, p95_us;
};

// Runs one search per text and times each on its own. The text is built before the first clock
// reading and the result is checked after the second, so neither counts. A failed search ends the
// process.
template <class Query>
Figures time_queries(store::IndexStore& s, Query&& next_text) {
    std::vector<double> us;
    for (int i = 0; i < kQueries; ++i) {
        const std::string text = next_text(i);
        const auto t0 = Clock::now();
        auto hits = s.search(text, kLimit);
        const auto t1 = Clock::now();
        if (!hits.ok()) {
            std::fprintf(stderr, "search failed: %s\n", hits.error().text().c_str());
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // The samples must be sorted for these positions to mean anything. With 300 of them the median
    // is index 150, the upper of the two middle ones, and the 95th percentile is index 285, with
    // 14 samples above it.
    return {us[us.size() / 2], us[us.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t names = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::string tmpl = "/var/tmp/brantel-index-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;

    // The fixed seed gives the same vocabulary and the same names on every run, which keeps runs
    // comparable.
    std::mt19937_64 rng(42);
    std::vector<std::string> vocab;
    for (int i = 0; i < 5000; ++i) vocab.push_back(word(rng));

    {
        // The store and the window writer live only in this block, so both are destroyed before
        // the same database is opened read-only below.
        auto opened = store::IndexStore::open(dir / "index.sqlite3");
        if (!opened.ok()) return 1;
        auto s = std::move(opened).value();
        walker::PassCounters counters;
        walker::SnapshotWindows windows(s, counters);
        const auto t0 = Clock::now();
        for (std::uint64_t i = 0; i < names; ++i) {
            // Two vocabulary words, a unique number, and "report" in one name of ten.
            std::string name = vocab[rng() % vocab.size()] + " " + vocab[rng() % vocab.size()];
            if (i % 10 == 0) name += " report";
            char num[16];
            // The number keeps names distinct even when the same two words are drawn again: 42
            // gives " n0000042.txt". The buffer has room for nine digits and the terminator.
            std::snprintf(num, sizeof num, " n%07llu.txt", static_cast<unsigned long long>(i));
            name += num;
            walker::CatalogEntry e{name,       "Users/me/Documents/" + name,       i * 3,
                                   1700000000, static_cast<std::uint32_t>(16 + i), 2};
            if (!windows.row(std::move(e), "2024-05-01-123456").ok()) return 1;
        }
        // Closed before the clock is read, so the time close takes is part of the build figure.
        if (!windows.close().ok()) return 1;
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("index build: %llu entries in %.2f s = %.0f entries/s\n",
                    static_cast<unsigned long long>(names), secs, names / secs);
    }

    auto opened = store::IndexStore::open_read_only(dir / "index.sqlite3", dir);
    if (!opened.ok()) return 1;
    auto s = std::move(opened).value();
    // A generator of its own makes the queries independent of how many names were built, so runs
    // of different sizes ask for the same words.
    std::mt19937_64 pick(7);
    const auto term = time_queries(s, [&](int) { return vocab[pick() % vocab.size()]; });
    // Words have at least four letters, so three letters are always a cut-off word: "kalo" is
    // asked for as "kal".
    const auto prefix =
        time_queries(s, [&](int) { return vocab[pick() % vocab.size()].substr(0, 3); });
    // With the default count 100,000 names carry this term, far more than the 100 rows asked for,
    // so this times a search with many more matches than it may return.
    const auto frequent = time_queries(s, [&](int) { return std::string("report"); });
    // One whole word followed by the first syllable of another, such as "kalo mi".
    const auto two_terms = time_queries(s, [&](int) {
        return vocab[pick() % vocab.size()] + " " + vocab[pick() % vocab.size()].substr(0, 2);
    });
    std::printf("name search over %llu names, limit %llu, %d queries each:\n",
                static_cast<unsigned long long>(names), static_cast<unsigned long long>(kLimit),
                kQueries);
    std::printf("  term query      median %8.0f us  p95 %8.0f us\n", term.median_us, term.p95_us);
    std::printf("  prefix query    median %8.0f us  p95 %8.0f us\n", prefix.median_us,
                prefix.p95_us);
    std::printf("  frequent term   median %8.0f us  p95 %8.0f us  (\"report\", 1 name in 10)\n",
                frequent.median_us, frequent.p95_us);
    std::printf("  term + prefix   median %8.0f us  p95 %8.0f us\n", two_terms.median_us,
                two_terms.p95_us);
    std::filesystem::remove_all(dir);
    return 0;
}
