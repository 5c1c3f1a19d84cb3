// QUERY_INFO, SET_INFO, QUERY_DIRECTORY and IOCTL of a disk tree: which information classes and
// control codes the share answers, and from which host facts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/blocking.hpp"
#include "engine/auth/crypto.hpp"
#include "engine/share/fs_ops.hpp"
#include "engine/log.hpp"

namespace brantel_engine::fs_ops {
namespace {
constexpr std::uint8_t kFileAlternateNameInformation = 21;
}  // namespace

namespace {

namespace cr = smb2::create;
namespace info = smb2::info;
using handles::Handle;
using handles::Kind;

constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;
constexpr std::string_view kTarget = "brantel_engine::fs_ops";

// The longest name below `folder`, in bytes counted from its end ("/" and the rest); 0 for an
// empty folder.
std::size_t longest_below(const Path& folder) {
    std::size_t longest = 0;
    std::error_code ec;
    const std::size_t base = folder.native().size();
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        longest = std::max(longest, it->path().native().size() - base);
    return longest;
}

std::string text(const Path& p) {
    return vfs::lossy_utf8(p.native());
}

std::string last_component(const Path& p) {
    auto name = p.filename();
    if (name.empty()) name = p.parent_path().filename();
    return name.native();
}

Answer wrap(const wire::Bytes& data) {
    auto body = info::query_info_response(data);
    if (!body.ok()) return Answer::fail(ntstatus::insufficient_resources);
    return Answer::ok(std::move(*body));
}

struct timespec from_filetime(std::uint64_t ft) {
    struct timespec ts {};
    if (ft <= kFiletimeUnixEpoch) return ts;
    std::uint64_t since = ft - kFiletimeUnixEpoch;
    ts.tv_sec = static_cast<time_t>(since / 10'000'000ULL);
    ts.tv_nsec = static_cast<long>((since % 10'000'000ULL) * 100);
    return ts;
}

}  // namespace

std::vector<info::StreamEntry> streams_of(const platform_fs::AttributeStore& store,
                                          const Path& host_path, std::uint64_t size,
                                          std::uint64_t allocation_size) {
    std::vector<info::StreamEntry> out;
    auto names = vfs::list_streams(store, host_path);
    if (names.ok()) {
        for (const auto& n : *names) {
            auto value = vfs::read_stream(store, host_path, n);
            std::uint64_t len = (value.ok() && value->has_value()) ? (*value)->size() : 0;
            out.push_back(info::StreamEntry{":" + n + ":$DATA", len, len});
        }
    }
    out.push_back(info::StreamEntry{std::string(info::default_stream_name), size, allocation_size});
    return out;
}

// QUERY_INFO -----------------------------------------------------------------------------------

Answer FileOps::query_info(const QueryInfoRequest& req, HandleTable& table) {
    Held found = held(table, req.file_id);
    const Handle* h = found.handle;
    if (!h) return Answer::fail(ntstatus::file_closed);
    if (found.refused) return Answer::fail(found.refused);
    switch (req.info_type) {
        case info::type_file:
            return query_file_info(req, *h);
        case info::type_filesystem:
            return query_fs_info(req, *h);
        case info::type_security: {
            auto st = platform_fs::stat_follow(h->host_path);
            std::uint32_t uid = st.ok() ? st->uid : ::getuid();
            std::uint32_t gid = st.ok() ? st->gid : ::getgid();
            return wrap(info::encode_security(uid, gid));
        }
        default:
            return Answer::fail(ntstatus::invalid_info_class);
    }
}

Answer FileOps::query_file_info(const QueryInfoRequest& req, const Handle& h) {
    auto st = platform_fs::stat_follow(h.host_path);
    if (!st.ok()) return Answer::fail(ntstatus::object_name_not_found);
    vfs::Meta meta = vfs::from_metadata(*st, last_component(h.host_path));
    const std::uint64_t own_size = meta.end_of_file;
    const std::uint64_t own_alloc = meta.allocation_size;
    if (h.stream) {
        std::uint64_t len = stream_length(h.host_path, *h.stream);
        meta.end_of_file = len;
        meta.allocation_size = len;
    }
    const bool directory = handles::is_folder(h.kind);

    wire::Bytes data;
    switch (req.info_class) {
        case info::file_class::basic:
            data = info::encode_basic(meta);
            break;
        case info::file_class::standard:
            data = info::encode_standard(meta, directory);
            break;
        case info::file_class::internal:
            data = info::encode_internal(meta.file_id);
            break;
        case info::file_class::ea:
            data = info::encode_ea();
            break;
        case info::file_class::access:
            data = info::encode_access(h.granted_access);
            break;
        case info::file_class::position:
            data = info::encode_position();
            break;
        case info::file_class::mode:
            data = info::encode_mode();
            break;
        case info::file_class::alignment:
            data = info::encode_alignment();
            break;
        case info::file_class::all: {
            auto all = info::encode_all(meta, directory, h.share_relative, h.granted_access);
            if (!all.ok()) return Answer::fail(ntstatus::insufficient_resources);
            data = std::move(*all);
            break;
        }
        case info::file_class::end_of_file:
            data = info::encode_end_of_file(meta);
            break;
        case info::file_class::stream: {
            auto entries = streams_of(attrs_, h.host_path, own_size, own_alloc);
            auto enc = info::encode_streams(entries);
            if (!enc.ok()) return Answer::fail(ntstatus::insufficient_resources);
            data = std::move(*enc);
            break;
        }
        case info::file_class::network_open:
            data = info::encode_network_open(meta);
            break;
        case info::file_class::attribute_tag:
            data = info::encode_attribute_tag(meta);
            break;
        case kFileAlternateNameInformation:
            // The share keeps no 8.3 short names; clients treat "not supported" as "none".
            return Answer::fail(ntstatus::not_supported);
        default:
            return Answer::fail(ntstatus::invalid_info_class);
    }
    if (req.output_buffer_length != 0 && req.output_buffer_length < data.size())
        return Answer::fail(ntstatus::buffer_overflow);
    return wrap(data);
}

Answer FileOps::query_fs_info(const QueryInfoRequest& req, const Handle& h) {
    auto sizes = info::VolumeSizes::of(h.host_path.native());
    if (bands_) {
        if (auto budget = bands_->budget()) {
            sizes.total_bytes = budget->quota;
            std::uint64_t left = budget->used > budget->quota ? 0 : budget->quota - budget->used;
            sizes.free_bytes = left;
            sizes.available_bytes = left;
        }
    }
    switch (req.info_class) {
        case info::fs_class::volume:
            return wrap(info::encode_fs_volume(info::filetime_now()));
        case info::fs_class::size:
            return wrap(info::encode_fs_size(sizes));
        case info::fs_class::device:
            return wrap(info::encode_fs_device());
        case info::fs_class::attribute:
            return wrap(info::encode_fs_attribute());
        case info::fs_class::full_size:
            return wrap(info::encode_fs_full_size(sizes));
        default:
            return Answer::fail(ntstatus::invalid_info_class);
    }
}

// SET_INFO -------------------------------------------------------------------------------------

Answer FileOps::set_info(const SetInfoRequest& req, HandleTable& table) {
    // A rename holds its objects itself, exclusively.
    const bool renaming = req.info_type == info::type_file && req.info_class == info::file_class::rename;
    Held found = renaming ? Held{table.get(req.file_id), {}, {}, 0} : held(table, req.file_id);
    Handle* h = found.handle;
    if (!h) return Answer::fail(ntstatus::file_closed);
    if (found.refused) return Answer::fail(found.refused);
    if (req.info_type == info::type_filesystem || req.info_type == info::type_security)
        return Answer::ok(info::set_info_response());
    if (req.info_type != info::type_file) return Answer::fail(ntstatus::invalid_info_class);

    const std::uint8_t cls = req.info_class;
    const bool data_class = cls == info::file_class::rename ||
                            cls == info::file_class::disposition ||
                            cls == info::file_class::end_of_file;
    const std::uint32_t needed =
        data_class ? (cr::access::maximum_allowed | cr::access::delete_ |
                      cr::access::file_append_data | cr::access::file_write_data)
                   : (cr::access::maximum_allowed | cr::access::file_write_attributes);
    if ((h->granted_access & needed) == 0) return Answer::fail(ntstatus::access_denied);

    Answer done;
    switch (cls) {
        case info::file_class::basic:
            done = set_basic(req, *h);
            break;
        case info::file_class::rename:
            done = rename(req, *h);
            break;
        case info::file_class::disposition:
            if (req.buffer.empty()) return Answer::fail(ntstatus::invalid_parameter);
            // The share's own folder is never removed.
            if (req.buffer[0] != 0 && root_ && handles::same_host_path(h->host_path, root_->root()))
                return Answer::fail(ntstatus::access_denied);
            // The flag is the file's: new opens are refused from now on. Clearing it takes it
            // back, and takes back this handle's own delete-on-close too.
            open_->set_delete_pending(*h, req.buffer[0] != 0);
            if (req.buffer[0] == 0) h->delete_on_close = false;
            break;
        case info::file_class::position:
        case info::file_class::mode:
        case info::file_class::allocation:
            break;
        case info::file_class::end_of_file:
            done = set_end_of_file(req, *h);
            break;
        default:
            return Answer::fail(ntstatus::invalid_info_class);
    }
    if (done.status != ntstatus::success) return done;
    return Answer::ok(info::set_info_response());
}

Answer FileOps::set_basic(const SetInfoRequest& req, const Handle& h) {
    if (req.buffer.size() < 36) return Answer::fail(ntstatus::invalid_parameter);
    wire::Reader r(req.buffer);
    const std::uint64_t access_time = *r.u64(8);
    const std::uint64_t write_time = *r.u64(16);
    const std::uint32_t attributes = *r.u32(32);

    if (attributes != 0) {
        // Share paths never hold links; one swapped in since CREATE is not followed.
        auto st = platform_fs::stat_nofollow(h.host_path);
        if (!st.ok()) return Answer::fail(io_status(text(h.host_path), st.error()));
        if (st->is_symlink())
            return Answer::fail(io_status(
                text(h.host_path), std::make_error_code(std::errc::too_many_symbolic_link_levels)));
        mode_t mode = st->mode & 07777;
        mode = (attributes & vfs::kAttrReadonly) ? (mode & ~mode_t{0222}) : (mode | 0200);
        if (::chmod(h.host_path.c_str(), mode) != 0)
            return Answer::fail(io_status(text(h.host_path), platform_fs::last_error()));
    }
    if (access_time != 0 || write_time != 0) {
        struct timespec times[2];
        times[0] = from_filetime(access_time);
        times[1] = from_filetime(write_time);
        if (access_time == 0) times[0].tv_nsec = UTIME_OMIT;
        if (write_time == 0) times[1].tv_nsec = UTIME_OMIT;
        if (::utimensat(AT_FDCWD, h.host_path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return Answer::fail(io_status(text(h.host_path), platform_fs::last_error()));
    }
    return Answer::ok({});
}

Answer FileOps::rename(const SetInfoRequest& req, Handle& h) {
    auto parsed = info::RenameInfo::parse(req.buffer);
    if (!parsed.ok()) return Answer::fail(ntstatus::invalid_parameter);
    if (!root_) return Answer::fail(ntstatus::object_path_not_found);
    auto comps = vfs::validate_name(parsed->name);
    if (!comps.ok()) return Answer::fail(ntstatus::object_name_invalid);
    // Moving the share's own folder would take the share away: refused before it waits for
    // anything (it would wait for every name of the share).
    open_->refresh(h);
    if (handles::same_host_path(h.host_path, root_->root()))
        return Answer::fail(ntstatus::access_denied);

    // Both names are held from the first step to the last, the bucket's included: a commit, an
    // open, another rename or a removal touching either (or a name below them) comes wholly
    // before or after. The new name is as on disk: an existing file or folder it leads to keeps
    // its spelling, so that it, and its object, is what the rename replaces.
    const auto deadline = open_->wait_deadline();
    std::optional<handles::NameLocks::Hold> hold;
    Path to;
    std::string to_relative;
    bool same_object = false;
    // What the names lead to is looked at before they are held and again after: a rename that
    // held them in between may have moved either.
    for (std::string looked;;) {
        open_->refresh(h);
        if (auto refused = resolve_answered(parsed->name, to)) return *refused;
        // The case-insensitive lookup finds the handle's own file when only the case of its name
        // changes; the new name is then taken as the client spelled it.
        same_object = !comps->empty() && handles::same_host_path(to, h.host_path);
        if (same_object) to = to.parent_path() / comps->back();
        to_relative = on_disk(to);
        const std::string now = band_relative(h.share_relative) + '\n' + to_relative;
        if (hold && now == looked) break;
        hold.reset();
        hold = open_->names()->acquire({band_relative(h.share_relative), band_relative(to_relative)},
                                       handles::NameLocks::Mode::Change, deadline);
        if (!hold) return Answer::fail(names_busy(to_relative));
        looked = now;
    }
    // Every open object that moves is held until its name and its bucket object have moved, so
    // that no command of another session acts on a name in between.
    const auto objects = open_->at_or_below(h.object);
    std::vector<std::unique_lock<std::shared_timed_mutex>> moving;
    for (const auto& object : objects) {
        moving.emplace_back(object->use, std::defer_lock);
        if (!blocking::acquire_until(moving.back(), deadline))
            return Answer::fail(names_busy(text(h.host_path)));
    }
    open_->refresh(h);
    // Moving the share's own folder, or anything onto it, would take the share away.
    if (handles::same_host_path(h.host_path, root_->root()) ||
        handles::same_host_path(to, root_->root()))
        return Answer::fail(ntstatus::access_denied);

    auto existing = platform_fs::stat_nofollow(to);
    if (existing.ok() && !same_object && !parsed->replace_if_exists)
        return Answer::fail(ntstatus::object_name_collision);
    // A replaced file's large stream values live in sidecar files that would outlive it.
    std::vector<std::string> replaced_sidecars;
    if (existing.ok() && !same_object && existing->is_regular() && existing->nlink <= 1)
        replaced_sidecars = attrs_.sidecars(to);
    // A file the move replaces is gone from the share once the host moved: the move cannot be
    // taken back after that.
    const bool replaces_file = existing.ok() && !same_object && existing->is_regular();

    const Path from = h.host_path;
    const std::string from_relative = h.share_relative;
    const std::string from_band = band_relative(from_relative);
    const std::string to_band = band_relative(to_relative);
    // A folder moves with everything below it, whichever handle (its own or one of its streams')
    // names it.
    const bool folder = h.object ? h.object->folder : handles::is_folder(h.kind);
    // Every name the move makes must be one the bucket can key.
    if (bands_) {
        const std::size_t longest = to_band.size() + (folder ? longest_below(from) : 0);
        if (auto refused = unkeyable(to_band, longest)) return Answer::fail(refused);
    }
    const std::uint64_t change =
        bands_ ? bands_->begin_move(from_band, to_band, folder, replaces_file ? to : Path()) : 0;
    std::error_code failed;
    std::uint64_t replaced_length = 0;
    const std::uint32_t refused = open_->rename(from, to, to_relative, failed, &replaced_length);
    if (failed || refused != ntstatus::success) {
        if (bands_) bands_->undo_change(change);
        if (failed) return Answer::fail(io_status(text(to), failed));
        return Answer::fail(refused);
    }
    if (bands_ && replaces_file) bands_->moved(change, replaced_length);

    if (bands_) {
        bool untouched = true;
        auto moved = folder ? bands_->rekey_dir(from_band, to_band, untouched)
                            : bands_->rekey(from_band, to_band, untouched);
        if (moved.ok()) {
            bands_->end_change(change);
        } else if (untouched && !replaces_file) {
            // Nothing moved in the bucket: the share takes the move back, and the client learns
            // that the bucket failed.
            (void)open_->rename(to, from, from_relative, failed);
            bands_->undo_change(change);
            return Answer::fail(gate_status(from_band, moved.error()));
        } else {
            // The share made the move and part of the bucket's followed: the rest follows once
            // the bucket answers, the names kept until then.
            log::emit(log::Level::warn, kTarget, "a rename's objects wait for the bucket",
                      {{"from", from_band}, {"to", to_band}, {"error", moved.error().text()}});
            bands_->leave_change(change, std::move(*hold));
        }
    }
    attrs_.discard_sidecars(replaced_sidecars);
    (void)platform_fs::sync_parent(to);
    if (from.parent_path() != to.parent_path()) (void)platform_fs::sync_parent(from);
    h.host_path = to;
    h.share_relative = to_relative;
    return Answer::ok({});
}

Answer FileOps::set_end_of_file(const SetInfoRequest& req, Handle& h) {
    if (req.buffer.size() < 8) return Answer::fail(ntstatus::invalid_parameter);
    const std::uint64_t length = *wire::Reader(req.buffer).u64(0);
    if (handles::is_stream(h.kind)) {
        if (length > vfs::kMaxStreamSize) return Answer::fail(ntstatus::invalid_parameter);
        std::uint32_t status = resize_stream(h.host_path, *h.stream, length);
        return status == ntstatus::success ? Answer::ok({}) : Answer::fail(status);
    }
    if (length > static_cast<std::uint64_t>(INT64_MAX))
        return Answer::fail(ntstatus::invalid_parameter);
    if (bands_ && h.kind == Kind::File) {
        const std::string band = band_relative(h.share_relative);
        auto cut = bands_->truncate(band, h.host_path, length);
        if (h.object) h.object->unsent.store(true);
        h.wrote = true;
        if (!cut.ok()) return Answer::fail(gate_status(band, cut.error()));
        return Answer::ok({});
    }
    int fd = platform_fs::open_served(h.host_path, O_RDWR);
    if (fd < 0) return Answer::fail(io_status(text(h.host_path), platform_fs::last_error()));
    int rc;
    while ((rc = ::ftruncate(fd, static_cast<off_t>(length))) != 0 && errno == EINTR) {
    }
    std::error_code ec = rc == 0 ? std::error_code{} : platform_fs::last_error();
    ::close(fd);
    if (ec) return Answer::fail(io_status(text(h.host_path), ec));
    return Answer::ok({});
}

// QUERY_DIRECTORY ------------------------------------------------------------------------------

Answer FileOps::query_directory(const smb2::dir::QueryDirectoryRequest& req, HandleTable& table) {
    namespace dir = smb2::dir;
    constexpr std::size_t kMostEntries = 1024;
    Held found = held(table, req.file_id);
    Handle* h = found.handle;
    if (!h) return Answer::fail(ntstatus::file_closed);
    if (found.refused) return Answer::fail(found.refused);
    if (!handles::is_folder(h->kind)) return Answer::fail(ntstatus::not_a_directory);

    // A listing goes on from the last name it passed (see ListingCursor); one started afresh takes
    // the place of the handle's listing only once it has sent something.
    const bool restart = (req.flags & (dir::flags::restart_scans | dir::flags::reopen)) ||
                         !h->cursor || h->cursor->pattern != req.pattern;
    handles::ListingCaches& caches = open_->listings();
    handles::ListingCursor begun;
    begun.pattern = req.pattern;
    if (restart) begun.begun = caches.begin();
    handles::ListingCursor& listing = restart ? begun : *h->cursor;
    auto folder = vfs::OpenFolder::open(h->host_path);
    if (!folder.ok()) return Answer::fail(ntstatus::object_path_not_found);

    // Only patterns of stars alone (or "*.*") match the empty name, and those match every name.
    const bool every = dir::matches_pattern(req.pattern, "");
    const auto matches = [&](const std::string& name) {
        if (every) return true;
        if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; }))
            return dir::matches_pattern(req.pattern, name);
        return dir::matches_pattern(req.pattern, vfs::lossy_utf8(name));
    };
    const std::size_t limit = std::min<std::size_t>(req.output_buffer_length, kDirectoryOutputCap);
    // The entries of this page: the names after the listing's place that are still there,
    // described now, as many as fit. The names come from the store a few at a time: about as many
    // as the page can still hold when every name is sent, so that a page takes out of it about what
    // it sends; more at once when a pattern passes names over.
    constexpr std::size_t kSmallestEntry = 112;  // a name of one character
    constexpr std::size_t kMostAtOnce = 256;
    std::vector<vfs::DirEntry> page;
    std::vector<std::string> page_names;  // each entry's name as on disk
    std::size_t bytes = 0;
    std::vector<std::string> names;
    std::size_t at = 0;
    bool end = false;  // no name follows those in `names`
    std::string last = listing.last;
    while (!listing.ended && page.size() < kMostEntries) {
        if (at == names.size()) {
            if (end) break;
            const std::size_t room =
                every ? std::min({kMostAtOnce, kMostEntries - page.size(),
                                  (limit - bytes) / kSmallestEntry + 1})
                      : kMostAtOnce;
            auto next = caches.after(*folder, last, listing.begun, table.id(), room);
            if (!next.ok()) return Answer::fail(ntstatus::object_path_not_found);
            names = std::move(next->names);
            at = 0;
            end = next->end;
            if (names.empty()) break;
        }
        const std::string& name = names[at];
        if (matches(name)) {
            if (auto entry = folder->entry(name)) {
                const std::size_t size = dir::entry_size(entry->name);
                if (size > limit - bytes) break;  // it stays first
                bytes += size;
                page.push_back(std::move(*entry));
                page_names.push_back(name);
            }
        }
        last = name;  // sent, or gone or not matched: passed for good
        ++at;
    }
    wire::Bytes out;
    auto encoded = dir::encode_entries(out, page, req.file_information_class, limit);
    if (!encoded.ok()) {
        if (encoded.error().kind == dir::EncodeError::Kind::UnservedClass)
            return Answer::fail(ntstatus::invalid_info_class);
        return Answer::fail(ntstatus::insufficient_resources);
    }
    if (*encoded < page.size()) {
        // Entries the encoder left out go on from the last one it took.
        last = *encoded > 0 ? page_names[*encoded - 1] : listing.last;
        end = false;
    }
    // The listing moves to where this page stopped; it ends once nothing is left after it.
    const auto settle = [&] {
        if (listing.ended) return;
        listing.last = std::move(last);
        listing.ended = end && at == names.size();
    };
    if (*encoded == 0) {
        if (!restart) settle();
        const bool wildcard = req.pattern.find_first_of("*?") != std::string::npos;
        return Answer::fail(wildcard ? ntstatus::no_more_files : ntstatus::no_such_file);
    }
    auto body = info::query_info_response(out);
    if (!body.ok()) return Answer::fail(ntstatus::insufficient_resources);
    settle();
    listing.info_class = req.file_information_class;
    if (restart) h->cursor = std::move(begun);
    return Answer::ok(std::move(*body));
}

