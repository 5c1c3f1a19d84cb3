// CREATE, CLOSE, READ, WRITE, FLUSH and zero-filling of a disk tree, and the mapping of host
// and durability errors to NTSTATUS.
#include "engine/share/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/blocking.hpp"
#include "engine/log.hpp"
#include "engine/smb2/file.hpp"
#include "engine/smb2/fruit.hpp"

namespace brantel_engine::fs_ops {

namespace {
using platform_fs::Fd;

constexpr std::string_view kTarget = "brantel_engine::fs_ops";
namespace cr = smb2::create;
using handles::Handle;
using handles::Kind;


// Host files are opened for the time of one request, never through a symbolic link, and only
// when they are regular files or folders.
int open_host(const Path& path, int flags, mode_t mode = 0) {
    return platform_fs::open_served(path, flags, mode);
}

std::string text(const Path& p) {
    return vfs::lossy_utf8(p.native());
}

bool is_file_kind(Kind k) {
    return k == Kind::File || k == Kind::FileStream;
}

std::string last_component(const Path& p) {
    auto name = p.filename();
    if (name.empty()) name = p.parent_path().filename();
    return name.native();
}

// Whether what the handle's name leads to is still the object it opened.
bool is_object(const Handle& h, const struct stat& st) {
    return !h.object || (static_cast<std::uint64_t>(st.st_dev) == h.object->device &&
                         static_cast<std::uint64_t>(st.st_ino) == h.object->inode);
}
bool is_object(const Handle& h, const platform_fs::HostStat& st) {
    return !h.object || (st.dev == h.object->device && st.ino == h.object->inode);
}

// A handle whose file is gone from its name: never another file's bytes.
Answer gone(const Handle& h) {
    return Answer::fail(
        io_status(text(h.host_path), std::make_error_code(std::errc::no_such_file_or_directory)));
}

}  // namespace

// Error mapping ------------------------------------------------------------------------------

std::uint32_t io_status(std::string_view what, const std::error_code& error) {
    std::uint32_t status = ntstatus::invalid_parameter;
    bool not_found = false;
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        switch (error.value()) {
            case ENOENT:
                status = ntstatus::object_name_not_found;
                not_found = true;
                break;
            case EACCES:
            case EPERM:
                status = ntstatus::access_denied;
                break;
            case EEXIST:
                status = ntstatus::object_name_collision;
                break;
            case ENOTDIR:
                status = ntstatus::not_a_directory;
                break;
            case EISDIR:
                status = ntstatus::file_is_a_directory;
                break;
            case ENOTEMPTY:
                status = ntstatus::directory_not_empty;
                break;
            case ENOSPC:
            case EDQUOT:
                status = ntstatus::disk_full;
                break;
            case ENAMETOOLONG:
                status = ntstatus::name_too_long;
                break;
            default:
                break;
        }
    }
    log::emit(not_found ? log::Level::debug : log::Level::warn, kTarget,
              "host I/O error mapped to a status",
              {{"what", std::string(what)}, {"error", error.message()}});
    return status;
}

std::uint32_t gate_status(std::string_view what, const durability::GateError& error) {
    using K = durability::GateError::Kind;
    switch (error.kind) {
        case K::Storage:
        case K::LocalStorage:
            // The client learns only that the device failed; the cause is kept here.
            log::emit(log::Level::warn, kTarget, "durability failure answered as a device error",
                      {{"what", std::string(what)}, {"error", error.text()}});
            return ntstatus::io_device_error;
        case K::TooLarge:
            return ntstatus::invalid_parameter;
        case K::QuotaExceeded:
            return ntstatus::disk_full;
    }
    return ntstatus::io_device_error;
}

std::uint32_t names_busy(std::string_view what) {
    log::emit(log::Level::warn, kTarget,
              "a file another command keeps while it waits for the bucket did not come free in time",
              {{"what", std::string(what)}});
    return ntstatus::io_device_error;
}

// Path helpers ---------------------------------------------------------------------------------

std::string share_relative(std::string_view name) {
    auto comps = vfs::split_name(name);
    std::string out;
    if (comps.ok())
        for (const auto& c : *comps) out += "\\" + c;
    return out.empty() ? "\\" : out;
}

