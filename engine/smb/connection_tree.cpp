// TREE_CONNECT: finding the share, admission, tree ids and the tree table.
#include <string_view>

#include "engine/smb/connection.hpp"
#include "base/fault.hpp"
#include "engine/ntstatus.hpp"

namespace brantel_engine::connection {
namespace {

// The last component of a UNC-ish path, split at every backslash and slash.
std::string_view share_component(std::string_view path) {
    // A path like \\server\data gives "data", one without a separator is taken whole, and one that
    // ends in a separator gives an empty name. The result points into `path`, so the decoded
    // string must outlive it.
    const auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

Reply Connection::tree_connect(EstablishedSession& session, wire::ByteView member, std::uint64_t wire_session_id,
                               std::uint64_t session_id) {
    auto refuse = [&](std::uint32_t status) { return Reply::error(status, wire_session_id); };
    wire::Reader r(member);
    // The fields read below end at byte 72, so this check must come before their results are
    // dereferenced.
    if (member.size() < smb2::header_size + 8) return refuse(ntstatus::invalid_parameter);
    const auto structure = *r.u16(64);
    const std::size_t path_offset = *r.u16(68);
    const std::size_t path_length = *r.u16(70);
    if (structure != 9 || path_offset + path_length > member.size()) return refuse(ntstatus::invalid_parameter);
    auto path = wire::utf16le_decode(member.subspan(path_offset, path_length));
    if (!path) return refuse(ntstatus::invalid_parameter);

    const auto name = share_component(*path);
    const auto& shares = config_->shares;
    std::size_t index = shares.size();
    // ASCII case is ignored and the first match wins, so of two shares whose names differ only in
    // case the later one is not reached.
    for (std::size_t i = 0; i < shares.size(); ++i)
        if (config::ascii_iequals(shares[i].name, name)) {
            index = i;
            break;
        }
    if (index == shares.size()) return refuse(ntstatus::bad_network_name);
    const auto& share = shares[index];

    if (session.anonymous && !share.is_pipe) return refuse(ntstatus::access_denied);
    // An empty list admits every user who passed the check above.
    if (!share.allowed_users.empty()) {
        bool admitted = false;
        for (const auto& u : share.allowed_users) admitted = admitted || config::ascii_iequals(u, session.user);
        if (!admitted) return refuse(ntstatus::access_denied);
    }

    // Every tree takes memory; a session that never disconnects its trees stops here.
    if (session.trees.size() >= config_->max_trees) return refuse(ntstatus::insufficient_resources);

    std::optional<std::uint32_t> tree_id;
    // An id already in use must be skipped, as insert_or_assign would replace its tree. After
    // eight unusable candidates the connect is refused.
    for (int attempt = 0; attempt < 8 && !tree_id; ++attempt) {
        const auto candidate = env_->tree_id();
        if (candidate != 0 && candidate != 0xFFFFFFFF && !session.trees.contains(candidate)) tree_id = candidate;
    }
    if (!tree_id) return refuse(ntstatus::insufficient_resources);

    Tree tree = PipeTree{};
    // Built before the session's map changes, so an exception from make_file_ops leaves no entry
    // behind.
    if (!share.is_pipe) tree = DiskTree{index, make_file_ops(index)};
    const auto transition = tree_next(TreeState::in_map(session.trees, *tree_id), TreeEvent::Connect);
    BRANTEL_INVARIANT(transition == TreeTransition::Connect, "a tree connect always connects");
    session.trees.insert_or_assign(*tree_id, std::move(tree));

    Reply reply;
    wire::Writer w(16);
    // The fields add up to the 16 bytes that the first one states: 2 + 1 + 1 + 4 + 4 + 4. Share
    // type 2 is a pipe, 1 a disk.
    w.u16(16).u8(share.is_pipe ? 2 : 1).u8(0).u32(share.share_flags).u32(0).u32(share.maximal_access);
    reply.body = w.take();
    reply.tree_id_override = *tree_id;
    reply.session_id = session_id;
    return reply;
}

}  // namespace brantel_engine::connection
