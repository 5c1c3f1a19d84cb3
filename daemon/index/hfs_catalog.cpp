#include "daemon/index/hfs_catalog.hpp"

#include "daemon/index/snapshot_writers.hpp"

#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace brantel_daemon::index::walker {

namespace {

using brantel_engine::Err;

Err<IndexError> fault(std::string_view text) {
    return Err{hfs_fault(std::string(text))};
}

// Calls `visit` with every catalog record that has a usable key, in catalog order.
using RecordVisit =
    std::function<IndexResult<void>(const CatalogKey& key, std::uint16_t type, ByteView node)>;

IndexResult<void> for_each_catalog_record(const BandVolume& volume, const RecordVisit& visit) {
    return for_each_leaf(volume, volume.catalog_extents,
                         [&](ByteView node, std::uint16_t node_size) -> IndexResult<void> {
                             for (const auto& span : TRY(leaf_records(node, node_size))) {
                                 auto key = TRY(catalog_key(node, node_size, span));
                                 if (!key) continue;
                                 const auto type = TRY(record_type(node, key->data_offset));
                                 TRY(visit(*key, type, node));
                             }
                             return {};
                         });
}

// The folders of the catalog and where each one stands: its path below the root folder and the
// backup stamp it belongs to. Folders are added in catalog order, which follows parent ids and
// not the tree, so a folder's place is settled only once its whole chain up to the root is known.
//
// A dated folder is a stamp in two places: directly in the root folder, and where Time Machine
// keeps its backups, "Backups.backupdb" in the root, then a folder per computer, then the dated
// folders.
class FolderTree {
  public:
    enum class Role { Other, BackupDb, Machine };
    struct Place {
        std::string path;                 // below the root folder
        std::string stamp;                // the stamp this folder belongs to, or empty
        std::size_t stamp_path_size = 0;  // length of the dated folder's own path
        Role role = Role::Other;
    };
    // Called once for every dated folder when its place is settled.
    using OnStamp = std::function<void(const std::string& stamp, std::int64_t folder_time)>;

    void add(std::uint32_t id, std::uint32_t parent, std::string name, std::int64_t mtime) {
        folders_[id] = Folder{parent, std::move(name), mtime};
    }

    bool settled(std::uint32_t id) const { return id == kRootFolderId || settled_.count(id) != 0; }

    // The place of a folder; none while some folder of its chain is not known yet.
    IndexResult<std::optional<Place>> settle(std::uint32_t id, const OnStamp& on_stamp = {}) {
        static const Place root{};
        std::vector<std::uint32_t> chain;
        const Place* base = nullptr;
        for (std::uint32_t cur = id;;) {
            if (cur == kRootFolderId) {
                base = &root;
                break;
            }
            if (auto it = settled_.find(cur); it != settled_.end()) {
                base = &it->second;
                break;
            }
            auto it = folders_.find(cur);
            if (it == folders_.end()) return std::optional<Place>{};
            // A chain longer than the number of folders has passed one of them twice; one longer
            // than any real path keeps a damaged catalog from costing a walk per file.
            if (chain.size() > folders_.size()) return fault(hfs_text::kFolderLoop);
            if (chain.size() >= kMaxFolderDepth) return fault(hfs_text::kFolderDepth);
            chain.push_back(cur);
            cur = it->second.parent;
        }
        Place place = *base;
        for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
            const Folder& folder = folders_.at(*c);
            const Role parent_role = place.role;
            const bool at_root = place.path.empty();
            place.path = at_root ? folder.name : place.path + "/" + folder.name;
            place.role = Role::Other;
            if (place.stamp.empty()) {
                if ((at_root || parent_role == Role::Machine) && is_snapshot_name(folder.name)) {
                    place.stamp = folder.name;
                    place.stamp_path_size = place.path.size();
                    if (on_stamp) on_stamp(place.stamp, folder.mtime);
                } else if (at_root && folder.name == kBackupDbFolder) {
                    place.role = Role::BackupDb;
                } else if (parent_role == Role::BackupDb) {
                    place.role = Role::Machine;
                }
            }
            settled_[*c] = place;
        }
        return std::optional<Place>{std::move(place)};
    }

  private:
    struct Folder {
        std::uint32_t parent = 0;
        std::string name;  // as the index shows it (posix_name)
        std::int64_t mtime = 0;
    };
    std::unordered_map<std::uint32_t, Folder> folders_;
    std::unordered_map<std::uint32_t, Place> settled_;
};

}  // namespace

