#include "daemon/index/bundle_index.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "daemon/index/apfs/backup.hpp"
#include "daemon/index/apfs/checkpoint.hpp"
#include "daemon/index/apfs/select.hpp"
#include "daemon/index/apfs/volume.hpp"
#include "daemon/index/apfs/walk.hpp"
#include "daemon/index/band_sources.hpp"
#include "daemon/index/bundles.hpp"
#include "daemon/index/hfs_catalog.hpp"
#include "daemon/index/hfs_volume.hpp"
#include "daemon/index/hfs_walk.hpp"

namespace brantel_daemon::index::walker {

using brantel_engine::Err;
using brantel_engine::wire::ByteView;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContainerMagic = "NXSB";
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kMagicAt = 32;

bool guid_text_in(ByteView bytes) {
    const std::string_view guid = kApfsPartitionGuid;
    if (bytes.size() < guid.size()) return false;
    const auto same = [](std::uint8_t a, char b) {
        return std::toupper(a) == std::toupper(static_cast<unsigned char>(b));
    };
    return std::search(bytes.begin(), bytes.end(), guid.begin(), guid.end(), same) != bytes.end();
}

Bytes head_of(const std::shared_ptr<const BandSource>& bands) {
    auto head = bands->read_band(0, 0, kHeadBytes);
    return head.ok() ? std::move(head).value() : Bytes{};
}

std::int64_t now_unix() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::vector<std::string> split_components(std::string_view rest) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto slash = rest.find('/', start);
        const auto part = rest.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += " and ";
        out += n;
    }
    return out;
}

IndexResult<apfs::select::BackupVolume> open_backup(const std::shared_ptr<const BandSource>& bands,
                                                    std::uint64_t band_size) {
    const std::uint64_t start = TRY(apfs_container_start(bands, band_size));
    const auto container = TRY(apfs::volume::Container::open(bands, band_size, start));
    return apfs::select::select_backup_volume(container);
}

// Writes the APFS backup's snapshots; returns the names found in the bundle.
IndexResult<std::set<std::string>> index_apfs(store::IndexStore& store,
                                              const std::shared_ptr<const BandSource>& bands,
                                              std::uint64_t band_size, PassCounters& counters) {
    const auto backup = TRY(open_backup(bands, band_size));
    SnapshotWindows windows(store, counters);
    const apfs::walk::Sink sink = [&](const CatalogEntry& e, const std::string& stamp) {
        return windows.row(e, stamp);
    };
    auto walked = apfs::backup::walk_backup(backup, sink);
    if (!walked.ok()) {
        // The open snapshot's transaction is rolled back; those committed before stay.
        store.rollback();
        return Err{std::move(walked).error()};
    }
    TRY(windows.close());
    std::set<std::string> found;
    for (const auto& [name, stamp] : windows.greatest_mtimes()) found.insert(name);
    if (found.empty()) {
        std::vector<std::string> listed;
        for (const auto& r : backup.records) {
            if (auto s = r.stamp()) listed.push_back(*s);
        }
        if (!listed.empty()) {
            return Err{IndexError::unsupported_volume(fmt::format(
                "the bundle's APFS volume lists the Time Machine snapshots {} and the walk found "
                "no "
                "file under a snapshot's scope directory or a dated directory, so nothing in this "
                "bundle is indexed",
                joined_names(listed)))};
        }
        return Err{IndexError::unsupported_volume(fmt::format(
            "the bundle's APFS volume lists the dated backup directory {} and the walk found no "
            "file under a dated directory, so nothing in this bundle is indexed",
            backup.dated_directory))};
    }
    return found;
}

IndexResult<std::set<std::string>> index_hfs(store::IndexStore& store,
                                             const std::shared_ptr<const BandSource>& bands,
                                             std::uint64_t band_size, PassCounters& counters) {
    const auto volume = TRY(probe_volume(bands, band_size, carries_apfs_container));
    const auto known = TRY(store.known_snapshots());
    HfsWalkState state{store, counters, known};
    auto found = walk_catalog_and_write(volume, state);
    if (!found.ok()) {
        store.rollback();
        return Err{std::move(found).error()};
    }
    return std::set<std::string>(found->begin(), found->end());
}

}  // namespace

bool carries_apfs_container(ByteView head) {
    if (head.size() < kMagicAt + 4) return false;
    for (std::size_t block = 0;
         block + kMagicAt + 4 <= head.size() && (block == 0 || block + kBlock <= head.size());
         block += kBlock) {
        if (std::equal(kContainerMagic.begin(), kContainerMagic.end(),
                       head.begin() + static_cast<std::ptrdiff_t>(block + kMagicAt))) {
            return true;
        }
    }
    return guid_text_in(head);
}

bool carries_apfs_bundle(const std::shared_ptr<const BandSource>& bands, std::uint64_t band_size) {
    const Bytes head = head_of(bands);
    if (carries_apfs_container(head)) return true;
    auto start = apfs::checkpoint::container_start(bands, band_size, head);
    return start.ok() && start->has_value();
}

IndexResult<std::uint64_t> apfs_container_start(const std::shared_ptr<const BandSource>& bands,
                                                std::uint64_t band_size) {
    const Bytes head = TRY(bands->read_band(0, 0, kHeadBytes));
    const auto start = TRY(apfs::checkpoint::container_start(bands, band_size, head));
    if (!start) {
        return Err{IndexError::message(
            "no APFS container superblock in the first megabyte of the bundle")};
    }
    return *start;
}

