/*
 * Runs load_or_create_token on temporary data roots and compares the token it returns with the
 * file it leaves behind: text, owner, mode and kind. Some tests begin with no file or an
 * acceptable one; expect_each_replaced instead puts each entry of planted_files in place and
 * expects a new token and a warning. TokenCache is checked for repeating its first answer, and a
 * running ControlServer shows which token opens a route. Cases that hand a file to another account
 * need root and are left out or skipped otherwise. A log capture has to be open before the call
 * whose lines it checks.
 */
#include "daemon/control/control_token.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "daemon/control/tests/control_fixture.hpp"
#include "engine/log.hpp"
#include "tests/support/env_var.hpp"
#include "tests/support/read_as.hpp"
#include "tests/support/temp_dir.hpp"
#include "platform/user_access.hpp"

namespace {

using brantel_test::can_read_as;

namespace ctl = brantel_daemon::control;
using brantel_test::TempDir;

// Differs from root and from the desktop uid 4242, so a file given to it is foreign with and
// without a desktop user.
constexpr uid_t kNobody = 65534;

// lstat describes a link itself and not its target, so a link left at the path fails the
// regular-file check. The struct starts zeroed: for a missing path the uid reads as 0, which looks
// like root, so an owner check needs the mode check beside it.
struct stat stat_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

TEST(ControlToken, NewTokenIsThirtyTwoHexDigitsWithoutLineEnd) {
    TempDir dir;
    brantel_engine::log::CaptureForTest capture;
    // Nothing creates this folder here, so the call has to make the data root as well as the file.
    auto root = dir / "root";
    auto token = ctl::load_or_create_token(root, std::nullopt);
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{32}"))) << *token;
    EXPECT_EQ(brantel_test::slurp(root / "control-token"), *token);
    auto st = stat_of(root / "control-token");
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // one of those fails too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The same file gives the same token at the next start.
    EXPECT_EQ(ctl::load_or_create_token(root, std::nullopt), token);
    // The capture was opened before the first call, so this covers the drawing of the token and
    // its second loading.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(*token), std::string::npos);
    EXPECT_TRUE(capture.contains("BRANTEL_DESKTOP_USER is not set; " +
                                 (root / "control-token").string() + " stays root-only"));
}

TEST(ControlToken, ExistingContentIsTrimmedOrReplacedWhenBlank) {
    TempDir dir;
    struct Case {
        std::string content;
        std::optional<std::string> want;  // nothing: a new token is drawn
    };
    // The first row loses only its line end. The second shows that kept text need not be hex and
    // that its inner spaces stay. The last two are empty once trimmed, so they count as no token.
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
        {"any other text, kept", "any other text, kept"},
        {"\n", std::nullopt},
        {"   \t", std::nullopt},
    };
    for (const auto& c : cases) {
        brantel_test::spit(dir / "control-token", c.content);
        ::chmod((dir / "control-token").c_str(), 0600);  // as this daemon writes it
        auto token = ctl::load_or_create_token(dir.path(), std::nullopt);
        ASSERT_TRUE(token.has_value());
        if (c.want) {
            EXPECT_EQ(*token, *c.want);
        } else {
            EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{32}")));
            EXPECT_EQ(brantel_test::slurp(dir / "control-token"), *token);
        }
        EXPECT_EQ(stat_of(dir / "control-token").st_mode & 07777, 0600u);
    }
}

// Three results are needed together: the token is not the target's text (nothing read through the
// link), the name is no link afterwards, and the target keeps its text (nothing written through
// it).
TEST(ControlToken, ALinkInPlaceOfTheFileIsReplacedNotFollowed) {
    TempDir dir;
    brantel_test::spit(dir / "elsewhere", "victim");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "control-token");
    auto token = ctl::load_or_create_token(dir.path(), std::nullopt);
    ASSERT_TRUE(token.has_value());
    EXPECT_NE(*token, "victim");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "control-token"));
    EXPECT_EQ(brantel_test::slurp(dir / "elsewhere"), "victim");
}