IndexResult<CatalogDescender> CatalogDescender::open(const BandVolume& volume) {
    const auto [node_size, root] = TRY(volume.tree_geometry(volume.catalog_extents));
    return CatalogDescender(volume, node_size, root);
}

IndexResult<void> CatalogDescender::scan(std::uint32_t parent_id, std::string_view target,
                                         const AtKey& at_key) const {
    const bool binary = volume_->binary_compare;
    std::unordered_set<std::uint32_t> seen;
    std::uint64_t descents = 0;
    for (std::uint32_t node_no = root_;;) {
        // A node read twice in one scan means the tree loops.
        if (++descents > kMaxDescents || !seen.insert(node_no).second)
            return fault(hfs_text::kDescentTooLong);
        const auto node = TRY(read_node(*volume_, volume_->catalog_extents, node_no, node_size_));
        const auto desc = TRY(parse_node_descriptor(node));
        const auto records = TRY(leaf_records(node, node_size_));
        if (desc.kind == kLeafNode) {
            for (const auto& span : records) {
                auto key = TRY(catalog_key(node, node_size_, span));
                if (!key) continue;
                const auto order =
                    catalog_key_order(binary, key->parent_id, key->name, parent_id, target);
                if (order < 0) continue;
                if (!TRY(at_key(*key, order, node))) return {};
            }
            if (desc.flink == 0) return {};
            node_no = desc.flink;
            continue;
        }
        std::optional<std::uint32_t> child;
        for (const auto& span : records) {
            auto key = TRY(catalog_key(node, node_size_, span));
            if (!key) continue;
            if (catalog_key_order(binary, key->parent_id, key->name, parent_id, target) > 0) break;
            BeReader pointer(node, key->data_offset);
            child = TRY(pointer.u32());
        }
        if (child) {
            node_no = *child;
        } else if (desc.flink != 0) {
            node_no = desc.flink;
        } else {
            return {};
        }
    }
}

namespace {

// The folder or file a leaf record describes; none for other record types.
IndexResult<std::optional<CatalogHit>> hit_of(const CatalogKey& key, ByteView node) {
    using Answer = std::optional<CatalogHit>;
    const auto type = TRY(record_type(node, key.data_offset));
    if (type == kFileRecord) {
        auto file = TRY(parse_file_record(node, key.data_offset));
        CatalogFileHit hit{file.file_id, file.mode, file.data_fork.logical_size,
                           std::move(file.data_fork.extents), std::nullopt};
        if (file.is_hard_link() || file.is_dir_link()) hit.link_ref = file.special;
        hit.folder_link = file.is_dir_link();
        return Answer{std::move(hit)};
    }
    if (type == kFolderRecord) {
        const auto folder = TRY(parse_folder_record(node, key.data_offset));
        return Answer{CatalogFolderHit{folder.folder_id}};
    }
    return Answer{};
}

}  // namespace

IndexResult<std::optional<CatalogHit>> CatalogDescender::lookup(std::uint32_t parent_id,
                                                                std::string_view name) const {
    std::optional<CatalogHit> answer;
    TRY(scan(
        parent_id, catalog_name(name),
        [&](const CatalogKey& key, std::strong_ordering order, ByteView node) -> IndexResult<bool> {
            // The first key not below the target decides: equal names it, above means none.
            if (order == 0) answer = TRY(hit_of(key, node));
            return false;
        }));
    return answer;
}

IndexResult<std::vector<std::pair<std::string, CatalogHit>>> CatalogDescender::children(
    std::uint32_t folder_id) const {
    std::vector<std::pair<std::string, CatalogHit>> out;
    // The empty name sorts first: the scan starts at the folder's first child.
    TRY(scan(folder_id, "",
             [&](const CatalogKey& key, std::strong_ordering, ByteView node) -> IndexResult<bool> {
                 if (key.parent_id != folder_id) return false;
                 auto hit = TRY(hit_of(key, node));
                 if (hit) out.emplace_back(posix_name(key.name), std::move(*hit));
                 return true;
             }));
    return out;
}

