// A writer of APFS test containers. No tool on Linux adds files or snapshots to an APFS image, so
// the tests build their own: the writer starts from an empty container that mkapfs made (its
// checkpoint, space manager and reaper) and writes volumes with directories, files and their
// extents, symbolic links and snapshots into it, keeping the space manager's bitmap and every
// count in step, so that apfsck passes the result and fsapfsinfo reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brantel_apfs_fixture {

using Bytes = std::vector<std::uint8_t>;

struct File {
    std::string path;  // "dir/sub/name", relative to the volume root
    Bytes content;     // not empty
    std::int64_t mtime = 1700000000;
};

struct Tree {
    std::vector<std::string> dirs;  // every folder, parents before children
    std::vector<File> files;
    std::vector<std::pair<std::string, std::string>> links;  // path, target
};

struct Snapshot {
    std::string name;
    Tree tree;
};

struct Volume {
    std::string name = "Backups";
    Tree live;
    std::vector<Snapshot> snapshots;  // oldest first
    // The snapshot metadata tree as a virtual object found through the object map (as some
    // volumes keep it; apfsck expects a physical tree, so such images are for the reader only).
    bool virtual_snapshot_tree = false;
    // Every generation's file-system tree numbers its nodes from the same oids, as APFS keeps a
    // virtual object's oid when a later transaction rewrites it: the object map then holds those
    // oids once for each snapshot's transaction and once for the live one.
    bool tree_oids_kept = false;
};

// A container image as a map of its non-zero blocks.
struct Image {
    std::uint64_t block_count = 0;
    std::map<std::uint64_t, Bytes> blocks;

    Bytes flat() const;                                   // the whole image in memory
    void write(const std::filesystem::path& path) const;  // a sparse file
    // A sparse bundle: Info.plist with the band size, band files named in lower-case hex,
    // bands of zeros left out.
    void write_bundle(const std::filesystem::path& bundle, std::uint64_t band_size) const;
    Bytes& block(std::uint64_t n);  // created zeroed when missing
};

// An empty case-sensitive container from mkapfs on a sparse file of `bytes` (at least 128 MiB;
// 1 GiB gives room for two volumes); none when mkapfs is not there.
std::optional<Image> empty_container(std::uint64_t bytes = 128ull << 20);

// The container with the given volumes written into `base`. `why` says what went wrong when the
// answer is none (a tree that does not fit, an unknown parent folder).
// `records_per_node` caps the records of one tree node, so that small fixtures can grow trees of
// several levels.
std::optional<Image> build(Image base, const std::vector<Volume>& volumes, std::string* why,
                           std::size_t records_per_node = 48);

// The directory-record hash APFS keeps beside each name (CRC-32C of the UTF-32 name).
std::uint32_t name_hash(const std::string& ascii_name);

}  // namespace brantel_apfs_fixture

#include "daemon/index/walker.hpp"

namespace brantel_apfs_fixture {

// A band source over an image's blocks, cut into bands of `band_size`.
class ImageBands final : public brantel_daemon::index::walker::BandSource {
  public:
    ImageBands(Image image, std::uint64_t band_size)
        : image_(std::move(image)), band_size_(band_size) {}
    brantel_daemon::index::walker::IndexResult<Bytes> read_band(
        std::uint64_t band, std::uint64_t offset, std::uint64_t length) const override;
    Image& image() { return image_; }

  private:
    Image image_;
    std::uint64_t band_size_;
};

}  // namespace brantel_apfs_fixture
