/*
 * Checks two ways of mounting an SMB share. RootGssSeedMount runs the mounter once with the
 * password on standard input; NetFSSeedMount tries a direct mount first and, if that fails, starts
 * a child program as the session user. Tables check the state transitions, exit codes and argument
 * shapes without starting a process. The mount tests use MountRig, which puts a test program in
 * place of mount.cifs; that program appends its arguments and input to a record file, and the
 * tests then read the file to see what was passed and in which order. The last test runs the real
 * mounter against a port where no server is expected.
 */
#include "app/activation/seed_mount.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app/activation/tests/account_copy.hpp"
#include "platform/smb_mount.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace BrantelActivation;
using brantel_test::slurp;
using brantel_test::TempDir;
namespace fs = std::filesystem;

// The same program serves as the mounter and, in the session user test, as the child executable;
// its behaviour is set through STANDIN_ variables.
const std::string kStandIn = std::string(BRANTEL_ACTIVATION_TOOLS_DIR) + "/standin";

TEST(RootGssSeedMountTest, SpecifierAndCommandLine) {
    const auto spec = RootGssSeedMount::specifier("127.0.0.1", "BrantelTM");
    EXPECT_EQ(spec, "//127.0.0.1/BrantelTM");
    HostTools tools;
    auto at445 = RootGssSeedMount::command(spec, "/run/x/root-seed", "timemachine", 445, tools);
    ASSERT_TRUE(at445);
    // PASSWD_FD=0 makes mount.cifs read the password from standard input, so it appears neither
    // among the arguments nor in the environment. No port option is given for 445, the standard
    // SMB port.
    EXPECT_EQ(*at445, CommandSpec("/usr/sbin/mount.cifs",
                                  {"//127.0.0.1/BrantelTM", "/run/x/root-seed", "-o",
                                   "username=timemachine,vers=3.1.1,nosharesock,nosuid,nodev"},
                                  {"PASSWD_FD=0"}));
    // Any other port appears as an option between the user name and the protocol version.
    auto at1445 = RootGssSeedMount::command(spec, "/run/x/root-seed", "timemachine", 1445, tools);
    ASSERT_TRUE(at1445);
    EXPECT_EQ(at1445->arguments[3],
              "username=timemachine,port=1445,vers=3.1.1,nosharesock,nosuid,nodev");
    // No comma or "=" from a user name reaches the options.
    EXPECT_FALSE(RootGssSeedMount::command(spec, "/m", "tm,uid=0", 445, tools));
    // The session form always carries the port.
    EXPECT_EQ(NetFSSeedMount::url("timemachine", "127.0.0.1", 445, "BrantelTM"),
              "smb://timemachine@127.0.0.1:445/BrantelTM");
    EXPECT_EQ(NetFSSeedMount::url("timemachine", "127.0.0.1", 1445, "BrantelTM"),
              "smb://timemachine@127.0.0.1:1445/BrantelTM");
}

TEST(RootGssSeedTest, Transitions) {
    using S = RootGssSeed::State;
    using E = RootGssSeed::Event;
    // The first outcome stays: a later mount status 5 does not undo seeded, and a later success
    // does not clear failed(7). A refusal for want of a secret counts as status 1, but only while
    // nothing has been decided.
    const struct {
        S state;
        E event;
        S next;
    } table[] = {
        {S::notSeeded(), E::mount(0), S::seeded()},
        {S::notSeeded(), E::mount(32), S::failed(32)},
        {S::notSeeded(), E::refusedNoSecret(), S::failed(1)},
        {S::seeded(), E::mount(5), S::seeded()},
        {S::seeded(), E::refusedNoSecret(), S::seeded()},
        {S::failed(7), E::mount(0), S::failed(7)},
    };
    for (const auto& row : table) EXPECT_EQ(RootGssSeed::next(row.state, row.event), row.next);
    EXPECT_EQ(RootGssSeed::exitStatus(S::seeded()), 0);
    // Ending without any attempt must read as a failure, so notSeeded gives 1 and not 0.
    EXPECT_EQ(RootGssSeed::exitStatus(S::notSeeded()), 1);
    EXPECT_EQ(RootGssSeed::exitStatus(S::failed(32)), 32);
}

