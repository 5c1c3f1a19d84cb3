/*
 * Tests a keychain command-line tool from its text input up to the built program. The first tests
 * cover the pure steps: splitting a line into words, turning words into a command, and taking a
 * keychain's name from a path. KeychainToolStore then runs parsed commands against a store in a
 * temporary folder, and KeychainToolBinary starts the real program with its store pointed at such
 * a folder. Throughout, the exit statuses are checked, and secrets must appear only where -w asks
 * a find for them.
 */
#include "platform/keychain_tool.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace kt = brantel_platform::keychain_tool;
namespace proc = brantel_platform::process;
using brantel_test::TempDir;

// Quoting rules are pinned by example: single quotes keep a backslash as it is, double quotes let
// it escape a quote or another backslash, and a pair of empty quotes is one empty word while an
// empty line is none.
TEST(KeychainTool, SplitsInteractiveLinesLikeAShell) {
    struct Case {
        std::string line;
        std::vector<std::string> want;
    };
    // In the first row the quote inside the account is written by closing the quotes, adding an
    // escaped quote and opening them again, which yields one word.
    const Case cases[] = {
        {"add-generic-password -U -a 'o'\\''brien' -s svc -w 'a b'",
         {"add-generic-password", "-U", "-a", "o'brien", "-s", "svc", "-w", "a b"}},
        {"  find   \"dq \\\"x\\\" \\\\\"  ", {"find", "dq \"x\" \\"}},
        {"'back\\slash' caf\xc3\xa9", {"back\\slash", "caf\xc3\xa9"}},
        {"''", {""}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto words = kt::split_line(c.line);
        ASSERT_TRUE(words.ok()) << c.line;
        EXPECT_EQ(*words, c.want) << c.line;
    }
    // A quote left open, or a backslash with nothing after it, is an error rather than a shortened
    // word.
    EXPECT_FALSE(kt::split_line("-w 'unterminated").ok());
    EXPECT_FALSE(kt::split_line("tail\\").ok());
}

// The same flag -w means two things: for an add it takes the password as its value, for a find it
// asks for the password to be printed.
TEST(KeychainTool, ParsesTheDaemonsCommands) {
    auto add = kt::parse_command({"add-generic-password", "-U", "-a", "acct", "-s", "svc", "-w",
                                  "pw", "/Library/Keychains/System.keychain"});
    ASSERT_TRUE(add.ok());
    EXPECT_EQ(add->verb, kt::Verb::AddGeneric);
    EXPECT_TRUE(add->update);
    EXPECT_EQ(add->password, std::optional<std::string>("pw"));
    EXPECT_EQ(add->keychain, std::optional<std::string>("/Library/Keychains/System.keychain"));

    auto find = kt::parse_command({"find-generic-password", "-a", "acct", "-s", "svc", "-w"});
    ASSERT_TRUE(find.ok());
    EXPECT_TRUE(find->print_password);
    // A command without a keychain leaves the field empty; the default is chosen later, not by the
    // parser.
    EXPECT_FALSE(find->keychain.has_value());

    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"add-generic-password", "-a", "acct", "-s", "svc"},          // no password
        {"add-generic-password", "-a", "acct", "-s", "svc", "-w"},    // -w without a value
        {"find-generic-password", "-r", "smb "},                      // -r is for internet rows
        {"find-generic-password", "-a", "x", "one.keychain", "two"},  // two keychains
        {"find-generic-password", "-q"},
    };
    for (const auto& words : bad) EXPECT_FALSE(kt::parse_command(words).ok());
    // A usage message never repeats the words it was given: one may be a misplaced secret.
    auto msg = kt::parse_command({"add-generic-password", "-a", "x", "-s", "y", "-Z", "hunter2"});
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().find("hunter2"), std::string::npos);
}

// The folders in the path are dropped, so two paths with the same last part name the same
// keychain. Names that could lead elsewhere or clash with other files are refused: "..", an empty
// one, one with a leading dot, one with a blank.
TEST(KeychainTool, KeychainNamesComeFromTheFinalComponent) {
    EXPECT_EQ(kt::keychain_name("/Library/Keychains/System.keychain"),
              std::optional<std::string>("System.keychain"));
    EXPECT_EQ(kt::keychain_name("login.keychain-db"),
              std::optional<std::string>("login.keychain-db"));
    EXPECT_FALSE(kt::keychain_name("/x/..").has_value());
    EXPECT_FALSE(kt::keychain_name("/x/").has_value());
    EXPECT_FALSE(kt::keychain_name("/x/.lock").has_value());
    EXPECT_FALSE(kt::keychain_name("a b").has_value());
}

