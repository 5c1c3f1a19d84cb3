/*
 * Pins the exact bytes of the read, write, flush and close answers, compared as little-endian hex
 * without the message header in front.
 */
#include "engine/smb2/file.hpp"

#include <gtest/gtest.h>

#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::smb2;
using brantel_test::hex;
using brantel_test::to_hex;

TEST(Smb2File, ReadResponse) {
    // 0x50 is 80, where the data starts in the whole message: the 64-byte header plus the 16 fixed
    // bytes ahead of the data.
    auto one = *file::ReadResponse::encode(hex("ab"));
    EXPECT_EQ(to_hex(one), "1100" "50" "00" "01000000" "00000000" "00000000" "ab");
    auto more = *file::ReadResponse::encode(wire::Bytes(300, 7));
    EXPECT_EQ(more.size(), 316u);
    EXPECT_EQ(wire::load_u32(more.data() + 4), 300u);
}

TEST(Smb2File, WriteAndFlushResponses) {
    EXPECT_EQ(to_hex(file::WriteResponse::encode(0x12345)),
              "1100" "0000" "45230100" "00000000" "0000" "0000");
    EXPECT_EQ(to_hex(file::flush_response()), "0400" "0000");
}

TEST(Smb2File, CloseResponse) {
    // Without metadata the flags and the 56 bytes after them stay zero, so the answer is 60 bytes
    // long either way.
    EXPECT_EQ(to_hex(file::close_response(std::nullopt)), "3c00" "0000" + std::string(112, '0'));
    vfs::Meta m;
    m.creation_time = 1;
    m.last_access_time = 2;
    m.last_write_time = 3;
    m.change_time = 4;
    m.allocation_size = 4096;
    m.end_of_file = 10;
    m.attributes = 0x20;
    m.file_id = 99;  // not part of the answer
    EXPECT_EQ(to_hex(file::close_response(m)),
              "3c00" "0100" "00000000"
              "0100000000000000" "0200000000000000" "0300000000000000" "0400000000000000"
              "0010000000000000" "0a00000000000000" "20000000");
}
