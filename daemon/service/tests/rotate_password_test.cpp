/*
 * Tests the change of the SMB password held in the keychain, in a daemon row and, where one
 * exists, a client row that must keep the same password. The fixture seeds rows through the real
 * tool, and shell scripts take its place where a test needs a refusal or a special search result.
 * The later tests cover the layers above: the choice of account from `BRANTEL_USER`, the route's
 * reply, and the command's output and exit code.
 */
#include "daemon/service/rotate_password.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "daemon/service/keychain.hpp"
#include "daemon/service/tests/tool_fixture.hpp"
#include "engine/log.hpp"

namespace {

namespace kc = brantel_daemon::keychain;
namespace ctl = brantel_daemon::control;
using Kind = ctl::RotationError::Kind;

class Rotation : public ::testing::Test {
  protected:
    // Both rows start with the same known password, so a test can tell an untouched or restored
    // row from a rotated one. A failed assertion here leaves this helper but not the calling test.
    void seed(const std::string& account, bool internet) {
        ASSERT_TRUE(kc::add_or_update_generic_password(tools.real(), account, kc::kService,
                                                       "old-password", std::nullopt)
                        .ok());
        if (internet) {
            ASSERT_TRUE(kc::add_or_update_internet_password(
                            tools.real(), account, kc::kInternetServer, kc::kInternetProtocol,
                            "old-password", std::nullopt)
                            .ok());
        }
    }
    // Asks the tool directly with literal server and protocol values, so the check doesn't lean on
    // the constants the rotation uses. The space in "smb " belongs to the four-character protocol
    // code.
    std::optional<std::string> internet_password(const std::string& account) {
        std::string out;
        if (tools.direct(
                {"find-internet-password", "-a", account, "-s", "127.0.0.1", "-r", "smb ", "-w"},
                &out) != 0)
            return std::nullopt;
        // Drops the newline the tool prints after the password; without this, no comparison with
        // `lookup` could match.
        out.pop_back();
        return out;
    }
    brantel_test::ToolFixture tools;
};

TEST_F(Rotation, UpdatesTheDaemonRowAndTheClientRowAlike) {
    seed("tm", true);
    brantel_engine::log::CaptureForTest capture;
    // Runs the real tool while noting its arguments, which `argv_text` returns for the search for
    // secrets below.
    auto tool = tools.recorded_real();
    ASSERT_TRUE(ctl::rotate_smb_password({tool, "tm"}).ok());
    auto fresh = kc::lookup(tools.real(), "tm");
    ASSERT_TRUE(fresh.has_value());
    // 32 random bytes written as hex give 64 digits.
    EXPECT_TRUE(std::regex_match(*fresh, std::regex("[0-9a-f]{64}"))) << *fresh;
    EXPECT_EQ(internet_password("tm"), fresh);
    // No secret, old or new, on any tool's command line or in any log line.
    auto argv = tools.argv_text();
    for (const auto& secret : {*fresh, std::string("old-password")}) {
        EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
        for (const auto& line : capture.lines()) EXPECT_EQ(line.find(secret), std::string::npos);
    }
    // A second rotation draws another password.
    ASSERT_TRUE(ctl::rotate_smb_password({tools.real(), "tm"}).ok());
    // `fresh` still holds the first rotation's password, so equality would mean that the second
    // run drew or wrote nothing new.
    EXPECT_NE(kc::lookup(tools.real(), "tm"), fresh);
    EXPECT_EQ(internet_password("tm"), kc::lookup(tools.real(), "tm"));
}

TEST_F(Rotation, WithoutAClientRowOnlyTheDaemonRowChanges) {
    seed("tm", false);
    ASSERT_TRUE(ctl::rotate_smb_password({tools.real(), "tm"}).ok());
    EXPECT_NE(kc::lookup(tools.real(), "tm"), std::optional<std::string>("old-password"));
    // Rotation updates a client row but does not create one.
    EXPECT_FALSE(internet_password("tm").has_value());
}

TEST_F(Rotation, NoRowFailsBeforeRandomnessOrAnyWrite) {
    auto tool = tools.recorded_real();
    // An unreadable random source would fail as Entropy: NoRow shows it was never reached.
    auto r = ctl::rotate_smb_password({tool, "tm", "/nonexistent/urandom"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::NoRow);
    EXPECT_EQ(r.error().http_status(), 404);
    EXPECT_EQ(r.error().code(), "no_row");
    EXPECT_EQ(r.error().route_detail(), "no SMB password row to rotate; install first");
    EXPECT_EQ(r.error().cli_text(), "no SMB password row to rotate; install first");
    // Writes go through the tool's `-i` mode, which reads its commands from standard input and so
    // keeps passwords off the command line. No `-i` among the arguments therefore means no write
    // was begun.
    EXPECT_EQ(tools.argv_text().find("-i"), std::string::npos) << "no tool started for writing";
}

TEST_F(Rotation, ShortRandomSourceLeavesTheRowsAlone) {
    seed("tm", true);
    // `/dev/null` ends at once, so none of the 32 bytes needed arrive. The messages still say
    // `/dev/urandom`, because their text does not follow the path given.
    auto r = ctl::rotate_smb_password({tools.real(), "tm", "/dev/null"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Entropy);
    EXPECT_EQ(r.error().http_status(), 503);
    EXPECT_EQ(r.error().route_detail(), "cannot read /dev/urandom");
    EXPECT_EQ(r.error().cli_text(), "rotation failed: cannot read 32 bytes from /dev/urandom");
    EXPECT_EQ(kc::lookup(tools.real(), "tm"), std::optional<std::string>("old-password"));
}

TEST_F(Rotation, AFailedClientRowWriteRestoresTheDaemonRow) {
    seed("tm", true);
    // Refuses just the client row's write and hands every other command to the real tool,
    // including the write that puts the old daemon password back. `$(cat)` strips the final
    // newline, so `printf` adds it again before passing the line on.
    auto tool = tools.script(
        "refuses-internet",
        "if [ \"$1\" = -i ]; then\n"
        "  line=$(cat)\n"
        "  case \"$line\" in add-internet-password*) echo 'denied' >&2; exit 1;; esac\n"
        "  printf '%s\\n' \"$line\" | exec '" +
            tools.real() +
            "' -i\n"
            "fi\n"
            "exec '" +
            tools.real() + "' \"$@\"\n");
    auto r = ctl::rotate_smb_password({tool, "tm"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::WriteFailed);
    EXPECT_EQ(r.error().http_status(), 500);
    EXPECT_EQ(r.error().code(), "rotate_failed");
    EXPECT_EQ(r.error().route_detail(), "security add-internet-password failed: denied");
    // Both rows must hold the old password: a daemon row left with the new one would no longer
    // match what the client sends.
    EXPECT_EQ(kc::lookup(tools.real(), "tm"), std::optional<std::string>("old-password"));
    EXPECT_EQ(internet_password("tm"), std::optional<std::string>("old-password"));
}

TEST_F(Rotation, RowOnlyInTheSystemKeychainIsWrittenThere) {
    // A stand-in whose default search list is empty: only the System keychain holds the row.
    auto tool = tools.script("system-only",
                             "case \"$*\" in\n"
                             "  -i) cat > '" +
                                 (tools.dir / "stdin.txt").string() +
                                 "'; exit 0;;\n"
                                 "  find-generic-password*System.keychain) echo secret; exit 0;;\n"
                                 "  *) exit 44;;\n"
                                 "esac\n");
    // The apostrophe tests the quoting: the quoted text is closed, an escaped apostrophe added and
    // the quotes reopened, giving 'o'\''brien'.
    ASSERT_TRUE(ctl::rotate_smb_password({tool, "o'brien"}).ok());
    auto line = brantel_test::slurp(tools.dir / "stdin.txt");
    // The whole text must match, so this also proves that the file holds one command, ending with
    // the System keychain's path.
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex("add-generic-password -U -a 'o'\\\\''brien' -s 'com\\.brantel\\.daemon' -w "
                   "'[0-9a-f]{64}' '/Library/Keychains/System\\.keychain'\n")))
        << line;
}

TEST_F(Rotation, WriteFailureCarriesTheToolsText) {
    // The search succeeds but prints nothing, which still counts as a row, so the rotation reaches
    // the write. The script reads all its input before failing, so the caller sees the exit code
    // and message and not a broken pipe. Both trailing newlines of the message are trimmed.
    auto tool = tools.script("failing-writer",
                             "case \"$1\" in\n"
                             "  -i) cat >/dev/null; printf 'write refused\\n\\n' >&2; exit 1;;\n"
                             "  find-generic-password) exit 0;;\n"
                             "  *) exit 44;;\n"
                             "esac\n");
    auto r = ctl::rotate_smb_password({tool, "tm"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().route_detail(), "security add-generic-password failed: write refused");
    EXPECT_EQ(r.error().cli_text(),
              "rotation failed: security add-generic-password failed: write refused");
}

TEST(RotationAccount, RouteTakesEmptyAsGivenCommandLineDoesNot) {
    struct Case {
        const char* user;
        std::string route, cli;
    };
    // Unset and invalid UTF-8 both fall back to "brantel" on either path. An empty value is where
    // they differ: the route keeps it, the command line takes the default.
    const Case cases[] = {
        {nullptr, "brantel", "brantel"},
        {"", "", "brantel"},
        {"timemachine", "timemachine", "timemachine"},
        {"bad\xff", "brantel", "brantel"},
    };
    for (const auto& c : cases) {
        // A null pointer stands for an unset variable, which is a different case from one set to
        // the empty string.
        if (c.user)
            ::setenv("BRANTEL_USER", c.user, 1);
        else
            ::unsetenv("BRANTEL_USER");
        EXPECT_EQ(ctl::route_account(), c.route);
        EXPECT_EQ(ctl::cli_account(), c.cli);
    }
    ::unsetenv("BRANTEL_USER");
}

TEST(RotationRoute, BlockingJobAnswersTheRotatedBody) {
    brantel_test::ToolFixture tools;
    ::setenv(kc::kToolVariable, tools.real().c_str(), 1);
    ::setenv("BRANTEL_USER", "tm", 1);
    ASSERT_TRUE(
        kc::add_or_update_generic_password(tools.real(), "tm", kc::kService, "x", std::nullopt)
            .ok());
    // Takes no arguments: the tool and the account both come from the environment set above.
    auto r = ctl::rotate_smb_password_blocking();
    ::unsetenv(kc::kToolVariable);
    ::unsetenv("BRANTEL_USER");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "{\"state\":\"rotated\"}");
    // Nineteen bytes leave no room for spaces or a trailing newline in the body.
    EXPECT_EQ(r->size(), 19u);
}

TEST(RotationCommand, PrintsTheOutcomeAndGivesTheExitCode) {
    brantel_test::ToolFixture tools;
    ::setenv(kc::kToolVariable, tools.real().c_str(), 1);
    ::setenv("BRANTEL_USER", "", 1);  // the command line's account is then "brantel"
    std::ostringstream out, err;
    // No row exists yet, so the first run fails with 1 and explains itself on the error stream.
    EXPECT_EQ(ctl::run_rotate_password(out, err), 1);
    EXPECT_EQ(err.str(), "no SMB password row to rotate; install first\n");
    ASSERT_TRUE(
        kc::add_or_update_generic_password(tools.real(), "brantel", kc::kService, "x", std::nullopt)
            .ok());
    // Emptied so that the checks at the end see the second run's output alone.
    out.str("");
    err.str("");
    EXPECT_EQ(ctl::run_rotate_password(out, err), 0);
    ::unsetenv(kc::kToolVariable);
    ::unsetenv("BRANTEL_USER");
    EXPECT_EQ(out.str(), "SMB password rotated; restart the daemon to apply\n");
    EXPECT_EQ(err.str(), "");
    // The success message alone would not prove a write; the row under the default account must
    // have changed too.
    EXPECT_NE(kc::lookup(tools.real(), "brantel"), std::optional<std::string>("x"));
}

}  // namespace