std::string band_relative(std::string_view path) {
    std::size_t start = path.find_first_not_of('\\');
    if (start == std::string_view::npos) return {};
    std::string out(path.substr(start));
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string target(const Path& host_path, std::string_view stream) {
    return text(host_path) + ":" + std::string(stream);
}

// Construction -------------------------------------------------------------------------------

FileOps::FileOps(std::string share_name, std::optional<Path> host_folder)
    : share_name_(std::move(share_name)) {
    if (host_folder) {
        root_.emplace(std::move(*host_folder), true);
        attrs_ = platform_fs::AttributeStore(root_->sidecar_dir());
    }
}

FileOps FileOps::with_bands(std::string share_name, std::optional<Path> host_folder,
                            std::shared_ptr<BandGate> bands,
                            std::shared_ptr<handles::OpenFiles> open) {
    FileOps ops(std::move(share_name), std::move(host_folder));
    if (open) ops.open_ = std::move(open);
    ops.bands_ = std::move(bands);
    if (ops.bands_) ops.bands_->share_names(ops.open_->names());
    return ops;
}

std::optional<Answer> FileOps::resolve_answered(std::string_view name, Path& out) const {
    auto resolved = root_->resolve(name);
    if (resolved.ok()) {
        out = std::move(*resolved);
        return std::nullopt;
    }
    const auto& e = resolved.error();
    if (e.kind == vfs::VfsError::Kind::Host) return Answer::fail(io_status(name, e.host));
    log::emit(log::Level::warn, kTarget, "share name refused",
              {{"name", std::string(name)}, {"error", e.text()}});
    return Answer::fail(ntstatus::object_name_invalid);
}

std::uint32_t FileOps::unkeyable(std::string_view band, std::size_t longest) const {
    if (!bands_) return ntstatus::success;
    if (longest > bands_->longest_name()) return ntstatus::name_too_long;
    if (bands_->reserved(band)) {
        // The name is well formed; it is the daemon's own. Refused as a name the client may not
        // make, which every client shows plainly.
        log::emit(log::Level::warn, kTarget,
                  "a name whose object key the share keeps for itself refused",
                  {{"name", std::string(band)}});
        return ntstatus::access_denied;
    }
    return ntstatus::success;
}

FileOps::Held FileOps::held(HandleTable& table, const FileId& id) const {
    Held out;
    out.handle = table.get(id);
    if (out.handle && out.handle->object) {
        out.object = out.handle->object;
        out.use = std::shared_lock(out.object->use, std::defer_lock);
        if (!blocking::acquire_until(out.use, open_->wait_deadline())) {
            out.refused = names_busy(text(out.handle->host_path));
            return out;
        }
        open_->refresh(*out.handle);
    }
    return out;
}

std::optional<handles::NameLocks::Hold> FileOps::hold_name(
    Handle& handle, handles::NameLocks::Mode mode, handles::NameLocks::Clock::time_point deadline) {
    for (;;) {
        open_->refresh(handle);
        const std::string name = band_relative(handle.share_relative);
        auto hold = open_->names()->acquire({name}, mode, deadline);
        if (!hold) return std::nullopt;
        // A rename changes names only while it holds them: one that ended while this waited
        // may have moved the object first.
        open_->refresh(handle);
        if (band_relative(handle.share_relative) == name) return hold;
    }
}

std::string FileOps::on_disk(const Path& host) const {
    std::string out;
    for (const auto& c : host.lexically_relative(root_->root())) {
        if (c.empty() || c == ".") continue;
        out += "\\" + c.native();
    }
    return out.empty() ? "\\" : out;
}

std::uint64_t FileOps::stream_length(const Path& path, std::string_view stream) const {
    auto value = vfs::read_stream(attrs_, path, stream);
    if (!value.ok() || !value->has_value()) return 0;
    return (*value)->size();
}

std::optional<std::string> FileOps::existing_stream(const Path& path,
                                                    std::string_view stream) const {
    if (!root_->case_insensitive()) return std::nullopt;
    auto names = vfs::list_streams(attrs_, path);
    if (!names.ok()) return std::nullopt;
    return vfs::find_stream(*names, stream);
}

bool FileOps::stream_exists(const Path& path, std::string_view stream) const {
    auto value = vfs::read_stream(attrs_, path, stream);
    return !value.ok() || value->has_value();  // an unreadable stream counts as there
}

// CREATE ---------------------------------------------------------------------------------------

Answer FileOps::create(const cr::CreateRequest& req, HandleTable& table) {
    // Refused before anything is made or opened: the session holds as many handles as it may.
    if (table.full()) return Answer::fail(ntstatus::insufficient_resources);
    if (!req.name.empty() && req.name[0] == ':')
        return Answer::fail(ntstatus::object_name_not_found);
    if (!root_) return Answer::fail(ntstatus::object_path_not_found);

    std::string_view name = req.name;
    while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
    auto split = vfs::split_stream(name);
    auto comps = vfs::validate_name(split.base);
    if (!comps.ok()) return Answer::fail(ntstatus::object_name_invalid);
    // A NUL would cut the attribute name short and address another stream.
    if (split.stream && split.stream->find('\0') != std::string::npos)
        return Answer::fail(ntstatus::object_name_invalid);

    enum class Action { Open, Truncate, StreamKeep, StreamTruncate, CreateFile, CreateFolder };
    Action action;
    std::uint8_t create_action;
    const std::uint8_t disp = req.create_disposition;
    const bool want_dir = (req.create_options & cr::options::directory_file) != 0;
    Path host;
    std::string relative;  // the name as on disk
    // The name is held from here to the end of the CREATE: a rename of it, or of a folder above
    // it, comes before or after, never between the look and the open, so the open never acts on
    // a name that moved and the bucket's key for it is the one it has. A name that is not there
    // yet is held as a change: two creations of it, in whatever spelling, or a creation and a
    // rename onto it, come one after the other, and the second finds the first's file.
    std::optional<handles::NameLocks::Hold> hold;
    // What this CREATE made, taken away again if it fails after making it: a client told that the
    // name could not be made never finds it made. Undone under the name still held (declared
    // after it), so nobody else met the file or folder meanwhile.
    struct Undo {
        Path path;
        bool folder = false;
        std::uint64_t dev = 0, ino = 0;
        bool armed = false;
        void made(const Path& at, bool is_folder, std::uint64_t device, std::uint64_t inode) {
            path = at;
            folder = is_folder;
            dev = device;
            ino = inode;
            armed = true;
        }
        ~Undo() {
            if (!armed) return;
            auto st = platform_fs::stat_nofollow(path);
            if (!st.ok() || st->dev != dev || st->ino != ino) return;
            if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0)
                (void)platform_fs::sync_parent(path);
        }
    } undo;
    // Another client may create the name between the look and the creation: a disposition that
    // opens what is there then looks again and opens it, as if it had come first.
    for (int attempt = 1;; ++attempt) {
        // What the name leads to is looked at before it is held and again after: a change that
        // held it in between may have made, moved or removed it.
        std::string held;
        auto held_mode = handles::NameLocks::Mode::Use;
        for (;;) {
            if (auto refused = resolve_answered(split.base, host)) return *refused;
            relative = on_disk(host);
            const bool absent = !platform_fs::stat_follow(host).ok();
            const auto wanted = absent ? handles::NameLocks::Mode::Change : handles::NameLocks::Mode::Use;
            if (hold && relative == held &&
                (held_mode == handles::NameLocks::Mode::Change || wanted == held_mode))
                break;
            // A new name the bucket could not key is refused before anything is made.
            if (absent) {
                const std::string band = band_relative(relative);
                if (auto refused = unkeyable(band, band.size())) return Answer::fail(refused);
            }
            hold.reset();
            hold = open_->names()->acquire({band_relative(relative)}, wanted, open_->wait_deadline());
            if (!hold) return Answer::fail(names_busy(relative));
            held = relative;
            held_mode = wanted;
        }
        // The share's own folder is never removed: a delete asked as it is opened is refused
        // then, so that no handle of it carries one, whatever other handles of it are open.
        if (!split.stream && (req.create_options & cr::options::delete_on_close) &&
            handles::same_host_path(host, root_->root()))
            return Answer::fail(ntstatus::access_denied);

        if (comps->size() >= 2 && !split.stream) {
            auto parent = platform_fs::stat_follow(host.parent_path());
            if (!parent.ok()) return Answer::fail(ntstatus::object_path_not_found);
            if (!parent->is_dir()) return Answer::fail(ntstatus::not_a_directory);
        }

        auto present = platform_fs::stat_follow(host);
        // Stream names match as file names do: an existing stream is used in its own spelling.
        if (split.stream && present.ok()) {
            if (auto spelled = existing_stream(host, *split.stream))
                split.stream = std::move(*spelled);
        }
        if (!present.ok()) {
            if (disp == cr::disposition::supersede || disp == cr::disposition::open ||
                disp == cr::disposition::overwrite)
                return Answer::fail(ntstatus::object_name_not_found);
            action = want_dir ? Action::CreateFolder : Action::CreateFile;
            create_action = cr::action::created;
        } else if (!present->is_dir() && !present->is_regular()) {
            // Only regular files and folders are served; a FIFO, socket or device placed in the
            // folder on disk is refused before anything could wait on it.
            log::emit(log::Level::warn, kTarget, "special file in the share refused",
                      {{"path", text(host)}});
            return Answer::fail(ntstatus::access_denied);
        } else if (split.stream && !stream_exists(host, *split.stream) &&
                   (disp == cr::disposition::open || disp == cr::disposition::overwrite)) {
            // Opening a stream that is not there finds nothing, as for a missing file; only a
            // disposition that creates brings a stream into being.
            return Answer::fail(ntstatus::object_name_not_found);
        } else if (disp == cr::disposition::create && split.stream &&
                   !stream_exists(host, *split.stream)) {
            // A new stream on an existing file: what is created is the stream, which is not there.
            action = Action::StreamTruncate;
            create_action = cr::action::created;
        } else {
            bool is_dir = present->is_dir();
            // Creating a name that exists is a collision whatever kind of object holds the name.
            if (disp == cr::disposition::create)
                return Answer::fail(ntstatus::object_name_collision);
            if (want_dir) {
                if (!is_dir) return Answer::fail(ntstatus::not_a_directory);
            } else if ((req.create_options & cr::options::non_directory_file) && is_dir) {
                return Answer::fail(ntstatus::file_is_a_directory);
            }
            bool truncating = !is_dir && (disp == cr::disposition::supersede ||
                                          disp == cr::disposition::overwrite ||
                                          disp == cr::disposition::overwrite_if);
            create_action = truncating ? cr::action::overwritten : cr::action::opened;
            // A stream that is not there yet is created, whatever the disposition that allows it.
            if (split.stream && !stream_exists(host, *split.stream))
                create_action = cr::action::created;
            if (split.stream)
                action = truncating ? Action::StreamTruncate : Action::StreamKeep;
            else
                action = truncating ? Action::Truncate : Action::Open;
        }

        if (action != Action::CreateFile && action != Action::CreateFolder) break;
        std::error_code made;
        if (action == Action::CreateFile) {
            Fd fd(open_host(host, O_RDWR | O_CREAT | O_EXCL, 0640));
            struct stat st {};
            if (!fd.ok()) {
                made = platform_fs::last_error();
            } else {
                if (::fstat(fd.get(), &st) == 0)
                    undo.made(host, false, static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino));
                if (bands_) bands_->note_created(host);
            }
        } else if (::mkdir(host.c_str(), 0750) != 0) {
            made = platform_fs::last_error();
        } else if (auto st = platform_fs::stat_nofollow(host); st.ok()) {
            undo.made(host, true, st->dev, st->ino);
        }
        if (!made) {
            (void)platform_fs::sync_parent(host);
            break;
        }
        if (made != std::errc::file_exists || disp == cr::disposition::create || attempt == 3)
            return Answer::fail(io_status(text(host), made));
    }

    switch (action) {
        case Action::Open:
            break;
        case Action::Truncate: {
            if (bands_) {
                // The upload must restart at the new length, or the bucket would keep the old
                // tail behind the new head.
                const std::string band = band_relative(relative);
                auto cut = bands_->truncate(band, host, 0);
                if (!cut.ok()) {
                    log::emit(log::Level::warn, kTarget, "truncation failed",
                              {{"path", text(host)}, {"error", cut.error().text()}});
                    return Answer::fail(gate_status(band, cut.error()));
                }
                break;
            }
            Fd fd(open_host(host, O_WRONLY));
            int rc = fd.ok() ? 0 : -1;
            if (fd.ok()) {
                while ((rc = ::ftruncate(fd.get(), 0)) != 0 && errno == EINTR) {
                }
            }
            if (rc != 0) {
                auto ec = platform_fs::last_error();
                log::emit(log::Level::warn, kTarget, "truncation failed",
                          {{"path", text(host)}, {"error", ec.message()}});
                return Answer::fail(io_status(text(host), ec));
            }
            break;
        }
        case Action::StreamKeep:
        case Action::StreamTruncate: {
            const std::string& stream = *split.stream;
            bool write_empty = action == Action::StreamTruncate;
            if (!write_empty) {
                auto value = vfs::read_stream(attrs_, host, stream);
                if (!value.ok()) {
                    log::emit(log::Level::warn, kTarget, "stream read failed",
                              {{"path", text(host)},
                               {"stream", stream},
                               {"error", value.error().message()}});
                    return Answer::fail(io_status(target(host, stream), value.error()));
                }
                write_empty = !value->has_value();
            }
            if (write_empty) {
                auto wrote = vfs::write_stream(attrs_, host, stream, {});
                if (!wrote.ok()) {
                    log::emit(log::Level::warn, kTarget, "stream write failed",
                              {{"path", text(host)},
                               {"stream", stream},
                               {"error", wrote.error().message()}});
                    return Answer::fail(io_status(target(host, stream), wrote.error()));
                }
            }
            break;
        }
        case Action::CreateFile:
        case Action::CreateFolder:
            break;  // made above
    }

    auto st = platform_fs::stat_follow(host);
    if (!st.ok()) return Answer::fail(ntstatus::object_path_not_found);

    vfs::Meta meta = vfs::from_metadata(*st, last_component(host));
    if (comps->empty()) meta.attributes = vfs::kAttrNormal;
    if (split.stream) {
        std::uint64_t len = stream_length(host, *split.stream);
        meta.end_of_file = len;
        meta.allocation_size = len;
    }

    Handle handle;
    handle.host_path = host;
    handle.share_relative = relative;
    handle.share_name = share_name_;
    if (st->is_dir())
        handle.kind = split.stream ? Kind::FolderStream : Kind::Folder;
    else
        handle.kind = split.stream ? Kind::FileStream : Kind::File;
    handle.write_through = (req.create_options & cr::options::write_through) != 0;
    handle.stream = split.stream;
    handle.granted_access = (req.desired_access & cr::access::maximum_allowed)
                                ? cr::access::file_all_access
                                : req.desired_access;
    handle.delete_on_close = (req.create_options & cr::options::delete_on_close) != 0;
    // Any handle that may change the file's data: a write, or a new end of file.
    handle.writer = handle.kind == Kind::File &&
                    (handle.granted_access & (cr::access::maximum_allowed | cr::access::file_write_data |
                                              cr::access::file_append_data | cr::access::delete_)) != 0;
    if (auto refused = open_->attach(handle, st->dev, st->ino); refused != ntstatus::success)
        return Answer::fail(refused);
    // A new or truncated file is not in the bucket as it now is: its CLOSE commits it.
    if (bands_ && handle.kind == Kind::File &&
        (action == Action::CreateFile || action == Action::Truncate)) {
        handle.object->unsent.store(true);
        handle.wrote = true;
    }
    const std::uint32_t granted = handle.granted_access;
    FileId id = table.insert(std::move(handle));

    cr::CreateResponse resp;
    resp.contexts = smb2::fruit::response_contexts(req, granted);
    resp.oplock_level = std::any_of(resp.contexts.begin(), resp.contexts.end(),
                                    [](const auto& c) { return smb2::fruit::is_lease(c); })
                            ? smb2::fruit::oplock_level_lease
                            : 0;
    resp.creation_time = meta.creation_time;
    resp.last_access_time = meta.last_access_time;
    resp.last_write_time = meta.last_write_time;
    resp.change_time = meta.change_time;
    resp.allocation_size = meta.allocation_size;
    resp.end_of_file = meta.end_of_file;
    resp.file_attributes = meta.attributes;
    resp.file_id = id;
    resp.create_action = create_action;
    auto body = resp.encode();
    if (!body.ok()) {
        // The client never learns this id, so it must not stay open in the table.
        if (auto taken = table.take(id)) {
            (void)open_->release(taken->first);
            if (taken->first.object) open_->drop(taken->first.object, taken->first.stream);
        }
        return Answer::fail(ntstatus::insufficient_resources);
    }
    undo.armed = false;
    return Answer::ok(std::move(*body));
}

