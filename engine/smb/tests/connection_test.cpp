/*
 * Feeds whole frames to Connection::handle_frame and checks the rules that hold for any request:
 * protocol violations, session lookup, signing, trees, compound chains, CANCEL and the end of
 * sessions. Fixture builds a connection over a scripted environment and can skip negotiation and
 * logon through test hooks; add_session returns the key with which a test signs requests and
 * verifies answers. Tests then read the encoded replies back, and where no reply is sent, the log.
 * Tests that need real files go through connect_disk on a temporary folder instead.
 */
#include "engine/smb/connection.hpp"

#include <gtest/gtest.h>

#include "engine/log.hpp"
#include "engine/ntstatus.hpp"
#include "engine/smb/tests/smb_test_support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using namespace brantel_test;
using connection::Connection;
using wire::to_hex;

namespace {

// The connection gets its own copy of cfg when it is built, so a later change to cfg has no effect
// until conn is built again. env points into the environment that conn owns: once a test replaces
// conn, env is dangling and must not be used.
struct Fixture {
    config::Config cfg = test_config();
    ScriptedEnvironment* env = nullptr;
    std::unique_ptr<Connection> conn;

    explicit Fixture(bool negotiated = true, bool signing_required = true) {
        cfg.signing_required = signing_required;
        auto e = std::make_unique<ScriptedEnvironment>();
        // The pointer has to be taken before the move below, which leaves e empty.
        env = e.get();
        conn = std::make_unique<Connection>(std::make_shared<const config::Config>(cfg), std::move(e));
        if (negotiated) conn->set_negotiated_for_test(crypto::algorithm::aes_cmac);
    }

    // Adds a logged-on session without any logon exchange. The key is made from the low byte of
    // the id, so sessions 5 and 6 have different keys and a reply signed with the wrong one does
    // not verify. The key is returned for signing requests and checking answers.
    crypto::SigningKey add_session(std::uint64_t id, bool signing_required = true, bool anonymous = false) {
        connection::EstablishedSession s;
        s.user = anonymous ? "" : "timemachine";
        s.anonymous = anonymous;
        s.signing_required = signing_required;
        s.signing.algorithm = crypto::algorithm::aes_cmac;
        s.signing.key = {static_cast<std::uint8_t>(id)};
        conn->add_session_for_test(id, s);
        return s.signing;
    }

    connection::Output send(const wire::Bytes& frame) { return conn->handle_frame(frame); }
};

}  // namespace

TEST(Connection, ProtocolViolationsClose) {
    // A violation gets no status on the wire, so the violation text in the log is what tells the
    // checks apart. For example, 0xFD followed by SMB is reported as encryption, while 0xFD
    // followed by other letters is an unknown protocol identifier.
    struct Case {
        wire::Bytes frame;
        bool negotiated;
        std::string violation;
    } cases[] = {
        {{0xFE, 'S', 'M'}, true, "frame does not start with an SMB protocol identifier"},
        {{0x00, 'S', 'M', 'B'}, true, "frame does not start with an SMB protocol identifier"},
        {{0xFD, 'S', 'M', 'B', 0, 0}, true, "encrypted messages are not supported"},
        {{0xFD, 'X', 'Y', 'Z'}, true, "frame does not start with an SMB protocol identifier"},
        {encode({.command = smb2::command::echo}), false, "command before negotiation"},
        {encode({.command = 19}), false, "command before negotiation"},
        {encode({.command = smb2::command::negotiate}), true, "repeated negotiate"},
        {chain({encode({.command = smb2::command::negotiate}), encode({})}), false,
         "negotiate and session setup must not be compounded"},
        {chain({encode({}), encode({.flags = smb2::flags::server_to_redir})}), true, "client sent a response message"},
        {[] { auto b = encode({}); b.resize(63); return b; }(), true, "malformed compound chain: compound member at offset 0 is shorter than a header"},
    };
    for (auto& c : cases) {
        // The capture has to be in place before the frame is sent, since the violation is logged
        // while it is handled.
        log::CaptureForTest capture;
        Fixture f(c.negotiated);
        auto out = f.send(c.frame);
        EXPECT_TRUE(out.close) << c.violation;
        // Nothing is answered, not even for chain members that were in order: the chain with a
        // response as its second member closes without a reply to the first.
        EXPECT_TRUE(out.frames.empty()) << c.violation;
        EXPECT_TRUE(capture.contains("closing connection violation=" + c.violation)) << c.violation;
    }
}

