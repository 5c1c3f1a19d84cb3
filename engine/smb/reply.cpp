#include "engine/smb/reply.hpp"

#include <algorithm>
#include <limits>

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

smb2::Header reply_header(const smb2::Header& request, const Reply& reply) {
    smb2::Header h;
    if (request.is_async()) {
        h.form = std::get<smb2::header::Async>(request.form);
    } else {
        auto sync = std::get<smb2::header::Sync>(request.form);
        if (reply.tree_id_override) sync.tree_id = *reply.tree_id_override;
        h.form = sync;
    }
    h.credit_charge = request.credit_charge;
    h.status = reply.status;
    h.command = request.command;
    h.credits = 0;
    h.flags = (request.flags & 0x76) | smb2::flags::server_to_redir;
    if (reply.signing || reply.echoed_signature) h.flags |= smb2::flags::signed_;
    h.next_command = 0;
    h.message_id = request.message_id;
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

CreditOutcome account_credits(const std::vector<std::pair<smb2::Header, Reply>>& chain, CreditWindow w) {
    std::uint64_t charge = 0, requested = 0, extra = 0;
    for (const auto& [req, rep] : chain) {
        charge += std::max<std::uint32_t>(req.credit_charge, 1);
        requested += std::max<std::uint32_t>(req.credits, 1);
        if (rep.credit.kind == CreditMode::Kind::Extra) extra += rep.credit.extra;
    }
    const std::uint32_t after = charge > w.balance ? 0 : static_cast<std::uint32_t>(w.balance - charge);
    const std::uint32_t room = after > w.max_credits ? 0 : w.max_credits - after;
    std::uint32_t grant;
    if (chain.size() == 1 && chain[0].second.credit.kind == CreditMode::Kind::Lone) {
        grant = 1;
    } else {
        const std::uint64_t g = extra + std::min<std::uint64_t>(requested, room);
        grant = static_cast<std::uint32_t>(std::min<std::uint64_t>(g, 65535));
    }
    const std::uint64_t balance = std::uint64_t{after} + grant;
    return {grant, static_cast<std::uint32_t>(std::min<std::uint64_t>(balance, 0xFFFFFFFFull))};
}

Result<wire::Bytes, AssemblyError> assemble_chain(const std::vector<std::pair<smb2::Header, Reply>>& chain,
                                                  std::uint32_t& balance, std::uint32_t max_credits) {
    const auto credits = account_credits(chain, {balance, max_credits});
    balance = credits.balance;

    std::size_t total = 0;
    for (const auto& [req, rep] : chain) total += smb2::header_size + rep.body.size() + 7;
    wire::Bytes frame;
    frame.reserve(total);

    for (std::size_t i = 0; i < chain.size(); ++i) {
        const auto& [req, rep] = chain[i];
        const bool last = i + 1 == chain.size();
        const std::size_t start = frame.size();
        auto h = reply_header(req, rep);
        h.credits = last ? static_cast<std::uint16_t>(credits.grant) : 0;
        h.encode(frame);
        frame.insert(frame.end(), rep.body.begin(), rep.body.end());
        if (!last) {
            while ((frame.size() - start) % 8 != 0) frame.push_back(0);
            wire::store_u32(frame.data() + start + 20, static_cast<std::uint32_t>(frame.size() - start));
        }
        if (rep.echoed_signature && !rep.signing) {
            std::copy(rep.echoed_signature->begin(), rep.echoed_signature->end(),
                      frame.begin() + static_cast<std::ptrdiff_t>(start + 48));
        } else if (rep.signing) {
            wire::ByteView member(frame.data() + start, frame.size() - start);
            auto sig = rep.signing->sign_with_cancel(req.message_id, crypto::nonce_server, member);
            if (!sig.ok()) return Err{AssemblyError::SigningFailed};
            std::copy(sig->begin(), sig->end(), frame.begin() + static_cast<std::ptrdiff_t>(start + 48));
        }
    }
    return frame;
}

}  // namespace brantel_engine::connection
