// The protocol state of one SMB connection: sessions, trees, negotiation, the signature policy
// and request dispatch. Owned and driven by the connection's task, one frame at a time, so
// nothing here needs a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/config.hpp"
#include "engine/crypto.hpp"
#include "engine/env.hpp"
#include "engine/reply.hpp"
#include "engine/result.hpp"
#include "engine/smb2/compound.hpp"
#include "engine/smb2/header.hpp"
#include "engine/wire.hpp"

namespace brantel_engine::ntlm {
struct ChallengeState;
}
namespace brantel_engine::fs_ops {
class FileOps;
}
namespace brantel_engine::handles {
class HandleTable;
}

namespace brantel_engine::connection {

// What a received frame asks of the connection task.
struct Output {
    std::vector<wire::Bytes> frames;  // NetBIOS payloads, in send order
    bool close = false;
};

struct Violation {
    enum class Kind {
        NotSmb,
        Encrypted,
        UnsupportedSmb1,
        Compound,
        Header,
        ClientResponse,
        CommandBeforeNegotiate,
        RepeatedNegotiate,
        MustNotCompound,
        Unencodable,
    };
    Kind kind;
    std::string detail;  // the embedded error text of Compound and Header

    std::string text() const;
};

// The trees of a session.
struct PipeTree {};
struct DiskTree {
    std::size_t share_index = 0;
    std::shared_ptr<fs_ops::FileOps> ops;  // the share's file operations
};
using Tree = std::variant<PipeTree, DiskTree>;

struct TreeState {
    enum class Kind { Absent, Pipe, Disk };
    Kind kind = Kind::Absent;
    std::shared_ptr<fs_ops::FileOps> ops;  // Disk only

    static TreeState in_map(const std::unordered_map<std::uint32_t, Tree>& trees, std::uint32_t tree_id);
};
enum class TreeTransition { Connect, Disconnect, Refuse };
enum class TreeEvent { Connect, Disconnect };
TreeTransition tree_next(TreeState state, TreeEvent event);

// The session's named-pipe state lives with the pipe responder.
struct PipeState;

struct AuthenticatingSession {
    wire::Bytes ntlm_negotiate;  // the client's NTLM NEGOTIATE message
    std::shared_ptr<ntlm::ChallengeState> challenge;
    wire::Bytes mech_list;  // the SPNEGO mechanism-list bytes, for the mechListMIC
    crypto::PreauthHash hash;
};

struct EstablishedSession {
    std::shared_ptr<PipeState> pipes;
    std::string user;  // the configured spelling; empty when anonymous
    std::unordered_map<std::uint32_t, Tree> trees;
    std::shared_ptr<handles::HandleTable> handles;
    bool anonymous = false;
    bool signing_required = false;
    crypto::SigningKey signing;
};

using Session = std::variant<AuthenticatingSession, EstablishedSession>;

// Hashing of session ids keyed per process, so a peer cannot choose colliding ids.
struct KeyedIdHash {
    std::size_t operator()(std::uint64_t id) const;
};

// The record that FSCTL_VALIDATE_NEGOTIATE_INFO answers from.
struct ValidateNegotiate {
    std::uint32_t present = 1;
    std::array<std::uint8_t, 16> server_guid{};
    std::uint32_t capabilities = 0;
    std::uint16_t security_mode = 0;
    std::uint16_t dialect = 0;
};

// Closes every open of a session through the CLOSE path when the session ends (logoff or the
// end of the connection). Installed by whoever owns the file operations.
using SessionCloser = void (*)(EstablishedSession& session, std::string_view why);

// A request on a pipe tree (IPC$). May append an interim frame to `out`.
Reply pipe_command(const smb2::Header& header, wire::ByteView member, std::uint64_t session_id,
                   std::uint32_t tree_id, PipeState& state, Output& out, std::string_view account);

class Connection {
public:
    Connection(config::SharedConfig config, std::unique_ptr<env::Environment> environment);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Never fails as a call: a violation sets `close` (frames appended before it are still sent).
    Output handle_frame(wire::ByteView payload);

    Result<void, Violation> handle_smb1(wire::ByteView payload, Output& out);
    Result<void, Violation> handle_smb2(wire::ByteView payload, Output& out);

    static void set_session_closer(SessionCloser closer);

    // Observers and set-up hooks for tests.
    std::uint8_t state() const { return state_; }
    std::uint32_t credit_balance() const { return credits_; }
    std::size_t session_count() const { return sessions_.size(); }
    const crypto::PreauthHash& preauth_hash() const { return preauth_; }
    std::uint8_t signing_algorithm() const { return signing_algorithm_; }
    const Session* find_session(std::uint64_t id) const;
    void set_negotiated_for_test(std::uint8_t signing_algorithm);
    void add_session_for_test(std::uint64_t id, Session session);

    // Connection states.
    static constexpr std::uint8_t state_new = 0;
    static constexpr std::uint8_t state_smb1_answered = 1;
    static constexpr std::uint8_t state_negotiated = 2;

private:
    struct ChainContext;

    Result<Reply, Violation> route(const smb2::Header& header, wire::ByteView member,
                                   std::size_t chain_length, ChainContext& chain, Output& out);
    Result<Reply, Violation> session_command(const smb2::Header& header, std::uint64_t wire_session_id,
                                             wire::ByteView member, ChainContext& chain, Output& out);

    // Connection-level handlers.
    Result<Reply, Violation> negotiate(const smb2::Header& header, wire::ByteView member);
    Result<Reply, Violation> session_setup(const smb2::Header& header, std::uint64_t wire_session_id,
                                           wire::ByteView member);
    Reply logoff(std::uint64_t session_id);
    Reply tree_disconnect(EstablishedSession& session, std::uint32_t tree_id, std::uint64_t session_id);
    Reply cancel(const smb2::Header& request);
    Reply tree_connect(EstablishedSession& session, wire::ByteView member, std::uint64_t wire_session_id,
                       std::uint64_t session_id);

    Result<wire::Bytes, Violation> smb1_upgrade_answer();
    // The file operations of a disk tree on the share at `share_index`.
    std::shared_ptr<fs_ops::FileOps> make_file_ops(std::size_t share_index) const;
    void end_session(EstablishedSession& session, std::string_view why);
    ValidateNegotiate validate_negotiate() const;

    config::SharedConfig config_;
    std::unique_ptr<env::Environment> env_;
    std::unordered_map<std::uint64_t, Session, KeyedIdHash> sessions_;
    crypto::PreauthHash preauth_;
    std::uint16_t dialect_ = 0;
    std::uint8_t signing_algorithm_ = crypto::algorithm::none;
    std::uint32_t credits_ = 1;
    std::uint8_t state_ = state_new;
};

}  // namespace brantel_engine::connection
