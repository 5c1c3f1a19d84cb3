// The file side of one connected disk tree: one operation per SMB2 file command. Each takes
// the decoded request and the session's handle table and returns an answer (a response body
// and an NTSTATUS). Names resolve under the share's host folder (`vfs::ShareRoot`); streams are
// extended attributes of the host file. With a bucket configured, the tree carries a
// `BandGate` through which every write, flush, close, delete, rename and zero-fill also passes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/share/band_gate.hpp"
#include "engine/share/handles.hpp"
#include "engine/ntstatus.hpp"
#include "engine/share/platform_fs.hpp"
#include "engine/smb2/create.hpp"
#include "engine/smb2/dir.hpp"
#include "engine/smb2/info.hpp"
#include "engine/smb2/ioctl.hpp"
#include "engine/share/vfs.hpp"
#include "base/wire.hpp"

namespace brantel_engine::fs_ops {

using Path = std::filesystem::path;
using handles::FileId;
using handles::HandleTable;

// A response body and its NTSTATUS; the body is empty on failure (the dispatch adds the error
// body).
struct Answer {
    wire::Bytes body;
    std::uint32_t status = ntstatus::success;

    static Answer ok(wire::Bytes body) { return Answer{std::move(body), ntstatus::success}; }
    static Answer fail(std::uint32_t status) { return Answer{{}, status}; }
};

// QUERY_INFO and SET_INFO as the dispatch reads them in place.
struct QueryInfoRequest {
    FileId file_id;
    std::uint32_t output_buffer_length = 0;
    std::uint32_t additional_information = 0;
    std::uint8_t info_type = 0;
    std::uint8_t info_class = 0;
};

struct SetInfoRequest {
    wire::Bytes buffer;
    FileId file_id;
    std::uint32_t additional_information = 0;
    std::uint8_t info_type = 0;
    std::uint8_t info_class = 0;
};

// What FSCTL_VALIDATE_NEGOTIATE_INFO checks and answers. A client repeats its own NEGOTIATE
// values (capabilities, GUID, security mode) in the request, so those are what the request is
// compared with; the answer carries the server's values and the dialect.
struct ValidateNegotiate {
    bool present = false;
    std::array<std::uint8_t, 16> server_guid{};
    std::uint32_t capabilities = 0;  // the server's, ANDed with 7
    std::uint16_t security_mode = 0;
    std::uint16_t dialect = 0;
    std::array<std::uint8_t, 16> client_guid{};
    std::uint32_t client_capabilities = 0;
    std::uint16_t client_security_mode = 0;
};

// One handle that could not be closed cleanly when a session ended.
struct CloseFailure {
    FileId file_id;
    std::uint32_t status = 0;
};

inline constexpr std::uint64_t kDefaultIoCap = 0x800000;  // 8 MiB
// The most entry bytes one QUERY_DIRECTORY answers with, whatever output buffer it offers.
inline constexpr std::size_t kDirectoryOutputCap = 0x100000;  // 1 MiB

class FileOps {
  public:
    FileOps(std::string share_name, std::optional<Path> host_folder);
    // A tree whose files pass through `bands`; `open`, the daemon's table of open files shared by
    // every tree (by default the tree has its own).
    static FileOps with_bands(std::string share_name, std::optional<Path> host_folder,
                              std::shared_ptr<BandGate> bands,
                              std::shared_ptr<handles::OpenFiles> open = nullptr);

    const std::string& share_name() const { return share_name_; }
    const std::optional<vfs::ShareRoot>& root() const { return root_; }
    std::uint64_t io_cap() const { return io_cap_; }
    void set_io_cap(std::uint64_t cap) { io_cap_ = cap == 0 ? 1 : cap; }
    // The address the server listens on, which FSCTL_QUERY_NETWORK_INTERFACE_INFO reports.
    void set_listen_address(smb2::ioctl::InterfaceAddress address) { listen_ = address; }
    const platform_fs::AttributeStore& attributes() const { return attrs_; }
    // The daemon's table of open files, shared with every other tree (by default a tree has its
    // own).
    void share_open_files(std::shared_ptr<handles::OpenFiles> open) {
        if (open) open_ = std::move(open);
        if (bands_) bands_->share_names(open_->names());
    }

    Answer create(const smb2::create::CreateRequest& request, HandleTable& table);
    Answer close(const FileId& id, std::uint16_t flags, HandleTable& table);
    Answer read(const FileId& id, std::uint64_t offset, std::uint32_t length,
                std::uint32_t minimum_count, HandleTable& table);
    Answer write(wire::ByteView data, std::uint64_t offset, const FileId& id, std::uint32_t flags,
                 HandleTable& table);
    bool flush_waits(const FileId& id, HandleTable& table);
    Answer flush(const FileId& id, HandleTable& table);
    // Zeroes [offset, offset + length) of the host file, never growing it; 0 or an NTSTATUS.
    std::uint32_t zero_data(const Path& host_path, std::uint64_t offset, std::uint64_t length);

    Answer query_info(const QueryInfoRequest& request, HandleTable& table);
    Answer set_info(const SetInfoRequest& request, HandleTable& table);
    Answer query_directory(const smb2::dir::QueryDirectoryRequest& request, HandleTable& table);
    Answer ioctl(const smb2::ioctl::IoctlRequest& request, HandleTable& table,
                 const ValidateNegotiate& negotiate);
    // Sets a stream's length, cutting or extending with zeros; 0 or an NTSTATUS.
    std::uint32_t resize_stream(const Path& host_path, std::string_view stream,
                                std::uint64_t length);