std::shared_ptr<const BandSource> band_source_for(const fs::path& bundle,
                                                  const store::RemoteBands* remote) {
    if (remote) return std::make_shared<LayeredBands>(remote->layered(bundle));
    return std::make_shared<LocalBands>(bundle / "bands");
}

IndexResult<BundleOutcome> index_bundle_keeping(store::IndexStore& store, const fs::path& bundle,
                                                std::shared_ptr<const BandSource> bands) {
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) {
        return Err{IndexError::message(fmt::format("no sparsebundle at {}", bundle.string()))};
    }
    const std::uint64_t band_size = TRY(read_band_size(bundle));
    TRY(refuse_encrypted_image(bundle));

    BundleOutcome out;
    out.found = carries_apfs_bundle(bands, band_size)
                    ? TRY(index_apfs(store, bands, band_size, out.counters))
                    : TRY(index_hfs(store, bands, band_size, out.counters));
    const std::int64_t snapshots = static_cast<std::int64_t>(
        std::min<std::size_t>(out.found.size(), std::numeric_limits<std::uint32_t>::max()));
    TRY(store.record_bundle_state(bundle_rel_name(bundle), now_unix(),
                                  plist_mtime(bundle).value_or(0), snapshots));
    return out;
}

namespace {

IndexResult<void> prune_missing(store::IndexStore& store,
                                const std::map<std::string, std::int64_t>& before,
                                const std::set<std::string>& found) {
    std::vector<std::string> gone;
    for (const auto& [name, stamp] : before) {
        if (!found.count(name)) gone.push_back(name);
    }
    return store.prune_snapshots(gone);
}

}  // namespace

IndexResult<PassCounters> index_bundle_with(store::IndexStore& store, const fs::path& bundle,
                                            std::shared_ptr<const BandSource> bands) {
    const auto before = TRY(store.known_snapshots());
    auto outcome = TRY(index_bundle_keeping(store, bundle, std::move(bands)));
    TRY(prune_missing(store, before, outcome.found));
    return std::move(outcome.counters);
}

IndexResult<PassTotals> index_bundles(store::IndexStore& store,
                                      const std::vector<fs::path>& bundles,
                                      const store::RemoteBands* remote,
                                      const std::function<bool()>& stop) {
    const auto before = TRY(store.known_snapshots());
    PassTotals totals;
    std::set<std::string> found;
    const auto add = [](std::uint32_t a, std::uint32_t b) {
        return a > std::numeric_limits<std::uint32_t>::max() - b
                   ? std::numeric_limits<std::uint32_t>::max()
                   : a + b;
    };
    for (const auto& bundle : bundles) {
        if (stop && stop()) return totals;  // an early end prunes nothing
        auto outcome = TRY(index_bundle_keeping(store, bundle, band_source_for(bundle, remote)));
        totals.snapshots = add(totals.snapshots, outcome.counters.snapshots_written);
        totals.entries = add(totals.entries, outcome.counters.entries_written);
        found.insert(outcome.found.begin(), outcome.found.end());
    }
    TRY(prune_missing(store, before, found));
    return totals;
}

IndexResult<std::optional<Bytes>> read_snapshot_file(const fs::path& bundle,
                                                     std::shared_ptr<const BandSource> bands,
                                                     std::string_view snapshot,
                                                     std::string_view rest, std::uint64_t budget) {
    if (!is_snapshot_name(snapshot) || rest.empty()) return std::optional<Bytes>{};
    const std::uint64_t band_size = TRY(read_band_size(bundle));
    TRY(refuse_encrypted_image(bundle));
    const auto components = split_components(rest);
    if (components.empty()) return std::optional<Bytes>{};

    if (carries_apfs_bundle(bands, band_size)) {
        const auto backup = TRY(open_backup(bands, band_size));
        apfs::walk::NodeCache cache;
        for (const auto& r : backup.records) {
            if (r.stamp() != snapshot) continue;
            const auto view = TRY(backup.volume.generation(r.superblock));
            const std::uint64_t scope = TRY(view.scope_directory(cache, r.name));
            return view.read_below(cache, scope, components, budget);
        }
        const auto root = TRY(backup.volume.find_child(cache, 1, "root"));
        if (!root) return std::optional<Bytes>{};
        const auto dated = TRY(backup.volume.find_child(cache, *root, snapshot));
        if (!dated) return std::optional<Bytes>{};
        return backup.volume.read_below(cache, *dated, components, budget);
    }

    const auto volume = TRY(probe_volume(bands, band_size, carries_apfs_container));
    const auto catalog = TRY(CatalogDescender::open(volume));
    // The dated folder in the root folder, or in a computer's folder under Backups.backupdb,
    // where the catalog walk also finds backups.
    const auto folder = TRY(find_stamp_folder(catalog, snapshot));
    if (!folder) return std::optional<Bytes>{};
    const auto file = TRY(find_file(catalog, *folder, components));
    if (!file) return std::optional<Bytes>{};
    return std::optional<Bytes>{TRY(read_file_data(volume, *file, budget))};
}

}  // namespace brantel_daemon::index::walker
