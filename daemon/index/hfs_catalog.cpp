#include "daemon/index/hfs_catalog.hpp"

#include "daemon/index/snapshot_writers.hpp"

#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace brantel_daemon::index::walker {

namespace {

using brantel_engine::Err;

Err<IndexError> fault(std::string_view text) { return Err{hfs_fault(std::string(text))}; }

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
class FolderTree {
public:
    struct Place {
        std::string path;   // below the root folder
        std::string stamp;  // the dated folder at the top of the path, or empty
    };

    void add(std::uint32_t id, std::uint32_t parent, std::string name) {
        folders_[id] = Folder{parent, std::move(name)};
    }

    // The place of a folder; none while some folder of its chain is not known yet.
    IndexResult<std::optional<Place>> settle(std::uint32_t id) {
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
            // A chain longer than the number of folders has passed one of them twice.
            if (chain.size() > folders_.size()) return fault(hfs_text::kFolderLoop);
            chain.push_back(cur);
            cur = it->second.parent;
        }
        Place place = *base;
        for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
            const std::string& name = folders_.at(*c).name;
            if (place.path.empty()) {
                place.path = name;
                place.stamp = is_snapshot_name(name) ? name : std::string();
            } else {
                place.path += "/" + name;
            }
            settled_[*c] = place;
        }
        return std::optional<Place>{std::move(place)};
    }

private:
    struct Folder {
        std::uint32_t parent = 0;
        std::string name;  // as the index shows it (posix_name)
    };
    std::unordered_map<std::uint32_t, Folder> folders_;
    std::unordered_map<std::uint32_t, Place> settled_;
};

}  // namespace

IndexResult<CatalogDescender> CatalogDescender::open(const BandVolume& volume) {
    const auto [node_size, root] = TRY(volume.tree_geometry(volume.catalog_extents));
    return CatalogDescender(volume, node_size, root);
}

IndexResult<std::optional<CatalogHit>> CatalogDescender::lookup(std::uint32_t parent_id,
                                                                std::string_view name) const {
    using Answer = std::optional<CatalogHit>;
    const std::string target = catalog_name(name);
    const bool binary = volume_->binary_compare;
    std::unordered_set<std::uint32_t> seen;
    std::uint64_t descents = 0;
    for (std::uint32_t node_no = root_;;) {
        // A node read twice in one lookup means the tree loops.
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
                if (order > 0) return Answer{};
                const auto type = TRY(record_type(node, key->data_offset));
                if (type == kFileRecord) {
                    auto file = TRY(parse_file_record(node, key->data_offset));
                    CatalogFileHit hit{file.file_id, file.mode, file.data_fork.logical_size,
                                       std::move(file.data_fork.extents), std::nullopt};
                    if (file.is_hard_link()) hit.link_ref = file.special;
                    return Answer{std::move(hit)};
                }
                if (type == kFolderRecord) {
                    const auto folder = TRY(parse_folder_record(node, key->data_offset));
                    return Answer{CatalogFolderHit{folder.folder_id}};
                }
                return Answer{};
            }
            if (desc.flink == 0) return Answer{};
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
            return Answer{};
        }
    }
}

namespace {

std::string inode_name(std::uint32_t link_ref) {
    return std::string(kHardLinkPrefix) + std::to_string(link_ref);
}

// The file a hard link leads to; the link itself when the store does not hold it.
IndexResult<CatalogFileHit> follow_link(const CatalogDescender& catalog, CatalogFileHit link) {
    const auto store = TRY(catalog.lookup(kRootFolderId, kHardLinkStore));
    if (!store || !std::holds_alternative<CatalogFolderHit>(*store)) return link;
    const auto inode =
        TRY(catalog.lookup(std::get<CatalogFolderHit>(*store).folder_id, inode_name(*link.link_ref)));
    if (!inode || !std::holds_alternative<CatalogFileHit>(*inode)) return link;
    return std::get<CatalogFileHit>(*inode);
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
                tree.add(n.id, n.parent_id, n.path);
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

    // Files of a settled folder join their stamp; files outside every stamp are dropped.
    auto place_file = [&](CatalogEntry entry, const FolderTree::Place& place) {
        if (place.stamp.empty()) return;
        auto& group = stamps.at(place.stamp);
        if (group.unchanged) return;
        if (place.path.size() > place.stamp.size())
            entry.path = place.path.substr(place.stamp.size() + 1) + "/" + entry.name;
        group.entries.push_back(std::move(entry));
    };

    TRY(for_each_catalog_record(
        volume, [&](const CatalogKey& key, std::uint16_t type, ByteView node) -> IndexResult<void> {
            std::string name = posix_name(key.name);
            if (type == kFolderRecord) {
                const auto folder = TRY(parse_folder_record(node, key.data_offset));
                if (folder.folder_id == kRootFolderId) return {};
                if (key.parent_id == kRootFolderId && is_snapshot_name(name)) {
                    auto& group = stamps[name];
                    group.folder_time = folder.mtime;
                    auto it = known.find(name);
                    group.unchanged = it != known.end() && it->second == folder.mtime;
                }
                if (key.parent_id == kRootFolderId && name == kHardLinkStore) store_id = folder.folder_id;
                tree.add(folder.folder_id, key.parent_id, std::move(name));
                return {};
            }
            if (type != kFileRecord) return {};
            const auto file = TRY(parse_file_record(node, key.data_offset));
            if ((file.mode & kModeTypeMask) == kModeSymlink) return {};
            if (name.starts_with(kHardLinkPrefix))
                inodes[name] = Inode{key.parent_id, file.data_fork.logical_size, file.mtime};
            if (file.is_hard_link()) link_refs[file.file_id] = file.special;
            CatalogEntry entry{name,  name, file.data_fork.logical_size, file.mtime, file.file_id,
                               key.parent_id};
            auto place = TRY(tree.settle(key.parent_id));
            if (place) {
                place_file(std::move(entry), *place);
            } else {
                pending.push_back(std::move(entry));
            }
            return {};
        }));
    for (auto& entry : pending) {
        auto place = TRY(tree.settle(entry.parent_cnid));
        if (place) place_file(std::move(entry), *place);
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