TEST(SeedMountAttemptTest, TransitionsAndExitCodes) {
    using A = NetFSSeedMount::SeedMountAttempt;
    using C = A::Case;
    using E = A::Event;
    using EC = E::Case;
    // An empty next marks an event that the state does not accept. The longest path is idle,
    // direct, directFailed with 5, then childFinished with 7, whose exit code is the child's 7 and
    // not the earlier 5.
    const struct {
        A state;
        E event;
        std::optional<A> next;
    } table[] = {
        {{C::idle, 0}, {EC::begin, 0}, A{C::direct, 0}},
        {{C::direct, 0}, {EC::directAnswered, 0}, A{C::done, 0}},
        {{C::direct, 0}, {EC::directAnswered, 5}, A{C::directFailed, 5}},
        {{C::directFailed, 5}, {EC::childExited, 7}, A{C::childFinished, 7}},
        {{C::directFailed, 5}, {EC::childMalformed, 0}, A{C::malformed, 0}},
        {{C::direct, 0}, {EC::begin, 0}, std::nullopt},
        {{C::idle, 0}, {EC::directAnswered, 0}, std::nullopt},
        {{C::done, 0}, {EC::childExited, 0}, std::nullopt},
        {{C::childFinished, 7}, {EC::begin, 0}, std::nullopt},
        {{C::malformed, 0}, {EC::childExited, 1}, std::nullopt},
    };
    for (const auto& row : table) EXPECT_EQ(A::transition(row.state, row.event), row.next);
    EXPECT_EQ((A{C::childFinished, 7}).exitCode(), 7);
    // 65 is also what runChild returns for arguments or input it cannot use, as the table in
    // ChildMountsOrExitsMalformedWithoutAFolder shows.
    EXPECT_EQ((A{C::malformed, 0}).exitCode(), 65);
    // Never the outcome of a mount: a failed direct attempt reads 0.
    for (auto c : {C::idle, C::direct, C::done}) EXPECT_EQ((A{c, 0}).exitCode(), 0);
    EXPECT_EQ((A{C::directFailed, 5}).exitCode(), 0);
}

// A scratch root with the stand-in tool as the mounter, recording what each call read.
struct MountRig {
    // Declared first because the record path is built from it and members are initialised in
    // declaration order.
    TempDir dir;
    fs::path record = dir.path() / "record";
    // Owns the runner, while context holds just a plain pointer to it, so the context must not be
    // used after the rig is gone.
    std::unique_ptr<ProcessRunner> runner;
    SeedMountContext context;

    explicit MountRig(std::map<std::string, std::string> env = {}) {
        // Some tests start the program as another user, who must be able to enter this folder and
        // write to the record. The modes are set explicitly so that the umask does not matter.
        fs::permissions(dir.path(), fs::perms(0755));
        brantel_test::spit(record, "");
        fs::permissions(record, fs::perms(0666));
        // Set before the runner is built, since the runner takes its extra variables at
        // construction and the child does not inherit the test's own environment.
        env["STANDIN_RECORD"] = record.string();
        runner = std::make_unique<ProcessRunner>(env);
        context.runner = runner.get();
        context.tools.setPath(HostTool::mountCifs, kStandIn);
        context.bound = 10;
    }
};

TEST(NetFSSeedMountTest, ChildArgumentShapes) {
    using Shape = NetFSSeedMount::ChildArgv::Shape;
    const std::string url = "smb://timemachine@127.0.0.1:1445/BrantelTM";
    const struct {
        std::vector<std::string> args;
        std::optional<Shape> shape;
    } table[] = {
        {{"/helper", "--netfs-seed", url, "/m", "tm"}, Shape::helperSuffix},
        {{"--netfs-seed", url, "/m", "tm"}, Shape::flagLed},
        {{url, "/m", "tm"}, Shape::bare},
        {{"/helper", "--other", url, "/m", "tm"}, std::nullopt},
        {{"/helper", url, "/m", "tm"}, std::nullopt},
        {{"/helper", "--netfs-seed", url, "/m"}, std::nullopt},
        {{"/helper", "--netfs-seed", url, "/m", "tm", "x"}, std::nullopt},
        {{url, "/m"}, std::nullopt},
        {{}, std::nullopt},
    };
    // The shape follows from the number of arguments and the place of the flag: five with the flag
    // second, four with the flag first, or three without it. One argument too many or too few
    // gives no result.
    for (const auto& row : table) {
        auto read = NetFSSeedMount::ChildArgv::read(row.args);
        ASSERT_EQ(read.has_value(), row.shape.has_value()) << row.args.size();
        if (!read) continue;
        EXPECT_EQ(read->shape, *row.shape);
        // Whatever the shape, the same URL, mount point and user remain, so later code need not
        // know how the child was started.
        EXPECT_EQ(read->reduced(), (std::array<std::string, 3>{url, "/m", "tm"}));
    }
    // Only the second argument decides. The mode is recognised even when the remaining arguments
    // are missing, which leaves it to runChild to reject such a call.
    EXPECT_TRUE(NetFSSeedMount::isChildMode({"/helper", "--netfs-seed"}));
    EXPECT_FALSE(NetFSSeedMount::isChildMode({"--netfs-seed"}));
    EXPECT_FALSE(NetFSSeedMount::isChildMode({"/helper", "x", "--netfs-seed"}));
}

