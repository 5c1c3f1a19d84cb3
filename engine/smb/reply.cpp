/*
 * Turns replies into the bytes of one response frame and estimates beforehand how large such a
 * frame can get. assemble_chain settles the credits of the whole chain through account_credits,
 * then encodes, pads, links and signs member by member, with reply_header deriving each header
 * from its request. unsigned_bytes and pending_interim build single answers outside that path and
 * touch no credit balance. The bound functions at the end work on the raw request, before any
 * reply exists.
 */
#include "engine/smb/reply.hpp"

#include <algorithm>
#include <limits>

#include "engine/share/fs_ops.hpp"
#include "engine/smb/nbss.hpp"

namespace brantel_engine::connection {

Reply Reply::empty(std::uint64_t session_id) {
    Reply r;
    r.body = {0x04, 0x00, 0x00, 0x00};
    r.session_id = session_id;
    return r;
}

Reply Reply::error(std::uint32_t status, std::uint64_t session_id) {
    Reply r;
    r.body = {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    r.status = status;
    r.session_id = session_id;
    return r;
}

// Builds the header without credits or a link to a next member; assemble_chain fills both in.
smb2::Header reply_header(const smb2::Header& request, const Reply& reply) {
    smb2::Header h;
    if (request.is_async()) {
        h.form = std::get<smb2::header::Async>(request.form);
    } else {
        auto sync = std::get<smb2::header::Sync>(request.form);
        // Lets a reply name a tree other than the one in the request. It has no effect on an async
        // request, whose form is copied whole.
        if (reply.tree_id_override) sync.tree_id = *reply.tree_id_override;
        h.form = sync;
    }
    h.credit_charge = request.credit_charge;
    h.status = reply.status;
    h.command = request.command;
    h.credits = 0;
    // The mask drops the request's own signed and direction bits, so signed is set again only if
    // this reply carries a signature. Request flags 0x0C become 0x05, or 0x0D when signed.
    h.flags = (request.flags & 0x76) | smb2::flags::server_to_redir;
    if (reply.signing || reply.echoed_signature) h.flags |= smb2::flags::signed_;
    h.next_command = 0;
    h.message_id = request.message_id;
    // Taken from the reply because it can differ from the id in the request.
    h.session_id = reply.session_id;
    return h;
}

wire::Bytes unsigned_bytes(const smb2::Header& request, const Reply& reply) {
    auto h = reply_header(request, reply);
    h.flags &= ~smb2::flags::signed_;
    h.credits = 1;
    wire::Bytes out;
    out.reserve(smb2::header_size + reply.body.size());
    h.encode(out);
    out.insert(out.end(), reply.body.begin(), reply.body.end());
    return out;
}

// Builds the STATUS_PENDING answer that precedes the final one. The message id doubles as the
// async id, and the 0x74 mask drops the request's async bit before the flag is set here. 64 header
// bytes and the 9-byte error body make the 73 reserved.
wire::Bytes pending_interim(const smb2::Header& request) {
    smb2::Header h;
    h.credit_charge = 0;
    h.status = 0x00000103;
    h.command = request.command;
    h.credits = 1;
    h.flags = (request.flags & 0x74) | smb2::flags::server_to_redir | smb2::flags::async_command;
    h.message_id = request.message_id;
    h.form = smb2::header::Async{request.message_id};
    h.session_id = request.session_id;
    wire::Bytes out;
    out.reserve(73);
    h.encode(out);
    const auto body = Reply::error(0, 0).body;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Charges the chain first and then grants up to the room left in the window. With a balance of 10,
// a maximum of 100 and a charge of 1, 9 remain and the room is 91: a request for 31 is granted in
// full, one for 200 gets 91. A charge or request of 0 counts as 1.
CreditOutcome account_credits(const std::vector<std::pair<smb2::Header, Reply>>& chain, CreditWindow w) {
    std::uint64_t charge = 0, requested = 0, extra = 0;
    for (const auto& [req, rep] : chain) {
        charge += std::max<std::uint32_t>(req.credit_charge, 1);
        requested += std::max<std::uint32_t>(req.credits, 1);
        if (rep.credit.kind == CreditMode::Kind::Extra) extra += rep.credit.extra;
    }
    // A charge above the balance leaves 0 instead of wrapping.
    const std::uint32_t after = charge > w.balance ? 0 : static_cast<std::uint32_t>(w.balance - charge);
    const std::uint32_t room = after > w.max_credits ? 0 : w.max_credits - after;
    std::uint32_t grant;
    if (chain.size() == 1 && chain[0].second.credit.kind == CreditMode::Kind::Lone) {
        grant = 1;
    } else {
        // Extra credits come on top of the room, so they can lift the balance above the maximum.
        // The total is capped because the header field has 16 bits.
        const std::uint64_t g = extra + std::min<std::uint64_t>(requested, room);
        grant = static_cast<std::uint32_t>(std::min<std::uint64_t>(g, 65535));
    }
    const std::uint64_t balance = std::uint64_t{after} + grant;
    return {grant, static_cast<std::uint32_t>(std::min<std::uint64_t>(balance, 0xFFFFFFFFull))};
}

Result<wire::Bytes, AssemblyError> assemble_chain(const std::vector<std::pair<smb2::Header, Reply>>& chain,
                                                  std::uint32_t& balance, std::uint32_t max_credits) {
    const auto credits = account_credits(chain, {balance, max_credits});
    // Written back before any signing, so the new balance stands even when SigningFailed is
    // returned.
    balance = credits.balance;

    std::size_t total = 0;
    // 7 is the most padding a member can need.
    for (const auto& [req, rep] : chain) total += smb2::header_size + rep.body.size() + 7;
    wire::Bytes frame;
    frame.reserve(total);

    for (std::size_t i = 0; i < chain.size(); ++i) {
        const auto& [req, rep] = chain[i];
        const bool last = i + 1 == chain.size();
        const std::size_t start = frame.size();
        auto h = reply_header(req, rep);
        // The grant for the whole chain travels in the last header; the earlier ones carry 0.
        h.credits = last ? static_cast<std::uint16_t>(credits.grant) : 0;
        h.encode(frame);
        frame.insert(frame.end(), rep.body.begin(), rep.body.end());
        // Each following member has to start on an 8-byte boundary. A 9-byte body ends at 73, is
        // padded to 80, and 80 goes into the next-command field at offset 20.
        if (!last) {
            while ((frame.size() - start) % 8 != 0) frame.push_back(0);
            wire::store_u32(frame.data() + start + 20, static_cast<std::uint32_t>(frame.size() - start));
        }
        if (rep.echoed_signature && !rep.signing) {
            std::copy(rep.echoed_signature->begin(), rep.echoed_signature->end(),
                      frame.begin() + static_cast<std::ptrdiff_t>(start + 48));
        } else if (rep.signing) {
            // Signed last, because the signature covers the padding and the next-command field.
            // The view is taken after the member has stopped growing, since growth could move the
            // buffer.
            wire::ByteView member(frame.data() + start, frame.size() - start);
            auto sig = rep.signing->sign_with_cancel(req.message_id, crypto::nonce_server, member);
            if (!sig.ok()) return Err{AssemblyError::SigningFailed};
            std::copy(sig->begin(), sig->end(), frame.begin() + static_cast<std::ptrdiff_t>(start + 48));
        }
    }
    return frame;
}

namespace {

// What every member's answer may take beside its body: the header, the padding to the next member
// and an interim STATUS_PENDING answer ahead of it.
constexpr std::size_t kMemberOverhead = smb2::header_size + 8 + smb2::header_size + 16;
// A body whose size the request does not set: CREATE with its contexts, CLOSE, WRITE, the error
// bodies and the like.
constexpr std::size_t kSmallBody = 1024;
// QUERY_INFO and IOCTL bodies: names, stream lists, security descriptors, interface lists, pipe
// answers.
constexpr std::size_t kInformationBody = 64 * 1024;
constexpr std::size_t kReadBodyHeader = 16;
constexpr std::size_t kDirectoryBodyHeader = 8;

// The member must hold at least a full header, which chain_answer_bound checks. One too short for
// its length field is counted as a small body.
std::size_t member_body_bound(wire::ByteView m, std::size_t max_read) {
    const std::uint16_t command = wire::load_u16(m.data() + 12);
    auto field = [&](std::size_t offset) -> std::optional<std::uint32_t> {
        if (m.size() < offset + 4) return std::nullopt;
        return wire::load_u32(m.data() + offset);
    };
    switch (command) {
        case smb2::command::read: {
            const auto length = field(smb2::header_size + 4);
            // A length above max_read is counted as a small answer, not as the data it asks for.
            if (!length || *length > max_read) return kSmallBody;
            return std::max<std::size_t>(kSmallBody, kReadBodyHeader + *length);
        }
        case smb2::command::query_directory: {
            const auto length = field(smb2::header_size + 28);
            if (!length) return kSmallBody;
            // An oversized directory length is capped here, where READ falls back to the small
            // body.
            return std::max<std::size_t>(
                kSmallBody,
                kDirectoryBodyHeader + std::min<std::size_t>(*length, fs_ops::kDirectoryOutputCap));
        }
        case smb2::command::query_info:
        case smb2::command::ioctl:
            return kInformationBody;
        default:
            return kSmallBody;
    }
}

}  // namespace

std::size_t chain_answer_bound(const std::vector<smb2::compound::Member>& members,
                               std::size_t max_read) {
    // A single READ of 65536 bytes counts 152 of overhead, 16 of body header and the data: 65704.
    std::size_t total = 0;
    for (const auto& member : members) {
        // A member too short for a header is answered by closing the connection.
        if (member.bytes.size() < smb2::header_size) continue;
        total += kMemberOverhead + member_body_bound(member.bytes, max_read);
    }
    return total;
}

std::size_t frame_answer_bound(wire::ByteView payload, std::size_t max_read) {
    constexpr std::size_t kSmallAnswer = 1024;
    const bool smb2 = payload.size() >= 4 && payload[0] == 0xFE && payload[1] == 'S' &&
                      payload[2] == 'M' && payload[3] == 'B';
    if (!smb2) return kSmallAnswer;
    auto members = smb2::compound::split(payload);
    if (!members.ok()) return kSmallAnswer;
    const std::size_t bound = chain_answer_bound(*members, max_read);
    // One frame cannot carry more than max_payload, so a chain above it is counted at
    // refused_member_bytes per member.
    if (bound <= nbss::max_payload) return bound;
    return members->size() * refused_member_bytes;
}

}  // namespace brantel_engine::connection
