#include "app/activation/helper_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/activation/command_runner.hpp"
#include "app/activation/host_steps.hpp"
#include "app/activation/tests/scratch_root.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace BrantelActivation;
using brantel_test::slurp;
using brantel_test::spit;
using BrantelActivationTest::ScratchRoot;
namespace fs = std::filesystem;

// The macro must come from the build as a string literal. The last test shows what this program
// does: it writes its arguments and standard input to the file named in STANDIN_RECORD, prints
// STANDIN_OUTPUT and exits with STANDIN_STATUS.
const std::string kStandIn = std::string(BRANTEL_ACTIVATION_TOOLS_DIR) + "/standin";

class HelperSettingsTest : public ::testing::Test {
  protected:
    // A skip raised in SetUp also keeps the test body from running, so the chown and setresuid
    // calls below are not tried without root.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the settings file is honoured only for root";
    }
};

TEST(HelperSettingsParseTest, DefaultsAndReplacements) {
    // Each setting is optional: an empty object parses successfully and equals a
    // default-constructed value.
    auto defaults = HelperSettings::parse("{}");
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(*defaults, HelperSettings{});
    EXPECT_EQ(defaults->tools.path(HostTool::umount), "/usr/bin/umount");
    EXPECT_EQ(defaults->tools.path(HostTool::setpriv), "/usr/bin/setpriv");
    EXPECT_EQ(defaults->serverMarkersPath, "/var/lib/brantel-helper/serverMarkers.plist");
    EXPECT_TRUE(defaults->toolEnvironment.empty());

    // Tool paths are replaced one by one. This document names killall and security, so umount must
    // still have its default path afterwards.
    auto s = HelperSettings::parse(
        R"({"tools":{"killall":"/opt/t/killall","security":"/opt/t/security"},)"
        R"("toolEnvironment":{"BRANTEL_KEYCHAIN_DIR":"/var/lib/x/keychain"},)"
        R"("serverMarkersPath":"/var/lib/x/serverMarkers.plist"})");
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(s->tools.path(HostTool::killall), "/opt/t/killall");
    EXPECT_EQ(s->tools.path(HostTool::security), "/opt/t/security");
    EXPECT_EQ(s->tools.path(HostTool::umount), "/usr/bin/umount");
    EXPECT_EQ(s->toolEnvironment.at("BRANTEL_KEYCHAIN_DIR"), "/var/lib/x/keychain");
    EXPECT_EQ(s->serverMarkersPath, "/var/lib/x/serverMarkers.plist");

    // The four helper fields are given together, so one comparison with an aggregate covers the
    // whole section, in the order socket path, idle window, trust folder, trace fallback.
    auto h = HelperSettings::parse(
        R"({"helper":{"socketPath":"/var/lib/x/helper.sock","idleWindow":2,)"
        R"("trustDir":"/var/lib/x/trust","traceFallback":"/var/lib/x/trace.log"}})");
    ASSERT_TRUE(h.ok()) << h.error().text;
    EXPECT_EQ(h->helper, (HelperProcessSettings{"/var/lib/x/helper.sock", 2, "/var/lib/x/trust",
                                                "/var/lib/x/trace.log"}));
    // Reads the first result again, which shows the defaults for a document with no helper
    // section.
    EXPECT_EQ(defaults->helper.socketPath, "/run/brantel-helper/helper.sock");
    EXPECT_EQ(defaults->helper.idleWindow, 30);
}