IndexResult<std::optional<std::uint32_t>> find_stamp_folder(const CatalogDescender& catalog,
                                                            std::string_view stamp) {
    using Answer = std::optional<std::uint32_t>;
    auto folder_id = [](const std::optional<CatalogHit>& hit) -> Answer {
        if (!hit || !std::holds_alternative<CatalogFolderHit>(*hit)) return Answer{};
        return std::get<CatalogFolderHit>(*hit).folder_id;
    };
    if (auto direct = folder_id(TRY(catalog.lookup(kRootFolderId, stamp)))) return direct;
    const auto backupdb = folder_id(TRY(catalog.lookup(kRootFolderId, kBackupDbFolder)));
    if (!backupdb) return Answer{};
    for (const auto& [name, hit] : TRY(catalog.children(*backupdb))) {
        if (!std::holds_alternative<CatalogFolderHit>(hit)) continue;
        if (auto found =
                folder_id(TRY(catalog.lookup(std::get<CatalogFolderHit>(hit).folder_id, stamp))))
            return found;
    }
    return Answer{};
}

namespace {

std::string inode_name(std::uint32_t link_ref) {
    return std::string(kHardLinkPrefix) + std::to_string(link_ref);
}

// The file a hard link leads to; the link itself when the store does not hold it.
IndexResult<CatalogFileHit> follow_link(const CatalogDescender& catalog, CatalogFileHit link) {
    const auto store = TRY(catalog.lookup(kRootFolderId, kHardLinkStore));
    if (!store || !std::holds_alternative<CatalogFolderHit>(*store)) return link;
    const auto inode = TRY(
        catalog.lookup(std::get<CatalogFolderHit>(*store).folder_id, inode_name(*link.link_ref)));
    if (!inode || !std::holds_alternative<CatalogFileHit>(*inode)) return link;
    return std::get<CatalogFileHit>(*inode);
}

// The folder a folder link leads to, or none.
IndexResult<std::optional<std::uint32_t>> follow_folder_link(const CatalogDescender& catalog,
                                                             std::uint32_t link_ref) {
    using Answer = std::optional<std::uint32_t>;
    const auto store = TRY(catalog.lookup(kRootFolderId, kDirLinkStore));
    if (!store || !std::holds_alternative<CatalogFolderHit>(*store)) return Answer{};
    const auto dir = TRY(catalog.lookup(std::get<CatalogFolderHit>(*store).folder_id,
                                        std::string(kDirLinkPrefix) + std::to_string(link_ref)));
    if (!dir || !std::holds_alternative<CatalogFolderHit>(*dir)) return Answer{};
    return Answer{std::get<CatalogFolderHit>(*dir).folder_id};
}

}  // namespace

IndexResult<std::optional<CatalogFileHit>> find_file(const CatalogDescender& catalog,
                                                     std::uint32_t folder_id,
                                                     const std::vector<std::string>& components) {
    using Answer = std::optional<CatalogFileHit>;
    std::uint32_t folder = folder_id;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto hit = TRY(catalog.lookup(folder, components[i]));
        if (!hit) return Answer{};
        const bool last = i + 1 == components.size();
        if (const auto* file = std::get_if<CatalogFileHit>(&*hit)) {
            if (file->folder_link) {
                const auto linked = TRY(follow_folder_link(catalog, *file->link_ref));
                if (last || !linked) return Answer{};
                folder = *linked;
                continue;
            }
            if (!last) return Answer{};
            if (!file->link_ref) return Answer{*file};
            return Answer{TRY(follow_link(catalog, *file))};
        }
        if (last) return Answer{};
        folder = std::get<CatalogFolderHit>(*hit).folder_id;
    }
    return Answer{};
}

IndexResult<Bytes> read_file_data(const BandVolume& volume, const CatalogFileHit& file,
                                  std::uint64_t budget) {
    const std::uint64_t size = std::min(budget, file.size);
    if (size == 0) return Bytes{};
    const auto extents =
        TRY(volume.complete_fork_extents(file.file_id, ForkData{file.size, file.extents}));
    return volume.read_fork(extents, 0, size);
}

