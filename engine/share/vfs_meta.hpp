// The SMB view of one host file's metadata, and one folder entry. These belong to the share's
// file system (`brantel_engine::vfs`), which fills them from the host; they live in their own
// header so that the SMB2 information and directory encoders can take them without depending on
// the file-system code.
//
// Entry points:
//   vfs::Meta       file number, sizes, four FILETIMEs, SMB file attributes
//   vfs::DirEntry   name (UTF-8) and Meta of one folder entry
#pragma once

#include <cstdint>
#include <string>

namespace brantel_engine::vfs {

struct Meta {
    std::uint64_t file_id = 0;          // host inode number
    std::uint64_t end_of_file = 0;      // size in bytes; 0 for a folder
    std::uint64_t allocation_size = 0;  // allocated bytes; 0 for a folder
    std::uint64_t creation_time = 0;    // FILETIME of birth
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t change_time = 0;  // FILETIME of the last status change
    std::uint32_t attributes = 0;   // SMB file attributes (0x10 folder, 0x20 archive, ...)

    bool operator==(const Meta&) const = default;
};

struct DirEntry {
    std::string name;
    Meta meta;

    bool operator==(const DirEntry&) const = default;
};

}  // namespace brantel_engine::vfs