TEST(Connection, Smb1NegotiateWithoutSmb2IsRefused) {
    wire::Writer w;
    w.bytes(wire::Bytes{0xFF, 'S', 'M', 'B', 0x72}).zeros(27).u8(0);
    // One dialect entry: 0x02, ten characters and the terminating zero, 12 bytes in all. Since no
    // SMB 2 dialect is offered, there is nothing to answer with and the connection closes.
    std::string dialects = std::string("\x02NT LM 0.12", 11) + '\0';
    w.u16(static_cast<std::uint16_t>(dialects.size())).bytes(std::string_view(dialects));
    log::CaptureForTest capture;
    Fixture f(false);
    auto out = f.send(w.data());
    EXPECT_TRUE(out.close);
    EXPECT_TRUE(capture.contains("unsupported SMB1 request"));
}

TEST(Connection, InvalidCommandAfterNegotiation) {
    Fixture f;
    // Session 77 does not exist, yet the status is not the one for a deleted session: the command
    // code is judged before the session is looked up. The id is still repeated in the answer.
    auto out = f.send(encode({.command = 19, .session_id = 77}));
    ASSERT_FALSE(out.close);
    auto r = replies(out.frames.at(0));
    EXPECT_EQ(r[0].header.status, ntstatus::invalid_parameter);
    EXPECT_EQ(r[0].header.session_id, 77u);
    // The error body: a structure size of 9 in the first two bytes and zeros for the rest, 9 bytes
    // in all.
    EXPECT_EQ(to_hex(r[0].body()), "090000000000000000");
}

TEST(Connection, SessionLookupAndSignaturePolicy) {
    Fixture f;
    const auto key = f.add_session(5);
    // A session that is still logging on has no usable key yet, so requests on it are treated as
    // if the session did not exist.
    connection::AuthenticatingSession half;
    f.conn->add_session_for_test(6, half);

    struct Case {
        std::string name;
        wire::Bytes frame;
        std::uint32_t status;
        bool reply_signed;
    };
    auto signed_echo = encode({.session_id = 5});
    sign(signed_echo, key);
    auto flipped = signed_echo;
    // Byte 66 lies in the body, just past the 64-byte header, so the signature field stays intact
    // and no longer matches the content it covers.
    flipped[66] ^= 1;
    std::vector<Case> cases = {
        {"echo without a session", encode({.session_id = 0}), ntstatus::success, false},
        {"unknown session", encode({.command = smb2::command::read, .session_id = 9}), ntstatus::user_session_deleted, false},
        {"authenticating session", encode({.session_id = 6}), ntstatus::user_session_deleted, false},
        {"unsigned with signing required", encode({.session_id = 5}), ntstatus::access_denied, false},
        {"flipped signature", flipped, ntstatus::access_denied, false},
        {"good signature", signed_echo, ntstatus::success, true},
    };
    for (auto& c : cases) {
        auto out = f.send(c.frame);
        ASSERT_FALSE(out.close) << c.name;
        auto r = replies(out.frames.at(0));
        EXPECT_EQ(r[0].header.status, c.status) << c.name;
        // A refusal for a missing or wrong signature goes out unsigned, even though the session
        // and its key are known.
        EXPECT_EQ(bool(r[0].header.flags & smb2::flags::signed_), c.reply_signed) << c.name;
        if (c.reply_signed) {
            EXPECT_TRUE(*key.verify(r[0].header.message_id, crypto::nonce_server, r[0].bytes));
        }
    }
}

