// Connections take turns on the blocking pool: one client's queued work, on however many
// connections and in however long chains, never keeps another connection's request waiting
// behind it; only the turns already running finish first. Real connections on the listener,
// whose requests the member seam gives a cost.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "engine/smb/tests/listener_fixture.hpp"
#include "engine/smb/tests/ntlm_logon.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_test;
using namespace std::chrono_literals;

namespace {

// ECHOs with MessageIds from kPressing on are the pressing client's: each member costs its
// thread `cost` of processor time. The other client's ECHO carries kOther; the seam notes how
// many pressing members were done when it began.
constexpr std::uint64_t kPressing = 1000;
constexpr std::uint64_t kOther = 7;
std::atomic<std::chrono::milliseconds::rep> cost{3};
std::atomic<int> pressing_done{0};
std::atomic<int> done_when_other_began{-1};
// The pressing members each connection sends, and the connections that have had a turn: only
// once each has used the threads a while is it pressing rather than a newcomer like the other.
std::atomic<int> members_each{1};
std::array<std::atomic<bool>, 64> had_a_turn{};

void seam(const smb2::Header& header) {
    if (header.command != smb2::command::echo) return;
    if (header.message_id >= kPressing) {
        use_processor_for(std::chrono::milliseconds(cost.load()));
        had_a_turn.at((header.message_id - kPressing) / members_each) = true;
        ++pressing_done;
    } else if (header.message_id == kOther) {
        done_when_other_began = pressing_done.load();
    }
}

wire::Bytes echo(std::uint64_t message_id) {
    return encode({.command = smb2::command::echo, .message_id = message_id});
}

// A negotiated connection (ECHO with SessionId 0 needs no logon).
std::unique_ptr<RawClient> negotiated(std::uint16_t port) {
    auto c = std::make_unique<RawClient>(port);
    c->send_frame(negotiate_request({0x0311}, std::vector<std::uint16_t>{1}));
    if (!c->recv_frame(60000)) throw std::runtime_error("no NEGOTIATE answer");
    return c;
}

struct Pressure {
    const char* name;
    int connections;  // of the pressing client
    int frames;       // each sends at once, one after another
    int members;      // ECHOs in each frame's chain
    std::chrono::milliseconds cost;  // of each
    int most_passed;  // pressing members that may finish before the other's request begins
};

void PrintTo(const Pressure& p, std::ostream* out) { *out << p.name; }

}  // namespace

class Turns : public ::testing::TestWithParam<Pressure> {};

TEST_P(Turns, AnotherConnectionsRequestIsServedBeforeThePressingClientsQueuedWork) {
    const auto p = GetParam();
    auto cfg = test_config();
    cfg.logon_deadline = std::chrono::minutes(10);  // these connections never log on
    // Two threads of the pool's own run the commands.
    ListenerFixture server(cfg);
    pressing_done = 0;
    done_when_other_began = -1;
    members_each = p.frames * p.members;
    cost = p.cost.count();
    for (auto& had : had_a_turn) had = false;
    connection::Connection::set_member_seam_for_test(seam);

    auto other = negotiated(server.port());
    std::vector<std::unique_ptr<RawClient>> pressing;
    for (int i = 0; i < p.connections; ++i) pressing.push_back(negotiated(server.port()));
    std::uint64_t next = kPressing;
    std::vector<std::vector<std::uint64_t>> sent(p.connections);
    for (int i = 0; i < p.connections; ++i) {
        wire::Bytes frames;
        for (int f = 0; f < p.frames; ++f) {
            std::vector<wire::Bytes> members;
            for (int m = 0; m < p.members; ++m) members.push_back(echo(next++));
            sent[i].push_back(next - 1);
            auto framed = RawClient::framed(members.size() == 1 ? members[0] : chain(members));
            frames.insert(frames.end(), framed.begin(), framed.end());
        }
        pressing[i]->send_raw(frames);
    }
    // Every pressing connection has had a turn, has more work queued, and keeps the pool's
    // threads busy with it.
    const int total = p.connections * p.frames * p.members;
    const auto every_one_had_a_turn = [&] {
        for (int i = 0; i < p.connections; ++i)
            if (!had_a_turn[i]) return false;
        return true;
    };
    const auto guard = std::chrono::steady_clock::now() + 120s;
    while (!every_one_had_a_turn() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(1ms);
    ASSERT_LT(pressing_done.load(), total / 2) << "the pressure ended before it was measured";

    const int before = pressing_done.load();
    other->send_frame(echo(kOther));
    auto answer = other->recv_frame(120000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(replies(*answer).at(0).header.message_id, kOther);
    const int passed = done_when_other_began.load() - before;
    EXPECT_GE(passed, 0);
    EXPECT_LE(passed, p.most_passed) << "of " << total << " pressing members";

    // Each pressing connection is answered whole and in order.
    for (int i = 0; i < p.connections; ++i) {
        for (auto last : sent[i]) {
            auto frame = pressing[i]->recv_frame(120000);
            ASSERT_TRUE(frame.has_value()) << "connection " << i;
            auto members = replies(*frame);
            ASSERT_EQ(members.size(), std::size_t(p.members));
            EXPECT_EQ(members.back().header.message_id, last);
        }
    }
    connection::Connection::set_member_seam_for_test(nullptr);
    EXPECT_TRUE(server.stop());
}

// Many connections each with a frame queued, each frame taking past the most a turn counts, so
// that the pressing lanes stand level (first come, first served would let some fifteen of them
// pass, and so would lanes taken by where their turns begin rather than where they would end); a
// few connections sending long chains of short members (a chain handled whole would let the rest
// of the chains running pass, some sixty members).
INSTANTIATE_TEST_SUITE_P(
    Pressure, Turns,
    ::testing::Values(Pressure{"ManyConnections", 16, 3, 1, BlockingPool::kMostCounted + 10ms, 6},
                      Pressure{"LongChains", 4, 3, 64, 3ms, 16}),
    [](const auto& info) { return std::string(info.param.name); });
