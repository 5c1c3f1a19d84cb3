/*
 * Drives RPC conversations on named pipes with hand-built PDUs and checks the answers at fixed
 * offsets, with little-endian fields. The conversations go through a PipeState that remembers
 * opens, binds and calls, so the order of the sends in a test is part of what it checks. bind2_ack
 * is also called on its own, for account names that fill or overflow their slot.
 */
#include "engine/smb/pipes.hpp"

#include <gtest/gtest.h>

#include "engine/log.hpp"

using namespace brantel_engine;
using namespace brantel_engine::connection;
using wire::to_hex;

namespace {

// The header takes 24 bytes, hence a fragment length of 24 plus the stub; the stub's own size goes
// in again as the allocation hint.
wire::Bytes request_pdu(std::uint32_t call_id, std::uint16_t opnum, wire::Bytes stub) {
    wire::Writer w;
    w.bytes(wire::Bytes{0x05, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00, 0x00});
    w.u16(static_cast<std::uint16_t>(24 + stub.size())).u16(0).u32(call_id);
    w.u32(static_cast<std::uint32_t>(stub.size())).u16(0).u16(opnum).bytes(stub);
    return w.take();
}

wire::Bytes bind_pdu(std::uint32_t call_id) {
    wire::Writer w;
    // 16 bytes of header and 56 zeros make the announced 72, so the body names no interface.
    w.bytes(wire::Bytes{0x05, 0x00, 0x0B, 0x03, 0x10, 0x00, 0x00, 0x00}).u16(72).u16(0).u32(call_id).zeros(56);
    return w.take();
}

struct Session {
    PipeState state;
    PipeFileId id;
    std::string account = "alice";
    explicit Session(std::string_view pipe = "lsarpc") { id = pipe_open(state, pipe, true, 0x1234); }
    // Reads id at each call, so a test can assign another open of the same state and go on from
    // there.
    TransceiveResult send(const wire::Bytes& pdu) { return pipe_transceive(state, id, pdu, account); }
};

}  // namespace

TEST(Pipes, LsaConversation) {
    Session s;
    auto first = s.send(bind_pdu(7));
    EXPECT_TRUE(first.interim);
    ASSERT_EQ(first.pdu.size(), 68u);
    EXPECT_EQ(first.pdu[2], 0x0C);
    EXPECT_EQ(wire::load_u32(first.pdu.data() + 12), 7u);
    EXPECT_EQ(std::string(first.pdu.begin() + 26, first.pdu.begin() + 37), "\\pipe\\lsass");

    auto second = s.send(bind_pdu(8));
    EXPECT_FALSE(second.interim);
    EXPECT_EQ(second.pdu.size(), 140u);

    auto other = s.send(request_pdu(9, 99, {}));
    EXPECT_EQ(other.pdu.size(), 28u);
    EXPECT_EQ(to_hex(wire::ByteView(other.pdu).subspan(24)), "0100001c");

    auto who = s.send(request_pdu(10, 45, {}));
    // Five UTF-16 units take 10 bytes and are padded to 12, so the name's last copy runs from 64
    // to the stub's end at 76.
    ASSERT_EQ(who.pdu.size(), 24u + 76u);
    auto stub = wire::ByteView(who.pdu).subspan(24);
    EXPECT_EQ(to_hex(stub.subspan(24, 12)), "61006c00690063006500" "0000");
    EXPECT_EQ(wire::load_u32(stub.data() + 52), 5u);
    EXPECT_EQ(wire::load_u32(stub.data() + 60), 5u);
    EXPECT_EQ(to_hex(stub.subspan(64)), "61006c006900630065000000");

    auto h1 = s.send(request_pdu(11, 44, {1, 2, 3}));
    auto h2 = s.send(request_pdu(11, 44, {1, 2, 3}));
    auto h3 = s.send(request_pdu(12, 44, {1, 2, 3}));
    EXPECT_EQ(h1.pdu, h2.pdu);
    // Compared from 28 on, past the header and its call id, so the difference lies in the handle:
    // call 11 repeated gives the same one, call 12 another.
    EXPECT_NE(wire::Bytes(h1.pdu.begin() + 28, h1.pdu.end()), wire::Bytes(h3.pdu.begin() + 28, h3.pdu.end()));

    // One byte short of 20, the stub yields 0xC0000073 (STATUS_NONE_MAPPED); with 20 the closing
    // status is 0.
    auto none = s.send(request_pdu(13, 14, wire::Bytes(19, 0xAA)));
    EXPECT_EQ(to_hex(wire::ByteView(none.pdu).subspan(none.pdu.size() - 4)), "730000c0");
    auto mapped = s.send(request_pdu(14, 14, wire::Bytes(20, 0xAA)));
    EXPECT_EQ(to_hex(wire::ByteView(mapped.pdu).subspan(mapped.pdu.size() - 8)), "0100000000000000");
}

TEST(Pipes, Bind2AckIdentity) {
    {
        log::CaptureForTest capture;
        auto pdu = bind2_ack(5, "timemachine");
        EXPECT_TRUE(capture.contains("account name of 22 bytes exceeds the 12-byte alt-address slot"));
        EXPECT_EQ(wire::load_u32(pdu.data() + 12), 5u);
        // Eleven characters need 22 bytes; the length field stops at the 6 that fit in 12.
        EXPECT_EQ(to_hex(wire::ByteView(pdu).subspan(44, 2)), "0600");
    }
    auto pdu = bind2_ack(6, "abcdef");
    ASSERT_EQ(pdu.size(), 140u);
    EXPECT_EQ(to_hex(wire::ByteView(pdu).subspan(44, 4)), "06000600");
    EXPECT_EQ(to_hex(wire::ByteView(pdu).subspan(48, 12)), "610062006300640065006600");
    EXPECT_EQ(to_hex(wire::ByteView(pdu).subspan(88, 12)), "610062006300640065006600");
    EXPECT_EQ(wire::load_u32(pdu.data() + 76), 6u);
}

TEST(Pipes, MdssvcAndFileIds) {
    Session s("mdssvc");
    auto bind = s.send(bind_pdu(1));
    EXPECT_FALSE(bind.interim);
    EXPECT_EQ(std::string(bind.pdu.begin() + 26, bind.pdu.begin() + 38), "\\pipe\\mdssvc");
    auto answer = s.send(request_pdu(2, 0, {}));
    EXPECT_EQ(answer.pdu.size(), 72u);
    s.id = pipe_open(s.state, "MDSSVC", true, 0x1234);
    EXPECT_EQ(s.send(bind_pdu(3)).pdu.size(), 72u);  // only the first conversation is bound

    PipeState st;
    auto a = pipe_open(st, "lsarpc", true, 9);
    auto b = pipe_open(st, "samr", true, 9);
    EXPECT_NE(a.persistent, b.persistent);
    EXPECT_EQ(a.volatile_, b.volatile_);
}

TEST(Pipes, StrangerHandlesAnswerFromTheCallCount) {
    Session s;
    s.send(bind_pdu(1));  // binds the recorded open
    PipeFileId stranger{1, 2};
    // The bind above is the first call and this request the second; without that bind the count
    // would not be 2.
    auto r = pipe_transceive(s.state, stranger, request_pdu(3, 44, {}), "alice");
    ASSERT_EQ(r.pdu.size(), 44u);
    // calls = 2, k = 0 (even): the first fixed handle value.
    EXPECT_EQ(to_hex(wire::ByteView(r.pdu).subspan(28, 16)), "1ebcf5f672728a6ccdf61ceaeadd1fb9");
}
