/*
 * Fixes the exact results of argument parsing, usage text, quoting and the data root lookup for
 * small inputs, with parsed commands checked as alternatives of a variant.
 */
#include "daemon/service/cli.hpp"

#include <gtest/gtest.h>

using namespace brantel_daemon;

TEST(Cli, ArgumentParsing) {
    using V = std::vector<std::string>;
    EXPECT_TRUE(std::holds_alternative<cmd::Serve>(parse_arguments(V{})));
    EXPECT_FALSE(std::get<cmd::Serve>(parse_arguments(V{})).require_r2);
    EXPECT_TRUE(
        std::get<cmd::Serve>(parse_arguments(V{"--require-r2", "--require-r2"})).require_r2);
    // A help flag wins even after an accepted option.
    EXPECT_TRUE(std::holds_alternative<cmd::Help>(parse_arguments(V{"--require-r2", "-h"})));
    EXPECT_EQ(std::get<cmd::Unknown>(parse_arguments(V{"--require-r2", "serve"})).argument,
              "serve");
    // An empty argument is reported as unknown, not skipped.
    EXPECT_EQ(std::get<cmd::Unknown>(parse_arguments(V{""})).argument, "");
    EXPECT_TRUE(
        std::holds_alternative<cmd::RotatePassword>(parse_arguments(V{"rotate-password", "x"})));
    EXPECT_EQ(std::get<cmd::Index>(parse_arguments(V{"index", "search", "a"})).args,
              (V{"search", "a"}));
    EXPECT_EQ(std::get<cmd::Tellmark>(parse_arguments(V{"tellmark"})).args, V{});
}

TEST(Cli, UsageAndQuoting) {
    auto u = usage_text();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(u.rfind("Brantel daemon: serves SMB3", 0), 0u);
    EXPECT_EQ(u.back(), '\n');
    EXPECT_NE(u.find("    TELLMARK_WRITE_KEY "), std::string::npos);
    EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(Cli, DataRootDefaults) {
    // Set but empty still gives the built-in folder.
    setenv("BRANTEL_DATA_ROOT", "", 1);
    EXPECT_EQ(data_root(), "/var/db/brantel");
    setenv("BRANTEL_DATA_ROOT", "/tmp/x", 1);
    EXPECT_EQ(data_root(), "/tmp/x");
    unsetenv("BRANTEL_DATA_ROOT");
}
