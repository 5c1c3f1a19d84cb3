/*
 * Builds small folder trees on disk and compares what the data root check says about them with the
 * exact text expected. The trees hang from a fresh temporary folder, mostly with the data root at
 * road/root, so a flaw can be planted above the root, in it or deep below. The first test varies
 * modes, links and file types under the account running it; the second needs root, since it gives
 * entries to uid 65534. Modes are set with chmod because the umask would otherwise trim them.
 */
#include "daemon/service/data_root_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using brantel_daemon::data_root_check::check;
using brantel_test::spit;

// A scratch folder on a road the account running the tests may serve from: for root one below
// folders only root can write (/var/lib), otherwise one of its own under /var/tmp.
class Scratch {
  public:
    // mkdtemp replaces the six X characters in `templ` in place and makes the folder 0700, which
    // is then opened to 0755 for reading by others.
    Scratch() {
        std::string templ = ::geteuid() == 0 ? "/var/lib/brantel-root-test.XXXXXX"
                                             : "/var/tmp/brantel-root-test.XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
        ::chmod(path_.c_str(), 0755);
    }
    ~Scratch() {
        // With an error code remove_all reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    fs::path path_;
};

// The exact mode goes on the last folder alone; parents made on the way keep what the umask
// leaves, 0755 under umask 022. Cases expected to pass therefore need a umask that clears write
// for group and others.
void folder(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
}

void file(const fs::path& p, mode_t mode) {
    spit(p, "x");
    ::chmod(p.c_str(), mode);
}

// A data root as the daemon leaves it: its folders, its files and a link of its own.
void daemon_made(const fs::path& root) {
    folder(root, 0750);
    folder(root / "volumes" / "0011223344556677" / "timemachine" / "Backups.backupdb", 0750);
    file(root / "volumes" / "0011223344556677" / "timemachine" / "Backups.backupdb" / "band", 0640);
    folder(root / "logs", 0755);
    file(root / "logs" / "brantel.log.2026-01-01", 0644);
    file(root / "control-token", 0600);
    file(root / "machine-id", 0644);
    // The target is relative, so it resolves inside `root` wherever the scratch folder lands.
    fs::create_symlink("machine-id", root / "alias");
}

TEST(DataRootCheck, AcceptsWhatTheDaemonMadeAndNamesTheFirstFlawOtherwise) {
    const uid_t self = ::geteuid();
    struct Case {
        std::string what;
        std::function<void(const fs::path& base)> make;  // the data root is base/road/root
        // Empty means the check must accept the tree.
        std::optional<std::string> flaw;                 // relative to base, then the reason
    };
    const std::vector<Case> cases = {
        {"a data root not made yet", [](const fs::path& b) { folder(b / "road", 0755); },
         std::nullopt},
        {"nor the folder above it", [](const fs::path&) {}, std::nullopt},
        {"the daemon's own", [](const fs::path& b) { daemon_made(b / "road" / "root"); },
         std::nullopt},
        {"a token the daemon did not write (its loader replaces it)",
         [](const fs::path& b) {
             daemon_made(b / "road" / "root");
             // Mode 0666 is accepted here but refused for a share file below, and a folder of this
             // name gets no exception either.
             file(b / "road" / "root" / "control-token", 0666);
         },
         std::nullopt},
        {"a data root everyone can write",
         [](const fs::path& b) {
             daemon_made(b / "road" / "root");
             ::chmod((b / "road" / "root").c_str(), 0777);
         },
         "road/root is writable by other accounts (mode 0777)"},
        {"a share folder its group can write",
         [](const fs::path& b) {
             daemon_made(b / "road" / "root");
             ::chmod((b / "road" / "root" / "volumes").c_str(), 0770);
         },
         "road/root/volumes is writable by other accounts (mode 0770)"},
        {"a file deep in the share everyone can write",
         [](const fs::path& b) {
             daemon_made(b / "road" / "root");
             file(b / "road" / "root" / "volumes" / "0011223344556677" / "x", 0666);
         },
         "road/root/volumes/0011223344556677/x is writable by other accounts (mode 0666)"},
        {"a folder named like the token",
         [](const fs::path& b) { folder(b / "road" / "root" / "control-token", 0777); },
         "road/root/control-token is writable by other accounts (mode 0777)"},
        {"a folder on the road everyone can write",
         [](const fs::path& b) {
             daemon_made(b / "road" / "root");
             ::chmod((b / "road").c_str(), 0777);
         },
         "road is writable by other accounts (mode 0777)"},
        {"a file where a folder of the road should be",
         [](const fs::path& b) { file(b / "road", 0644); }, "road is not a folder"},
        {"a link on the road, followed to a good folder",
         [](const fs::path& b) {
             daemon_made(b / "real" / "root");
             fs::create_symlink("real", b / "road");
         },
         std::nullopt},
        {"a link on the road, followed to a folder everyone can write",
         [](const fs::path& b) {
             daemon_made(b / "real" / "root");
             ::chmod((b / "real").c_str(), 0777);
             // The absolute target leads to the same place as the relative one above. The flaw is
             // reported under the resolved path, real, not under road.
             fs::create_symlink(b / "real", b / "road");
         },
         "real is writable by other accounts (mode 0777)"},
        {"a data root that is a link to the daemon's own folder",
         [](const fs::path& b) {
             folder(b / "road", 0755);
             daemon_made(b / "kept");
             // Resolved from road, where the link sits, so it leads to kept beside it.
             fs::create_symlink("../kept", b / "road" / "root");
         },
         std::nullopt},
        {"a data root that is a file",
         [](const fs::path& b) {
             folder(b / "road", 0755);
             file(b / "road" / "root", 0600);
         },
         "road/root is not a folder"},
        {"a sticky shared folder on the road",
         [](const fs::path& b) {
             // The sticky bit makes the verdict depend on the account: mode 1777 is refused for
             // root and accepted for others, so the expected value is chosen from `self`.
             daemon_made(b / "road" / "root");
             ::chmod((b / "road").c_str(), 01777);
         },
         self == 0 ? std::optional<std::string>(
                         "road is writable by other accounts (mode 1777); a daemon running as root "
                         "keeps its data root below folders only root can write")
                   : std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch base;
        // Joining an empty name leaves a trailing slash, so below this prefix plus `road is not a
        // folder` reads as one full path.
        c.make(base / "");
        const fs::path root = base / "road" / "root";
        auto unsafe = check(root, self);
        if (!c.flaw) {
            // The streamed text is evaluated only when the expectation fails, so an empty `unsafe`
            // is not dereferenced.
            EXPECT_FALSE(unsafe) << unsafe->line(root);
            continue;
        }
        ASSERT_TRUE(unsafe);
        EXPECT_EQ(unsafe->line(root), "brantel: refusing to serve from " + root.string() + ": " +
                                          (base / "").string() + *c.flaw);
    }
}

TEST(DataRootCheck, AsRootAnotherAccountsFolderOrFileIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    struct Case {
        std::string what;
        std::string owned;  // relative to base: given to uid 65534
        std::string flaw;
    };
    const Case cases[] = {
        {"the data root", "road/root", "road/root belongs to another account (uid 65534)"},
        {"a file in the share",
         "road/root/volumes/0011223344556677/timemachine/Backups.backupdb/band",
         "road/root/volumes/0011223344556677/timemachine/Backups.backupdb/band belongs to another "
         "account (uid 65534)"},
        {"a link in the data root", "road/root/alias",
         "road/root/alias belongs to another account (uid 65534)"},
        {"a folder on the road", "road", "road belongs to another account (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch base;
        daemon_made(base / "road" / "root");
        // lchown acts on the link itself, so the alias case changes the owner of the link and
        // leaves machine-id with root.
        ASSERT_EQ(::lchown((base / c.owned).c_str(), 65534, 65534), 0);
        auto unsafe = check(base / "road" / "root", 0);
        ASSERT_TRUE(unsafe);
        EXPECT_EQ(unsafe->path.string() + " " + unsafe->reason, (base / "").string() + c.flaw);
    }
    // Below /var/tmp, where every account may make folders.
    brantel_test::TempDir shared;
    daemon_made(shared / "root");
    auto unsafe = check(shared / "root", 0);
    ASSERT_TRUE(unsafe);
    EXPECT_EQ(unsafe->path, "/var/tmp");
    // The same folder is fine for a daemon that runs as the account that owns it.
    ASSERT_EQ(::chown(shared.path().c_str(), 65534, 65534), 0);
    // The iterator does not visit its starting folder, hence the separate chown above.
    for (auto& e : fs::recursive_directory_iterator(shared.path()))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    // The uid is an argument, so the process stays root while asking on behalf of 65534; /var/tmp
    // is still on the road and is now accepted.
    EXPECT_FALSE(check(shared / "root", 65534));
}

}  // namespace
