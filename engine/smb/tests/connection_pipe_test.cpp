/*
 * Opens a pipe on IPC$ through Connection::handle_frame, exchanges one message over it with an
 * IOCTL and closes it, then checks two requests that are refused while no pipe is open.
 * PipeSession takes the connection past negotiation and logon with test hooks but gets its tree
 * from a real TREE_CONNECT, and send puts session 5 and that tree id on each request. The FileId
 * in the CREATE answer has to be carried into the IOCTL body.
 */
#include <gtest/gtest.h>

#include "engine/smb/connection.hpp"
#include "engine/ntstatus.hpp"
#include "engine/smb/tests/smb_test_support.hpp"

using namespace brantel_engine;
using namespace brantel_test;

namespace {

// Writes 16 header bytes and 56 zeros, which makes up the 72 given in the length field. The call
// id lands at offset 12, where the test looks for it in the answer.
wire::Bytes bind_pdu(std::uint32_t call_id) {
    wire::Writer w;
    w.bytes(wire::Bytes{0x05, 0x00, 0x0B, 0x03, 0x10, 0x00, 0x00, 0x00}).u16(72).u16(0).u32(call_id).zeros(56);
    return w.take();
}

struct PipeSession {
    connection::Connection conn{std::make_shared<const config::Config>([] {
                                    auto c = test_config();
                                    c.signing_required = false;
                                    return c;
                                }()),
                                std::make_unique<ScriptedEnvironment>()};
    std::uint32_t tree = 0;
    PipeSession() {
        conn.set_negotiated_for_test(1);
        connection::EstablishedSession s;
        s.user = "alice";
        s.anonymous = true;  // unsigned requests are accepted
        conn.add_session_for_test(5, s);
        auto out = conn.handle_frame(encode(
            {.command = smb2::command::tree_connect, .session_id = 5, .body = tree_connect_body("\\\\h\\IPC$")}));
        tree = replies(out.frames.at(0))[0].header.tree_id();
    }
    connection::Output send(std::uint16_t command, wire::Bytes body) {
        return conn.handle_frame(encode({.command = command, .session_id = 5, .tree_id = tree, .body = std::move(body)}));
    }
};

}  // namespace

TEST(PipeDispatch, OpenTransceiveAndClose) {
    PipeSession p;
    ASSERT_NE(p.tree, 0u);
    auto created = replies(p.send(smb2::command::create, create_body("lsarpc")).frames.at(0))[0];
    ASSERT_EQ(created.header.status, ntstatus::success);
    EXPECT_EQ(created.header.credits, 1u);  // lone
    const auto persistent = wire::load_u64(created.body().data() + 64);
    const auto volatile_ = wire::load_u64(created.body().data() + 72);
    EXPECT_EQ(volatile_, 5u);
    EXPECT_EQ(wire::load_u32(created.body().data() + 56), 0x40000080u);

    auto pdu = bind_pdu(42);
    auto out = p.send(smb2::command::ioctl, ioctl_body(0x0011C017, persistent, volatile_, pdu));
    ASSERT_EQ(out.frames.size(), 2u);  // the interim goes first
    auto interim = replies(out.frames[0])[0];
    EXPECT_EQ(interim.header.status, ntstatus::pending);
    EXPECT_TRUE(interim.header.is_async());
    auto final_answer = replies(out.frames[1])[0];
    EXPECT_EQ(final_answer.header.status, ntstatus::success);
    EXPECT_EQ(final_answer.header.credits, 2u);  // one requested plus the extra credit
    // The offset counts from the start of the message, not of the body, so it is applied to bytes
    // and not to body().
    const auto output_offset = wire::load_u32(final_answer.body().data() + 32);
    const auto output_length = wire::load_u32(final_answer.body().data() + 36);
    EXPECT_EQ(output_length, 68u);
    EXPECT_EQ(wire::load_u32(final_answer.bytes.data() + output_offset + 12), 42u);

    // Only 4 of the 24 bytes of a CLOSE body are sent, so no FileId is named; 60 bytes is the full
    // CLOSE answer, where an error body has 9.
    auto closed = replies(p.send(smb2::command::close, wire::Bytes{24, 0, 0, 0}).frames.at(0))[0];
    EXPECT_EQ(closed.body().size(), 60u);
}

TEST(PipeDispatch, Refusals) {
    PipeSession p;
    EXPECT_EQ(replies(p.send(smb2::command::read, wire::Bytes(49, 0)).frames[0])[0].header.status, ntstatus::file_closed);
    EXPECT_EQ(replies(p.send(smb2::command::ioctl, ioctl_body(0x00060194, 1, 2, {})).frames[0])[0].header.status,
              ntstatus::invalid_parameter);
}
