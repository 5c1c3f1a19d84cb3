// Negotiation and session setup through the connection, the whole NTLMv2 logon included.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/auth/ntlm.hpp"
#include "engine/auth/spnego.hpp"
#include "engine/auth/tests/ntlm_client.hpp"
#include "engine/log.hpp"
#include "engine/smb/connection.hpp"
#include "engine/ntstatus.hpp"
#include "engine/smb/tests/ntlm_logon.hpp"
#include "engine/smb/tests/smb_test_support.hpp"
#include "engine/smb2/session_setup.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using namespace brantel_test;

namespace {

// A first-leg SESSION_SETUP: an SPNEGO init token whose mechanism list offers NTLMSSP (and
// `extra_mechanisms` more object identifiers) and carries an NTLM NEGOTIATE message of
// `ntlm_bytes` bytes.
wire::Bytes first_leg(std::size_t ntlm_bytes, std::size_t extra_mechanisms = 0) {
    using spnego::tlv;
    namespace tag = spnego::tag;
    wire::Writer ntlm;
    // These fields come to 32 bytes (8 + 4 + 4 + 16). The resize below pads with zeros up to the
    // wanted length, so 40 adds 8 of them; a length under 32 would cut the message short.
    ntlm.bytes(wire::as_bytes(std::string_view("NTLMSSP\0", 8))).u32(1).u32(0xE2088297).zeros(16);
    auto message = ntlm.take();
    message.resize(ntlm_bytes, 0);
    wire::Bytes mechanisms = tlv(tag::oid, spnego::oid_ntlmssp);
    for (std::size_t i = 0; i < extra_mechanisms; ++i) {
        // Each extra entry takes 11 bytes (tag, length, 9 bytes of identifier): three add 33
        // bytes, while a hundred add 1100 and push the list past 1 KiB.
        const auto other =
            tlv(tag::oid, wire::Bytes{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02});
        mechanisms.insert(mechanisms.end(), other.begin(), other.end());
    }
    // The token is built from the inside out, because every element is preceded by the length of
    // what it holds. The mechanism list has to come before the NTLM message in the sequence.
    auto init = tlv(tag::context0, tlv(tag::sequence, mechanisms));
    const auto token_part = tlv(tag::context2, tlv(tag::octet_string, message));
    init.insert(init.end(), token_part.begin(), token_part.end());
    auto inner = tlv(tag::oid, spnego::oid_spnego);
    const auto wrapped = tlv(tag::context0, tlv(tag::sequence, init));
    inner.insert(inner.end(), wrapped.begin(), wrapped.end());
    const auto token = tlv(tag::application0, inner);
    return session_setup_request(0, token);
}

// The connection owns the environment; env is a plain pointer kept so that a test can script the
// ids it hands out, and is valid only while conn lives. It must stay declared before conn, since
// members are initialised in declaration order and conn's initialiser reads it.
struct Fresh {
    ScriptedEnvironment* env;
    connection::Connection conn;
    explicit Fresh(config::Config cfg = test_config())
        : env(new ScriptedEnvironment),
          conn(std::make_shared<const config::Config>(std::move(cfg)), std::unique_ptr<env::Environment>(env)) {}
};

}  // namespace

