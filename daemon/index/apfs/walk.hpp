// The file-system tree of a volume: the node cache, cursors, directory records, inodes, file
// bodies, and the walk that hands every backed-up file to the index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/index/apfs/volume.hpp"

namespace brantel_daemon::index::apfs::walk {

// Nodes read during one walk over a volume. Index nodes are kept eight times longer than
// leaves, so that a deep walk keeps the upper levels of its trees while leaves turn over.
class NodeCache {
  public:
    // A cached node, or null. Every lookup advances the clock.
    btree::NodePtr lookup(std::uint64_t block);
    // Reads the node at `block` from disk and enters it.
    Res<btree::NodePtr> read(const blockio::Image& image, std::uint64_t block);

    bool verified(std::uint64_t block) const { return verified_.count(block) != 0; }
    void mark_verified(std::uint64_t block) { verified_.insert(block); }
    std::size_t size() const { return nodes_.size(); }
    std::size_t verified_count() const { return verified_.size(); }

    static constexpr std::uint64_t kSweepEvery = 1024;
    static constexpr std::uint64_t kIndexLifetime = 8192;
    static constexpr std::uint64_t kLeafLifetime = 1024;

  private:
    struct Slot {
        btree::NodePtr node;
        std::uint64_t last_use = 0;
    };
    void sweep();

    std::unordered_map<std::uint64_t, Slot> nodes_;
    std::unordered_set<std::uint64_t> verified_;
    std::uint64_t clock_ = 0;
    std::uint64_t insertions_ = 0;
};

// (object id, record type) of a file-system key.
using FsKey = std::pair<std::uint64_t, std::uint8_t>;
Res<FsKey> fs_key(bytes::View key);

// Record types of the file-system tree.
inline constexpr std::uint8_t kInode = 3;
inline constexpr std::uint8_t kXattr = 4;
inline constexpr std::uint8_t kFileExtent = 8;
inline constexpr std::uint8_t kDirRecord = 9;

// A position in a file-system tree.
struct Cursor {
    struct Level {
        btree::NodePtr node;
        std::uint32_t index = 0;
        std::uint64_t block = 0;
    };
    std::optional<FsKey> last_key;
    std::vector<Level> path;  // root first; the last level is the current leaf
    std::uint32_t leaf_pos = 0;
    // Leaves this cursor entered: a sound tree never leads a scan into one leaf twice.
    std::unordered_set<std::uint64_t> leaves;
};

// A usable directory record.
struct DirRecord {
    std::string name;
    std::uint64_t file_id = 0;
    std::uint16_t flags = 0;
    bool is_directory() const { return (flags & 4) != 0; }
    bool may_be_file() const { return (flags & 8) != 0 && (flags & 2) == 0; }
};
// The directory record of a key and value, or none when it is not usable.
std::optional<DirRecord> dir_record(bytes::View key, bytes::View value);

struct InodeFacts {
    bool has_size = false;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since 1970
    std::uint16_t mode = 0;
    bool is_regular() const { return mode >= 0x8000 && mode <= 0x8FFF; }
};

// The facts of one inode value (at least 96 bytes): mode, modification time and, when its
// extended fields carry a data stream, the file size.
Res<InodeFacts> inode_facts(bytes::View value);

struct RootListing {
    std::vector<std::string> names;
    std::optional<std::string> dated_directory;
    // "a, b and c" of the first 8 names, "nothing" for none.
    static std::string entries_as_named(const std::vector<std::string>& names);
};

Res<void> opens_at_its_key(const btree::Node& node, std::uint64_t block, FsKey key);
Res<std::uint32_t> first_at_or_after(const btree::Node& node, FsKey key);

// What a walk hands on for each backed-up file: the record and the stamp of its snapshot.
using Sink = std::function<Res<void>(const CatalogEntry& entry, const std::string& stamp)>;

// One directory being walked.
struct Frame {
    std::string path;  // relative to the stamp directory; empty at a stamp directory
    std::uint64_t id = 0;
    std::shared_ptr<const std::string> stamp;
    // True only at the top of a backup (the volume root of the dated-directory layout): the only
    // place where a stamp-named entry starts a snapshot.
    bool top = false;
};

// The state of one walk over one directory tree.
class ApfsWalk {
  public:
    explicit ApfsWalk(Sink sink) : sink_(std::move(sink)) {}

    Res<void> walk_directory(const volume::ApfsVolume& volume, const Frame& frame);

    std::vector<std::uint64_t>& ancestors() { return ancestors_; }
    NodeCache& cache() { return cache_; }

    static constexpr std::size_t kMaxDepth = 256;

  private:
    std::vector<std::uint64_t> ancestors_;
    std::unordered_set<std::uint64_t> walked_;
    NodeCache cache_;
    Sink sink_;
};

std::string joined(const std::string& path, const std::string& name);

}  // namespace brantel_daemon::index::apfs::walk
