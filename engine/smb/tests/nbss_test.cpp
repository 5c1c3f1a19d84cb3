#include "engine/smb/nbss.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace brantel_engine;

namespace {
wire::Bytes frame(std::uint8_t type, std::size_t len, std::uint8_t fill = 0xAB) {
    wire::Bytes f{type, std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
    f.resize(4 + len, fill);
    return f;
}
}  // namespace

TEST(Nbss, LimitFollowsTheLargestSize) {
    EXPECT_EQ(nbss::frame_limit(8 << 20, 8 << 20, 8 << 20), 8392704u);
    EXPECT_EQ(nbss::frame_limit(0xFFFFFFFF, 1, 1), 0xFFFFFFu);
}

TEST(Nbss, KeepAlivesAbsorbedAndMessagesCut) {
    nbss::FrameDecoder d(100);
    auto bytes = frame(0x85, 0);
    auto k2 = frame(0x85, 0);
    auto m = frame(0x00, 5, 7);
    auto m2 = frame(0x00, 0);
    bytes.insert(bytes.end(), k2.begin(), k2.end());
    bytes.insert(bytes.end(), m.begin(), m.end());
    bytes.insert(bytes.end(), m2.begin(), m2.end());
    d.append(bytes);
    auto first = d.next_frame();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, wire::Bytes(5, 7));
    auto empty = d.next_frame();
    ASSERT_TRUE(empty.ok() && empty->has_value());  // a zero-length message is handed over
    EXPECT_TRUE((*empty)->empty());
    EXPECT_FALSE(d.next_frame()->has_value());
}

TEST(Nbss, SplitMessageHandedOverOnce) {
    nbss::FrameDecoder d(100);
    auto m = frame(0x00, 10, 3);
    for (std::size_t i = 0; i + 1 < m.size(); ++i) {
        d.append(wire::ByteView(&m[i], 1));
        ASSERT_FALSE(d.next_frame()->has_value());
    }
    d.append(wire::ByteView(&m.back(), 1));
    EXPECT_EQ(**d.next_frame(), wire::Bytes(10, 3));
    EXPECT_EQ(d.buffered(), 0u);
}

// The buffer holds what has arrived, not what a header announces, and nothing once every byte has
// been handed over, whether a frame filled it alone or shared it with the start of the next.
TEST(Nbss, BufferFollowsTheBytesReceived) {
    nbss::FrameDecoder d(nbss::frame_limit(8 << 20, 8 << 20, 8 << 20));
    auto big = frame(0x00, 8 << 20, 5);
    d.append(wire::ByteView(big.data(), 4 + 1024));
    EXPECT_FALSE(d.next_frame()->has_value());
    EXPECT_LT(d.held(), 64u * 1024);
    d.append(wire::ByteView(big.data() + 4 + 1024, big.size() - 4 - 1024));
    EXPECT_EQ((*d.next_frame())->size(), 8u << 20);
    EXPECT_EQ(d.held(), 0u);

    auto small = frame(0x00, 100, 1);
    auto next = frame(0x00, 200, 2);
    small.insert(small.end(), next.begin(), next.begin() + 10);
    d.append(big);
    d.append(small);
    EXPECT_EQ((*d.next_frame())->size(), 8u << 20);
    EXPECT_EQ(**d.next_frame(), wire::Bytes(100, 1));
    EXPECT_FALSE(d.next_frame()->has_value());
    EXPECT_EQ(d.buffered(), 10u);
    EXPECT_LT(d.held(), 64u * 1024);  // the room of the large frame is given back
    d.append(wire::ByteView(next.data() + 10, next.size() - 10));
    EXPECT_EQ(**d.next_frame(), wire::Bytes(200, 2));
    EXPECT_EQ(d.held(), 0u);
}

