// The open handles of one SMB session: the ids CREATE hands out, the lookup every later
// command makes, and on CLOSE whether a delete-on-close must be carried out now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/smb2/codec.hpp"

namespace brantel_engine::handles {

// The 16-byte SMB2 FileId; the table issues persistent = the session's handle number and
// volatile = 1.
using FileId = smb2::FileId;

enum class Kind : std::uint8_t { File = 0, FileStream = 1, Folder = 2, FolderStream = 3 };

inline bool is_folder(Kind k) {
    return k == Kind::Folder || k == Kind::FolderStream;
}
inline bool is_stream(Kind k) {
    return k == Kind::FileStream || k == Kind::FolderStream;
}

// Where a folder listing stands between QUERY_DIRECTORY requests.
struct ListingCursor {
    std::string pattern;
    std::uint64_t position = 0;
    std::uint8_t info_class = 0;
};

struct Handle {
    std::filesystem::path host_path;  // the file or folder, without the stream
    std::string share_relative;       // "\" + components joined by "\"
    std::string share_name;
    std::optional<ListingCursor> cursor;
    Kind kind = Kind::File;
    bool write_through = false;
    std::optional<std::string> stream;  // present exactly for the stream kinds
    std::uint32_t granted_access = 0;
    bool delete_on_close = false;
};

// What a CLOSE must do about delete-on-close.
enum class DeleteVerdict : std::uint8_t {
    Keep = 0,        // the handle was not marked
    OthersOpen = 1,  // marked, but another handle still refers to the object
    DeleteNow = 2,   // marked and it was the last handle of the object
};

// Host paths that differ only by doubled or trailing separators name the same object.
bool same_host_path(const std::filesystem::path& a, const std::filesystem::path& b);

class HandleTable {
  public:
    HandleTable();

    FileId insert(Handle handle);
    Handle* get(const FileId& id);
    std::optional<std::pair<Handle, DeleteVerdict>> take(const FileId& id);

    // The open ids in the order they were issued (for closing every handle of a session).
    std::vector<FileId> ids() const;
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

  private:
    struct Hash {
        std::uint64_t seed = 0;
        std::size_t operator()(const FileId& id) const;
    };
    std::unordered_map<FileId, Handle, Hash> map_;
    std::uint64_t last_ = 0;
};

}  // namespace brantel_engine::handles