TEST(Negotiation, DialectAndSigningChoice) {
    struct Case {
        std::string name;
        wire::Bytes request;
        std::uint32_t status;
        // Compared only when the status is success; the 0 in the refused cases is a filler.
        std::uint8_t algorithm;
    } cases[] = {
        {"no 3.1.1", negotiate_request({0x0202, 0x0210, 0x0300}, std::nullopt), ntstatus::not_supported, 0},
        {"no preauth context", negotiate_request({0x0311}, std::nullopt, false), ntstatus::invalid_parameter, 0},
        {"preauth without SHA-512", negotiate_request({0x0311}, std::nullopt, true, 2), ntstatus::invalid_parameter, 0},
        {"HMAC and CMAC", negotiate_request({0x0311}, std::vector<std::uint16_t>{0, 1}), ntstatus::success, 1},
        {"GMAC first wins", negotiate_request({0x0311}, std::vector<std::uint16_t>{2, 0}), ntstatus::success, 2},
        {"no signing context", negotiate_request({0x0202, 0x0311}, std::nullopt), ntstatus::success, 1},
        {"unknown algorithm", negotiate_request({0x0311}, std::vector<std::uint16_t>{3}), ntstatus::invalid_parameter, 0},
    };
    // Each case needs its own connection, because a successful NEGOTIATE moves the state on and a
    // second one would be a violation.
    for (auto& c : cases) {
        Fresh f;
        auto out = f.conn.handle_frame(c.request);
        ASSERT_FALSE(out.close) << c.name;
        auto r = replies(out.frames.at(0))[0];
        EXPECT_EQ(r.header.status, c.status) << c.name;
        if (c.status == ntstatus::success) {
            EXPECT_EQ(r.header.credits, 1u) << c.name;  // lone, whatever was asked
            EXPECT_EQ(f.conn.state(), connection::Connection::state_negotiated);
            EXPECT_EQ(f.conn.signing_algorithm(), c.algorithm) << c.name;
            // The hash covers the request and the reply exactly as sent.
            EXPECT_EQ(f.conn.preauth_hash(), crypto::PreauthHash{}.extended(c.request).extended(out.frames[0]));
            EXPECT_EQ(wire::load_u16(r.body().data() + 4), 0x0311u);
            EXPECT_EQ(wire::load_u16(r.body().data() + 2), 3u);  // signing required
        } else {
            // A refused NEGOTIATE is answered without closing the connection and leaves the state
            // as it was.
            EXPECT_EQ(f.conn.state(), connection::Connection::state_new) << c.name;
        }
    }
    // An unnegotiated connection closes on the next command.
    Fresh f;
    // The first case offers no 3.1.1 and is refused, so the TREE_CONNECT that follows still
    // arrives before negotiation.
    f.conn.handle_frame(cases[0].request);
    EXPECT_TRUE(f.conn.handle_frame(encode({.command = smb2::command::tree_connect})).close);
}

TEST(Negotiation, Smb1ProbeGetsTheWildcardAnswer) {
    wire::Writer w;
    // The protocol id, command byte and 27 zeros fill the 32-byte SMB1 header; the last byte is a
    // word count of 0, so the byte count and the dialect strings follow directly.
    w.bytes(wire::Bytes{0xFF, 'S', 'M', 'B', 0x72}).zeros(27).u8(0);
    // Each dialect is the byte 0x02, the name and a terminating zero. The zero is added by hand
    // because the explicit length of 10 stops before the literal's own; the two entries make a
    // byte count of 22.
    std::string dialects = std::string("\x02SMB 2.002", 10) + '\0' + std::string("\x02SMB 2.???", 10) + '\0';
    w.u16(static_cast<std::uint16_t>(dialects.size())).bytes(std::string_view(dialects));
    Fresh f;
    auto out = f.conn.handle_frame(w.data());
    ASSERT_FALSE(out.close);
    auto r = replies(out.frames.at(0))[0];
    EXPECT_EQ(r.header.message_id, 0u);
    EXPECT_EQ(r.header.credits, 1u);
    EXPECT_EQ(wire::load_u16(r.body().data() + 4), 0x02FFu);
    EXPECT_EQ(f.conn.state(), connection::Connection::state_smb1_answered);
    EXPECT_EQ(f.conn.credit_balance(), 1u);
    EXPECT_TRUE(f.conn.handle_frame(w.data()).close);  // a second probe closes
}

