/*
 * Tests the folders a share is mounted on, the recognition of a mounted share, the mount option
 * string, and the property list that registers backup destinations. prepare() makes a mount point
 * and the folders above it, check_road() judges the way to an existing one, and is_share_mount()
 * ties a point to a host. The mount tests need root and leave real mounts behind unless they are
 * undone, so they detach them before the scratch folder goes. The registry tests work on a plain
 * file and need no privileges.
 */
#include "platform/smb_mount.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/destination_registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace smb_mount = brantel_platform::smb_mount;
namespace registry = brantel_platform::destination_registry;
namespace fs = std::filesystem;
using brantel_test::TempDir;

// lstat judges a link itself and not its target. The mask keeps the set-id and sticky bits, so a
// match with 0755 also shows that none of them is set.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(SmbMountTest, PrepareCreatesExactModesAndRefusesUnsafeRoads) {
    TempDir dir;
    // With this umask a plain mkdir of 0755 would give 0700 (0755 without 077), so the checks
    // below show that prepare() sets the modes regardless of it.
    const mode_t old = ::umask(077);
    const auto point = dir.path() / "a/b/seed";
    // The first mode is for the folders above, the second for the mount point itself.
    ASSERT_TRUE(smb_mount::prepare(point, 0755, 0700).ok());
    ::umask(old);
    EXPECT_EQ(modeOf(dir.path() / "a"), 0755u);
    EXPECT_EQ(modeOf(dir.path() / "a/b"), 0755u);
    EXPECT_EQ(modeOf(point), 0700u);
    EXPECT_TRUE(smb_mount::check_road(point).ok());
    EXPECT_TRUE(smb_mount::prepare(point, 0755, 0700).ok());  // an existing road is fine

    EXPECT_FALSE(smb_mount::check_road(dir.path() / "missing").ok());
    EXPECT_FALSE(smb_mount::prepare("relative/seed", 0755, 0700).ok());
    EXPECT_FALSE(smb_mount::prepare(dir.path() / "a/../a/seed", 0755, 0700).ok());

    fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    auto viaLink = smb_mount::prepare(dir.path() / "link/seed", 0755, 0700);
    ASSERT_FALSE(viaLink.ok());
    EXPECT_NE(viaLink.error().text.find("is not a folder"), std::string::npos);
    // The refusal comes before anything is created behind the link.
    EXPECT_FALSE(fs::exists(dir.path() / "a/seed"));

    fs::create_directory(dir.path() / "open");
    fs::permissions(dir.path() / "open", fs::perms(0777));
    EXPECT_FALSE(smb_mount::prepare(dir.path() / "open/seed", 0755, 0700).ok());
    // A shared folder with the sticky bit may lie above; its entries must still be ours.
    fs::permissions(dir.path() / "open", fs::perms(01777));
    EXPECT_TRUE(smb_mount::prepare(dir.path() / "open/seed", 0755, 0700).ok());
    EXPECT_FALSE(smb_mount::prepare(dir.path() / "open", 0755, 0700).ok());  // never as the point

    // Giving a folder to another user takes root, so this part is left out for ordinary users.
    if (::geteuid() == 0) {
        fs::create_directory(dir.path() / "theirs");
        ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
        auto foreign = smb_mount::prepare(dir.path() / "theirs/seed", 0755, 0700);
        ASSERT_FALSE(foreign.ok());
        EXPECT_NE(foreign.error().text.find("belongs to another user"), std::string::npos);
    }
}