// IOCTL ----------------------------------------------------------------------------------------

Answer FileOps::ioctl(const smb2::ioctl::IoctlRequest& req, HandleTable& table,
                      const ValidateNegotiate& negotiate) {
    namespace io = smb2::ioctl;
    Held found = held(table, req.file_id);
    Handle* h = found.handle;
    if (found.refused) return Answer::fail(found.refused);
    auto respond = [&](wire::ByteView output) {
        auto body = io::encode_response(req.ctl_code, req.file_id, output);
        if (!body.ok()) return Answer::fail(ntstatus::insufficient_resources);
        return Answer::ok(std::move(*body));
    };

    switch (req.ctl_code) {
        case io::code::dfs_get_referrals:
            return Answer::fail(ntstatus::not_found);
        case io::code::set_sparse:
            return respond({});
        case io::code::set_zero_data: {
            if (!h) return Answer::fail(ntstatus::file_closed);
            if (req.input.size() < 16) return Answer::fail(ntstatus::invalid_parameter);
            wire::Reader r(req.input);
            std::uint64_t offset = *r.u64(0);
            std::uint64_t beyond = *r.u64(8);
            if (beyond < offset) return Answer::fail(ntstatus::invalid_parameter);
            std::uint32_t status;
            if (h->stream) {
                // A stream's range is zeroed in the stream, never in the file that carries it.
                status = zero_stream(h->host_path, *h->stream, offset, beyond - offset);
            } else if (bands_ && h->kind == Kind::File) {
                auto zeroed = bands_->zero(band_relative(h->share_relative), h->host_path, offset,
                                           beyond - offset);
                if (h->object) h->object->unsent.store(true);
                h->wrote = true;
                status = zeroed.ok() ? ntstatus::success
                                     : gate_status(band_relative(h->share_relative), zeroed.error());
            } else {
                status = zero_data(h->host_path, offset, beyond - offset);
            }
            if (status != ntstatus::success) return Answer::fail(status);
            return respond({});
        }
        case io::code::srv_request_resume_key: {
            std::array<std::uint8_t, 16> key;
            key.fill(0xFF);
            if (h) {
                auto digest = crypto::sha256({wire::as_bytes(h->host_path.native())});
                std::copy_n(digest.begin(), 16, key.begin());
            }
            auto head = io::encode_response(req.ctl_code, req.file_id, {});
            if (!head.ok()) return Answer::fail(ntstatus::insufficient_resources);
            wire::Writer body;
            body.bytes(wire::ByteView(*head).first(16)).bytes(wire::ByteView(key));
            // Server-side copy is not offered: the key comes with a refusal.
            return Answer{body.take(), ntstatus::internal_error};
        }
        case io::code::query_network_interface_info: {
            auto out = io::query_network_interfaces(listen_);
            if (!out.ok()) return Answer::fail(ntstatus::insufficient_resources);
            return respond(*out);
        }
        case io::code::validate_negotiate_info:
            return validate_negotiate(req, negotiate);
        case io::code::srv_enumerate_snapshots: {
            const wire::Bytes none(12, 0);
            return respond(none);
        }
        default:
            return Answer::fail(ntstatus::not_supported);
    }
}