TEST(HelperSettingsParseTest, RefusedDocuments) {
    // Each row pairs a document with a fragment of the expected refusal, so wording around the
    // fragment may change freely. Unknown names are refused at the top level, under tools and
    // under helper alike. An idle window of 0 is refused even though it is a JSON number.
    const struct {
        const char* document;
        const char* says;
    } cases[] = {
        {"not json", "not JSON"},
        {"[]", "not a JSON object"},
        {R"({"toolz":{}})", "unknown setting \"toolz\""},
        {R"({"tools":{"rm":"/bin/rm"}})", "unknown tool \"rm\""},
        {R"({"tools":{"umount":"umount"}})", "tools.umount is not an absolute path"},
        {R"({"tools":{"umount":7}})", "tools.umount is not text"},
        {R"({"toolEnvironment":{"PATH":"/tmp"}})", "may not name \"PATH\""},
        {R"({"toolEnvironment":{"LC_ALL":"de_DE"}})", "may not name \"LC_ALL\""},
        {R"({"toolEnvironment":{"A=B":"x"}})", "may not name \"A=B\""},
        {R"({"serverMarkersPath":"relative.plist"})", "not an absolute path"},
        {R"({"helper":{"port":1}})", "helper names an unknown setting \"port\""},
        {R"({"helper":{"socketPath":"helper.sock"}})", "helper.socketPath is not an absolute path"},
        {R"({"helper":{"idleWindow":0}})", "helper.idleWindow is not a number"},
        {R"({"helper":[]})", "helper is not an object"},
    };
    for (const auto& c : cases) {
        auto s = HelperSettings::parse(c.document);
        ASSERT_FALSE(s.ok()) << c.document;
        EXPECT_NE(s.error().text.find(c.says), std::string::npos) << s.error().text;
    }
}

TEST_F(HelperSettingsTest, FileInRootOnlyTreeIsHonoured) {
    ScratchRoot root;
    fs::create_directories(root / "etc");
    const auto file = root / "etc/helper.json";
    // The path goes into the JSON unescaped, which works while the scratch path holds no quote or
    // backslash. The mode is set explicitly afterwards, so the umask does not decide the outcome.
    spit(file,
         R"({"serverMarkersPath":")" + (root / "markers/serverMarkers.plist").string() + R"("})");
    ::chmod(file.c_str(), 0644);
    auto s = HelperSettings::loadFile(file);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(s->serverMarkersPath, root / "markers/serverMarkers.plist");

    ::setenv(HelperSettings::kVariable, file.c_str(), 1);
    // The variable is unset before the result is asserted, so a failure here cannot leave it
    // behind for later tests.
    auto viaVariable = HelperSettings::load();
    ::unsetenv(HelperSettings::kVariable);
    ASSERT_TRUE(viaVariable.ok());
    EXPECT_EQ(*viaVariable, *s);
    // Without the variable, load succeeds with the defaults instead of reporting a missing file.
    auto withoutVariable = HelperSettings::load();
    ASSERT_TRUE(withoutVariable.ok());
    EXPECT_EQ(*withoutVariable, HelperSettings{});
}