TEST(SmbMountTest, MountRootsAndTheMountTable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount";
    TempDir dir;
    const auto source = dir.path() / "source";
    // The kernel's mount table writes a space as \040, so a lookup that compared the raw text
    // would miss this point.
    const auto point = dir.path() / "with space";
    fs::create_directories(source);
    fs::create_directories(point);
    EXPECT_FALSE(smb_mount::is_readable_mount(point));  // a plain folder lists but is no mount
    EXPECT_FALSE(smb_mount::is_mounted(point));
    ASSERT_EQ(::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_TRUE(smb_mount::is_readable_mount(point));
    EXPECT_TRUE(smb_mount::is_mounted(point));
    ::umount2(point.c_str(), MNT_DETACH);
    EXPECT_FALSE(smb_mount::is_mounted(point));
}

// What may be unmounted: a mount of the share's host rooted exactly at a folder whose road is
// root's, whoever owns the mounted root (a mount with an owner option gives it to that user).
TEST(SmbMountTest, AShareMountOfAnotherUserIsKnownByItsRoadAndTheMountTable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto point = dir.path() / "helper/tm-seed";
    ASSERT_TRUE(smb_mount::prepare(point, 0755, 0755).ok());
    EXPECT_FALSE(smb_mount::is_share_mount(point, "127.0.0.1"));  // nothing mounted yet
    // A tmpfs takes any text as its source, so it can carry a share's name without a server.
    // is_share_mount() must therefore go by the source and not insist on an SMB file system. The
    // options give the mounted root to user 65534.
    ASSERT_EQ(::mount("//127.0.0.1/BrantelTM", point.c_str(), "tmpfs", 0,
                      "size=1m,mode=0700,uid=65534,gid=65534"),
              0);
    // Detaches the mount on every way out, a failed ASSERT included. Declared after dir, it is
    // destroyed first, while the folder still exists.
    struct Unmount {
        fs::path point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{point};
    struct stat st {};
    ASSERT_EQ(::stat(point.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);
    // The road stays good although the mounted root belongs to someone else; prepare() refuses the
    // same point.
    EXPECT_TRUE(smb_mount::check_road(point).ok());
    EXPECT_FALSE(smb_mount::prepare(point, 0755, 0755).ok());  // not a folder to mount on
    EXPECT_TRUE(smb_mount::is_share_mount(point, "127.0.0.1"));
    EXPECT_FALSE(smb_mount::is_share_mount(point, "127.0.0.2"));
    // The same folder spelled differently does not count, and neither does the folder above the
    // mount.
    EXPECT_FALSE(smb_mount::is_share_mount(point / ".", "127.0.0.1"));
    EXPECT_FALSE(smb_mount::is_share_mount(point.parent_path(), "127.0.0.1"));
    // Through a link: neither the road nor the mount.
    fs::create_directory_symlink(point.parent_path(), dir.path() / "link");
    EXPECT_FALSE(smb_mount::check_road(dir.path() / "link/tm-seed").ok());
    EXPECT_FALSE(smb_mount::is_share_mount(dir.path() / "link/tm-seed", "127.0.0.1"));
    fs::create_directory_symlink(point, dir.path() / "helper/seed-link");
    EXPECT_FALSE(smb_mount::check_road(dir.path() / "helper/seed-link").ok());
    EXPECT_FALSE(smb_mount::is_share_mount(dir.path() / "helper/seed-link", "127.0.0.1"));
    // A mount of something else there, on top: not a share mount.
    const auto other = dir.path() / "other";
    fs::create_directories(other);
    // The topmost mount decides: the bind mount hides the share, and detaching it brings the share
    // back.
    ASSERT_EQ(::mount(other.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_FALSE(smb_mount::is_share_mount(point, "127.0.0.1"));
    ::umount2(point.c_str(), MNT_DETACH);
    EXPECT_TRUE(smb_mount::is_share_mount(point, "127.0.0.1"));
    // A road that others can change.
    ::chmod(point.parent_path().c_str(), 0777);
    EXPECT_FALSE(smb_mount::check_road(point).ok());
    ::chmod(point.parent_path().c_str(), 0755);
}

TEST(SmbMountTest, OptionsCarryOnlyPlainNames) {
    smb_mount::Options o;
    o.user = "timemachine";
    // Without a port or an owner, their options are left out rather than written with defaults.
    EXPECT_EQ(*smb_mount::options(o), "username=timemachine,vers=3.1.1,nosharesock,nosuid,nodev");
    o.port = 1445;
    // Setting the owner also brings the force options and the private file and folder modes.
    o.owner_uid = 1000;
    o.owner_gid = 100;
    EXPECT_EQ(
        *smb_mount::options(o),
        "username=timemachine,port=1445,vers=3.1.1,nosharesock,nosuid,nodev,uid=1000,forceuid,"
        "gid=100,forcegid,file_mode=0600,dir_mode=0700");
    // A comma would end the user name and start a new option: "a,uid=0" would add uid=0 to the
    // mount.
    for (const char* bad : {"", "a,uid=0", "a=b", "a b", "a\nb"}) {
        o.user = bad;
        EXPECT_FALSE(smb_mount::options(o).ok()) << bad;
    }
    EXPECT_EQ(smb_mount::specifier("127.0.0.1", "BrantelTM"), "//127.0.0.1/BrantelTM");
}

TEST(DestinationRegistryTest, LoadsSavesAndLists) {
    TempDir dir;
    const auto file = dir.path() / "lib/tm/prefs.plist";
    // A file that does not exist loads as an empty dictionary, so a first registration needs no
    // special case.
    auto empty = registry::load(file);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->isDict());
    auto listed = registry::list(file);
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());

    registry::Plist doc = registry::Plist::dict();
    // Appending or setting a node hands it to its container, so list and entry must not be freed
    // separately.
    plist_t list = plist_new_array();
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "DestinationID", plist_new_string("ID-1"));
    plist_dict_set_item(entry, "NetworkURL", plist_new_string("smb://u@127.0.0.1/S"));
    plist_array_append_item(list, entry);
    // list() skips this string and returns one entry, yet load() gives it back, so saving does not
    // drop what the listing ignores.
    plist_array_append_item(list, plist_new_string("not an entry"));
    plist_dict_set_item(doc.get(), "Destinations", list);
    ASSERT_TRUE(registry::save(file, doc).ok());
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_EQ(modeOf(file.parent_path()), 0755u);
    EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0755u);
    auto back = registry::load(file);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, doc);
    listed = registry::list(file);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(registry::listing(*listed), "ID : ID-1\nKind : Network\nURL : smb://u@127.0.0.1/S\n");

    // Unlike a missing file, a damaged one is an error and is not taken for an empty registry.
    brantel_test::spit(file, "not a property list");
    EXPECT_FALSE(registry::load(file).ok());
    EXPECT_FALSE(registry::list(file).ok());
    // Well-formed, but the root is an array where a dictionary is required.
    brantel_test::spit(file, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_FALSE(registry::load(file).ok());
}

}  // namespace