// CLOSE ----------------------------------------------------------------------------------------

Answer FileOps::close(const FileId& id, std::uint16_t flags, HandleTable& table) {
    Handle* open = table.get(id);
    if (!open) return Answer::fail(ntstatus::file_closed);

    // The commit, under the file's name: a rename or removal of the file, of a folder above it
    // or of a file it replaces comes wholly before or wholly after it, so the object ends under
    // the name the file has. A file whose delete is asked is not committed: it goes. The unsent
    // bytes are the file's, not a handle's: the CLOSE of a handle that changed the file commits
    // them whatever other handles stay open, and so does the CLOSE of the last handle that may
    // write them; a reader's CLOSE answers at once and leaves a file others write alone.
    std::uint32_t committed = ntstatus::success;
    const handles::StopWriting stopped = open_->stop_writing(*open);
    const bool going = open->delete_on_close || stopped.delete_pending;
    if (bands_ && is_file_kind(open->kind) && open->object && !going &&
        (stopped.last_writer || open->wrote) && open->object->unsent.exchange(false)) {
        // One bound for all the commit waits for before its own requests: its name, and what
        // must come before any commit.
        const auto deadline = open_->wait_deadline();
        auto hold = hold_name(*open, handles::NameLocks::Mode::Use, deadline);
        if (!hold) {
            // The name stays busy with work that waits for the bucket: the commit waits with the
            // commits that failed, for the bucket to answer.
            committed = names_busy(text(open->host_path));
            open->object->unsent.store(true);
            owe_commit(*open);
        } else {
            const std::string band = band_relative(open->share_relative);
            auto done = bands_->finish(band, open->host_path, deadline);
            if (!done.ok()) {
                open->object->unsent.store(true);
                committed = gate_status(band, done.error());
            }
        }
    }

    Handle h = std::move(table.take(id)->first);
    // What this close removes: its own object or stream when it was the last handle of it and a
    // delete is pending, whichever handle asked for the delete. The object stays in the table,
    // refusing opens and followed by renames, until it is gone.
    const handles::Release release = open_->release(h);
    if (release.remove_object || release.remove_stream) {
        if (auto removed = remove_released(h, release); removed != ntstatus::success)
            return Answer::fail(removed);
    } else if (committed != ntstatus::success) {
        return Answer::fail(committed);
    }

    std::optional<vfs::Meta> attributes;
    if (flags & smb2::file::close_flag_postquery_attrib) {
        auto st = platform_fs::stat_follow(h.host_path);
        if (st.ok()) {
            attributes = vfs::from_metadata(*st, last_component(h.host_path));
            if (h.stream) {
                std::uint64_t len = stream_length(h.host_path, *h.stream);
                attributes->end_of_file = len;
                attributes->allocation_size = len;
            }
        }
    }
    return Answer::ok(smb2::file::close_response(attributes));
}