TEST(Connection, ErrorsOfSignedRequestsAreMarkedSigned) {
    Fixture f;
    const auto key = f.add_session(5);
    // A session that is gone: the answer repeats the request's signature under the SIGNED flag.
    auto gone = encode({.command = smb2::command::logoff, .message_id = 3, .session_id = 9});
    // Signed with a key the connection has never seen. With no session 9 there is no key to check
    // or sign with, so the answer can only repeat the signature it was sent.
    sign(gone, crypto::SigningKey{crypto::algorithm::aes_cmac, {9}});
    auto r = replies(f.send(gone).frames.at(0))[0];
    EXPECT_EQ(r.header.status, ntstatus::user_session_deleted);
    EXPECT_TRUE(r.header.flags & smb2::flags::signed_);
    // The signature field is the last 16 bytes of the 64-byte header, from offset 48.
    EXPECT_EQ(to_hex(wire::ByteView(r.bytes).subspan(48, 16)), to_hex(wire::ByteView(gone).subspan(48, 16)));
    // An unsigned request for a gone session stays unsigned.
    r = replies(f.send(encode({.session_id = 9})).frames.at(0))[0];
    EXPECT_FALSE(r.header.flags & smb2::flags::signed_);
    // An invalid command code of a verified request: signed with the session's key.
    auto bad = encode({.command = 19, .message_id = 5, .session_id = 5});
    // Unlike the bad command for session 77 above, this one names a live session and carries a
    // good signature, so its error can be signed too.
    sign(bad, key);
    r = replies(f.send(bad).frames.at(0))[0];
    EXPECT_EQ(r.header.status, ntstatus::invalid_parameter);
    EXPECT_TRUE(*key.verify(r.header.message_id, crypto::nonce_server, r.bytes));
    // A tree the session does not have: signed with the session's key.
    auto read = encode({.command = smb2::command::read, .message_id = 4, .session_id = 5, .tree_id = 7});
    sign(read, key);
    r = replies(f.send(read).frames.at(0))[0];
    EXPECT_EQ(r.header.status, ntstatus::network_name_deleted);
    EXPECT_TRUE(*key.verify(r.header.message_id, crypto::nonce_server, r.bytes));
}

TEST(Connection, UnsignedTreeConnectRefusedWithoutSigningRequired) {
    // Neither the configuration nor the session asks for signing here, which leaves TREE_CONNECT
    // as the request that still needs it. The session is not anonymous; anonymous ones may connect
    // unsigned.
    Fixture f(true, false);
    f.add_session(5, false);
    auto out = f.send(encode({.command = smb2::command::tree_connect, .session_id = 5,
                              .body = tree_connect_body("\\\\h\\IPC$")}));
    EXPECT_EQ(replies(out.frames[0])[0].header.status, ntstatus::access_denied);
    // Any other unsigned request is served and answered unsigned.
    out = f.send(encode({.command = smb2::command::read, .session_id = 5, .tree_id = 7}));
    auto r = replies(out.frames[0])[0];
    // The status shows that the unsigned READ passed the signature check and got as far as the
    // tree lookup, where tree 7 is missing.
    EXPECT_EQ(r.header.status, ntstatus::network_name_deleted);
    EXPECT_FALSE(r.header.flags & smb2::flags::signed_);
}

TEST(Connection, TreeConnectFindsSharesAndAdmits) {
    // Share and user names match regardless of case (brantelTM, TIMEMACHINE), slashes may lean
    // either way, and an empty allowed list admits any named user. An anonymous session gets IPC$
    // but not the disk share. Share type and access are compared only for a successful connect.
    struct Case {
        std::string path;
        bool anonymous;
        std::vector<std::string> allowed;
        std::uint32_t status;
        std::uint8_t share_type;
        std::uint32_t access;
    } cases[] = {
        {"\\\\127.0.0.1\\brantelTM", false, {}, ntstatus::success, 1, 0x1F01FF},
        {"//server/BrantelTM", false, {}, ntstatus::success, 1, 0x1F01FF},
        {"\\\\host\\IPC$", false, {}, ntstatus::success, 2, 0x1F00A9},
        {"\\\\host\\IPC$", true, {}, ntstatus::success, 2, 0x1F00A9},
        {"\\\\host\\BrantelTM", true, {}, ntstatus::access_denied, 0, 0},
        {"\\\\host\\Nope", false, {}, ntstatus::bad_network_name, 0, 0},
        {"\\\\host\\", false, {}, ntstatus::bad_network_name, 0, 0},
        {"\\\\host\\BrantelTM", false, {"TIMEMACHINE"}, ntstatus::success, 1, 0x1F01FF},
        {"\\\\host\\BrantelTM", false, {"bob"}, ntstatus::access_denied, 0, 0},
    };
    for (auto& c : cases) {
        Fixture f(true, false);
        // The allowed users differ per case and the connection reads them from its own
        // configuration, so the one the fixture built is replaced.
        f.conn = std::make_unique<Connection>(
            std::make_shared<const config::Config>([&] {
                auto cfg = test_config();
                cfg.signing_required = false;
                cfg.shares[0].allowed_users = c.allowed;
                return cfg;
            }()),
            std::make_unique<ScriptedEnvironment>());
        // The replacement starts out unnegotiated and without sessions, so both have to be set up
        // again.
        f.conn->set_negotiated_for_test(1);
        auto key = f.add_session(5, false, c.anonymous);
        auto msg = encode({.command = smb2::command::tree_connect, .session_id = 5, .body = tree_connect_body(c.path)});
        if (!c.anonymous) sign(msg, key);
        auto r = replies(f.send(msg).frames.at(0))[0];
        EXPECT_EQ(r.header.status, c.status) << c.path;
        if (c.status == ntstatus::success) {
            // Little-endian: a structure size of 16 (1000), then the share type, 1 for a disk and
            // 2 for a pipe (0100 or 0200).
            EXPECT_EQ(to_hex(r.body().subspan(0, 4)), c.share_type == 1 ? "10000100" : "10000200") << c.path;
            EXPECT_EQ(wire::load_u32(r.body().data() + 12), c.access);
            EXPECT_NE(r.header.tree_id(), 0u);
        }
    }
}