TEST_F(HelperSettingsTest, FileOthersCouldChangeIsRefused) {
    ScratchRoot root;
    fs::create_directories(root / "etc");
    const auto file = root / "etc/helper.json";
    // Turns both outcomes into text. An accepted file yields "accepted", which contains none of
    // the fragments searched for below.
    auto refusal = [&](const fs::path& path) {
        auto s = HelperSettings::loadFile(path);
        return s.ok() ? std::string("accepted") : s.error().text;
    };
    // Baseline: the untouched file is accepted. Each change of mode or owner to it or its folder
    // is then undone before the next, so a refusal has one cause.
    spit(file, "{}");
    ASSERT_EQ(refusal(file), "accepted");

    ::chmod(file.c_str(), 0664);
    // Group write alone is enough for a refusal; others have just read access in mode 0664.
    EXPECT_NE(refusal(file).find("is writable by others than root"), std::string::npos);
    ::chmod(file.c_str(), 0644);

    ::chmod((root / "etc").c_str(), 0757);
    // The message must name the folder, not the file: whoever can write to the folder could swap
    // the file for another.
    EXPECT_NE(refusal(file).find((root / "etc").string() + " is writable by others than root"),
              std::string::npos);
    ::chmod((root / "etc").c_str(), 0755);

    // 65534 is used as a bare number, so no account lookup is involved. The folder's mode is back
    // at 0755, leaving ownership as the sole difference.
    ASSERT_EQ(::chown((root / "etc").c_str(), 65534, 65534), 0);
    EXPECT_NE(refusal(file).find("does not belong to root"), std::string::npos);
    ASSERT_EQ(::chown((root / "etc").c_str(), 0, 0), 0);

    ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);
    EXPECT_NE(refusal(file).find("does not belong to root"), std::string::npos);
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);

    // A link from a root-only place into a folder another user owns is judged by where it
    // leads.
    fs::create_directories(root / "user");
    // The target file itself still belongs to root; just its folder changes hands.
    spit(root / "user/helper.json", "{}");
    ASSERT_EQ(::chown((root / "user").c_str(), 65534, 65534), 0);
    fs::create_symlink(root / "user/helper.json", root / "etc/linked.json");
    EXPECT_NE(refusal(root / "etc/linked.json").find("does not belong to root"), std::string::npos);

    EXPECT_NE(refusal(root / "etc/missing.json").find("cannot be found"), std::string::npos);
    EXPECT_NE(refusal("etc/helper.json").find("not an absolute path"), std::string::npos);

    // A world-writable folder (as /tmp) is refused even for a root-owned file.
    brantel_test::TempDir tmp;  // /var/tmp: sticky and world-writable above it
    spit(tmp / "helper.json", "{}");
    EXPECT_NE(refusal(tmp / "helper.json").find("is writable by others than root"),
              std::string::npos);
}

TEST_F(HelperSettingsTest, FileIsRefusedToAProcessNotRunningAsRoot) {
    ScratchRoot root;
    const auto file = root / "helper.json";
    spit(file, "{}");
    // Dropping root cannot be undone once the saved IDs are replaced too, so it happens in a child
    // and the parent stays root for the tests that follow.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to go first, because after the user ID is dropped the process may no
        // longer change its group. Exit code 2 keeps a failed drop apart from a wrong answer,
        // which gives 1.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        auto s = HelperSettings::loadFile(file);
        ::_exit(!s.ok() && s.error().text.find("honoured only when the helper runs as root") !=
                               std::string::npos
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit code has a meaning only after a normal exit, so death by a signal is ruled out
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HelperSettingsTest, StandInToolsThroughTheSettings) {
    ScratchRoot root;
    const auto record = root / "record.txt";
    const auto file = root / "helper.json";
    spit(file, R"({"tools":{"killall":")" + kStandIn + R"(","umount":")" + kStandIn +
                   R"("},"toolEnvironment":{"STANDIN_RECORD":")" + record.string() +
                   R"(","STANDIN_STATUS":"1","STANDIN_OUTPUT":"no matching processes"}})");
    auto settings = HelperSettings::loadFile(file);
    ASSERT_TRUE(settings.ok()) << settings.error().text;
    ProcessRunner runner(settings->toolEnvironment);

    auto r = runner.run(HostCommands::restartNetAuth(settings->tools), 15);
    ASSERT_TRUE(r.ok()) << r.error().text;
    // A non-zero exit is a result, not an error: the run is ok and carries status 1.
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->output, "no matching processes");
    EXPECT_EQ(slurp(record), "args:\nNetAuthSysAgent\nstdin:\n");

    // Removing the first record ensures that the next comparison sees what the second run wrote.
    fs::remove(record);
    auto u = runner.runWithStdin(HostCommands::unmount("/mnt/seed", true, settings->tools),
                                 "password\n", 15);
    ASSERT_TRUE(u.ok());
    // The force flag becomes -f ahead of the mount point, and the password arrives on standard
    // input, not among the arguments.
    EXPECT_EQ(slurp(record), "args:\n-f\n/mnt/seed\nstdin:\npassword\n");
}

}  // namespace