    // What a command does with an open file, as far as waiting for the bucket goes.
    enum class Step : std::uint8_t {
        Look,    // uses its name: queries, listings, set-info that stays on the host
        Read,    // reads its bytes
        Change,  // writes, flushes, truncates, renames or zero-fills it
        Close,   // closes the handle
    };
    // Whether `step` on the open handle `id` may wait for the bucket: for calls of its own, or for
    // a file or name that another command keeps across them. Looked at without waiting for
    // anything (the server asks before it gives the command a place among those that may wait),
    // so a wait that begins meanwhile goes unseen. An id the table lacks fails at once.
    bool may_wait(Step step, const FileId& id, HandleTable& table) const;
    // The same for a CREATE.
    bool may_wait(const smb2::create::CreateRequest& request) const;

    // Runs CLOSE for every open handle of this share in the session's table, newest first, as
    // a client's CLOSE would (durability commit, delete-on-close): the session layer calls it for
    // each disk tree of a session at LOGOFF and when the connection ends. Handles of other shares
    // are left for their own trees; trees of the same share behave alike, so calling it once per
    // tree is enough and a second call finds nothing. Returns the handles whose CLOSE failed;
    // every handle it touched is gone from the table, failed or not.
    std::vector<CloseFailure> close_all(HandleTable& table);

  private:
    // The handle of `id` with its object's current name, the object held against renames and
    // removals while `use` lives; no handle when the id is not open, and `refused` (a status) when
    // a rename of the object kept it longer than the open files' wait bound.
    struct Held {
        handles::Handle* handle = nullptr;
        std::shared_ptr<handles::OpenObject> object;  // outlives the lock, whatever the handle does
        std::shared_lock<std::shared_timed_mutex> use;
        std::uint32_t refused = 0;
    };
    Held held(HandleTable& table, const FileId& id) const;
    // Holds the name the handle's object has now (its copy refreshed), in `mode`, until the hold
    // ends; nothing when it could not be had by `deadline`.
    std::optional<handles::NameLocks::Hold> hold_name(handles::Handle& handle,
                                                      handles::NameLocks::Mode mode,
                                                      handles::NameLocks::Clock::time_point deadline);
    // The share-relative name ("\" + components) of a host path under the share's folder, each
    // component spelled as on disk (for a component not there yet, as given).
    std::string on_disk(const Path& host) const;
    // Removes what the last CLOSE of a handle left to remove (its file, folder or stream whose
    // delete was pending); 0 or the status.
    std::uint32_t remove_released(handles::Handle& handle, const handles::Release& release);
    // The file's commit could not run now: the gate owes it, under the name the file has.
    void owe_commit(handles::Handle& handle);
    std::optional<Answer> resolve_answered(std::string_view name, Path& out) const;
    // 0 when the bucket can key `band` (a band name) as a name the share makes, the longest name
    // it makes, `band` itself or one below it, being `longest` bytes; else the status refusing it.
    std::uint32_t unkeyable(std::string_view band, std::size_t longest) const;
    std::uint64_t stream_length(const Path& path, std::string_view stream) const;
    bool stream_exists(const Path& path, std::string_view stream) const;
    // The spelling of the file's stream that `stream` names (see vfs::find_stream), if any.
    std::optional<std::string> existing_stream(const Path& path, std::string_view stream) const;
    std::uint32_t zero_stream(const Path& path, std::string_view stream, std::uint64_t offset,
                              std::uint64_t length);
    Answer query_file_info(const QueryInfoRequest& request, const handles::Handle& handle);
    Answer query_fs_info(const QueryInfoRequest& request, const handles::Handle& handle);
    Answer set_basic(const SetInfoRequest& request, const handles::Handle& handle);
    Answer rename(const SetInfoRequest& request, handles::Handle& handle);
    Answer set_end_of_file(const SetInfoRequest& request, handles::Handle& handle);
    Answer validate_negotiate(const smb2::ioctl::IoctlRequest& request,
                              const ValidateNegotiate& negotiate);

    std::string share_name_;
    std::optional<vfs::ShareRoot> root_;
    std::shared_ptr<BandGate> bands_;
    std::shared_ptr<handles::OpenFiles> open_ = std::make_shared<handles::OpenFiles>();
    std::uint64_t io_cap_ = kDefaultIoCap;
    platform_fs::AttributeStore attrs_;
    smb2::ioctl::InterfaceAddress listen_ = smb2::ioctl::ipv4_loopback;
};

// Host I/O error to NTSTATUS, logging the error with `what` (the path or name concerned).
std::uint32_t io_status(std::string_view what, const std::error_code& error);
// Durability error to NTSTATUS; a device error is logged with `what` (the name concerned) and
// its cause, since the client's status says nothing of it.
std::uint32_t gate_status(std::string_view what, const durability::GateError& error);

// A file or folder that another command kept (a rename, removal or commit that waits for the
// bucket) longer than the open files' wait bound: answered as the device error of a bucket that
// does not answer, and logged with `what`.
std::uint32_t names_busy(std::string_view what);

// "\" + components joined by "\" ("\" for the root).
std::string share_relative(std::string_view name);
// The share-relative path without leading backslashes and with "/" separators.
std::string band_relative(std::string_view share_relative_path);
// "host path:stream", for messages.
std::string target(const Path& host_path, std::string_view stream);

// The entries of FileStreamInformation: each named stream, then "::$DATA" with the file's own
// sizes.
std::vector<smb2::info::StreamEntry> streams_of(const platform_fs::AttributeStore& store,
                                                const Path& host_path, std::uint64_t size,
                                                std::uint64_t allocation_size);

}  // namespace brantel_engine::fs_ops