TEST(Connection, TreeIdsAndMalformedTreeConnects) {
    Fixture f(true, false);
    auto key = f.add_session(5, false);
    auto tc = [&](wire::Bytes body) {
        auto msg = encode({.command = smb2::command::tree_connect, .session_id = 5, .body = std::move(body)});
        sign(msg, key);
        return replies(f.send(msg).frames.at(0))[0].header;
    };
    // Zero is not a valid tree id, so seven values are dropped before the eighth is taken. Fewer
    // than eight attempts would fail this connect.
    f.env->tree_ids = {0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(tc(tree_connect_body("\\\\h\\IPC$")).tree_id(), 5u);
    // All ones is reserved as well, being what related chain members send. After eight unusable
    // values the connect gives up with an error and does not go on drawing.
    f.env->tree_ids = std::deque<std::uint32_t>(8, 0xFFFFFFFF);
    EXPECT_EQ(tc(tree_connect_body("\\\\h\\IPC$")).status, ntstatus::insufficient_resources);
    // Tree 5 is still connected from the first request of this test, so a repeated id has to be
    // treated like a reserved one.
    f.env->tree_ids = std::deque<std::uint32_t>(8, 5);  // already in use
    EXPECT_EQ(tc(tree_connect_body("\\\\h\\IPC$")).status, ntstatus::insufficient_resources);

    auto odd = tree_connect_body("\\\\h\\IPC$");
    // Byte 6 is the low byte of the path length. The path has 8 characters in 16 bytes, so this
    // makes it 15, which is no whole number of UTF-16 units.
    odd[6] = static_cast<std::uint8_t>(odd[6] - 1);
    EXPECT_EQ(tc(odd).status, ntstatus::invalid_parameter);
    auto bad_size = tree_connect_body("\\\\h\\IPC$");
    // The structure size of a TREE_CONNECT request is 9; the rest of the body is left valid, so
    // the refusal can come only from this field.
    bad_size[0] = 8;
    EXPECT_EQ(tc(bad_size).status, ntstatus::invalid_parameter);
    wire::Writer surrogate;
    // The path starts at 72, which is the 64-byte header plus the 8 fixed bytes written here, and
    // is 2 bytes long. 0xD800 is half of a surrogate pair and cannot be decoded on its own.
    surrogate.u16(9).u16(0).u16(72).u16(2).u16(0xD800);
    EXPECT_EQ(tc(surrogate.take()).status, ntstatus::invalid_parameter);
}

// A session connects at most `max_trees` trees at once, anonymous or not: past it TREE_CONNECT
// is refused with STATUS_INSUFFICIENT_RESOURCES; a disconnect makes room again. What the trees
// hold is counted.
TEST(Connection, ASessionsTreesAreBounded) {
    for (const bool anonymous : {true, false}) {
        Fixture f(true, false);
        f.cfg.max_trees = 3;
        // Raising or lowering max_trees in cfg does not reach a connection that already exists, so
        // it is built again with the limit of 3.
        f.conn = std::make_unique<Connection>(std::make_shared<const config::Config>(f.cfg),
                                              std::make_unique<ScriptedEnvironment>());
        f.conn->set_negotiated_for_test(crypto::algorithm::aes_cmac);
        const auto key = f.add_session(5, false, anonymous);
        auto send = [&](Request r) {
            auto msg = encode(r);
            // Leaving out the signature is possible only for the anonymous session; a named user's
            // TREE_CONNECT would be refused before the tree limit is reached.
            if (!anonymous) sign(msg, key);
            return replies(f.send(msg).frames.at(0))[0].header;
        };
        auto connect = [&] {
            return send({.command = smb2::command::tree_connect,
                         .session_id = 5,
                         .body = tree_connect_body("\\\\h\\IPC$")});
        };
        std::vector<std::uint32_t> trees;
        for (int i = 0; i < 3; ++i) {
            const auto before = f.conn->held_bytes();
            const auto h = connect();
            ASSERT_EQ(h.status, ntstatus::success) << anonymous << " " << i;
            EXPECT_GT(f.conn->held_bytes(), before) << anonymous;
            trees.push_back(h.tree_id());
        }
        const auto full = f.conn->held_bytes();
        EXPECT_EQ(connect().status, ntstatus::insufficient_resources) << anonymous;
        // A refused connect must leave nothing behind, otherwise a client could make the count
        // grow without holding any more trees.
        EXPECT_EQ(f.conn->held_bytes(), full) << anonymous;
        EXPECT_EQ(
            send({.command = smb2::command::tree_disconnect, .session_id = 5, .tree_id = trees[0]})
                .status,
            ntstatus::success);
        // The disconnect frees exactly one place: one connect succeeds and the next is refused
        // again.
        EXPECT_EQ(connect().status, ntstatus::success) << anonymous;
        EXPECT_EQ(connect().status, ntstatus::insufficient_resources) << anonymous;
    }
}

TEST(Connection, TreeDisconnectAndLogoff) {
    Fixture f(true, false);
    auto key = f.add_session(5, false);
    auto send_signed = [&](Request r) {
        auto msg = encode(r);
        sign(msg, key);
        return replies(f.send(msg).frames.at(0))[0];
    };
    auto connected = send_signed({.command = smb2::command::tree_connect, .session_id = 5,
                                  .body = tree_connect_body("\\\\h\\IPC$")});
    const auto tid = connected.header.tree_id();
    auto first = send_signed({.command = smb2::command::tree_disconnect, .session_id = 5, .tree_id = tid});
    EXPECT_EQ(first.header.status, ntstatus::success);
    EXPECT_TRUE(first.header.flags & smb2::flags::signed_);
    // The id is no longer known after the first disconnect, so repeating the request gets the
    // answer for a missing tree and not a second success.
    EXPECT_EQ(send_signed({.command = smb2::command::tree_disconnect, .session_id = 5, .tree_id = tid}).header.status,
              ntstatus::network_name_deleted);

    auto bye = send_signed({.command = smb2::command::logoff, .session_id = 5});
    EXPECT_EQ(bye.header.status, ntstatus::success);
    // The key has to outlive the session long enough to sign this answer, although the session is
    // removed while the request is handled.
    EXPECT_TRUE(*key.verify(bye.header.message_id, crypto::nonce_server, bye.bytes));  // signed with the ended key
    EXPECT_EQ(f.conn->session_count(), 0u);
    EXPECT_EQ(replies(f.send(encode({.session_id = 5})).frames[0])[0].header.status, ntstatus::user_session_deleted);
}

// A chain of session 5 whose first member fails (no tree 7); the related second fails for its own
// reason and repeats the first status; the unrelated third keeps its own; the related fourth
// succeeds with the ids it inherits.
static wire::Bytes related_chain() {
    // On its own, command 19 gets invalid_parameter, so the second and third members show the
    // difference between repeating a failure and keeping one's own. The third names session 5
    // again, and it is this member, not the first, that the fourth inherits from.
    return chain({
        encode({.command = smb2::command::read, .message_id = 1, .session_id = 5, .tree_id = 7}),
        encode({.command = 19, .message_id = 2, .session_id = 0xFFFFFFFFFFFFFFFF, .tree_id = 0xFFFFFFFF,
                .flags = smb2::flags::related_operations}),
        encode({.command = 19, .message_id = 3, .session_id = 5}),
        encode({.command = smb2::command::echo, .message_id = 4, .session_id = 0xFFFFFFFFFFFFFFFF,
                .flags = smb2::flags::related_operations}),
    });
}

TEST(Connection, RelatedChainsInheritIdsAndCascadeFailures) {
    Fixture f(true, false);
    f.add_session(5, false);
    auto frame = related_chain();
    auto out = f.send(frame);
    auto r = replies(out.frames.at(0));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].header.status, ntstatus::network_name_deleted);
    EXPECT_EQ(r[1].header.status, ntstatus::network_name_deleted);
    EXPECT_EQ(to_hex(r[1].body().subspan(0, 9)), "090000000000000000");
    EXPECT_EQ(r[2].header.status, ntstatus::invalid_parameter);
    EXPECT_EQ(r[3].header.status, ntstatus::success);  // a related member that succeeds keeps it
    EXPECT_EQ(r[3].header.session_id, 5u);              // inherited from the member before
    EXPECT_TRUE(r[1].header.flags & smb2::flags::related_operations);
    // The loop leaves out the last member. The others are padded to a multiple of 8 so that the
    // next header starts aligned, and they grant no credits; the last one grants those of the
    // whole chain, here 4.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        EXPECT_EQ(r[i].bytes.size() % 8, 0u);
        EXPECT_EQ(r[i].header.credits, 0u);
    }
    EXPECT_EQ(r[3].header.credits, 4u);
}