std::uint32_t FileOps::remove_released(Handle& h, const handles::Release& release) {
    struct Drop {
        handles::OpenFiles& open;
        const std::shared_ptr<handles::OpenObject>& object;
        const std::optional<std::string>& stream;
        ~Drop() {
            if (object) open.drop(object, stream);
        }
    } drop{*open_, h.object, h.stream};
    open_->refresh(h);
    // The share's own folder is never removed, whatever a client marks: refused before anything
    // waits for it.
    if (release.remove_object && root_ && handles::same_host_path(h.host_path, root_->root()))
        return ntstatus::access_denied;

    // A stream's removal changes only the stream: the file keeps its name, its bytes and its
    // object. It holds the file's name as a use, so that no rename or removal of the file comes
    // between the look and the removal, and neither waits for the commands of other names nor
    // keeps them waiting (a change of the root's name would reach every name of the share).
    if (release.remove_stream && h.stream && !release.remove_object) {
        auto hold = hold_name(h, handles::NameLocks::Mode::Use, open_->wait_deadline());
        if (!hold) return names_busy(target(h.host_path, *h.stream));
        auto gone = vfs::delete_stream(attrs_, h.host_path, *h.stream);
        if (!gone.ok() && gone.error() != std::errc::no_such_file_or_directory)
            return io_status(target(h.host_path, *h.stream), gone.error());
        return ntstatus::success;
    }

    const bool folder = h.object ? h.object->folder : handles::is_folder(h.kind);
    // A removal that gives up keeps the file, and with it the bytes a deleting CLOSE did not
    // commit: they are owed to the bucket like any commit that could not run.
    auto kept = [&] {
        if (bands_ && release.remove_object && !folder && h.object && h.object->unsent.load())
            owe_commit(h);
        return names_busy(text(h.host_path));
    };
    // The removal holds the name, as a rename does, and waits for the commands still using the
    // object, both within the wait bound.
    const auto deadline = open_->wait_deadline();
    auto hold = hold_name(h, handles::NameLocks::Mode::Change, deadline);
    if (!hold) return kept();
    std::unique_lock<std::shared_timed_mutex> removing;
    if (h.object) {
        removing = std::unique_lock(h.object->use, std::defer_lock);
        if (!blocking::acquire_until(removing, deadline)) return kept();
        open_->refresh(h);
    }

    const std::string name = band_relative(h.share_relative);
    std::error_code removal;
    if (release.remove_stream && h.stream) {
        auto gone = vfs::delete_stream(attrs_, h.host_path, *h.stream);
        if (!gone.ok()) removal = gone.error();
    }
    if (!removal && release.remove_object) {
        if (folder && bands_) {
            auto entries = root_->list(h.host_path);
            if (!entries.ok()) return io_status(text(h.host_path), entries.error().host);
            if (!entries->empty()) return ntstatus::directory_not_empty;
        }
        // Written down before the share removes anything; the bucket follows after, and what it
        // has not done within the wait bound goes on in the background, the name kept until then.
        const std::uint64_t change = bands_ ? bands_->begin_removal(name, folder) : 0;
        if (!folder) {
            // Streams kept in sidecar files would outlive the file; drop them first.
            auto st = platform_fs::stat_nofollow(h.host_path);
            if (st.ok() && st->nlink <= 1) {
                auto streams = vfs::list_streams(attrs_, h.host_path);
                if (streams.ok())
                    for (const auto& s : *streams) (void)vfs::delete_stream(attrs_, h.host_path, s);
            }
        }
        removal = open_->remove(h.host_path, folder, h.object);
        if (removal && removal != std::errc::no_such_file_or_directory) {
            if (bands_) {
                bands_->undo_change(change);
                // Still there, with what it holds: committed later like any file whose commit
                // could not run.
                if (!folder) owe_commit(h);
            }
        } else {
            (void)platform_fs::sync_parent(h.host_path);
            if (bands_) bands_->finish_removal(change, std::move(*hold), deadline);
        }
    }
    if (removal && removal != std::errc::no_such_file_or_directory)
        return io_status(text(h.host_path), removal);
    return ntstatus::success;
}