Answer FileOps::validate_negotiate(const smb2::ioctl::IoctlRequest& req,
                                   const ValidateNegotiate& negotiate) {
    if (!negotiate.present) return Answer::fail(ntstatus::not_supported);
    wire::Reader r(req.input);
    auto caps = r.u32(0);
    auto guid = r.array<16>(4);
    auto mode = r.u16(20);
    auto count = r.u16(22);
    if (!caps.ok() || !guid.ok() || !mode.ok() || !count.ok())
        return Answer::fail(ntstatus::access_denied);
    bool dialect_found = false;
    for (std::size_t i = 0; i < *count; ++i) {
        auto d = r.u16(24 + 2 * i);
        if (!d.ok()) break;
        if (*d == negotiate.dialect) dialect_found = true;
    }
    bool same = *caps == negotiate.client_capabilities && *guid == negotiate.client_guid &&
                *mode == negotiate.client_security_mode && *count != 0 && dialect_found;
    if (!same) {
        log::emit(log::Level::warn, "brantel_engine::fs_ops", "negotiate validation failed",
                  {{"dialect", std::to_string(negotiate.dialect)}}, log::Source::peer);
        return Answer::fail(ntstatus::access_denied);
    }
    wire::Writer w;
    w.u32(negotiate.capabilities)
        .bytes(wire::ByteView(negotiate.server_guid))
        .u16(negotiate.security_mode)
        .u16(negotiate.dialect);
    auto body = smb2::ioctl::encode_response(req.ctl_code, req.file_id, w.data());
    if (!body.ok()) return Answer::fail(ntstatus::insufficient_resources);
    return Answer::ok(std::move(*body));
}

}  // namespace brantel_engine::fs_ops
