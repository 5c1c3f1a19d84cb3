// NEGOTIATE, SESSION_SETUP and the SMB1 upgrade answer.
#include "engine/connection.hpp"
#include "engine/ntstatus.hpp"

namespace brantel_engine::connection {

Result<Reply, Violation> Connection::negotiate(const smb2::Header& header, wire::ByteView member) {
    (void)member;
    // The refusal travels as a Reply, not a Violation, so this result does not itself ask for the
    // connection to close.
    return Reply::error(ntstatus::not_supported, header.session_id);
}

Result<Reply, Violation> Connection::session_setup(const smb2::Header& header, std::uint64_t wire_session_id,
                                                   wire::ByteView member) {
    (void)header;
    (void)member;
    // Answers under the id passed in, not header.session_id, and adds nothing to sessions_.
    return Reply::error(ntstatus::logon_failure, wire_session_id);
}

Result<wire::Bytes, Violation> Connection::smb1_upgrade_answer() {
    // The detail stays empty because only Compound and Header carry embedded error text.
    return Err{Violation{Violation::Kind::Unencodable, {}}};
}

std::shared_ptr<fs_ops::FileOps> Connection::make_file_ops(std::size_t share_index) const {
    (void)share_index;
    // Null whatever the index, so a caller must test the pointer before using it.
    return nullptr;
}

}  // namespace brantel_engine::connection
