/*
 * Tests signing of program files: keys are generated per team, a file is signed with a team's
 * private key, and the result is judged against a folder of trusted public keys. The first test
 * walks one file through the verdicts of the library, the second covers parsing of the requirement
 * text, and the third repeats the main path through the built command-line tool and its exit
 * statuses. All files live in a temporary folder of each test.
 */
#include "platform/code_signature.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace cs = brantel_platform::code_signature;
using brantel_test::slurp;
using brantel_test::spit;
using brantel_test::TempDir;

// The steps build on each other: the signed bytes made once are altered in copies, so each verdict
// differs from the valid case by a single change.
TEST(CodeSignature, SignVerifyAndEveryWayToFail) {
    TempDir dir;
    const auto keys = dir / "keys";
    const auto trust = dir / "trust";
    ASSERT_TRUE(cs::generate_team_key(keys, "TEAMAAAAA1").ok());
    ASSERT_TRUE(cs::generate_team_key(keys, "TEAMBBBBB2").ok());
    EXPECT_FALSE(cs::generate_team_key(keys, "TEAMAAAAA1").ok());  // never replaced
    // A team name in lower case is refused.
    EXPECT_FALSE(cs::generate_team_key(keys, "lowercase1").ok());
    struct stat st {};
    ASSERT_EQ(::stat((keys / "TEAMAAAAA1.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::create_directories(trust);
    ::chmod(trust.c_str(), 0755);
    // Only the first team's public key becomes trusted; the second team's stays out, which the
    // untrusted case below relies on.
    std::filesystem::copy_file(keys / "TEAMAAAAA1.pub", trust / "TEAMAAAAA1.pub");

    const auto file = dir / "program";
    // The literal is split because "E" would otherwise be read as another hex digit of \x7f. The
    // length 21 is given since the text holds a zero byte, at which a plain C string would end
    // after 18.
    spit(file, std::string("\x7f"
                           "ELF program bytes\0\1\2",
                           21));
    const auto original = slurp(file);
    EXPECT_EQ(cs::verify(original, trust), cs::Verdict::unsigned_);
    EXPECT_EQ(cs::describe(original), std::nullopt);

    const cs::Signature daemon{"brantel-daemon", "TEAMAAAAA1"};
    ASSERT_TRUE(cs::sign(file, keys / "TEAMAAAAA1.key", daemon).ok());
    const auto signed_bytes = slurp(file);
    EXPECT_EQ(signed_bytes.rfind(original, 0), 0u);  // the program's bytes come first, unchanged
    cs::Signature found;
    EXPECT_EQ(cs::verify(signed_bytes, trust, &found), cs::Verdict::valid);
    EXPECT_EQ(found, daemon);
    EXPECT_EQ(cs::describe(signed_bytes), daemon);

    // Signing again replaces the signature rather than stacking one on another.
    ASSERT_TRUE(cs::sign(file, keys / "TEAMAAAAA1.key", daemon).ok());
    EXPECT_EQ(slurp(file).size(), signed_bytes.size());

    auto flipped = signed_bytes;
    // Index 3 is the "F" of the program's own bytes, so the signature text stays intact and only
    // the signed content differs.
    flipped[3] ^= 1;
    EXPECT_EQ(cs::verify(flipped, trust), cs::Verdict::modified);
    auto renamed = signed_bytes;
    // Both texts are 25 characters long, so the file keeps its size and only the signed identifier
    // changes.
    renamed.replace(renamed.find("identifier=brantel-daemon"), 25, "identifier=brantel-daemoX");
    EXPECT_EQ(cs::verify(renamed, trust), cs::Verdict::modified);

    const auto other = dir / "other";
    spit(other, original);
    ASSERT_TRUE(cs::sign(other, keys / "TEAMBBBBB2.key", {"brantel-daemon", "TEAMBBBBB2"}).ok());
    // The signature matches its own key, but the trust folder has no key for that team: untrusted,
    // not modified.
    EXPECT_EQ(cs::verify(slurp(other), trust), cs::Verdict::untrusted);
    // A key of one team presented as another's.
    ASSERT_TRUE(cs::sign(other, keys / "TEAMBBBBB2.key", {"brantel-daemon", "TEAMAAAAA1"}).ok());
    // The claimed team is trusted, so its public key is used, and a signature made with another
    // key fails against it.
    EXPECT_EQ(cs::verify(slurp(other), trust), cs::Verdict::modified);

    if (::geteuid() == 0) {
        ::chmod(trust.c_str(), 0775);
        // The same bytes were valid before; only the group's write permission on the trust folder
        // has changed. The mode is put back afterwards.
        EXPECT_EQ(cs::verify(signed_bytes, trust), cs::Verdict::untrusted);
        ::chmod(trust.c_str(), 0755);
    }
}

TEST(CodeSignature, RequirementInTheOneFormBuilt) {
    EXPECT_EQ(cs::parse_requirement("anchor apple generic and identifier \"brantel-daemon\" and "
                                    "certificate leaf[subject.OU] = \"7KQ4MZW9PL\""),
              (cs::Signature{"brantel-daemon", "7KQ4MZW9PL"}));
    // In turn: nothing, either half alone, a team name that is too short, a blank in the
    // identifier, and "or" in place of "and".
    for (const char* bad :
         {"", "anchor apple generic", "identifier \"brantel-daemon\"",
          "anchor apple generic and identifier \"brantel-daemon\" and certificate "
          "leaf[subject.OU] = \"short\"",
          "anchor apple generic and identifier \"a b\" and certificate leaf[subject.OU] = "
          "\"7KQ4MZW9PL\"",
          "anchor apple generic and identifier \"x\" or certificate leaf[subject.OU] = "
          "\"7KQ4MZW9PL\""})
        EXPECT_EQ(cs::parse_requirement(bad), std::nullopt) << bad;
}

TEST(CodeSignature, ToolAnswersAsThePlatformTool) {
    TempDir dir;
    const std::string tool = BRANTEL_CODESIGN_TOOL_FOR_TEST;
    namespace proc = brantel_platform::process;
    auto run = [&](std::vector<std::string> args) {
        proc::Options o;
        // Both output streams land in one text, so the checks do not depend on which one the tool
        // writes to.
        o.merge_output = true;
        o.environment =
            std::vector<std::string>{"BRANTEL_CODESIGN_TRUST_DIR=" + (dir / "trust").string()};
        auto r = proc::run(tool, args, o);
        EXPECT_TRUE(r.ok());
        // A tool that could not be run gives -1, which equals none of the expected statuses.
        return std::make_pair(r.ok() ? r->exit_status : -1, r.ok() ? r->out : "");
    };
    ASSERT_EQ(run({"--generate-team-key", "TEAMAAAAA1", (dir / "trust").string()}).first, 0);
    spit(dir / "program", "program");
    const std::string file = (dir / "program").string();
    // The file is not signed yet, so describing it fails with 1.
    EXPECT_EQ(run({"-dv", "--verbose=4", file}).first, 1);
    ASSERT_EQ(run({"--sign", (dir / "trust/TEAMAAAAA1.key").string(), "--identifier",
                   "brantel-daemon", "--team", "TEAMAAAAA1", file})
                  .first,
              0);
    auto described = run({"-dv", "--verbose=4", file});
    EXPECT_EQ(described.first, 0);
    // The line feeds on both sides demand a whole line, not a part of one.
    EXPECT_NE(described.second.find("\nTeamIdentifier=TEAMAAAAA1\n"), std::string::npos);
    // Ends inside an open quote; each call adds the team and the closing quote.
    const std::string req =
        "-R=anchor apple generic and identifier \"brantel-daemon\" and "
        "certificate leaf[subject.OU] = \"";
    EXPECT_EQ(run({"--verify", "--strict", req + "TEAMAAAAA1\"", file}).first, 0);
    // The signature itself is intact but names another team than the requirement: status 3, as
    // opposed to 1 for changed bytes.
    EXPECT_EQ(run({"--verify", "--strict", req + "TEAMBBBBB2\"", file}).first, 3);
    auto bytes = slurp(file);
    bytes[0] ^= 1;
    spit(file, bytes);
    auto modified = run({"--verify", "--strict", req + "TEAMAAAAA1\"", file});
    EXPECT_EQ(modified.first, 1);
    EXPECT_NE(modified.second.find("invalid signature"), std::string::npos);
}

}  // namespace