class KeychainToolStore : public ::testing::Test {
  protected:
    // Opens the store anew for each command, so what one command finds was written to disk by an
    // earlier one. Both streams are emptied first and hold the output of the last command only.
    // The checks are EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    int run(const std::vector<std::string>& words) {
        auto cmd = kt::parse_command(words);
        EXPECT_TRUE(cmd.ok());
        auto store = kt::Store::open(dir / "kc");
        EXPECT_TRUE(store.ok());
        out.str("");
        err.str("");
        return kt::execute(*cmd, *store, out, err);
    }
    TempDir dir;
    std::ostringstream out, err;
};

// The order matters: each status depends on what the commands before it left in the store.
TEST_F(KeychainToolStore, AddFindReplaceDeleteWithMacStatuses) {
    EXPECT_EQ(run({"find-generic-password", "-a", "tm", "-s", "svc", "-w"}), kt::kExitItemNotFound);
    EXPECT_EQ(run({"add-generic-password", "-a", "tm", "-s", "svc", "-w", "one"}), kt::kExitOk);
    // Without -U an existing item is not overwritten; the same command with -U replaces it.
    EXPECT_EQ(run({"add-generic-password", "-a", "tm", "-s", "svc", "-w", "two"}),
              kt::kExitDuplicateItem);
    EXPECT_EQ(run({"add-generic-password", "-U", "-a", "tm", "-s", "svc", "-w", "two"}),
              kt::kExitOk);
    EXPECT_EQ(run({"find-generic-password", "-a", "tm", "-s", "svc", "-w"}), kt::kExitOk);
    // The value of the second add shows that the update took effect; the secret is followed by one
    // line feed.
    EXPECT_EQ(out.str(), "two\n");
    // Without -w the attributes are shown, never the secret.
    EXPECT_EQ(run({"find-generic-password", "-a", "tm", "-s", "svc"}), kt::kExitOk);
    EXPECT_EQ(out.str().find("two"), std::string::npos);
    // The default keychain is the System keychain.
    EXPECT_EQ(run({"find-generic-password", "-a", "tm", "-s", "svc", "-w",
                   "/Library/Keychains/System.keychain"}),
              kt::kExitOk);
    // The item exists, but in another keychain than the one named.
    EXPECT_EQ(run({"find-generic-password", "-a", "tm", "-s", "svc", "-w", "Other.keychain"}),
              kt::kExitItemNotFound);
    // Internet rows are a separate class of the same account.
    EXPECT_EQ(run({"find-internet-password", "-a", "tm", "-s", "127.0.0.1", "-w"}),
              kt::kExitItemNotFound);
    EXPECT_EQ(run({"add-internet-password", "-U", "-a", "tm", "-s", "127.0.0.1", "-r", "smb ", "-w",
                   "inet-pw-1"}),
              kt::kExitOk);
    EXPECT_EQ(run({"find-internet-password", "-a", "tm", "-s", "127.0.0.1", "-r", "smb ", "-w"}),
              kt::kExitOk);
    EXPECT_EQ(out.str(), "inet-pw-1\n");
    EXPECT_EQ(run({"delete-generic-password", "-a", "tm", "-s", "svc"}), kt::kExitOk);
    EXPECT_EQ(run({"delete-generic-password", "-a", "tm", "-s", "svc"}), kt::kExitItemNotFound);
    // The internet row outlives the deletion of the generic row with the same account, and the
    // account alone is enough to find it.
    EXPECT_EQ(run({"find-internet-password", "-a", "tm", "-w"}), kt::kExitOk);

    struct stat st {};
    ASSERT_EQ(::stat((dir / "kc").c_str(), &st), 0);
    // The folder is open to its owner alone, and so is the keychain file in it, checked below as
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "kc" / "System.keychain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(brantel_test::slurp(dir / "kc" / "System.keychain").find("inet-pw-1"),
              std::string::npos)
        << "secrets are not stored as plain words";
}

// The two refusals have separate causes: the first folder is real but has mode 0755; the second
// leads to a folder of mode 0700 and is refused for being a link.
TEST_F(KeychainToolStore, RefusesAFolderOthersCanEnterOrALinkedFolder) {
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    auto open = kt::Store::open(dir / "open");
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error().exit_status, kt::kExitFailure);
    std::filesystem::create_directory(dir / "real");
    ::chmod((dir / "real").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_FALSE(kt::Store::open(dir / "linked").ok());
}