// A raised limit applies from the next header on (the limit of a connection that logs on).
TEST(Nbss, RaisedLimitTakesLargerFrames) {
    nbss::FrameDecoder d(nbss::prelogon_limit);
    d.append(wire::Bytes{0x00, 0x01, 0x10, 0x01});
    EXPECT_EQ(d.next_frame().error().text(), "frame of 69633 bytes exceeds the 69632 byte limit");
    nbss::FrameDecoder raised(nbss::prelogon_limit);
    raised.set_limit(nbss::frame_limit(8 << 20, 8 << 20, 8 << 20));
    raised.append(frame(0x00, nbss::prelogon_limit + 1));
    EXPECT_EQ((*raised.next_frame())->size(), nbss::prelogon_limit + 1);
}

TEST(Nbss, FramingErrors) {
    struct Case {
        wire::Bytes bytes;
        std::string text;
    } cases[] = {
        {frame(0x85, 1), "keep-alive frame carries a 1 byte payload"},
        {frame(0x81, 0), "unsupported frame type 0x81"},
        {wire::Bytes{0x00, 0x00, 0x00, 101}, "frame of 101 bytes exceeds the 100 byte limit"},
    };
    for (auto& c : cases) {
        nbss::FrameDecoder d(100);
        d.append(c.bytes);
        auto r = d.next_frame();
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
    nbss::FrameDecoder exact(100);
    exact.append(wire::Bytes{0x00, 0x00, 0x00, 100});
    EXPECT_TRUE(exact.next_frame().ok());
    EXPECT_EQ(nbss::session_header(0x1000000).error().text(),
              "payload of 16777216 bytes cannot be framed");
}

// Once a frame's room is granted its payload grows in a buffer of its own size, never copied to a
// larger one, and is handed over as it stands; room taken back while the frame waits shrinks the
// buffer to what has arrived.
TEST(Nbss, AWholeFrameHeldGrowsInItsOwnBuffer) {
    nbss::FrameDecoder d(nbss::frame_limit(8 << 20, 8 << 20, 8 << 20));
    auto big = frame(0x00, 8 << 20, 5);
    std::iota(big.begin() + 4, big.end(), std::uint8_t(0));
    auto next = frame(0x00, 200, 2);
    d.append(wire::ByteView(big.data(), 4 + 1000));
    ASSERT_FALSE(d.next_frame()->has_value());
    d.hold_whole_frame();
    EXPECT_EQ(d.held(), 8u << 20);
    EXPECT_EQ(d.buffered(), 4u + 1000);
    EXPECT_EQ(d.pending_frame_size(), big.size());

    d.fit_received();
    EXPECT_EQ(d.held(), 1000u);
    EXPECT_EQ(d.buffered(), 4u + 1000);
    EXPECT_EQ(d.pending_frame_size(), big.size());
    d.hold_whole_frame();
    d.append(wire::ByteView(big.data() + 4 + 1000, big.size() - 5 - 1000));
    EXPECT_FALSE(d.next_frame()->has_value());
    EXPECT_EQ(d.held(), 8u << 20);
    // The last byte comes with the start of the next frame.
    wire::Bytes tail{big.back()};
    tail.insert(tail.end(), next.begin(), next.begin() + 50);
    d.append(tail);
    auto whole = d.next_frame();
    ASSERT_TRUE(whole.ok() && whole->has_value());
    EXPECT_TRUE(**whole == wire::Bytes(big.begin() + 4, big.end()));
    EXPECT_EQ(d.buffered(), 50u);
    d.append(wire::ByteView(next.data() + 50, next.size() - 50));
    EXPECT_EQ(**d.next_frame(), wire::Bytes(200, 2));
    EXPECT_EQ(d.held(), 0u);

    // Filled exactly: the payload handed over is the buffer reserved for it.
    d.append(wire::ByteView(big.data(), 4));
    ASSERT_FALSE(d.next_frame()->has_value());
    d.hold_whole_frame();
    d.append(wire::ByteView(big.data() + 4, big.size() - 4));
    auto exact = d.next_frame();
    ASSERT_TRUE(exact.ok() && exact->has_value());
    EXPECT_EQ((*exact)->capacity(), 8u << 20);
    EXPECT_TRUE(**exact == wire::Bytes(big.begin() + 4, big.end()));
    EXPECT_EQ(d.held(), 0u);
    EXPECT_EQ(d.buffered(), 0u);
}