void FileOps::owe_commit(Handle& h) {
    // Owed under the name the file has now: a rename of it, or of a folder above it, may have
    // moved it while its commit waited, and may move it again while it is handed over.
    for (;;) {
        open_->refresh(h);
        const std::string name = h.share_relative;
        const bool found = bands_->defer(band_relative(name), h.host_path);
        open_->refresh(h);
        if (h.share_relative != name) continue;
        if (!found)
            log::emit(log::Level::warn, kTarget, "a file whose commit waits is gone from its name",
                      {{"path", text(h.host_path)}});
        return;
    }
}

std::vector<CloseFailure> FileOps::close_all(HandleTable& table) {
    std::vector<CloseFailure> failures;
    // Newest first: what a session opened inside a folder is closed before the folder, so a
    // folder marked delete-on-close is empty by the time its own CLOSE runs.
    auto ids = table.ids();
    std::reverse(ids.begin(), ids.end());
    for (const FileId& id : ids) {
        const Handle* h = table.get(id);
        if (!h || h->share_name != share_name_) continue;
        Answer a = close(id, 0, table);
        if (a.status != ntstatus::success) failures.push_back(CloseFailure{id, a.status});
    }
    return failures;
}

// READ -----------------------------------------------------------------------------------------

Answer FileOps::read(const FileId& id, std::uint64_t offset, std::uint32_t length,
                     std::uint32_t /*minimum_count: not applied*/, HandleTable& table) {
    // A READ that must bring the file's bytes back from the bucket fetches them by the file's
    // name: it holds that name as a use, taken before the object as every command takes names
    // first, so that it waits for a change of the name until the bucket has followed it, and a
    // change queued before it never waits for it. A READ of local bytes holds no name.
    std::optional<handles::NameLocks::Hold> fetching;
    if (Handle* h = table.get(id); bands_ && h && h->kind == Kind::File && h->object) {
        open_->refresh(*h);
        if (bands_->read_waits(band_relative(h->share_relative), h->host_path)) {
            fetching = hold_name(*h, handles::NameLocks::Mode::Use, open_->wait_deadline());
            if (!fetching) return Answer::fail(names_busy(text(h->host_path)));
        }
    }
    Held found = held(table, id);
    Handle* h = found.handle;
    if (!h) return Answer::fail(ntstatus::file_closed);
    if (found.refused) return Answer::fail(found.refused);
    if (handles::is_folder(h->kind)) return Answer::fail(ntstatus::file_is_a_directory);
    if ((h->granted_access & (cr::access::file_read_data | cr::access::maximum_allowed)) == 0)
        return Answer::fail(ntstatus::access_denied);
    if (length > std::min<std::uint64_t>(io_cap_, kDefaultIoCap))
        return Answer::fail(ntstatus::invalid_parameter);
    // A range that ends past the largest host file offset names no position of any file.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - length)
        return Answer::fail(ntstatus::invalid_parameter);
    // Reading nothing succeeds wherever it starts: the end of the file is not reached by it.
    if (length == 0) {
        auto body = smb2::file::ReadResponse::encode({});
        if (!body.ok()) return Answer::fail(ntstatus::insufficient_resources);
        return Answer::ok(std::move(*body));
    }

    if (h->kind == Kind::FileStream) {
        auto value = vfs::read_stream(attrs_, h->host_path, *h->stream);
        if (!value.ok())
            return Answer::fail(io_status(target(h->host_path, *h->stream), value.error()));
        if (!value->has_value()) return Answer::fail(ntstatus::end_of_file);
        const wire::Bytes& v = **value;
        std::uint64_t from = std::min<std::uint64_t>(offset, v.size());
        std::uint64_t to = std::min<std::uint64_t>(
            offset > UINT64_MAX - length ? UINT64_MAX : offset + length, v.size());
        if (to <= from) return Answer::fail(ntstatus::end_of_file);
        auto body = smb2::file::ReadResponse::encode(
            wire::ByteView(v.data() + from, static_cast<std::size_t>(to - from)));
        if (!body.ok()) return Answer::fail(ntstatus::insufficient_resources);
        return Answer::ok(std::move(*body));
    }

    Fd fd(open_host(h->host_path, O_RDONLY));
    if (!fd.ok()) return Answer::fail(io_status(text(h->host_path), platform_fs::last_error()));
    struct stat st {};
    const bool known = ::fstat(fd.get(), &st) == 0;
    if (known && !is_object(*h, st)) return gone(*h);
    std::uint64_t size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size != 0 && offset >= size) return Answer::fail(ntstatus::end_of_file);
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Answer::fail(ntstatus::end_of_file);
    const std::string band = band_relative(h->share_relative);
    // Held until the bytes are read: a commit cannot empty the file in between.
    BandGate::ReadHold hold;
    if (bands_ && bands_->is_band(band)) {
        auto staged = bands_->restage(band, h->host_path, fd.get(), offset, length);
        if (!staged.ok()) return Answer::fail(gate_status(band, staged.error()));
        hold = std::move(*staged);
    }
    wire::Bytes buf(length);
    ssize_t n;
    do {
        n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Answer::fail(io_status(text(h->host_path), platform_fs::last_error()));
    if (n == 0) return Answer::fail(ntstatus::end_of_file);
    buf.resize(static_cast<std::size_t>(n));
    auto body = smb2::file::ReadResponse::encode(buf);
    if (!body.ok()) return Answer::fail(ntstatus::insufficient_resources);
    return Answer::ok(std::move(*body));
}