IndexResult<std::vector<ListedNode>> list_catalog(const BandVolume& volume) {
    FolderTree tree;
    std::vector<ListedNode> nodes;
    TRY(for_each_catalog_record(
        volume, [&](const CatalogKey& key, std::uint16_t type, ByteView node) -> IndexResult<void> {
            ListedNode n;
            n.parent_id = key.parent_id;
            n.path = posix_name(key.name);
            if (type == kFolderRecord) {
                const auto folder = TRY(parse_folder_record(node, key.data_offset));
                if (folder.folder_id == kRootFolderId) return {};
                n.id = folder.folder_id;
                n.is_folder = true;
                n.mtime = folder.mtime;
                tree.add(n.id, n.parent_id, n.path, n.mtime);
            } else if (type == kFileRecord) {
                auto file = TRY(parse_file_record(node, key.data_offset));
                n.id = file.file_id;
                n.mtime = file.mtime;
                n.mode = file.mode;
                n.data_fork = std::move(file.data_fork);
            } else {
                return {};
            }
            nodes.push_back(std::move(n));
            return {};
        }));
    std::vector<ListedNode> out;
    out.reserve(nodes.size());
    for (auto& n : nodes) {
        auto place = TRY(tree.settle(n.parent_id));
        if (!place) continue;
        n.path = place->path.empty() ? n.path : place->path + "/" + n.path;
        out.push_back(std::move(n));
    }
    return out;
}