// A chain handled a member at a time, pausing after each, answers exactly as one handled whole:
// the ids a related member inherits and the failure it repeats carry over from one part to the
// next, and the credits are counted once.
TEST(Connection, AChainHandledInPartsAnswersAsOneHandledWhole) {
    const auto frame = related_chain();
    // Two fixtures set up alike, so that the answers can be compared byte for byte; the same frame
    // is sent to both.
    Fixture whole(true, false), in_parts(true, false);
    whole.add_session(5, false);
    in_parts.add_session(5, false);
    const auto expected = whole.send(frame);

    int paused = 0;
    std::optional<connection::Output> out;
    // The callback asks for a pause whenever it is consulted. Until the chain is done handle_frame
    // returns no output, and it has to be called again with the same frame to go on from where it
    // stopped.
    while (!(out = in_parts.conn->handle_frame(frame, [] { return true; }))) {
        EXPECT_TRUE(in_parts.conn->frame_begun());
        ++paused;
    }
    // Four members have three gaps between them; after the last one there is nothing left to pause
    // for and the output is returned.
    EXPECT_EQ(paused, 3);
    EXPECT_FALSE(in_parts.conn->frame_begun());
    EXPECT_EQ(out->frames, expected.frames);
    EXPECT_EQ(in_parts.conn->credit_balance(), whole.conn->credit_balance());
}

