/*
 * Writes sample serial texts to a scratch file and checks what the reader gives back: the trimmed
 * serial, or no value for vendor filler, blanks, zeros and bytes outside ASCII.
 */
#include "platform/serial_number.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace sn = brantel_platform::serial_number;

TEST(SerialNumber, ReadsTrimmedSerialAndRejectsPlaceholders) {
    brantel_test::TempDir dir;
    struct Case {
        std::string content;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"C02XK1JHJG5H\n", "C02XK1JHJG5H"},
        {"  PF2ABC12  \n", "PF2ABC12"},
        {"To Be Filled By O.E.M.\n", std::nullopt},
        {"Default string\n", std::nullopt},
        {"0\n", std::nullopt},
        {"None\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {"000000000\n", std::nullopt},
        {"Not Specified\n", std::nullopt},
        {"caf\xc3\xa9\n", std::nullopt},  // not ASCII
    };
    for (const auto& c : cases) {
        // One path serves every case, so spit has to replace the text of the case before.
        auto p = dir / "product_serial";
        brantel_test::spit(p, c.content);
        EXPECT_EQ(sn::read(p.string()), c.want) << c.content;
    }
    // A missing file gives no value, just as filler does.
    EXPECT_FALSE(sn::read((dir / "missing").string()).has_value());
}

}  // namespace
