// HFS Plus on-disk structures as the index reads them (Apple TN1150, "HFS Plus Volume Format"):
// the big-endian cursor, fork data, B-tree node descriptors and header records, the record offset
// array, catalog keys and records, and extents-overflow keys. Everything here works on bytes
// already in memory; reading them from a sparse bundle is the volume's job (hfs_volume.hpp).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/index/walker.hpp"
#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::index::walker {

using brantel_engine::Result;
using brantel_engine::wire::Bytes;
using brantel_engine::wire::ByteView;

// Every structural fault of the HFS+ reader is an IndexError::Message with one of these texts.
namespace hfs_text {
inline constexpr std::string_view kOffsetOverflow = "field offset overflow";
inline constexpr std::string_view kTruncated = "truncated structure read";
inline constexpr std::string_view kZeroLengthBandRead = "zero-length band read";
inline constexpr std::string_view kExtentOffsetOverflow = "extent offset overflow";
inline constexpr std::string_view kBeyondExtents = "block beyond the fork's extents";
inline constexpr std::string_view kNoRoot = "b-tree header names no root";
inline constexpr std::string_view kNodeSize = "implausible b-tree node size {}";
inline constexpr std::string_view kNoCompareType = "b-tree header is shorter than keyCompareType";
inline constexpr std::string_view kRecordCount = "implausible record count {}";
inline constexpr std::string_view kOffsetArrayUnderflow = "record offset array underflows";
inline constexpr std::string_view kOffsetOutside = "record offset outside its node";
inline constexpr std::string_view kKeyPastNode = "record key runs past its node";
inline constexpr std::string_view kNotUtf16 = "catalog name is not UTF-16";
inline constexpr std::string_view kLeafKind = "b-tree leaf chain reached a kind-{} node";
inline constexpr std::string_view kLeafLoop = "b-tree leaf chain loops";
inline constexpr std::string_view kDescentTooLong =
    "catalog b-tree descent longer than any real tree";
inline constexpr std::string_view kNoHeader =
    "no HFS+ volume header in the first megabyte of the bundle";
inline constexpr std::string_view kApfsHead =
    "the bundle's head carries an APFS container's signature and no HFS+ volume header; the "
    "reader found no APFS container it could open in the first megabyte of the bundle";
inline constexpr std::string_view kHeaderTruncated = "volume header truncated";
inline constexpr std::string_view kBlockSize = "implausible allocation block size {}";
inline constexpr std::string_view kCatalogIncomplete =
    "catalog extents incomplete even after the overflow b-tree";
inline constexpr std::string_view kNoCatalog = "catalog b-tree is absent";
inline constexpr std::string_view kFolderLoop = "catalog folders form a loop";
inline constexpr std::string_view kFolderDepth = "catalog folders nest deeper than any real tree";
}  // namespace hfs_text

// The one way this reader builds its errors, so every fault carries a fixed sentence.
IndexError hfs_fault(std::string sentence);

inline constexpr std::uint16_t kSignatureHfsPlus = 0x482B;  // "H+"
inline constexpr std::uint16_t kSignatureHfsx = 0x4858;     // "HX"
inline constexpr std::uint32_t kRootParentId = 1;           // parent of the root folder's record
inline constexpr std::uint32_t kRootFolderId = 2;
inline constexpr std::uint32_t kExtentsFileId = 3;
inline constexpr std::uint32_t kCatalogFileId = 4;
inline constexpr std::uint8_t kBinaryCompare = 0xBC;  // keyCompareType of a case-sensitive HFSX
inline constexpr std::int64_t kHfsEpochOffset = 2082844800;  // seconds from 1904 to 1970
inline constexpr std::int8_t kLeafNode = -1;
inline constexpr std::int8_t kIndexNode = 0;
inline constexpr std::uint16_t kFolderRecord = 1;
inline constexpr std::uint16_t kFileRecord = 2;
inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeSymlink = 0xA000;
inline constexpr std::uint32_t kHardLinkType = 0x686C6E6B;     // 'hlnk'
inline constexpr std::uint32_t kHardLinkCreator = 0x6866732B;  // 'hfs+'
// The hard-link store's name as the index shows it (its four NULs as U+2400), and the prefix of
// the files in it.
inline constexpr std::string_view kHardLinkStore = "\u2400\u2400\u2400\u2400HFS+ Private Data";
inline constexpr std::string_view kHardLinkPrefix = "iNode";
inline constexpr std::uint32_t kDirLinkType = 0x66647270;     // 'fdrp'
inline constexpr std::uint32_t kDirLinkCreator = 0x4D414353;  // 'MACS'
inline constexpr std::string_view kDirLinkStore = ".HFS+ Private Directory Data\r";
inline constexpr std::string_view kDirLinkPrefix = "dir_";
inline constexpr std::uint32_t kMaxRecordsPerNode = 512;
inline constexpr std::size_t kBTreeHeaderBytes = 128;  // what is read of node 0
// Folders one path may pass through; a real path (at most 1024 bytes) holds far fewer.
inline constexpr std::size_t kMaxFolderDepth = 4096;