IndexResult<std::map<std::string, StampFiles>> collect_stamps(
    const BandVolume& volume, const std::map<std::string, std::int64_t>& known) {
    FolderTree tree;
    std::map<std::string, StampFiles> stamps;
    std::vector<CatalogEntry> pending;  // files whose folder chain is not known yet
    // Hard links by the cnid of their record, and the store's files by name.
    std::unordered_map<std::uint32_t, std::uint32_t> link_refs;
    struct Inode {
        std::uint32_t parent = 0;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };
    std::unordered_map<std::string, Inode> inodes;
    std::optional<std::uint32_t> store_id;
    // Files inside the folder-link store, by the linked folder ("dir_" + reference) they lie in,
    // with paths relative to it; and the folder links met, settled once the walk is complete.
    std::unordered_map<std::string, std::vector<CatalogEntry>> linked_files;
    struct DirLink {
        std::uint32_t parent = 0;
        std::string name;
        std::uint32_t ref = 0;
    };
    std::vector<DirLink> dir_links;
    const std::string dir_store_prefix = std::string(kDirLinkStore) + "/";
    // Where a folder lies inside the folder-link store: the linked folder and the path below it.
    auto in_dir_store =
        [&](const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
        if (!path.starts_with(dir_store_prefix)) return std::nullopt;
        const std::string rest = path.substr(dir_store_prefix.size());
        const auto slash = rest.find('/');
        if (slash == std::string::npos) return std::pair{rest, std::string()};
        return std::pair{rest.substr(0, slash), rest.substr(slash + 1)};
    };

    // A dated folder's group, made when its place is first settled; the folder's own date is the
    // stamp's time.
    const FolderTree::OnStamp on_stamp = [&](const std::string& stamp, std::int64_t folder_time) {
        auto [it, added] = stamps.try_emplace(stamp);
        if (!added) return;  // the same stamp under another computer's folder
        it->second.folder_time = folder_time;
        auto seen = known.find(stamp);
        it->second.unchanged = seen != known.end() && seen->second == folder_time;
    };
    // Files of a settled folder join their stamp, or wait in the folder-link store for the links
    // that show them; other files are dropped.
    auto place_file = [&](CatalogEntry entry, const FolderTree::Place& place) {
        if (place.stamp.empty()) {
            if (auto linked = in_dir_store(place.path)) {
                if (!linked->second.empty()) entry.path = linked->second + "/" + entry.name;
                linked_files[linked->first].push_back(std::move(entry));
            }
            return;
        }
        auto& group = stamps.at(place.stamp);
        if (group.unchanged) return;
        if (place.path.size() > place.stamp_path_size)
            entry.path = place.path.substr(place.stamp_path_size + 1) + "/" + entry.name;
        group.entries.push_back(std::move(entry));
    };

    TRY(for_each_catalog_record(
        volume, [&](const CatalogKey& key, std::uint16_t type, ByteView node) -> IndexResult<void> {
            std::string name = posix_name(key.name);
            if (type == kFolderRecord) {
                const auto folder = TRY(parse_folder_record(node, key.data_offset));
                if (folder.folder_id == kRootFolderId) return {};
                if (key.parent_id == kRootFolderId && name == kHardLinkStore)
                    store_id = folder.folder_id;
                tree.add(folder.folder_id, key.parent_id, std::move(name), folder.mtime);
                // Dated folders are known as soon as their chain is, files or not. A folder whose
                // parent is not settled yet is settled when a file needs it, so that no folder
                // record costs a walk up an incomplete chain.
                if (tree.settled(key.parent_id)) TRY(tree.settle(folder.folder_id, on_stamp));
                return {};
            }
            if (type != kFileRecord) return {};
            const auto file = TRY(parse_file_record(node, key.data_offset));
            if ((file.mode & kModeTypeMask) == kModeSymlink) return {};
            if (name.starts_with(kHardLinkPrefix))
                inodes[name] = Inode{key.parent_id, file.data_fork.logical_size, file.mtime};
            if (file.is_hard_link()) link_refs[file.file_id] = file.special;
            if (file.is_dir_link()) {
                dir_links.push_back({key.parent_id, std::move(name), file.special});
                return {};
            }
            CatalogEntry entry{name,       name,         file.data_fork.logical_size,
                               file.mtime, file.file_id, key.parent_id};
            auto place = TRY(tree.settle(key.parent_id, on_stamp));
            if (place) {
                place_file(std::move(entry), *place);
            } else {
                pending.push_back(std::move(entry));
            }
            return {};
        }));
    for (auto& entry : pending) {
        auto place = TRY(tree.settle(entry.parent_cnid, on_stamp));
        if (place) place_file(std::move(entry), *place);
    }
    // Folder links: a linked folder's files enter the snapshot of every stamp that links to it,
    // below the link's path; links inside a linked folder lead on to further folders. Each
    // linked folder enters one snapshot once, which also ends any loop of links.
    struct Nested {
        std::string rel;  // the link's path inside its linked folder
        std::uint32_t ref = 0;
    };
    std::unordered_map<std::string, std::vector<Nested>> nested;
    struct Top {
        std::string stamp;
        std::string path;  // the link's path inside the snapshot
        std::uint32_t ref = 0;
    };
    std::vector<Top> tops;
    for (auto& link : dir_links) {
        auto place = TRY(tree.settle(link.parent, on_stamp));
        if (!place) continue;
        if (!place->stamp.empty()) {
            if (stamps.at(place->stamp).unchanged) continue;
            const std::string dir = place->path.size() > place->stamp_path_size
                                        ? place->path.substr(place->stamp_path_size + 1) + "/"
                                        : std::string();
            tops.push_back({place->stamp, dir + link.name, link.ref});
        } else if (auto linked = in_dir_store(place->path)) {
            const std::string dir = linked->second.empty() ? std::string() : linked->second + "/";
            nested[linked->first].push_back({dir + link.name, link.ref});
        }
    }
    std::map<std::string, std::unordered_set<std::uint32_t>> entered;  // stamp -> refs
    for (const auto& top : tops) {
        auto& group = stamps.at(top.stamp);
        auto& seen = entered[top.stamp];
        std::vector<std::pair<std::string, std::uint32_t>> work = {{top.path, top.ref}};
        while (!work.empty()) {
            auto [prefix, ref] = std::move(work.back());
            work.pop_back();
            if (!seen.insert(ref).second) continue;
            const std::string dir = std::string(kDirLinkPrefix) + std::to_string(ref);
            if (auto files = linked_files.find(dir); files != linked_files.end()) {
                for (const auto& f : files->second) {
                    CatalogEntry e = f;
                    e.path = prefix + "/" + f.path;
                    group.entries.push_back(std::move(e));
                }
            }
            if (auto inner = nested.find(dir); inner != nested.end()) {
                for (const auto& n : inner->second) work.emplace_back(prefix + "/" + n.rel, n.ref);
            }
        }
    }
    // One row per file per snapshot: a file reached twice (two links to one folder) enters once.
    if (!tops.empty()) {
        for (auto& [stamp, group] : stamps) {
            std::unordered_set<std::uint32_t> cnids;
            std::erase_if(group.entries,
                          [&](const CatalogEntry& e) { return !cnids.insert(e.cnid).second; });
        }
    }
    // A link's record holds no data of its own: it shows the size and date of its file.
    if (!link_refs.empty() && store_id) {
        for (auto& [stamp, group] : stamps) {
            for (auto& entry : group.entries) {
                auto link = link_refs.find(entry.cnid);
                if (link == link_refs.end()) continue;
                auto inode = inodes.find(inode_name(link->second));
                if (inode == inodes.end() || inode->second.parent != *store_id) continue;
                entry.size = inode->second.size;
                entry.mtime = inode->second.mtime;
            }
        }
    }
    return stamps;
}

}  // namespace brantel_daemon::index::walker