// WRITE ----------------------------------------------------------------------------------------

Answer FileOps::write(wire::ByteView data, std::uint64_t offset, const FileId& id,
                      std::uint32_t flags, HandleTable& table) {
    Held found = held(table, id);
    Handle* h = found.handle;
    if (!h) return Answer::fail(ntstatus::file_closed);
    if (found.refused) return Answer::fail(found.refused);
    if (handles::is_folder(h->kind)) return Answer::fail(ntstatus::file_is_a_directory);
    if ((h->granted_access & (cr::access::maximum_allowed | cr::access::file_write_data |
                              cr::access::file_append_data)) == 0)
        return Answer::fail(ntstatus::access_denied);
    if (data.size() > UINT32_MAX) return Answer::fail(ntstatus::insufficient_resources);

    if (h->kind == Kind::FileStream) {
        auto value = vfs::read_stream(attrs_, h->host_path, *h->stream);
        if (!value.ok())
            return Answer::fail(io_status(target(h->host_path, *h->stream), value.error()));
        wire::Bytes v = value->has_value() ? std::move(**value) : wire::Bytes{};
        std::uint64_t end = offset > UINT64_MAX - data.size() ? UINT64_MAX : offset + data.size();
        if (end > vfs::kMaxStreamSize) return Answer::fail(ntstatus::invalid_parameter);
        if (v.size() < end) v.resize(static_cast<std::size_t>(end), 0);
        std::copy(data.begin(), data.end(), v.begin() + static_cast<std::ptrdiff_t>(offset));
        auto wrote = vfs::write_stream(attrs_, h->host_path, *h->stream, v);
        if (!wrote.ok())
            return Answer::fail(io_status(target(h->host_path, *h->stream), wrote.error()));
    } else if (bands_) {
        auto st = platform_fs::stat_follow(h->host_path);
        if (!st.ok() || !is_object(*h, *st)) return gone(*h);
        const std::string band = band_relative(h->share_relative);
        auto wrote = bands_->write(band, h->host_path, offset, data);
        // Whatever this write left in the upload and the staging file, failed or not, the CLOSE
        // of the file's last writer commits. Marked once the write is done, so that no CLOSE
        // commits before the bytes it promises are there.
        if (h->object) h->object->unsent.store(true);
        h->wrote = true;
        if (!wrote.ok()) return Answer::fail(gate_status(band, wrote.error()));
    } else {
        Fd fd(open_host(h->host_path, O_WRONLY));
        if (!fd.ok()) return Answer::fail(io_status(text(h->host_path), platform_fs::last_error()));
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && !is_object(*h, st)) return gone(*h);
        if (offset > static_cast<std::uint64_t>(INT64_MAX) - data.size())
            return Answer::fail(ntstatus::invalid_parameter);
        auto wrote = platform_fs::pwrite_all(fd.get(), data, offset);
        if (!wrote.ok()) return Answer::fail(io_status(text(h->host_path), wrote.error()));
    }

    if ((flags & smb2::file::write_flag_write_through) || h->write_through) {
        auto synced = platform_fs::sync_path(h->host_path);
        if (!synced.ok()) return Answer::fail(io_status(text(h->host_path), synced.error()));
    }
    return Answer::ok(smb2::file::WriteResponse::encode(static_cast<std::uint32_t>(data.size())));
}