// A cursor over bytes; every read advances the position and is bounds-checked.
class BeReader {
  public:
    explicit BeReader(ByteView bytes, std::size_t position = 0) : bytes_(bytes), pos_(position) {}

    Result<ByteView, IndexError> take(std::size_t n);
    Result<std::uint8_t, IndexError> u8();
    Result<std::uint16_t, IndexError> u16();
    Result<std::uint32_t, IndexError> u32();
    Result<std::uint64_t, IndexError> u64();

    std::size_t position() const { return pos_; }
    std::size_t size() const { return bytes_.size(); }

  private:
    ByteView bytes_;
    std::size_t pos_;
};

// One extent descriptor: a run of allocation blocks of a fork.
struct Extent {
    std::uint32_t start_block = 0;
    std::uint32_t block_count = 0;
    bool operator==(const Extent&) const = default;
};
using Extents = std::vector<Extent>;

// HFSPlusForkData: the logical size and the first eight extents (empty extents dropped).
struct ForkData {
    std::uint64_t logical_size = 0;
    Extents extents;
};

// Reads an 80-byte HFSPlusForkData at the reader's position.
Result<ForkData, IndexError> parse_fork_data(BeReader& reader);
// The extents of a fork record whose logicalSize has already been read: skips clumpSize and
// totalBlocks, then reads the eight descriptors.
Result<Extents, IndexError> read_fork_extents(BeReader& reader);
// Eight extent descriptors (an HFSPlusExtentRecord), empty ones dropped.
Result<Extents, IndexError> read_extent_record(BeReader& reader);
// Total blocks an extent list covers (64-bit, so it never wraps).
std::uint64_t extent_blocks(const Extents& extents);

// The fields of the 512-byte volume header that the index uses.
struct VolumeHeader {
    std::uint16_t signature = 0;
    std::uint16_t version = 0;
    std::uint32_t block_size = 0;
    std::uint32_t total_blocks = 0;
    std::uint32_t file_count = 0;
    std::uint32_t folder_count = 0;
    ForkData extents_file;
    ForkData catalog_file;
};
Result<VolumeHeader, IndexError> parse_volume_header(ByteView header);
// True for a block size the reader accepts: a power of two from 512 to 65536.
bool plausible_block_size(std::uint32_t block_size);
// True for a B-tree node size the reader accepts: a power of two from 512 to 32768.
bool plausible_node_size(std::uint32_t node_size);

// The first 14 bytes of every B-tree node.
struct NodeDescriptor {
    std::uint32_t flink = 0;
    std::uint32_t blink = 0;
    std::int8_t kind = 0;
    std::uint8_t height = 0;
    std::uint16_t num_records = 0;
};
Result<NodeDescriptor, IndexError> parse_node_descriptor(ByteView node);

// The header record of node 0 (only its first 128 bytes are read).
struct BTreeHeader {
    std::uint16_t depth = 0;
    std::uint32_t root_node = 0;
    std::uint32_t leaf_records = 0;
    std::uint32_t first_leaf = 0;
    std::uint32_t last_leaf = 0;
    std::uint16_t node_size = 0;
    std::uint16_t max_key_length = 0;
    std::uint32_t total_nodes = 0;
    std::uint32_t free_nodes = 0;
    std::uint8_t btree_type = 0;
    std::uint8_t key_compare_type = 0;
    std::uint32_t attributes = 0;
};
Result<BTreeHeader, IndexError> parse_btree_header(ByteView node0);

