// NEGOTIATE, SESSION_SETUP and the SMB1 upgrade answer: dialect and signing choice, the
// preauthentication integrity chain, and the two-leg NTLMv2-in-SPNEGO logon.
#include "engine/smb/connection.hpp"
#include "engine/log.hpp"
#include "engine/auth/ntlm.hpp"
#include "engine/ntstatus.hpp"
#include "engine/smb2/negotiate.hpp"
#include "engine/smb2/session_setup.hpp"
#include "engine/auth/spnego.hpp"

namespace brantel_engine::connection {
namespace {

// The NTLM negotiate-flag bit for signing. The second logon leg tests it in the verified flags to
// decide whether the final token carries a mechListMIC.
constexpr std::uint32_t kNtlmNegotiateSign = 0x00000010;

// Builds the answer to NEGOTIATE and to the first SESSION_SETUP leg. Every field is filled in here
// because both callers hash the finished reply straight afterwards.
Reply lone(wire::Bytes body, std::uint32_t status, std::uint64_t session_id) {
    Reply r;
    r.body = std::move(body);
    r.status = status;
    r.session_id = session_id;
    r.credit = CreditMode::lone();
    return r;
}

// In SMB2's security mode, bit 1 says signing is enabled and bit 2 that it is required, so a
// configuration that requires it announces 1 + 2 = 3.
std::uint16_t security_mode(const config::Config& c) { return c.signing_required ? 3 : 1; }

// Limits the log line in bytes, not characters, since the peer chooses the length of the name it
// sends.
constexpr std::size_t kLoggedNameBytes = 256;

// A refused logon: one line with the peer, the account name as the client gave it (once the
// exchange got that far) and why; never the password, its hash, the challenge or the response.
void log_refused_logon(std::string_view peer, std::optional<std::string_view> account,
                       std::string_view reason) {
    constexpr std::string_view kTarget = "brantel_engine::connection";
    constexpr std::string_view kMessage = "SMB logon failed";
    // Without an account the field is left out altogether, so a logon that never got as far as a
    // name differs in the log from one that gave an empty name.
    if (!account) {
        log::emit(log::Level::warn, kTarget, kMessage,
                  {{"peer", std::string(peer)}, {"reason", std::string(reason)}}, log::Source::peer);
        return;
    }
    std::string_view name = *account;
    // The size test also makes the first read of name[256] valid. UTF-8 continuation bytes look
    // like 10xxxxxx: if a two-byte character sits at offsets 255 and 256, the byte at 256 is a
    // continuation, end steps back to 255 and the whole character is dropped.
    if (name.size() > kLoggedNameBytes) {
        // Cut at a character boundary.
        std::size_t end = kLoggedNameBytes;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        name = name.substr(0, end);
    }
    log::emit(log::Level::warn, kTarget, kMessage,
              {{"peer", std::string(peer)},
               {"account", std::string(name)},
               {"reason", std::string(reason)}},
              log::Source::peer);
}

// Turns the verifier's error into wording for the log only. The client gets the same logon_failure
// status whichever reason applies.
std::string_view verify_failure(const ntlm::NtlmError& e) {
    switch (e.kind) {
        case ntlm::NtlmError::Kind::WrongResponse:
            return "wrong password";
        case ntlm::NtlmError::Kind::NotNtlmV2:
            return "no NTLMv2 response";
        case ntlm::NtlmError::Kind::MicMismatch:
            return "message integrity code does not match";
        default:
            return "malformed NTLM response";
    }
}

}  // namespace

// Accepts SMB 3.1.1 only. Each refusal or encoding failure returns before any member is written,
// so the connection's negotiated state changes all at once or not at all.
Result<Reply, Violation> Connection::negotiate(const smb2::Header& header, wire::ByteView member) {
    namespace neg = smb2::negotiate;
    auto request = neg::NegotiateRequest::parse(member);
    if (!request.ok()) return Reply::error(ntstatus::invalid_parameter, header.session_id);
    if (!request->offers(neg::dialect_311)) return Reply::error(ntstatus::not_supported, header.session_id);
    // SHA-512 is the one hash the response names and the preauthentication chain uses, so a client
    // that does not list it cannot go on.
    const auto* preauth = request->first_preauth();
    if (!preauth || std::find(preauth->hash_algorithms.begin(), preauth->hash_algorithms.end(), neg::hash_sha512) ==
                        preauth->hash_algorithms.end())
        return Reply::error(ntstatus::invalid_parameter, header.session_id);

    // The strongest algorithm the client lists wins; its order of preference is ignored.
    std::uint8_t algorithm = crypto::algorithm::aes_cmac;
    // A client that sends no signing context gets AES-CMAC. One that lists HMAC-SHA256 first and
    // AES-CMAC second also gets AES-CMAC, while a context with none of the three known algorithms
    // is refused.
    if (const auto* signing = request->first_signing()) {
        auto listed = [&](std::uint16_t a) {
            return std::find(signing->algorithms.begin(), signing->algorithms.end(), a) != signing->algorithms.end();
        };
        if (listed(crypto::algorithm::aes_gmac)) algorithm = crypto::algorithm::aes_gmac;
        else if (listed(crypto::algorithm::aes_cmac)) algorithm = crypto::algorithm::aes_cmac;
        else if (listed(crypto::algorithm::hmac_sha256)) algorithm = crypto::algorithm::hmac_sha256;
        else return Reply::error(ntstatus::invalid_parameter, header.session_id);
    }

    neg::NegotiateResponse response;
    response.security_mode = security_mode(*config_);
    response.dialect = neg::dialect_311;
    response.server_guid = config_->server_guid;
    response.capabilities = config_->capabilities;
    response.max_transact_size = config_->max_transact_size;
    response.max_read_size = config_->max_read_size;
    response.max_write_size = config_->max_write_size;
    response.system_time = env_->now();
    response.security_buffer = spnego::server_init_token();
    const auto salt = env_->preauth_salt();
    response.contexts.push_back({neg::ResponseContext::PreauthIntegrity{neg::hash_sha512, {salt.begin(), salt.end()}}});
    response.contexts.push_back({neg::ResponseContext::Signing{algorithm}});
    auto body = response.encode();
    if (!body.ok()) return Err{Violation{Violation::Kind::Unencodable, {}}};

    // Session id 0, because no session exists until SESSION_SETUP.
    Reply reply = lone(std::move(*body), ntstatus::success, 0);
    // Starts from a fresh hash and takes in the request, then the response, the order in which the
    // client hashes them. The reply must not change after this, or the two sides would derive
    // different signing keys.
    preauth_ = crypto::PreauthHash{}.extended(member).extended(unsigned_bytes(header, reply));
    dialect_ = neg::dialect_311;
    signing_algorithm_ = algorithm;
    client_guid_ = request->client_guid;
    client_capabilities_ = request->capabilities;
    client_security_mode_ = request->security_mode;
    state_ = state_negotiated;
    return reply;
}

// Answers an SMB1 negotiation with an SMB2 response carrying the wildcard dialect, which invites
// the client to send a real SMB2 NEGOTIATE. It therefore sets no dialect, signing algorithm or
// preauthentication hash; negotiate() does that later.
Result<wire::Bytes, Violation> Connection::smb1_upgrade_answer() {
    namespace neg = smb2::negotiate;
    neg::NegotiateResponse response;
    response.security_mode = security_mode(*config_);
    response.dialect = neg::dialect_wildcard;
    response.server_guid = config_->server_guid;
    // Keeps the three lowest capability bits: 0x0F becomes 0x07.
    response.capabilities = config_->capabilities & 7;
    response.max_transact_size = config_->max_transact_size;
    response.max_read_size = config_->max_read_size;
    response.max_write_size = config_->max_write_size;
    response.system_time = env_->now();
    response.security_buffer = spnego::server_init_token();
    auto body = response.encode();
    if (!body.ok()) return Err{Violation{Violation::Kind::Unencodable, {}}};

    // There is no SMB2 request header to answer here, so the response header is built by hand and
    // the result is a whole message, not a Reply.
    smb2::Header h;
    h.command = smb2::command::negotiate;
    h.flags = smb2::flags::server_to_redir;
    h.credits = 1;
    wire::Bytes frame;
    h.encode(frame);
    frame.insert(frame.end(), body->begin(), body->end());
    return frame;
}

// Runs both logon legs, told apart by the header's session id: 0 starts a logon, any other must
// name a session still being authenticated. The entry in sessions_ carries the state between them,
// first as AuthenticatingSession, then replaced by EstablishedSession. Lookups use the header's
// id, while refusals echo wire_session_id.
Result<Reply, Violation> Connection::session_setup(const smb2::Header& header, std::uint64_t wire_session_id,
                                                   wire::ByteView member) {
    auto refuse = [&](std::uint32_t status) { return Reply::error(status, wire_session_id); };
    // For refusals before an account name is known. Unlike fail in the second leg, it removes no
    // session.
    auto refuse_logon = [&](std::string_view reason) {
        log_refused_logon(peer_, std::nullopt, reason);
        return refuse(ntstatus::logon_failure);
    };
    auto request = smb2::session_setup::SessionSetupRequest::parse(member);
    if (!request.ok()) return refuse(ntstatus::invalid_parameter);
    const auto token = spnego::classify(request->security_buffer);
    const std::uint64_t session_id = header.session_id;

    // Points into the sessions_ entry, so it is valid only until that entry is erased or replaced.
    // Everything needed from it must be read before then.
    AuthenticatingSession* pending = nullptr;
    if (session_id != 0) {
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return refuse(ntstatus::user_session_deleted);
        // An established session cannot be authenticated again in place.
        if (std::holds_alternative<EstablishedSession>(it->second)) return refuse(ntstatus::not_supported);
        pending = &std::get<AuthenticatingSession>(it->second);
    }
    if (token.token_class == spnego::TokenClass::Unrecognised)
        return refuse_logon("not an SPNEGO token");
    if (request->binding) return refuse(ntstatus::not_supported);
    // An Initial token belongs to a first leg. The half-finished session is dropped, so the client
    // has to start over with session id 0.
    if (session_id != 0 && token.token_class == spnego::TokenClass::Initial) {
        sessions_.erase(session_id);
        return refuse_logon("a new logon on a session being authenticated");
    }

    if (session_id == 0) {
        // First leg: an authenticating session and the NTLM CHALLENGE.
        if (token.token_class != spnego::TokenClass::Initial || !token.offers_ntlm || !token.mech_token)
            return refuse_logon("NTLM not offered");
        // Sessions still being authenticated share the map with established ones, so they count
        // towards the limit too.
        if (sessions_.size() >= config_->max_sessions) return refuse(ntstatus::insufficient_resources);
        auto flags = ntlm::negotiate_flags(*token.mech_token);
        if (!flags.ok()) return refuse_logon("malformed NTLM negotiate message");
        // Kept until the second leg: no longer than any client sends.
        if (token.mech_token->size() > max_logon_message_bytes)
            return refuse_logon("NTLM negotiate message too long");
        if (token.mech_types.size() > max_logon_message_bytes)
            return refuse_logon("SPNEGO mechanism list too long");
        auto challenge = ntlm::Challenge::build(*flags, config_->upper_name, config_->lower_name,
                                                env_->server_challenge(), env_->now());
        if (!challenge.ok()) return refuse_logon("cannot build the NTLM challenge");

        // Zero is excluded because it marks a first leg, and all ones because related SMB2
        // requests use it to mean the previous request's session. After eight unusable candidates
        // the logon is refused, so the loop cannot run on.
        std::optional<std::uint64_t> id;
        for (int attempt = 0; attempt < 8 && !id; ++attempt) {
            const auto candidate = env_->session_id();
            if (candidate != 0 && candidate != 0xFFFFFFFFFFFFFFFFull && !sessions_.contains(candidate)) id = candidate;
        }
        if (!id) return refuse(ntstatus::insufficient_resources);

        auto body = smb2::session_setup::encode_response(
            0, spnego::challenge_token(spnego::NegState::AcceptIncomplete, 1, challenge->message));
        if (!body.ok()) return Err{Violation{Violation::Kind::Unencodable, {}}};
        // The status tells the client to send its second leg, under the id given here.
        Reply reply = lone(std::move(*body), ntstatus::more_processing_required, *id);

        AuthenticatingSession session;
        session.ntlm_negotiate.assign(token.mech_token->begin(), token.mech_token->end());
        session.mech_list.assign(token.mech_types.begin(), token.mech_types.end());
        session.challenge = std::make_shared<ntlm::Challenge>(std::move(*challenge));
        // The session's hash continues from the connection's NEGOTIATE hash with this leg's
        // request and response. preauth_ itself is not assigned, so another logon on this
        // connection starts from the same point.
        session.hash = preauth_.extended(member).extended(unsigned_bytes(header, reply));
        // Stored last, so an encoding failure above leaves no half-made session behind.
        sessions_.emplace(*id, std::move(session));
        return reply;
    }

    // Second leg: complete the session or remove it.
    auto fail = [&](std::string_view reason,
                    std::optional<std::string_view> account = std::nullopt) {
        // Any failure through here ends the attempt: the session is erased, and a retry needs a
        // new first leg and so a new challenge.
        log_refused_logon(peer_, account, reason);
        sessions_.erase(session_id);
        return refuse(ntstatus::logon_failure);
    };
    if (!token.mech_token) return fail("no NTLM message");
    auto auth = ntlm::Authenticate::parse(*token.mech_token);
    if (!auth.ok()) return fail("malformed NTLM authenticate message");

    // Assembled beside the pending session, which stays in the map until all checks have passed
    // and the response is encoded.
    EstablishedSession established;
    established.signing.algorithm = signing_algorithm_;
    std::optional<spnego::ByteView> server_mic_for;
    wire::Bytes server_mic;

    // An anonymous logon skips the account lookup and the response check. It does not set
    // logged_on_, and its session does not require signing whatever the configuration says.
    if (auth->is_anonymous()) {
        established.anonymous = true;
        established.signing_required = false;
        established.signing.key = crypto::derive_signing_key(crypto::Key16{}, pending->hash);
        auto body = smb2::session_setup::encode_response(
            0, spnego::completed_token(spnego::NegState::AcceptCompleted, 0, std::nullopt));
        if (!body.ok()) return Err{Violation{Violation::Kind::Unencodable, {}}};
        Reply reply;
        reply.body = std::move(*body);
        reply.session_id = session_id;
        sessions_.insert_or_assign(session_id, std::move(established));
        log::emit(log::Level::info, "brantel_engine::connection", "anonymous session established", {},
                  log::Source::peer);
        return reply;
    }

    const config::User* user = nullptr;
    // The first match wins, so the order of the configured users decides if two names match.
    for (const auto& u : config_->users)
        if (ntlm::account_name_matches(u.name, auth->user)) {
            user = &u;
            break;
        }
    if (!user) return fail("unknown account", auth->user);
    // Needs the NEGOTIATE message and challenge kept from the first leg, since the response and
    // its integrity code are computed over them.
    auto verified = auth->verify(user->nt_hash, pending->ntlm_negotiate, *pending->challenge);
    if (!verified.ok()) return fail(verify_failure(verified.error()), auth->user);

    // When the client sends a mechListMIC, it must match the mechanism list received in the first
    // leg, which shows that the list was not altered on the way. The last constructor argument
    // selects the client's direction here and the server's below.
    if (token.mic) {
        ntlm::MessageSigner client(verified->session_key, verified->flags, false);
        if (!client.verify(pending->mech_list, *token.mic))
            return fail("mechListMIC does not match", auth->user);
    }
    // mic only views server_signature, so both are declared at this level to live until the token
    // is encoded. It stays empty when signing was not negotiated, and the token then carries no
    // MIC.
    std::optional<wire::ByteView> mic;
    ntlm::Signature server_signature{};
    if (verified->flags & kNtlmNegotiateSign) {
        ntlm::MessageSigner server(verified->session_key, verified->flags, true);
        server_signature = server.sign(pending->mech_list);
        mic = wire::ByteView(server_signature);
    }

    established.user = user->name;
    established.signing_required = config_->signing_required;
    // The hash takes in this last request but not its response, because the response is itself
    // signed with the resulting key. This must come before the map entry is replaced, which
    // destroys pending.
    established.signing.key = crypto::derive_signing_key(verified->session_key, pending->hash.extended(member));

    auto body = smb2::session_setup::encode_response(0, spnego::completed_token(spnego::NegState::AcceptCompleted, 0, mic));
    if (!body.ok()) return Err{Violation{Violation::Kind::Unencodable, {}}};
    Reply reply;
    reply.body = std::move(*body);
    reply.session_id = session_id;
    // Copied into the reply before established is moved away, so that the final response can be
    // signed with the new key.
    reply.signing = established.signing;
    // Replaces the authenticating entry under the same id, which also frees the messages and
    // challenge kept for this leg.
    sessions_.insert_or_assign(session_id, std::move(established));
    logged_on_ = true;
    return reply;
}


}  // namespace brantel_engine::connection
