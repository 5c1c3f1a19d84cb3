/*
 * Runs the keychain helpers against command-line tools supplied by ToolFixture and checks what
 * they store, read back and report. The tool is an argument of the helpers, so a test can hand
 * them one that records its command lines, a script that fails or a path that does not exist.
 * Values go in through the helper, or directly through the fixture where their raw form matters.
 */
#include "daemon/service/keychain.hpp"

#include <gtest/gtest.h>

#include "daemon/service/tests/tool_fixture.hpp"

namespace {

namespace kc = brantel_daemon::keychain;

TEST(Keychain, CliStringQuotesForTheInteractiveMode) {
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened. Backslashes and UTF-8 bytes pass unchanged, and empty text
    // still yields a pair of quotes, which keeps the argument in place.
    EXPECT_EQ(kc::security_cli_string("o'brien"), "'o'\\''brien'");
    EXPECT_EQ(kc::security_cli_string("a b\\c"), "'a b\\c'");
    EXPECT_EQ(kc::security_cli_string(""), "''");
    EXPECT_EQ(kc::security_cli_string("caf\xc3\xa9"), "'caf\xc3\xa9'");
}

TEST(Keychain, WrittenRowIsFoundAndTheSecretNeverOnACommandLine) {
    brantel_test::ToolFixture tools;
    auto tool = tools.recorded_real();
    const std::string secret = "pa ss'word\\with-specials";
    ASSERT_TRUE(
        kc::add_or_update_generic_password(tool, "o'brien", kc::kService, secret, std::nullopt)
            .ok());
    EXPECT_EQ(kc::lookup(tool, "o'brien"), std::optional<std::string>(secret));
    // The first write names no keychain, this one names kSystemKeychain; for lookup, the second
    // value replaces the first.
    ASSERT_TRUE(kc::add_or_update_generic_password(tool, "o'brien", kc::kService, "second",
                                                   std::string(kc::kSystemKeychain))
                    .ok());
    EXPECT_EQ(kc::lookup(tool, "o'brien"), std::optional<std::string>("second"));
    EXPECT_TRUE(kc::has_row(tool, "o'brien", std::nullopt));
    EXPECT_FALSE(kc::has_row(tool, "someone-else", std::nullopt));
    EXPECT_FALSE(kc::lookup(tool, "someone-else").has_value());
    auto argv = tools.argv_text();
    EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
    EXPECT_EQ(argv.find("second"), std::string::npos) << argv;
}

TEST(Keychain, LookupDropsTrailingLineEndsAndTreatsBlankAsMissing) {
    brantel_test::ToolFixture tools;
    // Planted directly so that the line ends go in as given: the first value loses all three and
    // reads as pw, the second has nothing left.
    ASSERT_EQ(tools.direct({"add-generic-password", "-a", "a", "-s", "com.brantel.daemon", "-w",
                            "pw\r\n\n"}),
              0);
    ASSERT_EQ(
        tools.direct({"add-generic-password", "-a", "b", "-s", "com.brantel.daemon", "-w", "\n\n"}),
        0);
    EXPECT_EQ(kc::lookup(tools.real(), "a"), std::optional<std::string>("pw"));
    EXPECT_FALSE(kc::lookup(tools.real(), "b").has_value());
}

TEST(Keychain, ToolFailureTextComesFromItsStandardError) {
    brantel_test::ToolFixture tools;
    // The script drains its input before exiting, so that the caller's write does not meet a
    // closed pipe.
    auto tool =
        tools.script("failing", "cat >/dev/null\necho 'boom: no keychain here' >&2\nexit 1\n");
    auto r = kc::add_or_update_generic_password(tool, "tm", kc::kService, "pw", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "security add-generic-password failed: boom: no keychain here");
    auto missing = kc::add_or_update_generic_password("/nonexistent/security", "tm", kc::kService,
                                                      "pw", std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text.find("No such file"), std::string::npos) << missing.error().text;
}

TEST(Keychain, AdviceUsesTheStandardInputForm) {
    auto advice = kc::missing_password_advice("timemachine");
    EXPECT_NE(advice.find(" -i and enter: add-generic-password -U -a 'timemachine' -s "
                          "com.brantel.daemon -w <password>"),
              std::string::npos)
        << advice;
    EXPECT_TRUE(advice.starts_with("no SMB password: "));
}

TEST(Keychain, ToolPathOverrideMustBeAbsolute) {
    ::setenv(kc::kToolVariable, "security", 1);
    // A bare command name is ignored in favour of the default path. The variable is read again at
    // each call, so unsetting it restores the default.
    EXPECT_EQ(kc::tool_path(), brantel_platform::keychain_tool::kDefaultToolPath);
    ::setenv(kc::kToolVariable, "/opt/x/security", 1);
    EXPECT_EQ(kc::tool_path(), "/opt/x/security");
    ::unsetenv(kc::kToolVariable);
    EXPECT_EQ(kc::tool_path(), brantel_platform::keychain_tool::kDefaultToolPath);
}

}  // namespace