// Where one record of a node starts and how long its key is.
struct RecordSpan {
    std::uint16_t offset = 0;
    std::uint16_t key_length = 0;
};
// Every record of a node, checked against the node's bounds.
Result<std::vector<RecordSpan>, IndexError> leaf_records(ByteView node, std::size_t node_size);

// A catalog key: the parent folder's id, the name (UTF-8) and where the record data starts.
struct CatalogKey {
    std::string name;
    std::uint32_t parent_id = 0;
    std::size_t data_offset = 0;
};
// The catalog key of a record; none for a key too short to hold one or with an empty name
// (thread records).
Result<std::optional<CatalogKey>, IndexError> catalog_key(ByteView node, std::size_t node_size,
                                                          const RecordSpan& record);
// Big-endian UTF-16 to UTF-8, strict; an odd last byte is ignored. None for unpaired surrogates.
std::optional<std::string> decode_utf16be(ByteView units);

// The name of a catalog record as the Mac's POSIX view shows it, which is how the index stores and
// is asked for names: a stored "/" appears as ":" (paths are joined by "/"), and a stored NUL as
// U+2400 (the hard-link store's name begins with four of them). `catalog_name` turns a shown
// name back into the stored one.
std::string posix_name(std::string catalog_name);
std::string catalog_name(std::string_view posix_name);

// Order of a catalog key relative to a target (parent id, name): parent ids first, then the
// names' UTF-16 units; a volume without binary comparison compares names after lower-casing them.
std::strong_ordering catalog_key_order(bool binary_compare, std::uint32_t key_parent,
                                       std::string_view key_name, std::uint32_t parent,
                                       std::string_view name);
// Unicode lower-case mapping of UTF-8 text (code points without a mapping stay as they are).
std::string lower_case(std::string_view utf8);

// Catalog folder and file records: the fields the index reads.
struct CatalogFolder {
    std::uint32_t folder_id = 0;
    std::int64_t mtime = 0;  // contentModDate as Unix seconds
};
struct CatalogFile {
    std::uint32_t file_id = 0;
    std::int64_t mtime = 0;
    std::uint16_t mode = 0;
    std::uint32_t special = 0;  // for a hard link, its link reference number
    std::uint32_t fd_type = 0;
    std::uint32_t fd_creator = 0;
    ForkData data_fork;

    // A file hard link: its record holds no data; the file's data and dates are those of the
    // file "iNode" + link reference in the hard-link store (kHardLinkStore in the root folder).
    bool is_hard_link() const { return fd_type == kHardLinkType && fd_creator == kHardLinkCreator; }
    // A folder hard link (how Time Machine keeps a folder that did not change between backups):
    // the folder's contents are those of the folder "dir_" + link reference in kDirLinkStore.
    bool is_dir_link() const { return fd_type == kDirLinkType && fd_creator == kDirLinkCreator; }
};
// The record type at the start of a record's data (0 when fewer than two bytes are there).
Result<std::uint16_t, IndexError> record_type(ByteView node, std::size_t data_offset);
Result<CatalogFolder, IndexError> parse_folder_record(ByteView node, std::size_t data_offset);
Result<CatalogFile, IndexError> parse_file_record(ByteView node, std::size_t data_offset);
// Seconds since 1904 to Unix seconds.
inline std::int64_t hfs_to_unix(std::uint32_t hfs_seconds) {
    return static_cast<std::int64_t>(hfs_seconds) - kHfsEpochOffset;
}

// An extents-overflow key with its record of eight extents.
struct OverflowRecord {
    std::uint8_t fork_type = 0;  // 0 the data fork, 0xFF the resource fork
    std::uint32_t file_id = 0;
    std::uint32_t start_block = 0;  // the fork block the record's first extent holds
    Extents extents;
};
Result<OverflowRecord, IndexError> parse_overflow_record(ByteView node, const RecordSpan& record);

}  // namespace brantel_daemon::index::walker