TEST(Connection, OnlyRelatedMembersTakeTheCreatedFileId) {
    TempDir t;
    auto cfg = test_config();
    cfg.shares[0].path = t.path();
    auto d = connect_disk(std::move(cfg), 5);
    // A reference into d, which therefore has to stay alive for the whole test.
    auto& conn = *d.conn;
    const auto tid = d.tree;

    wire::Bytes close_any = wire::Writer().u16(24).u16(0).u32(0).u64(UINT64_MAX).u64(UINT64_MAX).take();
    const auto related = smb2::flags::related_operations;
    // The unrelated CLOSE stands before the related one on purpose: if it took the created file,
    // it would close it and the third member would fail. The last one checks that a related member
    // in between does not pass the file on to unrelated members.
    auto out = conn.handle_frame(chain({
        encode({.command = smb2::command::create, .message_id = 1, .session_id = 5, .tree_id = tid,
                .body = create_body("f", 3)}),
        encode({.command = smb2::command::close, .message_id = 2, .session_id = 5, .tree_id = tid, .body = close_any}),
        encode({.command = smb2::command::close, .message_id = 3, .session_id = UINT64_MAX, .tree_id = 0xFFFFFFFF,
                .flags = related, .body = close_any}),
        encode({.command = smb2::command::close, .message_id = 4, .session_id = 5, .tree_id = tid, .body = close_any}),
    }));
    auto r = replies(out.frames.at(0));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].header.status, ntstatus::success);
    EXPECT_EQ(r[1].header.status, ntstatus::file_closed);  // unrelated: names no file
    EXPECT_EQ(r[2].header.status, ntstatus::success);      // related: the file just created
    EXPECT_EQ(r[3].header.status, ntstatus::file_closed);
}