TEST(Negotiation, PublishedSessionSetupStartsAnAuthenticatingSession) {
    Fresh f;
    auto neg = f.conn.handle_frame(preauth_message(1));
    ASSERT_EQ(replies(neg.frames.at(0))[0].header.status, ntstatus::success);
    // The ids 0 and all ones are passed over: 0 means no session and all ones is what related
    // chain members carry. The third value drawn, 77, becomes the session id.
    f.env->session_ids = {0, 0xFFFFFFFFFFFFFFFFull, 77};
    auto leg1 = f.conn.handle_frame(preauth_message(3));
    auto r = replies(leg1.frames.at(0))[0];
    EXPECT_EQ(r.header.status, ntstatus::more_processing_required);
    EXPECT_EQ(r.header.session_id, 77u);
    EXPECT_EQ(r.header.credits, 1u);
    auto* s = f.conn.find_session(77);
    ASSERT_TRUE(s && std::holds_alternative<connection::AuthenticatingSession>(*s));
    // The session's hash starts from the connection's and adds this request and its answer. The
    // connection's own hash must still be the one left by NEGOTIATE, as each logon starts from it.
    EXPECT_EQ(std::get<connection::AuthenticatingSession>(*s).hash,
              f.conn.preauth_hash().extended(preauth_message(3)).extended(leg1.frames[0]));

    // A new initial token on the authenticating session removes it.
    auto restart = preauth_message(3);
    // Offset 40 of the header holds the session id, so the same first-leg token now arrives on the
    // session that is already authenticating.
    wire::store_u64(restart.data() + 40, 77);
    EXPECT_EQ(replies(f.conn.handle_frame(restart).frames[0])[0].header.status, ntstatus::logon_failure);
    EXPECT_EQ(f.conn.session_count(), 0u);
    // The same bytes get a different answer the second time, because the failed restart has
    // removed session 77.
    EXPECT_EQ(replies(f.conn.handle_frame(restart).frames[0])[0].header.status, ntstatus::user_session_deleted);
}

TEST(Negotiation, SessionTableLimitAndBinding) {
    auto cfg = test_config();
    // Logons that have only done their first leg count towards the limit: two of them fill the
    // table and the third is refused, although nobody is logged on yet.
    cfg.max_sessions = 2;
    Fresh f(cfg);
    f.conn.handle_frame(preauth_message(1));
    EXPECT_EQ(replies(f.conn.handle_frame(preauth_message(3)).frames[0])[0].header.status, ntstatus::more_processing_required);
    EXPECT_EQ(replies(f.conn.handle_frame(preauth_message(3)).frames[0])[0].header.status, ntstatus::more_processing_required);
    EXPECT_EQ(replies(f.conn.handle_frame(preauth_message(3)).frames[0])[0].header.status, ntstatus::insufficient_resources);

    auto binding = preauth_message(3);
    binding[64 + 2] |= 0x01;  // Flags: BINDING
    // A second connection is used because the table of the first is full, and a refusal there
    // could come from the limit instead of the binding flag.
    Fresh g;
    g.conn.handle_frame(preauth_message(1));
    EXPECT_EQ(replies(g.conn.handle_frame(binding).frames[0])[0].header.status, ntstatus::not_supported);
}

