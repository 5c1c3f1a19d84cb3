/*
 * Drives one client connection: it tells SMB1 from SMB2 by a frame's first four bytes and turns
 * the members of a compound chain, in order, into one answer frame. `handle_frame` keeps a paused
 * chain in `frame_`; `go_on` sends each member through `route`, which enforces negotiation, and
 * mostly on to `session_command`, which finds the session, checks the signature and picks the
 * tree. A `Violation` closes the connection, whereas a refused request is only answered with an
 * error status. Established sessions in `sessions_` own trees, pipes and open handles, and go
 * through `end_session` before they are dropped.
 */
#include "engine/smb/connection.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "engine/auth/crypto.hpp"
#include "engine/auth/ntlm.hpp"
#include "engine/log.hpp"
#include "engine/ntstatus.hpp"
#include "engine/smb/nbss.hpp"
#include "engine/smb/pipes.hpp"
#include "engine/smb/smb1.hpp"

namespace brantel_engine::connection {
namespace {

constexpr std::string_view kTarget = "brantel_engine::connection";
constexpr std::uint64_t kRelatedSession = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint32_t kRelatedTree = 0xFFFFFFFF;

// Hooks shared by the whole process and null unless a test sets them. They are atomic because a
// test may set them while connections run on other threads.
std::atomic<SessionEndObserver> g_session_end_observer{nullptr};
std::atomic<Connection::MemberSeam> g_member_seam{nullptr};

// Drawn once, on first use, and constant afterwards, as a hash table needs. The lowest bit is
// forced on so that the key cannot be zero, which would leave the ids unkeyed.
std::uint64_t process_hash_key() {
    static const std::uint64_t key = [] {
        auto b = crypto::random_array<8>();
        return wire::load_u64(b.data()) | 1;
    }();
    return key;
}

// The ids of a member as it acts: a related member may inherit the member before it's, which
// `session` and `tree` carry from one member to the next.
smb2::Header with_effective_ids(const smb2::Header& header, std::uint64_t& session, std::uint32_t& tree) {
    const bool related = header.flags & smb2::flags::related_operations;
    smb2::Header effective = header;
    // Only a related member with the all-ones id inherits; an explicit id replaces the carried
    // one. With ids 7, all-ones, 9, all-ones on related members, the effective sessions are 7, 7,
    // 9, 9.
    if (!(related && header.session_id == kRelatedSession)) session = header.session_id;
    effective.session_id = session;
    // A header that is not in the sync form has no tree id, so it carries 0 on to the member after
    // it.
    std::uint32_t tree_id = 0;
    if (auto* sync = std::get_if<smb2::header::Sync>(&effective.form)) {
        tree_id = related && sync->tree_id == kRelatedTree ? tree : sync->tree_id;
        sync->tree_id = tree_id;
    }
    tree = tree_id;
    return effective;
}

}  // namespace

// The key makes bucket placement unpredictable to a peer, which therefore cannot choose ids that
// pile up in one bucket.
std::size_t KeyedIdHash::operator()(std::uint64_t id) const {
    // A keyed mix (splitmix64 finaliser over the id xor a per-process key).
    std::uint64_t z = id ^ process_hash_key();
    // Multiplying by an odd constant and xoring with a right shift can both be undone, so distinct
    // ids keep distinct 64-bit results.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

std::string Violation::text() const {
    switch (kind) {
        case Kind::NotSmb: return "frame does not start with an SMB protocol identifier";
        case Kind::Encrypted: return "encrypted messages are not supported";
        case Kind::UnsupportedSmb1: return "unsupported SMB1 request";
        case Kind::Compound: return "malformed compound chain: " + detail;
        case Kind::Header: return "malformed header: " + detail;
        case Kind::ClientResponse: return "client sent a response message";
        case Kind::CommandBeforeNegotiate: return "command before negotiation";
        case Kind::RepeatedNegotiate: return "repeated negotiate";
        case Kind::MustNotCompound: return "negotiate and session setup must not be compounded";
        case Kind::Unencodable: return "response could not be encoded";
    }
    // The switch has no default, which lets the compiler warn when a kind is added without a text;
    // this return only satisfies the paths outside the cases.
    return {};
}

// An unknown tree id is no failure here: it yields the default state, and each caller decides what
// to answer.
TreeState TreeState::in_map(const std::unordered_map<std::uint32_t, Tree>& trees, std::uint32_t tree_id) {
    auto it = trees.find(tree_id);
    if (it == trees.end()) return {};
    if (std::holds_alternative<PipeTree>(it->second)) return {Kind::Pipe, nullptr};
    return {Kind::Disk, std::get<DiskTree>(it->second).ops};
}

// A connect is allowed whatever the state, since it makes a new tree; any other event needs a tree
// that exists.
TreeTransition tree_next(TreeState state, TreeEvent event) {
    if (event == TreeEvent::Connect) return TreeTransition::Connect;
    return state.kind == TreeState::Kind::Absent ? TreeTransition::Refuse : TreeTransition::Disconnect;
}

void Connection::set_session_end_observer_for_test(SessionEndObserver observer) { g_session_end_observer.store(observer); }

void Connection::set_member_seam_for_test(MemberSeam seam) { g_member_seam.store(seam); }

Connection::Connection(config::SharedConfig config, std::unique_ptr<env::Environment> environment)
    : config_(std::move(config)), env_(std::move(environment)) {}

Connection::~Connection() {
    // Sessions still authenticating are skipped, as they have no handles to close. Those that
    // logged off are already erased, so none is ended twice.
    for (auto& [id, session] : sessions_)
        if (auto* s = std::get_if<EstablishedSession>(&session)) end_session(*s, "connection closed");
}

void Connection::end_session(EstablishedSession& session, std::string_view why) {
    // Every open goes through CLOSE as if the client had closed it (commit to the bucket,
    // delete-on-close), whether or not its tree is still connected.
    if (session.handles && session.handles->size() > 0) {
        // The handle table belongs to the session and not to a tree, so file operations are made
        // anew for each disk share instead of being taken from `session.trees`, where a
        // disconnected tree is missing.
        for (std::size_t i = 0; i < config_->shares.size(); ++i) {
            if (config_->shares[i].is_pipe) continue;
            auto ops = make_file_ops(i);
            // A failed close is logged and the loop goes on: nobody is left to answer, and the
            // remaining files still have to be closed.
            for (const auto& failure : ops->close_all(*session.handles))
                log::emit(log::Level::warn, kTarget, "closing an open file of an ended session failed",
                          {{"why", std::string(why)},
                           {"file_id", std::to_string(failure.file_id.persistent)},
                           {"status", fmt::format("{:#010x}", failure.status)}});
        }
    }
    // Runs after the closes but before the trees are cleared, so the observer still sees which
    // trees were connected. Removing the session from `sessions_` is left to the caller.
    if (auto observer = g_session_end_observer.load()) observer(session, why);
    session.trees.clear();
}

// An estimate of the memory the sessions pin, built from object sizes and string or buffer
// capacities. Capacity is used instead of size because it is what is really allocated. With 8-byte
// pointers each table entry adds 32 bytes on top of its key and value.
std::size_t Connection::held_bytes() const {
    // A hash-table entry: the value, the key, the link and a bucket.
    constexpr std::size_t kEntry = 4 * sizeof(void*);
    std::size_t total = 0;
    for (const auto& [id, session] : sessions_) {
        total += kEntry + sizeof(id) + sizeof(session);
        if (const auto* pending = std::get_if<AuthenticatingSession>(&session)) {
            total += pending->ntlm_negotiate.capacity() + pending->mech_list.capacity();
            // The challenge is held apart from the session value, so its own size and its message
            // buffer are added only once it exists.
            if (pending->challenge)
                total += sizeof(ntlm::Challenge) + pending->challenge->message.capacity();
            continue;
        }
        const auto& established = std::get<EstablishedSession>(session);
        total += established.user.capacity();
        if (established.pipes) total += sizeof(PipeState);
        // A disk tree owns its file operations too.
        for (const auto& [tree_id, tree] : established.trees)
            total += kEntry + sizeof(tree_id) + sizeof(tree) +
                     (std::holds_alternative<DiskTree>(tree) ? sizeof(fs_ops::FileOps) : 0);
        // Counts the table object alone, not the opens inside it.
        if (established.handles) total += sizeof(handles::HandleTable);
    }
    return total;
}

// The pointer leads into `sessions_` and dangles once a logoff erases that session, so it must not
// be kept across handled frames.
const Session* Connection::find_session(std::uint64_t id) const {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
}

// Puts the connection in the state a NEGOTIATE would leave, so that `route` accepts other commands
// without that exchange.
void Connection::set_negotiated_for_test(std::uint8_t signing_algorithm) {
    state_ = state_negotiated;
    dialect_ = 0x0311;
    signing_algorithm_ = signing_algorithm;
}

void Connection::add_session_for_test(std::uint64_t id, Session session) {
    sessions_.insert_or_assign(id, std::move(session));
}

// Repeats what negotiation settled so that the client can compare it with the NEGOTIATE answer it
// got. The values must equal those of that answer, because a client that sees a difference drops
// the connection.
fs_ops::ValidateNegotiate Connection::validate_negotiate() const {
    fs_ops::ValidateNegotiate v;
    v.present = true;
    v.client_guid = client_guid_;
    v.client_capabilities = client_capabilities_;
    v.client_security_mode = client_security_mode_;
    v.server_guid = config_->server_guid;
    // Keeps the low three bits only: a configured 0x0F is reported as 7.
    v.capabilities = config_->capabilities & 7;
    v.security_mode = config_->signing_required ? 3 : 1;
    v.dialect = dialect_;
    return v;
}

Output Connection::handle_frame(wire::ByteView payload) {
    // Without a pause function `go_on` never stops midway, so the optional always holds a value
    // here.
    return *handle_frame(payload, {});
}

// Returns nothing when `pause` stopped the chain between two members; the caller then calls again
// to go on. Such a call works from the chain stored in `frame_` and does not look at `payload`, so
// no new frame may be passed in until an `Output` has come back.
std::optional<Output> Connection::handle_frame(wire::ByteView payload, const std::function<bool()>& pause) {
    // true: the frame is handled; false: its chain goes on.
    Result<bool, Violation> r = false;
    if (!frame_) {
        frame_ = std::make_unique<Frame>();
        // The starting verdict, kept by payloads under four bytes and by unknown identifiers,
        // since no branch below replaces it.
        r = Err{Violation{Violation::Kind::NotSmb, {}}};
        if (payload.size() >= 4) {
            const bool smb = payload[1] == 'S' && payload[2] == 'M' && payload[3] == 'B';
            if (payload[0] == 0xFD) {
                // The first byte 0xFD alone is not enough: only with "SMB" after it is the frame
                // reported as encrypted, otherwise as not SMB at all.
                r = Err{Violation{smb ? Violation::Kind::Encrypted : Violation::Kind::NotSmb, {}}};
            } else if (payload[0] == 0xFF && smb) {
                if (auto answered = handle_smb1(payload, frame_->out); answered.ok())
                    r = true;
                else
                    r = Err{std::move(answered).error()};
            } else if (payload[0] == 0xFE && smb) {
                auto chain = begin_chain(payload);
                if (chain.ok()) {
                    frame_->chain = std::move(*chain);
                    r = false;
                } else {
                    r = Err{std::move(chain).error()};
                }
            }
        }
    }
    // Reached with false by a new SMB2 chain and by a resumed one. An answered SMB1 frame holds
    // true and must skip this, as it has no chain.
    if (r.ok() && !*r) r = go_on(*frame_->chain, frame_->out, pause);
    // `frame_` stays set on this path, and that is what makes the next call resume.
    if (r.ok() && !*r) return std::nullopt;
    // Frames already put in the output are handed back even after a violation, together with the
    // request to close.
    Output out = std::move(frame_->out);
    frame_.reset();
    if (!r.ok()) {
        log::emit(log::Level::warn, kTarget, "closing connection", {{"violation", r.error().text()}},
                  log::Source::peer);
        out.close = true;
    }
    return out;
}

Result<void, Violation> Connection::handle_smb2(wire::ByteView payload, Output& out) {
    auto chain = TRY(begin_chain(payload));
    // No pause function is given, so success here means that the whole chain was handled.
    if (auto done = go_on(*chain, out, {}); !done.ok()) return Err{std::move(done).error()};
    return {};
}

Result<std::unique_ptr<Connection::Chain>, Violation> Connection::begin_chain(wire::ByteView payload) {
    auto members = smb2::compound::split(payload);
    if (!members.ok()) return Err{Violation{Violation::Kind::Compound, members.error().text()}};

    auto chain = std::make_unique<Chain>();
    chain->members = std::move(*members);
    // Refused before any member is handled: otherwise the answers (READs of the largest size,
    // say) would all be built before the frame that cannot carry them is refused.
    chain->context.oversized = chain_answer_bound(chain->members, largest_read(*config_)) > nbss::max_payload;
    // The chain is not failed here. The mark travels in the context, and `session_command` answers
    // the members with an error status once their signatures have been checked.
    if (chain->context.oversized)
        log::emit(log::Level::debug, kTarget, "refusing a chain whose answers cannot fit one frame",
                  {{"members", std::to_string(chain->members.size())}}, log::Source::peer);
    chain->replies.reserve(chain->members.size());
    return chain;
}

// True when every member is answered and the frame is built, false when paused. The position, the
// replies and the inherited ids live in `chain`, so a later call picks up at the next member.
Result<bool, Violation> Connection::go_on(Chain& chain, Output& out, const std::function<bool()>& pause) {
    auto& context = chain.context;
    for (bool handled_one = false; chain.next < chain.members.size(); handled_one = true) {
        // Between members, never before the first of this call: each call gets somewhere.
        if (handled_one && pause && pause()) return false;
        const auto& member = chain.members[chain.next];
        auto parsed = smb2::Header::parse(member.bytes);
        // Replies are joined only after the last member, so a violation here also discards the
        // replies of the members before it, although their effects stand.
        if (!parsed.ok()) return Err{Violation{Violation::Kind::Header, parsed.error().text()}};
        smb2::Header header = *parsed;
        if (header.flags & smb2::flags::server_to_redir)
            return Err{Violation{Violation::Kind::ClientResponse, {}}};

        const bool related = header.flags & smb2::flags::related_operations;
        // The inherited ids serve routing only; the header as received is kept for pairing with
        // the reply further down.
        const smb2::Header effective = with_effective_ids(header, context.previous_session, context.previous_tree);
        if (auto seam = g_member_seam.load()) seam(effective);

        auto reply = TRY(route(effective, member.bytes, chain.members.size(), context, out));

        // Related failure cascade: a failing related member repeats the first failure's status.
        if (related && context.previous_failed && reply.status != ntstatus::success) {
            // Only body and status are replaced; session id and signing stay as the handler set
            // them. If a CREATE fails with status A and the related READ then fails with B for
            // want of a file, both report A.
            reply.body = Reply::error(0, 0).body;
            reply.status = context.previous_status;
        }
        // Set for unrelated members too, so each one starts a new cascade. A related member that
        // succeeds ends it, and a later failure then shows its own status.
        context.previous_failed = reply.status != ntstatus::success;
        context.previous_status = reply.status;
        chain.replies.emplace_back(header, std::move(reply));
        ++chain.next;
    }

    auto frame = assemble_chain(chain.replies, credits_, config_->max_credits);
    if (!frame.ok()) return Err{Violation{Violation::Kind::Unencodable, {}}};
    out.frames.push_back(std::move(*frame));
    return true;
}

// Looks ahead without handling anything: it walks the chain with the same id inheritance as
// `go_on` and asks whether a member could reach the bucket. Frames that handling would reject as
// malformed give false, since they never get that far.
bool Connection::may_wait_for_bucket(wire::ByteView payload) {
    const bool smb2 = payload.size() >= 4 && payload[0] == 0xFE && payload[1] == 'S' &&
                      payload[2] == 'M' && payload[3] == 'B';
    if (!config_->bands || !smb2) return false;
    auto members = smb2::compound::split(payload);
    if (!members.ok()) return false;
    std::uint64_t session_id = 0;
    std::uint32_t tree_id = 0;
    // Handed to `disk_may_wait` for each member in turn, so that what it notes about one member is
    // there for those after it.
    std::optional<std::uint8_t> created;
    for (const auto& member : *members) {
        auto parsed = smb2::Header::parse(member.bytes);
        if (!parsed.ok()) return false;
        const smb2::Header header = with_effective_ids(*parsed, session_id, tree_id);
        auto it = sessions_.find(session_id);
        auto* session = it == sessions_.end() ? nullptr : std::get_if<EstablishedSession>(&it->second);
        // `session_command` answers such a member with an error before any file is touched.
        if (!session) continue;
        handles::HandleTable* table = session->handles.get();
        // Its files are closed as their CLOSEs would close them.
        if (header.command == smb2::command::logoff) {
            if (table && !table->empty()) return true;
            continue;
        }
        const auto tree = TreeState::in_map(session->trees, header.tree_id());
        if (tree.kind == TreeState::Kind::Disk && disk_may_wait(*tree.ops, table, header, member.bytes, created))
            return true;
    }
    return false;
}

bool Connection::holds_open_files() const {
    // The handle table is made on first use, so a session that never opened a file has a null one.
    for (const auto& [id, session] : sessions_)
        if (const auto* s = std::get_if<EstablishedSession>(&session); s && s->handles && !s->handles->empty())
            return true;
    return false;
}

// Checks the protocol state before any session is looked at. A command out of turn is a violation
// and closes the connection; an unknown command after negotiation only gets an error status.
Result<Reply, Violation> Connection::route(const smb2::Header& header, wire::ByteView member,
                                           std::size_t chain_length, ChainContext& chain, Output& out) {
    const auto code = header.command;
    const bool negotiated = state_ == state_negotiated;
    if (code >= smb2::command::first_invalid) {
        if (!negotiated) return Err{Violation{Violation::Kind::CommandBeforeNegotiate, {}}};
        auto reply = Reply::error(ntstatus::invalid_parameter, header.session_id);
        // Signed like any answer of a session whose key verifies the request: a client that
        // requires signing drops the connection on an unsigned answer.
        reply.signing = verified_key(header, member);
        return reply;
    }
    if (code == smb2::command::negotiate) {
        if (chain_length != 1) return Err{Violation{Violation::Kind::MustNotCompound, {}}};
        if (negotiated) return Err{Violation{Violation::Kind::RepeatedNegotiate, {}}};
        return negotiate(header, member);
    }
    if (!negotiated) return Err{Violation{Violation::Kind::CommandBeforeNegotiate, {}}};
    // Answered before the session lookup, so it needs neither a session nor a signature.
    if (code == smb2::command::cancel) return cancel(header);
    // The session id as the request carried it on the wire (before related-id inheritance).
    const std::uint64_t wire_session = wire::load_u64(member.data() + 40);
    if (code == smb2::command::session_setup) {
        if (chain_length != 1) return Err{Violation{Violation::Kind::MustNotCompound, {}}};
        return session_setup(header, wire_session, member);
    }
    return session_command(header, wire_session, member, chain, out);
}

// Gives the session's key only if the request is marked signed, its session is established and the
// signature verifies. In every other case there is none and the reply stays unsigned.
std::optional<crypto::SigningKey> Connection::verified_key(const smb2::Header& header, wire::ByteView member) const {
    if (!(header.flags & smb2::flags::signed_)) return std::nullopt;
    auto it = sessions_.find(header.session_id);
    if (it == sessions_.end()) return std::nullopt;
    const auto* session = std::get_if<EstablishedSession>(&it->second);
    if (!session) return std::nullopt;
    auto ok = session->signing.verify(header.message_id, crypto::nonce_client, member);
    if (!ok.ok() || !*ok) return std::nullopt;
    return session->signing;
}

// The order of checks matters: session first, because its key is needed to verify; then the
// signature; only then anything that acts on trees or files.
Result<Reply, Violation> Connection::session_command(const smb2::Header& header, std::uint64_t wire_session,
                                                     wire::ByteView member, ChainContext& chain,
                                                     Output& out) {
    const auto code = header.command;
    const std::uint64_t session_id = header.session_id;
    // An ECHO with session id 0 is a bare sign of life for the connection and is answered without
    // session or signature.
    if (code == smb2::command::echo && session_id == 0) return Reply::empty(0);

    const bool is_signed = header.flags & smb2::flags::signed_;
    auto it = sessions_.find(session_id);
    // A session still authenticating is treated like an unknown one: it has no established state
    // to serve a command from.
    if (it == sessions_.end() || !std::holds_alternative<EstablishedSession>(it->second)) {
        auto reply = Reply::error(ntstatus::user_session_deleted, wire_session);
        // No key is left to sign with; a client that requires signing accepts this status only
        // when the answer is marked signed, so it carries the request's signature back.
        if (is_signed) {
            std::array<std::uint8_t, 16> signature{};
            // The signature fills the last 16 bytes of the 64-byte SMB2 header, from offset 48.
            std::copy_n(member.data() + 48, 16, signature.begin());
            reply.echoed_signature = signature;
        }
        return reply;
    }
    auto& session = std::get<EstablishedSession>(it->second);

    // Signature policy.
    bool verified = false;
    bool refuse = false;
    if (is_signed) {
        auto ok = session.signing.verify(header.message_id, crypto::nonce_client, member);
        verified = ok.ok() && *ok;
        // A request marked signed must verify even where the session does not require signing; a
        // wrong signature is never treated as no signature.
        refuse = !verified;
    } else if (!session.anonymous &&
               (session.signing_required || code == smb2::command::tree_connect)) {
        // An unsigned TREE_CONNECT is refused even if the session does not require signing.
        // Anonymous sessions are exempt from both rules.
        refuse = true;
    }
    if (refuse) {
        log::emit(log::Level::debug, kTarget, "rejecting request with a missing or bad signature",
                  {{"message_id", std::to_string(header.message_id)}}, log::Source::peer);
        return Reply::error(ntstatus::access_denied, wire_session);
    }

    Reply reply;
    // Comes before the dispatch, so no member of an oversized chain changes a tree or a file.
    if (chain.oversized) {
        reply = Reply::error(ntstatus::insufficient_resources, wire_session);
        if (verified) reply.signing = session.signing;
        return reply;
    }
    switch (code) {
        case smb2::command::logoff: {
            // The reply is signed with the key of the session it ends.
            const auto key = session.signing;
            // Erases the session, after which the `session` reference dangles. This case therefore
            // uses the copied key and returns at once, without reaching the signing step at the
            // end.
            reply = logoff(session_id);
            if (verified) reply.signing = key;
            return reply;
        }
        case smb2::command::tree_disconnect:
            reply = tree_disconnect(session, header.tree_id(), session_id);
            break;
        case smb2::command::echo: reply = Reply::empty(session_id); break;
        case smb2::command::tree_connect:
            reply = tree_connect(session, member, wire_session, session_id);
            break;
        default: {
            const auto state = TreeState::in_map(session.trees, header.tree_id());
            if (state.kind == TreeState::Kind::Absent) {
                // Signed like any answer of the session: a client that requires signing drops
                // the connection on an unsigned one.
                reply = Reply::error(ntstatus::network_name_deleted, wire_session);
                break;
            }
            if (state.kind == TreeState::Kind::Pipe) {
                // Made on the first pipe command and then shared by all pipe trees of the session.
                if (!session.pipes) session.pipes = std::make_shared<PipeState>();
                reply = pipe_command(header, member, session_id, header.tree_id(), *session.pipes, out, session.user);
                break;
            }
            if (!session.handles)
                session.handles = std::make_shared<handles::HandleTable>(config_->max_open_per_session);
            // The table is handed over apart from the tree's operations because one table serves
            // all disk trees of the session, which makes the limit on opens a limit per session.
            reply = serve_disk(*state.ops, *session.handles, header, member, chain, out);
            break;
        }
    }
    // A signing key that a handler already put in the reply is kept. An unverified request
    // reaching this point was unsigned, and its answer gets no key here.
    if (verified && !reply.signing) reply.signing = session.signing;
    return reply;
}

Reply Connection::logoff(std::uint64_t session_id) {
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
        // The files have to be closed while the session still exists, so this precedes the erase.
        if (auto* s = std::get_if<EstablishedSession>(&it->second)) end_session(*s, "logoff");
        sessions_.erase(it);
    }
    return Reply::empty(session_id);
}

Reply Connection::tree_disconnect(EstablishedSession& session, std::uint32_t tree_id, std::uint64_t session_id) {
    const auto transition = tree_next(TreeState::in_map(session.trees, tree_id), TreeEvent::Disconnect);
    if (transition == TreeTransition::Refuse) return Reply::error(ntstatus::network_name_deleted, session_id);
    // Removes the tree alone and leaves `session.handles` untouched; `end_session` can close what
    // remains there without the tree.
    session.trees.erase(tree_id);
    return Reply::empty(session_id);
}

Reply Connection::cancel(const smb2::Header& request) {
    (void)request;
    Reply r;
    r.body = {0x04, 0x00, 0x00, 0x00};
    r.session_id = 0;
    return r;
}

Result<void, Violation> Connection::handle_smb1(wire::ByteView payload, Output& out) {
    // SMB1 is accepted only as the very first exchange. Once it is answered or SMB2 is negotiated,
    // another SMB1 frame closes the connection.
    if (state_ != state_new) return Err{Violation{Violation::Kind::UnsupportedSmb1, {}}};
    auto offered = smb1::parse_negotiate(payload);
    if (!offered.ok() || !*offered) return Err{Violation{Violation::Kind::UnsupportedSmb1, {}}};
    auto frame = TRY(smb1_upgrade_answer());
    out.frames.push_back(std::move(frame));
    // Set only after the answer was built. It is not the negotiated state, so `route` still
    // accepts the SMB2 NEGOTIATE that follows and refuses other commands until then.
    state_ = state_smb1_answered;
    return {};
}

}  // namespace brantel_engine::connection
