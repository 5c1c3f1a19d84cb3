// Requests on the IPC$ tree: pipe opens, closes and transceives.
#include "engine/smb/connection.hpp"
#include "engine/ntstatus.hpp"
#include "engine/smb/pipes.hpp"
#include "engine/smb2/create.hpp"
#include "engine/smb2/ioctl.hpp"

namespace brantel_engine::connection {
namespace {

// Answers requests on the IPC$ tree: a CREATE gets its FileId from pipe_open, a transceive ioctl
// hands its input to pipe_transceive under the FileId it names and returns the resulting PDU, and
// a CLOSE gets a fixed reply. Both pipe calls work on the PipeState passed in. Successful replies
// carry the tree and session ids given as arguments, while error replies take the session id from
// the header.
constexpr std::uint32_t kPipeTransceive = 0x0011C017;
constexpr std::uint64_t kEpochFiletime = 0x019DB1DED53E8000ull;  // 1970-01-01T00:00:00Z

Reply success(wire::Bytes body, std::uint32_t tree_id, std::uint64_t session_id, CreditMode credit) {
    Reply r;
    r.body = std::move(body);
    r.tree_id_override = tree_id;
    r.session_id = session_id;
    r.credit = credit;
    return r;
}

}  // namespace

Reply pipe_command(const smb2::Header& header, wire::ByteView member, std::uint64_t session_id,
                   std::uint32_t tree_id, PipeState& state, Output& out, std::string_view account) {
    switch (header.command) {
        case smb2::command::create: {
            auto request = smb2::create::CreateRequest::parse(member);
            // A CREATE that does not parse is still handed on, as an empty name with a false flag,
            // and is answered with the FileId that pipe_open returns.
            const auto id = pipe_open(state, request.ok() ? request->name : std::string_view{}, request.ok(), session_id);
            smb2::create::CreateResponse response;
            response.create_action = 1;
            response.creation_time = response.last_access_time = response.last_write_time = response.change_time =
                kEpochFiletime;
            response.file_attributes = 0x40000080;
            response.file_id = id;
            auto body = response.encode();
            if (!body.ok()) return Reply::error(ntstatus::insufficient_resources, header.session_id);
            return success(std::move(*body), tree_id, session_id, CreditMode::lone());
        }
        case smb2::command::close: {
            // The structure size is a two-byte little-endian field; 60 fits in the first byte, so
            // the second stays 0.
            wire::Bytes body(60, 0);
            body[0] = 60;
            return success(std::move(body), tree_id, session_id, CreditMode::lone());
        }
        case smb2::command::ioctl: {
            auto request = smb2::ioctl::IoctlRequest::parse(member);
            if (!request.ok() || request->ctl_code != kPipeTransceive)
                return Reply::error(ntstatus::invalid_parameter, header.session_id);
            auto result = pipe_transceive(state, request->file_id, request->input, account);
            // The interim frame and the extra credit go together: with_extra(1) is chosen below
            // just when a frame was queued here.
            if (result.interim) out.frames.push_back(pending_interim(header));
            auto body = smb2::ioctl::encode_response(kPipeTransceive, request->file_id, result.pdu);
            if (!body.ok()) return Reply::error(ntstatus::insufficient_resources, header.session_id);
            return success(std::move(*body), tree_id, session_id,
                           result.interim ? CreditMode::with_extra(1) : CreditMode::lone());
        }
        default: return Reply::error(ntstatus::file_closed, header.session_id);
    }
}

}  // namespace brantel_engine::connection