TEST(NetFSSeedMountTest, ChildMountsOrExitsMalformedWithoutAFolder) {
    MountRig rig;
    const std::string url = "smb://timemachine@127.0.0.1:1445/BrantelTM";
    // Each row gets a parent folder of its own that does not exist yet, so its presence afterwards
    // shows whether that row created anything.
    const auto point = [&](const std::string& name) {
        return (rig.dir.path() / name / "seed").string();
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int32_t status;
    } table[] = {
        {"five", {"/h", "--netfs-seed", url, point("a"), "tm"}, "pw", 0},
        {"four", {"--netfs-seed", url, point("b"), "tm"}, "pw", 0},
        {"three", {url, point("c"), "tm"}, "pw", 0},
        {"two", {url, point("d")}, "pw", 65},
        {"six", {"/h", "--netfs-seed", url, point("e"), "tm", "x"}, "pw", 65},
        {"empty input", {"/h", "--netfs-seed", url, point("f"), "tm"}, "", 65},
        {"not UTF-8", {"/h", "--netfs-seed", url, point("g"), "tm"}, "\xff\xfe", 65},
        {"empty mount point", {"/h", "--netfs-seed", url, "", "tm"}, "pw", 65},
        {"empty user", {"/h", "--netfs-seed", url, point("h"), ""}, "pw", 65},
        {"not a URL", {"/h", "--netfs-seed", "smb:/x", point("i"), "tm"}, "pw", 65},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NetFSSeedMount::runChild(row.args, row.input, rig.context), row.status);
        // In the five-argument rows the mount point is second from the end. The size test leaves
        // out the row "two", where that place holds the URL, and the last condition leaves out the
        // row with an empty mount point.
        if (row.status == 65 && row.args.size() >= 4 && !row.args[row.args.size() - 2].empty()) {
            EXPECT_FALSE(fs::exists(fs::path(row.args[row.args.size() - 2]).parent_path()));
        }
    }
    // Three mounts ran; each read the secret without a line feed, never an argument.
    const auto record = slurp(rig.record);
    size_t calls = 0;
    for (size_t at = 0; (at = record.find("args:\n", at)) != std::string::npos; ++at) ++calls;
    EXPECT_EQ(calls, 3u);
    // The secret is directly followed by the "args:" of the next call, which shows that no line
    // feed was sent after it.
    EXPECT_NE(record.find("stdin:\npwargs:"), std::string::npos) << record;
    // runChild mounts in the current process's account, so the files are given to the user running
    // the test.
    EXPECT_NE(record.find("uid=" + std::to_string(::getuid()) + ",forceuid"), std::string::npos);
}

