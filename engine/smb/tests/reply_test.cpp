/*
 * Checks how the replies to a request frame are put together: the credits a chain is charged and
 * granted, the padding, linking and signing of its members, the header flags echoed to the client,
 * and the bound on an answer's size worked out from the requests alone. The credit and chain tests
 * pair a request header with its reply, as both are needed to account for a member. The bound
 * tests build raw request bytes instead, since frame_answer_bound takes the frame's payload.
 */
#include "engine/smb/reply.hpp"

#include <gtest/gtest.h>

#include "engine/smb/tests/smb_test_support.hpp"

using namespace brantel_engine;
using connection::CreditMode;
using connection::Reply;

namespace {
std::pair<smb2::Header, Reply> member(std::uint16_t charge, std::uint16_t request, CreditMode mode = {},
                                      std::size_t body = 4) {
    smb2::Header h;
    h.credit_charge = charge;
    h.credits = request;
    Reply r;
    r.body.assign(body, 0);
    r.credit = mode;
    return {h, r};
}
}  // namespace

TEST(Credits, Accounting) {
    struct Case {
        std::string name;
        std::vector<std::pair<smb2::Header, Reply>> chain;
        std::uint32_t balance, grant, after;
    };
    // The balance after is the balance before, less the charges, plus the grant, and stays within
    // 8192. A charge of 0 costs one and a request for 0 still gets one: 1 - 1 + 1 = 1. The three
    // reads leave 8000 - 3 = 7997, so 195 of the 300 credits asked for are granted.
    std::vector<Case> cases = {
        {"nothing asked", {member(0, 0)}, 1, 1, 1},
        {"lone negotiate", {member(0, 31, CreditMode::lone())}, 1, 1, 1},
        {"second leg", {member(1, 256)}, 1, 256, 256},
        {"three reads near the window", {member(1, 100), member(1, 100), member(1, 100)}, 8000, 195, 8192},
        {"full window", {member(64, 64)}, 8192, 64, 8192},
        {"lone in a chain counts as normal", {member(1, 5, CreditMode::lone()), member(1, 5)}, 10, 10, 18},
        {"extra credit", {member(1, 1, CreditMode::with_extra(1))}, 1, 2, 2},
    };
    for (auto& c : cases) {
        auto out = connection::account_credits(c.chain, {c.balance, 8192});
        EXPECT_EQ(out.grant, c.grant) << c.name;
        EXPECT_EQ(out.balance, c.after) << c.name;
    }
}

TEST(Credits, PaddingLinkingAndSigning) {
    std::vector<std::pair<smb2::Header, Reply>> chain = {member(1, 1, {}, 9), member(1, 1, {}, 89),
                                                         member(1, 1, {}, 4)};
    crypto::SigningKey key{crypto::algorithm::aes_cmac, {7}};
    chain[1].second.signing = key;
    chain[1].first.message_id = 11;
    std::uint32_t balance = 10;
    auto frame = connection::assemble_chain(chain, balance, 8192);
    ASSERT_TRUE(frame.ok());
    // Members before the last are padded to 8 bytes: 64 + 9 = 73 becomes 80 and 64 + 89 = 153
    // becomes 160, while the last stays at 68, which makes 308.
    ASSERT_EQ(frame->size(), 308u);
    EXPECT_EQ(wire::load_u32(frame->data() + 20), 80u);
    EXPECT_EQ(wire::load_u32(frame->data() + 80 + 20), 160u);
    EXPECT_EQ(wire::load_u32(frame->data() + 240 + 20), 0u);
    // The last header carries the grant of the whole chain, 3 for three members asking for 1 each.
    EXPECT_EQ(wire::load_u16(frame->data() + 240 + 14), 3u);
    wire::ByteView second(frame->data() + 80, 160);  // its padding is covered
    EXPECT_TRUE(wire::load_u32(second.data() + 16) & smb2::flags::signed_);
    EXPECT_TRUE(*key.verify(11, crypto::nonce_server, second));
}

TEST(Credits, AsyncRequestsGetAsyncReplies) {
    smb2::Header req;
    req.flags = smb2::flags::async_command | smb2::flags::related_operations | 0x10000000;  // DFS not echoed
    req.form = smb2::header::Async{99};
    auto h = connection::reply_header(req, Reply::empty(3));
    EXPECT_EQ(std::get<smb2::header::Async>(h.form).async_id, 99u);
    // The response bit 0x1 joins the echoed async 0x2 and related 0x4.
    EXPECT_EQ(h.flags, 0x2u | 0x4u | 0x1u);
}

namespace {
// A request member: its header naming `command` and a body whose u32 at `field` is `value`.
wire::Bytes request_member(std::uint16_t command, std::size_t field, std::uint32_t value) {
    smb2::Header h;
    h.command = command;
    wire::Bytes m;
    h.encode(m);
    // The header is already in place, so this adds 48 zeroed body bytes; field can be at most 44
    // for the u32 to fit.
    m.resize(smb2::header_size + 48, 0);
    wire::store_u32(m.data() + smb2::header_size + field, value);
    return m;
}
}  // namespace

// What the answers to a frame may take, from what its requests ask for: a READ its length (one
// longer than the largest is refused, so small), a listing at most what one returns, a chain past
// the largest frame an error per member.
TEST(AnswerBound, FollowsWhatTheRequestsAskFor) {
    constexpr std::uint32_t kLargest = 8u << 20;
    // In the request body a READ's length sits at offset 4, a listing's output size at 28.
    const auto read = [](std::uint32_t length) {
        return request_member(smb2::command::read, 4, length);
    };
    const auto listing = [](std::uint32_t output) {
        return request_member(smb2::command::query_directory, 28, output);
    };
    // The 80 is a 64-byte header plus the 16 bytes before a READ's data, and 4096 leaves room for
    // overhead. 64 READs of 8 MiB would need 512 MiB, past the largest frame, so there both bounds
    // are equal and the result must be exactly 64 refusals.
    struct Case {
        std::string name;
        wire::Bytes payload;
        std::size_t at_least;
        std::size_t at_most;
    } cases[] = {
        {"a READ of the largest size", brantel_test::chain({read(kLargest)}), kLargest + 80,
         kLargest + 4096},
        {"a READ past the largest size", brantel_test::chain({read(kLargest + 1)}), 0, 4096},
        {"a listing offering 4 GiB", brantel_test::chain({listing(0xFFFFFFFF)}), 1u << 20,
         (1u << 20) + 4096},
        {"64 READs of the largest size",
         brantel_test::chain(std::vector<wire::Bytes>(64, read(kLargest))),
         64 * connection::refused_member_bytes, 64 * connection::refused_member_bytes},
        {"an SMB1 frame", wire::Bytes{0xFF, 'S', 'M', 'B', 0x72, 0, 0, 0}, 0, 4096},
    };
    for (const auto& c : cases) {
        const auto bound = connection::frame_answer_bound(c.payload, kLargest);
        EXPECT_GE(bound, c.at_least) << c.name;
        EXPECT_LE(bound, c.at_most) << c.name;
    }
}