// A name without a uid costs only the hand-over: a token still comes back, and the warning names
// both the user and the file.
TEST(ControlToken, UnknownDesktopUserLeavesTheFileRootOnlyWithAWarning) {
    TempDir dir;
    brantel_engine::log::CaptureForTest capture;
    auto token = ctl::load_or_create_token(dir.path(), std::string("no-such-user-brantel"));
    ASSERT_TRUE(token.has_value());
    auto path = (dir / "control-token").string();
    EXPECT_TRUE(capture.contains("brantel: cannot resolve uid for no-such-user-brantel; " + path +
                                 " stays root-only"));
    EXPECT_EQ(stat_of(path).st_uid, 0u);
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
}

TEST(ControlToken, DesktopUserAloneAmongUnprivilegedUsersCanReadIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    // The outer folder is opened to everyone so that other uids can get as far as the data root;
    // what stops uid 4343 below is then the root's own permissions.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto root = dir / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);  // the data root as start-up leaves it
    const uid_t desktop = 4242, other = 4343;
    // The user is given as a number, so no account with uid 4242 has to exist on the machine.
    auto token = ctl::load_or_create_token(root, std::string("4242"));
    ASSERT_TRUE(token.has_value());
    auto path = root / "control-token";
    EXPECT_EQ(stat_of(path).st_uid, desktop);
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
    // Mode 0750 keeps uid 4242 out of the root although it owns the file inside, so it needs an
    // access-list entry of its own. Where the file system keeps none, the read checks below cannot
    // hold.
    if (!brantel_platform::user_access::named_user_permissions(root, desktop))
        GTEST_SKIP() << "file system without access lists";
    EXPECT_TRUE(can_read_as(desktop, path));
    EXPECT_FALSE(can_read_as(other, path));
    // The trailing "." makes the lookup need search permission on the root itself, not just on its
    // parent.
    EXPECT_FALSE(can_read_as(other, root / "."));

    // Removing the setting takes the file from that user at the next start, and the token that
    // user knew with it.
    auto again = ctl::load_or_create_token(root, std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again, token);
    EXPECT_EQ(stat_of(path).st_uid, 0u);
    EXPECT_FALSE(can_read_as(desktop, path));
}

// What may lie where the token goes without this daemon having written it, each with the reason
// its warning gives. As root, also a file the account nobody owns.
struct Planted {
    std::string what;
    // Gets the full path of the token file. It may also create "original" or "elsewhere" beside
    // it, the two names expect_each_replaced looks at afterwards.
    std::function<void(const std::filesystem::path&)> plant;
    std::string why;  // in the warning
};

std::vector<Planted> planted_files() {
    // Returns a planter for one mode; the mode is captured by value because the planter outlives
    // this call.
    auto file = [](mode_t mode) {
        return [mode](const std::filesystem::path& p) {
            brantel_test::spit(p, "planted-token");
            ::chmod(p.c_str(), mode);
        };
    };
    std::vector<Planted> cases = {
        {"readable by everyone", file(0644), "its mode is 0644"},
        {"readable by its group", file(0640), "its mode is 0640"},
        {"a second name of another file",
         [](const std::filesystem::path& p) {
             // Owner and mode are those of an acceptable file, so the link count of 2 is the sole
             // mark against it.
             brantel_test::spit(p.parent_path() / "original", "planted-token");
             ::chmod((p.parent_path() / "original").c_str(), 0600);
             std::filesystem::create_hard_link(p.parent_path() / "original", p);
         },
         "it has other names"},
        {"a named pipe", [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0600); },
         "it is not a regular file"},
        {"a folder",
         [](const std::filesystem::path& p) {
             // The file inside keeps the folder from being empty, so neither unlink nor rmdir
             // alone can free the name.
             std::filesystem::create_directory(p);
             brantel_test::spit(p / "inside", "planted-token");
         },
         "it is not a regular file"},
        {"a link",
         [](const std::filesystem::path& p) {
             brantel_test::spit(p.parent_path() / "elsewhere", "planted-token");
             std::filesystem::create_symlink(p.parent_path() / "elsewhere", p);
         },
         "it is a link"},
    };
    if (::geteuid() == 0)
        cases.push_back({"another account's",
                         [](const std::filesystem::path& p) {
                             brantel_test::spit(p, "planted-token");
                             ::chmod(p.c_str(), 0600);
                             // Group -1 leaves the group as it is, so the owner is the one thing
                             // wrong. A failed ASSERT returns from this lambda only; the caller
                             // carries on with its case.
                             ASSERT_EQ(::chown(p.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
                         },
                         "it belongs to uid 65534"});
    return cases;
}

// Each planted file is replaced by a new token of `owner`'s, with the warning, and whatever the
// planted name led to is left as it was.
void expect_each_replaced(const std::optional<std::string>& desktop, uid_t owner) {
    for (const auto& c : planted_files()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto path = dir / "control-token";
        c.plant(path);
        brantel_engine::log::CaptureForTest capture;
        auto token = ctl::load_or_create_token(dir.path(), desktop);
        ASSERT_TRUE(token.has_value());
        EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{32}"))) << *token;
        EXPECT_EQ(brantel_test::slurp(path), *token);
        auto st = stat_of(path);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // In the hard-link case a rewrite in place would still count 2 names; 1 shows that a new
        // file took over the path.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_TRUE(capture.contains("brantel: replacing " + path.string() +
                                     ", which this daemon did not write (" + c.why + ")"));
        // Just the hard-link and link cases create one of these; for the others the loop finds
        // neither and checks nothing.
        for (const char* other : {"original", "elsewhere"}) {
            if (std::filesystem::exists(dir / other)) {
                EXPECT_EQ(brantel_test::slurp(dir / other), "planted-token");
            }
        }
    }
}