TEST(RootGssSeedMountTest, InputEndsWithALineFeedAndTheBoundStopsAHungMounter) {
    {
        MountRig rig;
        // The "helper" folder does not exist beforehand: the mount call has to create it as well
        // as the mount point.
        const auto point = rig.dir.path() / "helper/root-seed";
        EXPECT_EQ(RootGssSeedMount::mount("timemachine", "127.0.0.1", 1445, "BrantelTM", "pw",
                                          point.string(), rig.context),
                  0);
        const auto record = slurp(rig.record);
        // The last 10 characters are the 7 of "stdin:" with its line feed and the 3 of "pw" with
        // its own.
        EXPECT_EQ(record.substr(record.size() - 10), "stdin:\npw\n") << record;
        EXPECT_EQ(record.find("pw\n"), record.rfind("pw\n"));  // only on standard input
        struct stat st {};
        ASSERT_EQ(::stat(point.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // The program would sleep for 30 seconds. Returning in under 20 proves that the 0.5 second
    // bound stopped it, with room for the grace period and a slow machine.
    MountRig hung(std::map<std::string, std::string>{{"STANDIN_SLEEP", "30"}});
    hung.context.bound = 0.5;
    const auto point = hung.dir.path() / "helper/root-seed";
    const auto start = std::chrono::steady_clock::now();
    // A mounter stopped by the bound is reported as plain 1, not as the 128 + signal status that
    // the runner gives.
    EXPECT_EQ(RootGssSeedMount::mount("timemachine", "127.0.0.1", 1445, "BrantelTM", "pw",
                                      point.string(), hung.context),
              1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(brantel_platform::smb_mount::is_mounted(point));
}

TEST(NetFSSeedMountTest, ChildRunsAsTheSessionUserOnlyWhenTheDirectMountFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
    {
        MountRig rig;
        // Records how the child would be started.
        rig.context.selfExecutable =
            BrantelActivationTest::copyForAccount(kStandIn, rig.dir.path(), 65534);
        const auto point = rig.dir.path() / "helper/tm-seed";
        EXPECT_EQ(NetFSSeedMount::mount("timemachine", "127.0.0.1", 445, "BrantelTM", "pw",
                                        point.string(), 65534, rig.context),
                  0);
        const auto record = slurp(rig.record);
        // The direct mount succeeded, so no child may have been started. The child program is set
        // up all the same, so an unwanted start would leave its flag in the record.
        EXPECT_EQ(record.find("--netfs-seed"), std::string::npos);
        // Root does the mounting, but ownership is forced to the session user and the modes shut
        // out everyone else.
        EXPECT_NE(record.find("uid=65534,forceuid,gid=65534,forcegid,file_mode=0600,dir_mode=0700"),
                  std::string::npos)
            << record;
    }
    // Every call of the test program now exits with 32, the direct mount included, which is what
    // makes the child start.
    MountRig rig(std::map<std::string, std::string>{{"STANDIN_STATUS", "32"}});
    // The child runs as nobody: its program is a copy that nobody can reach.
    rig.context.selfExecutable =
        BrantelActivationTest::copyForAccount(kStandIn, rig.dir.path(), 65534);
    const auto point = rig.dir.path() / "helper/tm-seed";
    // The direct mount and the child both end with 32, so the status alone does not tell them
    // apart; the record checked below shows that the child ran.
    EXPECT_EQ(NetFSSeedMount::mount("timemachine", "127.0.0.1", 445, "BrantelTM", "pw",
                                    point.string(), 65534, rig.context),
              32);
    const auto record = slurp(rig.record);
    // The child gets the flag, the URL with its port even for 445, the mount point and the user.
    // The password follows on standard input and is not among the arguments.
    EXPECT_NE(record.find("args:\n--netfs-seed\nsmb://timemachine@127.0.0.1:445/BrantelTM\n" +
                          point.string() + "\ntimemachine\nstdin:\npw"),
              std::string::npos)
        << record;
    EXPECT_EQ(record.back(), 'w');  // the child's input has no line feed
    struct stat st {};
    ASSERT_EQ(::stat(point.c_str(), &st), 0);
    // The mount point stays owned by root, but with mode 0755 the session user can enter it,
    // unlike the 0700 folder of RootGssSeedMount.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(RootGssSeedMountTest, TheRealMounterFailsWithItsStatusAndMountsNothing) {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/mount.cifs"))
        GTEST_SKIP() << "needs root and mount.cifs";
    TempDir dir;
    ProcessRunner runner;
    // The default tools name the real /usr/sbin/mount.cifs, the same path that the skip condition
    // looks for.
    SeedMountContext context{&runner, HostTools{}, 30, {}};
    const auto point = dir.path() / "helper/root-seed";
    // Port 9 on the loopback: nothing serves it, and a kernel without CIFS fails sooner.
    const int32_t status = RootGssSeedMount::mount("timemachine", "127.0.0.1", 9, "BrantelTM", "pw",
                                                   point.string(), context);
    // The exact status depends on the kernel and on where the attempt fails, so any non-zero value
    // is accepted.
    EXPECT_NE(status, 0);
    EXPECT_FALSE(brantel_platform::smb_mount::is_mounted(point));
}

}  // namespace
