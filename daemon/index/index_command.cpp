/*
 * Runs the index command against the database under the data root and turns the outcome into text
 * on a stream and an exit code. The dispatcher picks build, search or status by the first
 * argument, and each of them opens the store itself. Build gathers the snapshot names of all
 * bundles before it prunes, so its steps must stay in that order. Search and status only query the
 * store and print rows.
 */
#include "daemon/index/index_command.hpp"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "daemon/service/cli.hpp"
#include "daemon/index/bundle_index.hpp"
#include "daemon/index/bundles.hpp"
#include "daemon/index/path_checks.hpp"
#include "daemon/index/verbs.hpp"

namespace brantel_daemon::index {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSearchHits = 50;

// Stops at the largest 32-bit value instead of wrapping: with b = 10, an a of 4294967290 exceeds
// 4294967285, so the answer is 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b
               ? std::numeric_limits<std::uint32_t>::max()
               : a + b;
}

// An empty answer means the reason is already on err, so callers only return a failure code.
std::optional<store::IndexStore> open_or_say(const fs::path& db, std::ostream& err) {
    auto store = store::IndexStore::open(db);
    if (!store.ok()) {
        err << fmt::format("cannot open {}: {}\n", db.string(), store.error().text());
        return std::nullopt;
    }
    return std::move(store).value();
}

std::uint8_t build(const IndexCommandContext& ctx, std::ostream& out, std::ostream& err) {
    const fs::path volumes = ctx.data_root / "volumes";
    const auto bundles = walker::sorted_bundles(volumes);
    if (bundles.empty()) {
        err << fmt::format("no sparsebundles under {} to index\n", volumes.string());
        return exit_code::failure;
    }
    auto db = open_or_say(ctx.data_root / store::kDatabaseFile, err);
    if (!db) return exit_code::failure;
    // The first failing bundle is named: index them one by one, pruning once all are done.
    auto before = db->known_snapshots();
    // The names are read before anything is indexed, so the comparison below sees what the index
    // held at the start.
    if (!before.ok()) {
        err << fmt::format("indexing {} failed: {}\n", bundles.front().string(),
                           before.error().text());
        return exit_code::failure;
    }
    std::uint32_t snapshots = 0;
    std::uint32_t entries = 0;
    std::set<std::string> found;
    for (const auto& bundle : bundles) {
        auto done = walker::index_bundle_keeping(*db, bundle,
                                                 walker::band_source_for(bundle, ctx.remote.get()));
        // One failing bundle ends the build before the pruning step: with found incomplete, that
        // bundle's snapshots would look gone and be dropped.
        if (!done.ok()) {
            err << fmt::format("indexing {} failed: {}\n", bundle.string(), done.error().text());
            return exit_code::failure;
        }
        snapshots = saturating_add(snapshots, done->counters.snapshots_written);
        entries = saturating_add(entries, done->counters.entries_written);
        found.insert(done->found.begin(), done->found.end());
    }
    std::vector<std::string> gone;
    // With A, B and C known before and only A and C found, B alone is pruned.
    for (const auto& [name, stamp] : *before) {
        if (!found.count(name)) gone.push_back(name);
    }
    if (auto pruned = db->prune_snapshots(gone); !pruned.ok()) {
        err << fmt::format("indexing {} failed: {}\n", bundles.back().string(),
                           pruned.error().text());
        return exit_code::failure;
    }
    // A build that wrote no snapshot sends no report, and a report that fails is only mentioned on
    // err: indexing and pruning are done by then, so the exit code stays success.
    if (snapshots != 0 && ctx.report) {
        if (auto failed = ctx.report(snapshots, entries)) {
            err << fmt::format("brantel: tellmark event not sent: {}\n", *failed);
        }
    }
    out << fmt::format("indexed {} snapshots, {} file entries from {} bundle{}\n", snapshots,
                       entries, bundles.size(), bundles.size() == 1 ? "" : "s");
    return exit_code::success;
}

std::uint8_t search(const std::vector<std::string>& args, const IndexCommandContext& ctx,
                    std::ostream& out, std::ostream& err) {
    std::string joined;
    // Item 0 is the word search itself; the rest are joined by single spaces, so the arguments
    // annual and report become the text "annual report".
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i > 1) joined += ' ';
        joined += args[i];
    }
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::string_view terms = joined;
    while (!terms.empty() && space(terms.front())) terms.remove_prefix(1);
    while (!terms.empty() && space(terms.back())) terms.remove_suffix(1);
    // Covers both missing terms and terms made of blanks only, and answers before the database is
    // opened.
    if (terms.empty()) {
        err << "usage: brantel-daemon index search TERMS\n";
        return exit_code::usage;
    }
    auto db = open_or_say(ctx.data_root / store::kDatabaseFile, err);
    if (!db) return exit_code::failure;
    const auto query = verbs::IndexQuery::name(std::string(terms));
    auto hits = db->search(query.text, kSearchHits);
    if (!hits.ok()) {
        err << fmt::format("search failed: {}\n", hits.error().text());
        return exit_code::failure;
    }
    // Finding nothing is an answer, not an error, so it goes to out with a success code.
    if (hits->empty()) {
        out << fmt::format("no matches for {}\n", verbs::debug_quoted(terms));
        return exit_code::success;
    }
    for (const auto& h : *hits) {
        out << fmt::format("{}/{}\t{} bytes\t{}\n", h.snapshot, h.path, h.size, h.mtime);
    }
    return exit_code::success;
}

std::uint8_t status(const IndexCommandContext& ctx, std::ostream& out, std::ostream& err) {
    auto db = open_or_say(ctx.data_root / store::kDatabaseFile, err);
    if (!db) return exit_code::failure;
    auto rows = db->snapshots();
    if (!rows.ok()) {
        err << fmt::format("status failed: {}\n", rows.error().text());
        return exit_code::failure;
    }
    for (const auto& s : *rows) out << fmt::format("{}\t{} files\n", s.name, s.files);
    return exit_code::success;
}

}  // namespace

std::uint8_t run_index(const std::vector<std::string>& args, const IndexCommandContext& context,
                       std::ostream& out, std::ostream& err) {
    // The emptiness test comes first because args[0] must not be read from an empty vector; a bare
    // index command therefore builds.
    if (args.empty() || args[0] == "build") return build(context, out, err);
    if (args[0] == "search") return search(args, context, out, err);
    if (args[0] == "status") return status(context, out, err);
    err << fmt::format(
        "unknown index command {}; usage: brantel-daemon index [build | search TERMS | status]\n",
        verbs::debug_quoted(args[0]));
    return exit_code::usage;
}

}  // namespace brantel_daemon::index