// FLUSH ----------------------------------------------------------------------------------------

bool FileOps::flush_waits(const FileId& id, HandleTable& table) {
    Held found = held(table, id);
    const Handle* h = found.handle;
    if (!h || found.refused || !is_file_kind(h->kind) || !bands_) return false;
    return bands_->pending(band_relative(h->share_relative)) > 0;
}

Answer FileOps::flush(const FileId& id, HandleTable& table) {
    Held found = held(table, id);
    const Handle* h = found.handle;
    if (!h) return Answer::fail(ntstatus::file_closed);
    if (found.refused) return Answer::fail(found.refused);
    if (bands_ && is_file_kind(h->kind)) {
        const std::string band = band_relative(h->share_relative);
        auto flushed = bands_->flush(band);
        if (!flushed.ok()) return Answer::fail(gate_status(band, flushed.error()));
    }
    auto synced = platform_fs::sync_path(h->host_path);
    if (!synced.ok()) return Answer::fail(io_status(text(h->host_path), synced.error()));
    return Answer::ok(smb2::file::flush_response());
}

// Zero-filling ---------------------------------------------------------------------------------

std::uint32_t FileOps::zero_data(const Path& host_path, std::uint64_t offset,
                                 std::uint64_t length) {
    Fd fd(open_host(host_path, O_WRONLY));
    if (!fd.ok()) return io_status(text(host_path), platform_fs::last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_status(text(host_path), platform_fs::last_error());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset >= size) return ntstatus::success;
    std::uint64_t remaining = std::min(length, size - offset);
    constexpr std::size_t kChunk = 1 << 20;
    const wire::Bytes zeros(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk)));
    while (remaining > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
        auto wrote = platform_fs::pwrite_all(fd.get(), wire::ByteView(zeros.data(), n), offset);
        if (!wrote.ok()) return io_status(text(host_path), wrote.error());
        offset += n;
        remaining -= n;
    }
    return ntstatus::success;
}