TEST_F(KeychainToolStore, DamagedOrLooseKeychainFileIsAFailure) {
    EXPECT_EQ(run({"add-generic-password", "-a", "tm", "-s", "svc", "-w", "one"}), kt::kExitOk);
    ::chmod((dir / "kc" / "System.keychain").c_str(), 0644);
    // The contents are still whole here, so the mode 0644 alone makes the command fail.
    EXPECT_EQ(run({"find-generic-password", "-a", "tm", "-s", "svc", "-w"}), kt::kExitFailure);
    ::chmod((dir / "kc" / "System.keychain").c_str(), 0600);
    // The mode was put back first, so that this failure turns on the damaged contents.
    brantel_test::spit(dir / "kc" / "System.keychain", "{not json");
    // Damage is reported as a failure, not as a missing item, so a caller cannot take a broken
    // keychain for an empty one.
    EXPECT_EQ(run({"find-generic-password", "-a", "tm", "-s", "svc", "-w"}), kt::kExitFailure);
}

// The built tool, as the daemon runs it: interactive mode, secret on standard input only.
class KeychainToolBinary : public ::testing::Test {
  protected:
    // Set in the test's own environment, because neither helper below passes one in its options.
    // TearDown removes it so that later tests do not see this folder.
    void SetUp() override { ::setenv(kt::kStoreDirVariable, (dir / "kc").c_str(), 1); }
    void TearDown() override { ::unsetenv(kt::kStoreDirVariable); }
    // Feeds the text to the tool's standard input, so a secret in it is not among the program's
    // arguments.
    proc::Outcome interactive(const std::string& input) {
        proc::Options opts;
        opts.input = input;
        auto r = proc::run(BRANTEL_SECURITY_TOOL_FOR_TEST, {"-i"}, opts);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : proc::Outcome{};
    }
    proc::Outcome direct(const std::vector<std::string>& args) {
        auto r = proc::run(BRANTEL_SECURITY_TOOL_FOR_TEST, args);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : proc::Outcome{};
    }
    TempDir dir;
};

// The item is added through one process and read back through another, so it has to pass through
// the store on disk.
TEST_F(KeychainToolBinary, InteractiveAddIsFoundAndNeverEchoed) {
    auto add = interactive(
        "add-generic-password -U -a 'o'\\''brien' -s com.brantel.daemon -w "
        "'s3cr3t pass'\n");
    EXPECT_EQ(add.exit_status, 0);
    EXPECT_EQ(add.out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(add.err.find("s3cr3t"), std::string::npos);
    auto find =
        direct({"find-generic-password", "-a", "o'brien", "-s", "com.brantel.daemon", "-w"});
    EXPECT_EQ(find.exit_status, 0);
    EXPECT_EQ(find.out, "s3cr3t pass\n");
    auto missing =
        direct({"find-generic-password", "-a", "nobody", "-s", "com.brantel.daemon", "-w"});
    EXPECT_EQ(missing.exit_status, kt::kExitItemNotFound);
    // No arguments at all is a usage error.
    EXPECT_EQ(direct({}).exit_status, kt::kExitUsage);
}

// The second line repeats the first without -U and fails; its status becomes the status of the
// whole run.
TEST_F(KeychainToolBinary, InteractiveModeStopsAtTheFirstFailure) {
    auto r = interactive(
        "add-generic-password -a a -s s -w one\n"
        "add-generic-password -a a -s s -w two\n"  // duplicate without -U
        "add-generic-password -a b -s s -w three\n");
    EXPECT_EQ(r.exit_status, kt::kExitDuplicateItem);
    // The third line was valid by itself, so its missing item shows that reading stopped at the
    // failed line.
    EXPECT_EQ(direct({"find-generic-password", "-a", "b", "-s", "s", "-w"}).exit_status,
              kt::kExitItemNotFound);
    auto bad = interactive("add-generic-password -a a -s s -w 'unterminated\n");
    EXPECT_EQ(bad.exit_status, kt::kExitUsage);
    // The message must not repeat the line it could not split, which may hold a secret. The text
    // looked for ends in a line feed, so the word "unterminated" inside a message line does not
    // count.
    EXPECT_EQ(bad.err.find("unterminated\n"), std::string::npos);
}

}  // namespace
