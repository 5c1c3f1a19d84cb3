// Requests on a disk tree: fixed-layout checks, decoding, the file operations, and the two side
// effects a file command has on its chain (the related FileId and the FLUSH interim answer).
#include "engine/smb/connection.hpp"
#include "engine/durability/durability.hpp"
#include "engine/log.hpp"
#include "engine/ntstatus.hpp"
#include "engine/smb2/codec.hpp"
#include "engine/smb2/create.hpp"
#include "engine/smb2/dir.hpp"
#include "engine/smb2/info.hpp"
#include "engine/smb2/ioctl.hpp"
#include "engine/smb2/lock.hpp"

namespace brantel_engine::connection {
namespace {

// Serves requests on a disk tree: serve_disk checks a member's length and structure size, decodes
// its fields, passes them to FileOps and turns the Answer into a Reply. Offsets in a member count
// from the start of its SMB2 header, so request bodies begin at 64. ChainContext carries the
// FileId of a successful CREATE to later related members. disk_may_wait reads some of the same
// fields to tell whether a member may wait, so its offsets and sizes have to stay in step with
// serve_disk. make_file_ops builds the FileOps that a disk tree uses.
constexpr std::uint32_t kFsctlDfsGetReferrals = 0x00060194;
constexpr std::uint32_t kStatusFileLockConflict = 0xC0000054;
constexpr std::uint32_t kStatusNotFound = 0xC0000225;

// Reads sixteen bytes without looking at the length, so a caller first makes sure they lie within
// `m`: a FileId at 72 needs 88 bytes.
smb2::FileId file_id_at(wire::ByteView m, std::size_t offset) {
    return {wire::load_u64(m.data() + offset), wire::load_u64(m.data() + offset + 8)};
}

}  // namespace

// A configured size of 0 becomes 1 before the comparison, and anything above kDefaultIoCap is cut
// down to it.
std::size_t largest_read(const config::Config& config) {
    const std::size_t cap = config.max_read_size == 0 ? 1 : config.max_read_size;
    return std::min<std::size_t>(cap, fs_ops::kDefaultIoCap);
}

// share_index must name an entry of config_->shares, since at() throws otherwise. The setters
// follow the choice between the two kinds of FileOps, so both get the shared open files, the read
// limit and the local address.
std::shared_ptr<fs_ops::FileOps> Connection::make_file_ops(std::size_t share_index) const {
    const auto& share = config_->shares.at(share_index);
    // With a bucket, every disk tree routes its file data through the shared durability layer.
    auto ops = config_->bands ? std::make_shared<fs_ops::FileOps>(fs_ops::FileOps::with_bands(
                                    share.name, share.path, config_->bands, config_->open_files))
                              : std::make_shared<fs_ops::FileOps>(share.name, share.path);
    ops->share_open_files(config_->open_files);
    ops->set_io_cap(largest_read(*config_));
    ops->set_listen_address(local_address_);
    return ops;
}

// Asks FileOps::may_wait instead of running the command. `created` links the calls for one chain:
// a CREATE that parses stores its disposition there and later related members read it, so members
// have to be asked in chain order with the same variable. With a null table, only a CREATE or a
// member using the chain's new handle can give true.
bool Connection::disk_may_wait(const fs_ops::FileOps& ops, handles::HandleTable* table,
                               const smb2::Header& header, wire::ByteView m,
                               std::optional<std::uint8_t>& created) {
    using Step = fs_ops::FileOps::Step;
    const bool related = header.flags & smb2::flags::related_operations;
    // `step` on the handle whose FileId is at `at` in a request of at least `fixed` bytes.
    auto on = [&](Step step, std::size_t at, std::size_t fixed) {
        if (m.size() < fixed) return false;
        const auto id = file_id_at(m, at);
        // The handle is not in the table yet, so the disposition decides. After a CREATE with
        // disposition open, a related READ gives true and a related CLOSE false; after any other
        // disposition the CLOSE gives true as well.
        if (related && id == smb2::related_file_id && created) {
            // The handle the chain's CREATE is yet to open: a file made new or cut short by it is
            // committed at its CLOSE, and its bytes may be in the bucket only.
            return step == Step::Read || step == Step::Change ||
                   (step == Step::Close && *created != smb2::create::disposition::open);
        }
        return table && ops.may_wait(step, id, *table);
    };
    switch (header.command) {
        case smb2::command::create: {
            auto request = smb2::create::CreateRequest::parse(m);
            if (!request.ok()) return false;
            created = request->create_disposition;
            return ops.may_wait(*request);
        }
        // The numbers are the FileId's offset and the least length. A 100-byte WRITE gives false
        // although its FileId ends at 96, because serve_disk refuses a WRITE under 112 bytes.
        case smb2::command::close: return on(Step::Close, 72, 88);
        case smb2::command::flush: return on(Step::Change, 72, 88);
        case smb2::command::read: return on(Step::Read, 80, 100);
        case smb2::command::write: return on(Step::Change, 80, 112);
        case smb2::command::query_directory: return on(Step::Look, 72, smb2::dir::request_fixed_size);
        case smb2::command::query_info: return on(Step::Look, 88, 104);
        case smb2::command::set_info: {
            // Checked here as well as in `on`, because the bytes at 66 and 67 are read first.
            if (m.size() < 96) return false;
            const bool changes = m[66] == smb2::info::type_file &&
                                 (m[67] == smb2::info::file_class::rename || m[67] == smb2::info::file_class::end_of_file);
            return on(changes ? Step::Change : Step::Look, 80, 96);
        }
        case smb2::command::ioctl: {
            if (m.size() < 88) return false;
            const bool zeroes = wire::load_u32(m.data() + 68) == smb2::ioctl::code::set_zero_data;
            return on(zeroes ? Step::Change : Step::Look, 72, 88);
        }
        default: return false;
    }
}

// Each case leaves its outcome in `answer` and breaks, and the single exit at the end builds the
// Reply. Besides the file work, a CREATE may set the chain's FileId and a FLUSH may add a frame to
// `out`.
Reply Connection::serve_disk(fs_ops::FileOps& ops, handles::HandleTable& table, const smb2::Header& header,
                             wire::ByteView m, ChainContext& chain, Output& out) {
    const auto command = header.command;
    const std::size_t len = m.size();
    auto invalid = [] { return fs_ops::Answer::fail(ntstatus::invalid_parameter); };
    auto structure = [&](std::uint16_t expected) { return wire::load_u16(m.data() + 64) == expected; };
    // A FileId of all ones in a related member means the file the chain just created. An
    // unrelated member never borrows it: it would act on a file it did not name.
    const bool related = header.flags & smb2::flags::related_operations;
    // When no CREATE has set the chain's id, the all-ones value is passed on unchanged.
    auto effective_id = [&](smb2::FileId id) {
        if (related && id == smb2::related_file_id && chain.related_file_id_set)
            return chain.related_file_id;
        return id;
    };

    fs_ops::Answer answer;
    // These commands are decoded by hand and need at least the two bytes of the structure size at
    // 64. CREATE, LOCK, IOCTL and QUERY_DIRECTORY go through parse functions that report a bad
    // layout themselves.
    const bool fixed_layout = command == smb2::command::close || command == smb2::command::flush ||
                              command == smb2::command::read || command == smb2::command::write ||
                              command == smb2::command::query_info || command == smb2::command::set_info;
    if (fixed_layout && len < 66) {
        answer = invalid();
    } else {
        switch (command) {
            case smb2::command::create: {
                auto request = smb2::create::CreateRequest::parse(m);
                answer = request.ok() ? ops.create(*request, table) : invalid();
                // The response body has no header in front, so 64 counts from the body's own start
                // and the FileId ends at 80. A failed CREATE leaves the chain's id as it was.
                if (answer.status == ntstatus::success && answer.body.size() >= 80) {
                    chain.related_file_id = file_id_at(answer.body, 64);
                    chain.related_file_id_set = true;
                }
                break;
            }
            case smb2::command::close:
                if (len < 88 || !structure(24)) answer = invalid();
                else answer = ops.close(effective_id(file_id_at(m, 72)), wire::load_u16(m.data() + 66), table);
                break;
            case smb2::command::flush: {
                if (len < 88 || !structure(24)) {
                    answer = invalid();
                    break;
                }
                const auto id = effective_id(file_id_at(m, 72));
                // Asked before the flush, so that the interim frame is in `out` ahead of the final
                // answer, which the returned Reply carries.
                if (ops.flush_waits(id, table)) out.frames.push_back(pending_interim(header));
                answer = ops.flush(id, table);
                break;
            }
            case smb2::command::read:
                if (len < 100 || !structure(49)) answer = invalid();
                else
                    answer = ops.read(effective_id(file_id_at(m, 80)), wire::load_u64(m.data() + 72),
                                      wire::load_u32(m.data() + 68), wire::load_u32(m.data() + 96), table);
                break;
            case smb2::command::write: {
                if (len < 112 || !structure(49)) {
                    answer = invalid();
                    break;
                }
                const std::size_t data_offset = wire::load_u16(m.data() + 66);
                const std::size_t length = wire::load_u32(m.data() + 68);
                // The data may not start inside the fixed part, which ends at 112, nor run past
                // the member: offset 112 with length 8 needs 120 bytes. This must hold before
                // subspan takes the range.
                if (data_offset < 112 || data_offset + length > len) {
                    answer = invalid();
                    break;
                }
                answer = ops.write(m.subspan(data_offset, length), wire::load_u64(m.data() + 72),
                                   effective_id(file_id_at(m, 80)), wire::load_u32(m.data() + 108), table);
                break;
            }
            case smb2::command::lock: {
                auto request = smb2::lock::LockRequest::parse(m);
                if (!request.ok()) {
                    answer = invalid();
                    break;
                }
                // No byte-range locks are held: unlocking always succeeds, locking conflicts.
                if (!table.get(effective_id(request->file_id))) {
                    answer = fs_ops::Answer::fail(ntstatus::file_closed);
                    break;
                }
                // Starts from success and lets one locking element overturn it: a flag of 1 or 2
                // gives the conflict for the whole request, while a list of plain unlocks (flag 4)
                // keeps the success.
                answer = fs_ops::Answer::ok(smb2::lock::lock_response());
                for (const auto& element : request->elements)
                    if (element.flags & 0x3) {
                        answer = fs_ops::Answer::fail(kStatusFileLockConflict);
                        break;
                    }
                break;
            }
            case smb2::command::ioctl: {
                auto request = smb2::ioctl::IoctlRequest::parse(m);
                if (!request.ok()) answer = invalid();
                else if (request->ctl_code == kFsctlDfsGetReferrals) answer = fs_ops::Answer::fail(kStatusNotFound);
                else answer = ops.ioctl(*request, table, validate_negotiate());
                break;
            }
            case smb2::command::query_directory: {
                auto request = smb2::dir::QueryDirectoryRequest::parse(m);
                if (!request.ok()) {
                    answer = invalid();
                    break;
                }
                request->file_id = effective_id(request->file_id);
                answer = ops.query_directory(*request, table);
                break;
            }
            case smb2::command::change_notify: answer = fs_ops::Answer::fail(ntstatus::no_such_file); break;
            case smb2::command::query_info: {
                if (len < 104 || !structure(41)) {
                    answer = invalid();
                    break;
                }
                fs_ops::QueryInfoRequest q;
                q.info_type = m[66];
                q.info_class = m[67];
                q.output_buffer_length = wire::load_u32(m.data() + 68);
                q.additional_information = wire::load_u32(m.data() + 80);
                q.file_id = effective_id(file_id_at(m, 88));
                answer = ops.query_info(q, table);
                break;
            }
            case smb2::command::set_info: {
                if (len < 96 || !structure(33)) {
                    answer = invalid();
                    break;
                }
                const std::size_t length = wire::load_u32(m.data() + 68);
                std::size_t offset = wire::load_u16(m.data() + 72);
                // The offset matters only when there is data. Offset 0 then stands for 96, the
                // first byte after the fixed part: length 8 takes bytes 96 to 103 and needs a
                // request of 104 bytes. With length 0 the offset is not checked and the buffer
                // stays empty.
                if (length != 0) {
                    if (offset == 0) offset = 96;
                    if (offset < 96 || offset + length > len) {
                        answer = invalid();
                        break;
                    }
                }
                fs_ops::SetInfoRequest s;
                s.info_type = m[66];
                s.info_class = m[67];
                s.additional_information = wire::load_u32(m.data() + 76);
                s.file_id = effective_id(file_id_at(m, 80));
                if (length != 0) s.buffer.assign(m.begin() + offset, m.begin() + offset + length);
                answer = ops.set_info(s, table);
                break;
            }
            default: answer = fs_ops::Answer::fail(ntstatus::not_implemented); break;
        }
    }

    Reply reply;
    reply.status = answer.status;
    reply.session_id = header.session_id;
    // A status other than success keeps its body only when that is longer than 9 bytes, the size
    // of a plain SMB2 error body, so a status that comes with data passes through. Only the body
    // of Reply::error(0, 0) is taken; the status and session id set above stay.
    if (answer.status != ntstatus::success && answer.body.size() <= 9) reply.body = Reply::error(0, 0).body;
    else reply.body = std::move(answer.body);
    return reply;
}

}  // namespace brantel_engine::connection