std::uint32_t FileOps::zero_stream(const Path& path, std::string_view stream, std::uint64_t offset,
                                   std::uint64_t length) {
    auto value = vfs::read_stream(attrs_, path, stream);
    if (!value.ok()) return io_status(target(path, stream), value.error());
    if (!value->has_value()) return ntstatus::success;
    wire::Bytes v = std::move(**value);
    if (offset >= v.size()) return ntstatus::success;
    std::uint64_t n = std::min<std::uint64_t>(length, v.size() - offset);
    std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(offset), n, 0);
    auto wrote = vfs::write_stream(attrs_, path, stream, v);
    if (!wrote.ok()) return io_status(target(path, stream), wrote.error());
    return ntstatus::success;
}

std::uint32_t FileOps::resize_stream(const Path& host_path, std::string_view stream,
                                     std::uint64_t length) {
    if (length > vfs::kMaxStreamSize) return ntstatus::invalid_parameter;
    auto value = vfs::read_stream(attrs_, host_path, stream);
    wire::Bytes v = (value.ok() && value->has_value()) ? std::move(**value) : wire::Bytes{};
    v.resize(static_cast<std::size_t>(length), 0);
    auto wrote = vfs::write_stream(attrs_, host_path, stream, v);
    if (!wrote.ok()) return io_status(target(host_path, stream), wrote.error());
    return ntstatus::success;
}

}  // namespace brantel_engine::fs_ops
