/*
 * Checks the parsing of lock requests and the fixed lock answer. Whole messages are built with a
 * lock count that can differ from the elements present, then cut at chosen lengths. For each
 * refusal both the kind and the place of the cut are compared, so the order in which the parser
 * reads its fields matters here.
 */
#include "engine/smb2/lock.hpp"

#include <gtest/gtest.h>

#include "engine/smb2/header.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::smb2;
using brantel_test::to_hex;
using K = lock::ParseError::Kind;

namespace {

// The header takes 64 bytes and the fixed part 24, so elements start at 88 and take 24 bytes each.
wire::Bytes lock_message(std::uint16_t count, std::size_t elements_present,
                         std::uint16_t structure = 48) {
    wire::Bytes out;
    Header h;
    h.command = command::lock;
    h.encode(out);
    wire::Writer w;
    w.u16(structure).u16(count).u32(0x50000003).u64(11).u64(1);
    for (std::size_t i = 0; i < elements_present; ++i) {
        // Offsets are 100, 200 and so on. Just the first element unlocks, so mixed flags reach the
        // parser, and the nonzero last four bytes do not make it refuse the request.
        w.u64(100 * (i + 1)).u64(10);
        w.u32(i == 0 ? lock::flags::unlock : lock::flags::exclusive_lock).u32(0xFFFF);
    }
    out.insert(out.end(), w.data().begin(), w.data().end());
    return out;
}

}  // namespace

TEST(Smb2Lock, DecodesElements) {
    auto req = *lock::LockRequest::parse(lock_message(2, 2));
    EXPECT_EQ(req.file_id, (FileId{11, 1}));
    EXPECT_EQ(req.lock_sequence, 0x50000003u);
    ASSERT_EQ(req.elements.size(), 2u);
    EXPECT_EQ(req.elements[0], (lock::LockElement{100, 10, lock::flags::unlock}));
    EXPECT_EQ(req.elements[1], (lock::LockElement{200, 10, lock::flags::exclusive_lock}));
    // Elements beyond LockCount are not read.
    EXPECT_EQ(lock::LockRequest::parse(lock_message(1, 2))->elements.size(), 1u);
}

TEST(Smb2Lock, RefusesMalformedRequests) {
    struct Case {
        const char* what;
        wire::Bytes message;
        K kind;
        // Offset, wanted and available bytes. An element is asked for whole: one byte short gives
        // 88, 24, 23, and a missing second one 88 + 24 = 112 with 0 available.
        wire::Truncated truncated;
    } cases[] = {
        {"65 bytes", [] { auto m = lock_message(1, 1); m.resize(65); return m; }(), K::Truncated,
         {64, 2, 1}},
        {"no count", [] { auto m = lock_message(1, 1); m.resize(67); return m; }(), K::Truncated,
         {66, 2, 1}},
        {"structure size", lock_message(1, 1, 47), K::BadStructureSize, {}},
        {"count 0", lock_message(0, 1), K::NoLocks, {}},
        {"fixed part cut", [] { auto m = lock_message(1, 1); m.resize(80); return m; }(),
         K::Truncated, {80, 8, 0}},  // the volatile half of the FileId
        {"second element missing", lock_message(2, 1), K::Truncated, {112, 24, 0}},
        {"element cut", [] { auto m = lock_message(1, 1); m.pop_back(); return m; }(),
         K::Truncated, {88, 24, 23}},
    };
    for (const auto& c : cases) {
        auto r = lock::LockRequest::parse(c.message);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        // Compared for the other kinds too, where the figures must stay at their defaults.
        EXPECT_EQ(r.error().truncated, c.truncated) << c.what;
    }
    EXPECT_EQ(lock::LockRequest::parse(lock_message(1, 1, 47)).error().text(),
              "lock request structure size 47 is not 48");
}

TEST(Smb2Lock, Response) { EXPECT_EQ(to_hex(lock::lock_response()), "0400" "0000"); }
