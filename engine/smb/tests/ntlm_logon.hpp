// The client side of SMB 3.1.1 negotiation and a whole NTLMv2 logon, over any way of sending a
// request and reading its answer: a connection of the test's own, or a socket to the listener.
#pragma once

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "engine/auth/ntlm.hpp"
#include "engine/auth/spnego.hpp"
#include "engine/auth/tests/ntlm_client.hpp"
#include "engine/smb/tests/smb_test_support.hpp"
#include "engine/smb2/session_setup.hpp"
#include "engine/tests/test_support.hpp"

namespace brantel_test {

// A NEGOTIATE request: dialects, a preauth context (SHA-512 unless told otherwise) and an
// optional signing context.
inline wire::Bytes negotiate_request(std::vector<std::uint16_t> dialects, std::optional<std::vector<std::uint16_t>> signing,
                              bool preauth = true, std::uint16_t hash = 1) {
    wire::Writer body;
    body.u16(36).u16(static_cast<std::uint16_t>(dialects.size())).u16(1).u16(0).u32(0x7F);
    body.zeros(16);  // client guid
    const std::size_t context_fields = body.size();
    body.u32(0).u16(0).u16(0);
    for (auto d : dialects) body.u16(d);
    std::uint16_t count = 0;
    std::uint32_t first = 0;
    auto context = [&](std::uint16_t type, const wire::Bytes& data) {
        while ((64 + body.size()) % 8) body.u8(0);
        if (!first) first = static_cast<std::uint32_t>(64 + body.size());
        body.u16(type).u16(static_cast<std::uint16_t>(data.size())).u32(0).bytes(data);
        ++count;
    };
    if (preauth) {
        wire::Writer d;
        d.u16(1).u16(32).u16(hash).zeros(32);
        context(1, d.data());
    }
    if (signing) {
        wire::Writer d;
        d.u16(static_cast<std::uint16_t>(signing->size()));
        for (auto a : *signing) d.u16(a);
        context(8, d.data());
    }
    auto b = body.take();
    wire::store_u32(b.data() + context_fields, first);
    wire::store_u16(b.data() + context_fields + 4, count);
    Request r;
    r.command = smb2::command::negotiate;
    r.message_id = 0;
    r.credits = 31;
    r.body = b;
    return encode(r);
}

// What a client knows once its logon has been answered.
struct Logon {
    std::uint32_t status = 0;
    std::uint64_t session_id = 0;
    crypto::SigningKey key;  // derived by the client from the exchange as it saw it
    ReplyView answer;        // the last SESSION_SETUP response
};

enum class MechListMic { None, Right, Wrong };

// The client of the account the test configuration holds, with `password`.
inline NtlmClient timemachine_client(std::string password = "secret") {
    NtlmClient client;
    client.user = utf16("timemachine");
    client.hashed_user = utf16("TIMEMACHINE");
    client.password = std::move(password);
    return client;
}

// One request sent and its answer, or nothing when the connection closed.
using Exchange = std::function<std::optional<wire::Bytes>(const wire::Bytes&)>;

// A logon as a client runs it: NEGOTIATE (AES-CMAC), the published first leg (an NTLM NEGOTIATE
// in a NegTokenInit), then `client`'s AUTHENTICATE in a NegTokenResp, with a mechListMIC over
// the offered mechanisms when asked.
inline Logon log_on(const Exchange& exchange, const NtlmClient& client, MechListMic mic) {
    const auto negotiate = negotiate_request({0x0311}, std::vector<std::uint16_t>{1});
    const auto negotiated = exchange(negotiate).value();
    auto hash = crypto::PreauthHash{}.extended(negotiate).extended(negotiated);

    const auto first = preauth_message(3);
    const auto challenged = exchange(first).value();
    hash = hash.extended(first).extended(challenged);
    const auto first_request = smb2::session_setup::SessionSetupRequest::parse(first);
    const auto offered = spnego::classify(first_request->security_buffer);  // views into the request
    const wire::Bytes ntlm_negotiate(offered.mech_token->begin(), offered.mech_token->end());

    // The CHALLENGE, read back out of the server's token.
    const auto r1 = replies(challenged)[0];
    Logon logon;
    logon.session_id = r1.header.session_id;
    const auto body = r1.body();
    const auto token = spnego::parse_client_token(
        body.subspan(wire::load_u16(body.data() + 4) - 64, wire::load_u16(body.data() + 6)));
    const auto& response = std::get<spnego::ClientToken::Response>(token->value);
    ntlm::Challenge challenge;
    challenge.message.assign(response.response_token->begin(), response.response_token->end());
    std::copy_n(challenge.message.begin() + 24, 8, challenge.server_challenge.begin());
    challenge.flags = wire::load_u32(challenge.message.data() + 20);

    const auto [authenticate, session_key] = client.build(challenge, ntlm_negotiate);
    std::optional<ntlm::Signature> mech_list_mic;
    if (mic != MechListMic::None) {
        mech_list_mic = ntlm::MessageSigner(session_key, client.flags, false).sign(offered.mech_types);
        if (mic == MechListMic::Wrong) (*mech_list_mic)[4] ^= 0x01;  // the first checksum byte
    }
    const auto sec = spnego_response(authenticate, mech_list_mic ? std::optional<wire::ByteView>(*mech_list_mic)
                                                                 : std::nullopt);
    const auto second = session_setup_request(logon.session_id, sec);
    const auto done = replies(exchange(second).value())[0];
    logon.status = done.header.status;
    logon.answer = done;
    // AES-CMAC, the one algorithm offered.
    logon.key = {crypto::algorithm::aes_cmac, crypto::derive_signing_key(session_key, hash.extended(second))};
    return logon;
}

// The same logon through a connection of the test's own.
inline Logon log_on(connection::Connection& conn, const NtlmClient& client, MechListMic mic) {
    return log_on([&conn](const wire::Bytes& f) -> std::optional<wire::Bytes> {
                      return conn.handle_frame(f).frames.at(0);
                  },
                  client, mic);
}

}  // namespace brantel_test