// Runs without root as well: six planted cases for an ordinary user, seven as root.
TEST(ControlToken, AFileThisDaemonDidNotWriteIsReplacedNeverTrusted) {
    expect_each_replaced(std::nullopt, ::geteuid());
}

// With a desktop user set, only that user's file is trusted besides the daemon's own: a token
// another account planted is replaced and its value opens nothing.
TEST(ControlToken, WithADesktopUserOnlyThatUsersFileIsTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of other accounts";
    const std::string desktop = "4242";
    expect_each_replaced(desktop, 4242);

    // The opposite case: owned by uid 4242, mode 0600 and one name, so the text is taken as it
    // stands.
    TempDir dir;
    brantel_test::spit(dir / "control-token", "the desktop user's token");
    ::chmod((dir / "control-token").c_str(), 0600);
    ASSERT_EQ(::chown((dir / "control-token").c_str(), 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(ctl::load_or_create_token(dir.path(), desktop), "the desktop user's token");

    // Set before the server exists and kept until the test ends, because the token load behind the
    // requests below must see the desktop user.
    brantel_test::EnvVar user(ctl::kDesktopUserVariable, desktop.c_str());
    brantel_control_test::ControlServer server;
    const auto path = server.root() / "control-token";
    ASSERT_EQ(::chown(path.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    // request() sends kToken by default, the very text the foreign file still holds. The file is
    // replaced while this request is answered, so the new token can be read from disk only
    // afterwards.
    EXPECT_EQ(server.request("GET", "/status").status, 403);
    const auto token = brantel_test::slurp(path);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_EQ(stat_of(path).st_uid, 4242u);
    EXPECT_EQ(server.request("GET", "/status", {}, token).status, 200);
}

TEST(ControlToken, CacheKeepsTheFirstResult) {
    TempDir dir;
    ctl::TokenCache cache;
    auto first = cache.get(dir.path(), std::nullopt);
    ASSERT_TRUE(first.has_value());
    // Tells a remembered answer from a new load: a new load would draw another token and put the
    // file back.
    std::filesystem::remove(dir / "control-token");
    EXPECT_EQ(cache.get(dir.path(), std::nullopt), first);
    EXPECT_FALSE(std::filesystem::exists(dir / "control-token"));
}

TEST(ControlToken, UnwritableDataRootGivesNoToken) {
    TempDir dir;
    // A regular file stands where the data root should be, which stops root too; permission bits
    // would not.
    brantel_test::spit(dir / "file", "x");
    ctl::TokenCache cache;
    EXPECT_FALSE(cache.get(dir / "file", std::nullopt).has_value());
    // This folder could hold a token, so the empty answer comes from the cache, which keeps its
    // first result even for a different path.
    EXPECT_FALSE(cache.get(dir.path(), std::nullopt).has_value()) << "the absence is cached too";
}

}  // namespace