// A real NTLMv2 logon through NEGOTIATE and SESSION_SETUP: the mechListMIC is checked when the
// client sends one, and the established session requires signing as the configuration says, so
// an unsigned request of the logged-on client is refused.
TEST(Negotiation, RealLogonChecksTheMechListMicAndRequiresSigning) {
    struct Case {
        std::string name;
        std::string password;
        MechListMic mic;
        std::uint32_t status;
        std::string reason;  // of a refused logon
    } cases[] = {
        {"no mechListMIC", "secret", MechListMic::None, ntstatus::success, ""},
        {"right mechListMIC", "secret", MechListMic::Right, ntstatus::success, ""},
        {"wrong mechListMIC", "secret", MechListMic::Wrong, ntstatus::logon_failure, "mechListMIC does not match"},
        {"wrong password", "Secret", MechListMic::Right, ntstatus::logon_failure, "wrong password"},
    };
    for (const auto& c : cases) {
        // Declared before the connection so that it is destroyed after it: the server lets go of
        // its files before the folder is removed.
        TempDir share;
        auto cfg = test_config();
        cfg.signing_required = true;
        cfg.shares[0].path = share.path();
        Fresh f(cfg);
        const NtlmClient client = timemachine_client(c.password);
        // Has to exist before the logon runs, as the reason for a refusal is checked in the log;
        // the client sees the same status for a wrong password and a wrong mechListMIC.
        log::CaptureForTest capture;
        const auto logon = log_on(f.conn, client, c.mic);
        // An assertion and not an expectation, since the rest of the loop body relies on the
        // outcome, such as the session key of a successful logon.
        ASSERT_EQ(logon.status, c.status) << c.name;
        if (c.status != ntstatus::success) {
            EXPECT_EQ(f.conn.session_count(), 0u) << c.name;
            EXPECT_TRUE(capture.contains("SMB logon failed")) << c.name;
            EXPECT_TRUE(capture.contains("reason=" + c.reason)) << c.name;
            continue;
        }
        // The server signed its answer with the key the client derived.
        EXPECT_TRUE(*logon.key.verify(logon.answer.header.message_id, crypto::nonce_server, logon.answer.bytes))
            << c.name;
        const auto tree = connect_tree(f.conn, logon.session_id, logon.key, "\\\\h\\BrantelTM");
        ASSERT_NE(tree, 0u) << c.name;

        // Sends a CREATE with disposition 2, which makes a new file, and returns only the status.
        // Signing comes last because the signature covers the finished frame; any later change to
        // it would break the signature.
        auto create = [&](std::uint64_t message_id, std::string_view name, bool signed_) {
            auto frame = encode({.command = smb2::command::create, .message_id = message_id,
                                 .session_id = logon.session_id, .tree_id = tree,
                                 .body = create_body(name, 2)});
            if (signed_) sign(frame, logon.key);
            return replies(f.conn.handle_frame(frame).frames.at(0))[0].header.status;
        };
        EXPECT_EQ(create(4, "unsigned.txt", false), ntstatus::access_denied) << c.name;
        // The refusal has to come before the file operation, so the status alone is not enough:
        // the folder must show no trace of the request.
        EXPECT_FALSE(std::filesystem::exists(share.path() / "unsigned.txt")) << c.name;
        EXPECT_EQ(create(5, "signed.txt", true), ntstatus::success) << c.name;
        EXPECT_TRUE(std::filesystem::exists(share.path() / "signed.txt")) << c.name;
    }
}

// A logon being authenticated keeps only what its second leg needs, and no more than a client
// sends: a NEGOTIATE message or a mechanism list longer than 1 KiB is refused and leaves nothing
// behind. What the sessions hold is counted.
TEST(Negotiation, AHalfOpenLogonKeepsLittle) {
    struct Case {
        std::string name;
        std::size_t ntlm_bytes;
        std::size_t extra_mechanisms;
        std::uint32_t status;
    } cases[] = {
        {"a usual NEGOTIATE", 40, 0, ntstatus::more_processing_required},
        {"a NEGOTIATE of 1 KiB and three more mechanisms", 1024, 3,
         ntstatus::more_processing_required},
        {"a NEGOTIATE one byte past 1 KiB", 1025, 0, ntstatus::logon_failure},
        {"the largest NEGOTIATE a security buffer carries", 65000, 0, ntstatus::logon_failure},
        {"a mechanism list past 1 KiB", 40, 100, ntstatus::logon_failure},
    };
    for (const auto& c : cases) {
        Fresh f;
        f.conn.handle_frame(preauth_message(1));
        const auto request = first_leg(c.ntlm_bytes, c.extra_mechanisms);
        auto r = replies(f.conn.handle_frame(request).frames.at(0))[0];
        EXPECT_EQ(r.header.status, c.status) << c.name;
        if (c.status == ntstatus::more_processing_required) {
            EXPECT_EQ(f.conn.session_count(), 1u) << c.name;
            // The session must account for the kept NEGOTIATE message and may add less than 1536
            // bytes to it. For the 40-byte message that allows 40 to 1575 bytes, for the 1024-byte
            // one 1024 to 2559.
            EXPECT_GE(f.conn.held_bytes(), c.ntlm_bytes) << c.name;
            EXPECT_LT(f.conn.held_bytes(), c.ntlm_bytes + 1536) << c.name;
        } else {
            EXPECT_EQ(f.conn.session_count(), 0u) << c.name;
            // A refused first leg must give back everything that was counted for it, or repeated
            // refusals would add up on a connection that stays open.
            EXPECT_EQ(f.conn.held_bytes(), 0u) << c.name;
        }
    }
}
