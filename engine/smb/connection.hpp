// The protocol state of one SMB connection: sessions, trees, negotiation, the signature policy
// and request dispatch. Owned and driven by the connection's task, one frame at a time, so
// nothing here needs a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/smb/config.hpp"
#include "engine/auth/crypto.hpp"
#include "engine/env.hpp"
#include "engine/share/fs_ops.hpp"
#include "engine/share/handles.hpp"
#include "engine/smb2/ioctl.hpp"
#include "engine/smb/reply.hpp"
#include "base/result.hpp"
#include "engine/smb2/compound.hpp"
#include "engine/smb2/header.hpp"
#include "base/wire.hpp"

namespace brantel_engine::ntlm {
struct Challenge;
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

// What a logon keeps between its two legs: exactly what the second leg still needs. The NTLM MIC
// is an HMAC keyed with the session key, which only the AUTHENTICATE message yields, over the
// NEGOTIATE, CHALLENGE and AUTHENTICATE messages; the mechListMIC is keyed the same way over the
// mechanism list. Neither can be computed ahead, so both inputs are kept as received, each no
// longer than max_logon_message_bytes.
struct AuthenticatingSession {
    wire::Bytes ntlm_negotiate;  // the client's NTLM NEGOTIATE message
    std::shared_ptr<ntlm::Challenge> challenge;
    wire::Bytes mech_list;  // the SPNEGO mechanism-list bytes, for the mechListMIC
    crypto::PreauthHash hash;
};

// The longest NTLM NEGOTIATE message and SPNEGO mechanism list a logon takes. A NEGOTIATE message
// is 40 bytes and two names a few dozen bytes long; a mechanism list names a few mechanisms.
inline constexpr std::size_t max_logon_message_bytes = 1024;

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

// Told of every session that ends (logoff or the end of the connection), after its opens were
// closed; for tests.
using SessionEndObserver = void (*)(EstablishedSession& session, std::string_view why);

// The longest READ a disk tree serves (a longer one is refused).
std::size_t largest_read(const config::Config& config);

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
    // The same, a part at a time: the members of a chain are handled one after another until
    // `pause`, asked after each member but the last, says that others should go first; then
    // nothing is answered yet, and the next call, with the same payload, goes on with the next
    // member. The frame's output once all of it is handled.
    std::optional<Output> handle_frame(wire::ByteView payload, const std::function<bool()>& pause);
    // A frame was begun and is not all handled yet.
    bool frame_begun() const { return frame_ != nullptr; }

    Result<void, Violation> handle_smb1(wire::ByteView payload, Output& out);
    Result<void, Violation> handle_smb2(wire::ByteView payload, Output& out);

    // Whether handling `payload` may wait for the bucket (a commit, a restage, a file or name that
    // another command keeps across the bucket's calls; see FileOps::may_wait): the server then
    // runs it among the commands that may. Never waits, and changes nothing a command sees.
    bool may_wait_for_bucket(wire::ByteView payload);
    // Whether a session holds files open, which the connection's end closes.
    bool holds_open_files() const;

    static void set_session_end_observer_for_test(SessionEndObserver observer);
    // The address the connection was accepted on (the network-interface list names it).
    void set_local_address(smb2::ioctl::InterfaceAddress address) { local_address_ = address; }
    // The peer's address as the log names it (a refused logon's line carries it).
    void set_peer(std::string name) { peer_ = std::move(name); }

    // Called with each member of a chain before it is handled, on the thread that handles it;
    // nullptr (the default) for none. Lets a test give the members a cost, or hold them.
    using MemberSeam = void (*)(const smb2::Header& header);
    static void set_member_seam_for_test(MemberSeam seam);

    // Observers and set-up hooks for tests.
    std::uint8_t state() const { return state_; }
    std::uint32_t credit_balance() const { return credits_; }
    std::size_t session_count() const { return sessions_.size(); }
    // True once a session was established for a configured user (anonymous ones do not count).
    bool logged_on() const { return logged_on_; }
    // About the memory the sessions hold: sessions being authenticated with what they keep,
    // established ones with their trees. What a connection that never logs on pins.
    std::size_t held_bytes() const;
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
    // State of one chain, fresh for every call of handle_smb2.
    struct ChainContext {
        std::uint64_t previous_session = 0;
        std::uint32_t previous_tree = 0;
        bool previous_failed = false;
        std::uint32_t previous_status = 0;
        bool related_file_id_set = false;
        smb2::FileId related_file_id;
        // The chain's answers could not be sent in one frame: every member of a session is
        // refused and nothing of the chain is done.
        bool oversized = false;
    };

    // A chain being handled, from its first member to its last, over one call of handle_frame
    // or several.
    struct Chain {
        std::vector<smb2::compound::Member> members;
        std::size_t next = 0;  // the member to handle next
        ChainContext context;
        std::vector<std::pair<smb2::Header, Reply>> replies;
    };
    // A frame being handled: its output so far and, for an SMB2 chain, the chain.
    struct Frame {
        Output out;
        std::unique_ptr<Chain> chain;
    };

    // Cuts the chain and looks at its size; handles no member.
    Result<std::unique_ptr<Chain>, Violation> begin_chain(wire::ByteView payload);
    // Handles the chain's next members: true once the last is handled and the chain's frame
    // appended, false when `pause` (if any) stopped it after a member.
    Result<bool, Violation> go_on(Chain& chain, Output& out, const std::function<bool()>& pause);

    Result<Reply, Violation> route(const smb2::Header& header, wire::ByteView member,
                                   std::size_t chain_length, ChainContext& chain, Output& out);
    Result<Reply, Violation> session_command(const smb2::Header& header, std::uint64_t wire_session_id,
                                             wire::ByteView member, ChainContext& chain, Output& out);

    // The key of the request's established session when the request is signed and verifies.
    std::optional<crypto::SigningKey> verified_key(const smb2::Header& header, wire::ByteView member) const;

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
    fs_ops::ValidateNegotiate validate_negotiate() const;
    Reply serve_disk(fs_ops::FileOps& ops, handles::HandleTable& table, const smb2::Header& header,
                     wire::ByteView member, ChainContext& chain, Output& out);
    // may_wait_for_bucket for one member on a disk tree (`table` null while the session has none);
    // `created` is the disposition of the chain's CREATE, whose handle related members use.
    static bool disk_may_wait(const fs_ops::FileOps& ops, handles::HandleTable* table,
                              const smb2::Header& header, wire::ByteView member,
                              std::optional<std::uint8_t>& created);

    config::SharedConfig config_;
    std::unique_ptr<env::Environment> env_;
    std::unordered_map<std::uint64_t, Session, KeyedIdHash> sessions_;
    crypto::PreauthHash preauth_;
    std::uint16_t dialect_ = 0;
    std::uint8_t signing_algorithm_ = crypto::algorithm::none;
    std::uint32_t credits_ = 1;
    std::uint8_t state_ = state_new;
    bool logged_on_ = false;
    // What the client's NEGOTIATE said of itself, repeated in FSCTL_VALIDATE_NEGOTIATE_INFO.
    std::array<std::uint8_t, 16> client_guid_{};
    std::uint32_t client_capabilities_ = 0;
    std::uint16_t client_security_mode_ = 0;
    smb2::ioctl::InterfaceAddress local_address_ = smb2::ioctl::ipv4_loopback;
    std::string peer_ = "unknown";
    std::unique_ptr<Frame> frame_;  // the frame begun and not all handled
};

}  // namespace brantel_engine::connection
