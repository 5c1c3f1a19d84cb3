/*
 * Checks user lookup by name or number, and an access list entry that lets one user pass through a
 * closed folder. The second test tries real reads as two other users, so it needs root.
 */
#include "platform/user_access.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/read_as.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using brantel_test::can_read_as;

namespace ua = brantel_platform::user_access;

TEST(UserAccess, LooksUpNamesAndNumbers) {
    auto root = ua::lookup("root");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->uid, 0u);
    // The plus sign marks a number, which needs no matching account.
    auto numeric = ua::lookup("+4242");
    ASSERT_TRUE(numeric.has_value());
    EXPECT_EQ(numeric->uid, 4242u);
    EXPECT_FALSE(ua::lookup("no-such-user-brantel").has_value());
    EXPECT_FALSE(ua::lookup("").has_value());
    EXPECT_FALSE(ua::lookup("12x").has_value());
}

TEST(UserAccess, SearchGrantLetsOnlyThatUserThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    brantel_test::TempDir dir;
    auto root = dir / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
    ::chmod(dir.path().c_str(), 0755);
    auto file = root / "token";
    brantel_test::spit(file, "t");
    const uid_t desktop = 4242, other = 4343;
    ::chown(file.c_str(), desktop, static_cast<gid_t>(-1));
    ::chmod(file.c_str(), 0600);
    // The user owns the file, but mode 0750 on the folder above blocks the way.
    EXPECT_FALSE(can_read_as(desktop, file));
    auto granted = ua::grant_search(root, desktop);
    if (!granted.ok() && granted.error().os_error == EOPNOTSUPP)
        GTEST_SKIP() << "file system without access lists";
    ASSERT_TRUE(granted.ok()) << granted.error().text();
    // 1 is search alone: the user can reach a known name but not list the folder.
    EXPECT_EQ(ua::named_user_permissions(root, desktop), std::optional<unsigned>(1));
    EXPECT_TRUE(can_read_as(desktop, file));
    EXPECT_FALSE(can_read_as(other, file));
    // Granting again changes nothing; a mode reset keeps the grant.
    ASSERT_TRUE(ua::grant_search(root, desktop).ok());
    ::chmod(root.c_str(), 0750);
    // chmod sets the access list's mask from the group bits; the 5 in 0750 includes search, so the
    // grant stays effective.
    EXPECT_TRUE(can_read_as(desktop, file));
    // A link in place of the folder is refused.
    std::filesystem::create_directory_symlink(root, dir / "link");
    EXPECT_FALSE(ua::grant_search(dir / "link", other).ok());
}

}  // namespace
