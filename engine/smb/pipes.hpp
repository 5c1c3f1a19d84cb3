// The IPC$ named pipes: just enough DCE/RPC for what a client asks after connecting (the LSA
// bind, policy handle, name lookups, who-am-I, close) and the "mdssvc" pipe's two fixed answers.
// No RPC service runs behind them; answers are composed from fixed layouts, the session's
// account name and digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/smb2/codec.hpp"
#include "base/wire.hpp"

namespace brantel_engine::connection {

// The named-pipe state of one session; all zero when the session is established.
struct PipeState {
    bool open = false;  // a pipe other than mdssvc has been opened
    std::uint64_t persistent_id = 0;
    std::uint64_t volatile_id = 0;
    bool bound = false;
    std::uint32_t calls = 0;
    bool mdssvc_bound = false;
    std::uint32_t mdssvc_calls = 0;
    std::uint32_t opens = 0;
    bool mdssvc = false;  // the latest CREATE named mdssvc
};

using PipeFileId = smb2::FileId;

// A CREATE on the pipe tree: updates the state and gives the FileId of the open.
PipeFileId pipe_open(PipeState& state, std::string_view name, bool parsed, std::uint64_t session_id);

// One FSCTL_PIPE_TRANSCEIVE: the output PDU and whether the final answer follows an interim
// STATUS_PENDING (and so adds one credit).
struct TransceiveResult {
    wire::Bytes pdu;
    bool interim = false;
};
TransceiveResult pipe_transceive(PipeState& state, PipeFileId file_id, wire::ByteView pdu,
                                 std::string_view account);

namespace responder {

wire::Bytes head(std::uint32_t call_id, std::uint32_t alloc_hint, std::size_t stub_length);
wire::Bytes close(std::uint32_t call_id, std::uint32_t alloc_hint);
wire::Bytes query_info_audit_events(std::uint32_t call_id, std::uint32_t alloc_hint);
wire::Bytes query_info_account_domain(std::uint32_t call_id, std::uint32_t alloc_hint, std::string_view account);
wire::Bytes get_user_name(std::uint32_t call_id, std::uint32_t alloc_hint, std::string_view account);

}  // namespace responder

wire::Bytes bind2_ack(std::uint32_t call_id, std::string_view account);
wire::Bytes lsa_bind_ack(std::uint32_t call_id);
wire::Bytes mdssvc_bind_ack(std::uint32_t call_id);
wire::Bytes mdssvc_answer(std::uint32_t call_id);

}  // namespace brantel_engine::connection
