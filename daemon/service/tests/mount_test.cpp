#include "daemon/service/mount.hpp"

#include <gtest/gtest.h>

using namespace brantel_daemon;

TEST(Mount, QuotaParsing) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
        std::optional<std::string> error;
    } cases[] = {
        {"+1024", 1024, std::nullopt},
        {"0", 0, std::nullopt},
        {"18446744073709551615", 18446744073709551615ull, std::nullopt},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"1e9", std::nullopt, "invalid digit found in string"},
        {"-5", std::nullopt, "invalid digit found in string"},
        {" 5", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto q = parse_quota(c.text);
        EXPECT_EQ(q.value, c.value) << c.text;
        EXPECT_EQ(q.error, c.error) << c.text;
    }
}