TEST(Connection, CancelIsAnsweredAtOnce) {
    Fixture f;
    smb2::Header h;
    h.command = smb2::command::cancel;
    h.flags = smb2::flags::async_command | 0x10 | 0x8;
    // An async header carries the async id where other requests have their tree id, so the message
    // is put together from a Header here.
    h.form = smb2::header::Async{0xABCDEF};
    h.message_id = 77;
    h.session_id = 5;
    wire::Bytes msg;
    h.encode(msg);
    msg.insert(msg.end(), {4, 0, 0, 0});
    auto r = replies(f.send(msg).frames.at(0))[0];
    EXPECT_EQ(r.header.status, 0u);
    // The fixture has no session 5, and the CANCEL succeeds all the same: no session is looked up.
    // The answer keeps the message id and the async id but drops the session id.
    EXPECT_EQ(r.header.session_id, 0u);
    EXPECT_EQ(r.header.message_id, 77u);
    EXPECT_EQ(std::get<smb2::header::Async>(r.header.form).async_id, 0xABCDEFu);
    // Of the flags sent, async (0x2) and 0x10 come back, 0x8 is dropped and the response bit 0x1
    // is added.
    EXPECT_EQ(r.header.flags, 0x2u | 0x10u | 0x1u);
    EXPECT_EQ(to_hex(r.body()), "04000000");
}

TEST(Connection, SessionsEndAreObserved) {
    // Static so that the lambda can count without capturing anything. Its initialiser runs once
    // per process, hence the assignment below, which starts the count afresh if the test is run
    // again.
    static int closed = 0;
    closed = 0;
    Connection::set_session_end_observer_for_test([](connection::EstablishedSession&, std::string_view) { ++closed; });
    {
        // The inner block ends the connection while session 6 is still logged on; session 5 has
        // logged off by then and must not be counted twice.
        Fixture f(true, false);
        auto key = f.add_session(5, false);
        f.add_session(6, false);
        auto bye = encode({.command = smb2::command::logoff, .session_id = 5});
        sign(bye, key);
        f.send(bye);
        EXPECT_EQ(closed, 1);
    }
    EXPECT_EQ(closed, 2);  // the remaining session at the end of the connection
    // The observer belongs to the class and not to one connection, so it would go on counting in
    // later tests if it were left set.
    Connection::set_session_end_observer_for_test(nullptr);
}

TEST(Connection, EndedSessionsCloseTheirOpensThroughClose) {
    for (const bool by_logoff : {true, false}) {
        TempDir folder;
        auto cfg = test_config();
        cfg.shares[0].path = folder.path();
        auto d = connect_disk(std::move(cfg), 5);
        // A reference to the owning pointer, so that the reset below really ends the connection
        // held by d.
        auto& conn = d.conn;
        const auto tid = d.tree;
        // CREATE with delete-on-close, then the tree goes away and the session ends without a CLOSE.
        auto created = replies(conn->handle_frame(encode({.command = smb2::command::create, .session_id = 5,
                                                          .tree_id = tid,
                                                          .body = create_body("gone.txt", 2, 0x1000, 0x00110000)}))
                                   .frames.at(0))[0];
        ASSERT_EQ(created.header.status, ntstatus::success);
        ASSERT_TRUE(std::filesystem::exists(folder.path() / "gone.txt"));
        conn->handle_frame(encode({.command = smb2::command::tree_disconnect, .session_id = 5, .tree_id = tid}));
        if (by_logoff) conn->handle_frame(encode({.command = smb2::command::logoff, .session_id = 5}));
        else conn.reset();  // the connection ends
        // The file disappears only when its handle is closed, so its absence shows that ending the
        // session closed the open properly and did not just forget it.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "gone.txt")) << (by_logoff ? "logoff" : "disconnect");
    }
}
