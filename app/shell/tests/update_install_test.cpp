// Installing an update's bundle through the signed-feed framework, on real bundles in a scratch
// folder: a running bundle (build 123, its executables signed by a team of the test, its own
// code-signing tool) and update archives made here with libarchive. An install swaps the bundle
// in and asks for the new executable; the process that starts next reports it installed only when
// it runs the installed build, else failed with the old bundle put back. Every refused archive,
// a copy outside a replaceable bundle, a full disk and a failed rename leave the running bundle
// exactly as it was, with nothing unpacked left beside it; a swap whose undo fails too keeps the
// old bundle and says where. The archive goes to its file as it arrives.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "app/shell/tests/update_test_support.hpp"
#include "platform/app/bundle_info.hpp"
#include "platform/code_signature.hpp"
#include "platform/desktop/feed_update_framework.hpp"

namespace brantel_shell_test {
namespace {

namespace fs = std::filesystem;
namespace cs = brantel_platform::code_signature;
using brantel_platform::FeedUpdateFramework;

constexpr const char* kIdentifier = "com.brantel.app";
constexpr const char* kTeam = "TESTTEAM01";
constexpr const char* kOtherTeam = "OTHERTEAM1";  // trusted too, but not this build's team

// ---- Archives -----------------------------------------------------------------------------------

struct TarEntry {
    std::string name;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string data{};
    std::string symlink{};
    std::string hardlink{};
};

la_ssize_t appendTo(archive*, void* out, const void* bytes, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), n);
    return static_cast<la_ssize_t>(n);
}

// A gzip-compressed tar of `entries`, written with libarchive.
std::string tarGz(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(a, &out, nullptr, appendTo, nullptr);
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
        archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty()
                                          ? static_cast<la_int64_t>(e.data.size())
                                          : 0);
        archive_write_header(a, entry);
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entries of the bundle folder `bundle`, named under "Brantel.app/", folders first.
std::vector<TarEntry> entriesOf(const fs::path& bundle) {
    std::vector<TarEntry> entries{{"Brantel.app/", AE_IFDIR, 0755}};
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(bundle)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        const std::string name = "Brantel.app/" + p.lexically_relative(bundle).string();
        struct stat st {};
        ::lstat(p.c_str(), &st);
        if (S_ISDIR(st.st_mode))
            entries.push_back({name + "/", AE_IFDIR, 0755});
        else
            entries.push_back(
                {name, AE_IFREG, static_cast<mode_t>(st.st_mode & 07777), readAll(p)});
    }
    return entries;
}

// What a bundle folder holds: each path with its kind, mode bits and the digest of its bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        const QByteArray digest =
            S_ISREG(st.st_mode)
                ? QCryptographicHash::hash(QByteArray::fromStdString(readAll(e.path())),
                                           QCryptographicHash::Sha256)
                      .toHex()
                : QByteArray();
        tree[e.path().lexically_relative(root).string()] =
            std::to_string(st.st_mode) + ":" + digest.toStdString();
    }
    return tree;
}

std::string infoList(const std::map<std::string, std::string>& values) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : values)
        xml += "\t<key>" + k + "</key>\n\t<string>" + v + "</string>\n";
    return xml + "</dict>\n</plist>\n";
}

void writeFile(const fs::path& file, const std::string& bytes, mode_t mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(file, static_cast<fs::perms>(mode));
}

// ---- The fixture --------------------------------------------------------------------------------

class UpdateInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        trust = root / "trust";
        for (const char* team : {kTeam, kOtherTeam})
            ASSERT_TRUE(cs::generate_team_key(trust, team).ok());
        ::setenv(cs::kTrustDirVariable, trust.c_str(), 1);
        apps = root / "Applications";
        running = apps / "Brantel.app";
        makeBundle(running, "123", "1.2.3");
        // The running bundle carries the code-signing tool it checks an update with.
        const fs::path tool = running / brantel_platform::bundle_install::kSigningTool;
        fs::create_directories(tool.parent_path());
        fs::copy_file(BRANTEL_CODESIGN_TOOL_FOR_TEST, tool);
        sign(tool, "brantel-codesign", kTeam);
        before = treeOf(running);
    }
    void TearDown() override { ::unsetenv(cs::kTrustDirVariable); }

    void sign(const fs::path& file, const std::string& identifier, const std::string& team) {
        ASSERT_TRUE(cs::sign(file, trust / (team + ".key"), {identifier, team}).ok()) << file;
    }
    // A bundle at `bundle`: its information list, its main executable and one more, signed.
    void makeBundle(const fs::path& bundle, const std::string& build, const std::string& version,
                    const std::string& team = kTeam, const std::string& identifier = kIdentifier) {
        writeFile(bundle / "Contents/Info.plist",
                  infoList({{"CFBundleIdentifier", identifier},
                            {"CFBundleVersion", build},
                            {"CFBundleShortVersionString", version}}),
                  0644);
        const std::string script = "#!/bin/sh\n# Brantel " + version + "\nexit 0\n";
        writeFile(bundle / "Contents/MacOS/brantel", script, 0755);
        sign(bundle / "Contents/MacOS/brantel", kIdentifier, team);
        writeFile(bundle / "Contents/Resources/brantel-daemon", script, 0755);
        sign(bundle / "Contents/Resources/brantel-daemon", "brantel-daemon", team);
        writeFile(bundle / "Contents/Resources/en.lproj/InfoPlist.strings", "\"x\" = \"y\";\n",
                  0644);
    }
    // The entries of a new bundle of build 124 (the staging folder is made afresh each time).
    std::vector<TarEntry> newBundle(const std::string& build = "124",
                                    const std::string& team = kTeam,
                                    const std::string& identifier = kIdentifier) {
        const fs::path staging = root / ("staging-" + std::to_string(++staged)) / "Brantel.app";
        makeBundle(staging, build, "1.2.4", team, identifier);
        return entriesOf(staging);
    }

    FeedUpdateFramework::Config config(std::int64_t build = 123) {
        FeedUpdateFramework::Config c;
        c.feedURL = "https://127.0.0.1:8443/appcast.xml";
        c.publicKey = key.publicKey();
        c.runningBuild = build;
        c.updatesFolder = root / "state/updates";
        c.fetch = [this](const std::string& url, const FeedUpdateFramework::Bounds& bounds,
                         const FeedUpdateFramework::Sink& sink)
            -> std::optional<FeedUpdateFramework::Answer> {
            auto it = answers.find(url);
            if (it == answers.end()) return std::nullopt;
            if (!sink) return asTheTransportGives(it->second, bounds.bodyCap, sink);
            // The archive, counted as it is offered and taken, and looked at after each piece.
            return asTheTransportGives(it->second, bounds.bodyCap, [&](std::string_view piece) {
                offered += piece.size();
                if (!sink(piece)) return false;
                taken += piece.size();
                if (afterPiece) afterPiece();
                return true;
            });
        };
        c.quit = [this] { ++quits; };
        c.executable = running / "Contents/MacOS/brantel";
        c.bundleIdentifier = kIdentifier;
        c.unpackedCap = 1 << 20;
        c.relaunch = [this](std::string program, std::function<void()> notStarted) {
            relaunched = program;
            this->notStarted = std::move(notStarted);
        };
        return c;
    }
    // Serves `archive` as release 1.2.4 on the feed, signed by the test's key (the bytes `served`
    // in its place when given, with the length and signature announced for `archive`).
    void serve(const std::string& archive, const std::optional<std::string>& served = {}) {
        const std::string url = "https://127.0.0.1:8443/Brantel-1.2.4.tar.gz";
        answers[config().feedURL] = {200,
                                     "<updates><release><version>1.2.4</version><build>124</build>"
                                     "<archive url='" +
                                         url + "' length='" + std::to_string(archive.size()) +
                                         "' signature='" + key.sign(archive).toStdString() +
                                         "'/></release></updates>"};
        answers[url] = {200, served.value_or(archive)};
    }
    // A check that the person started, answered install at every question; waits for its end.
    void checkAndInstall(RecordingDriver& driver, FeedUpdateFramework::Config c) {
        FeedUpdateFramework framework(std::move(c), driver, nullptr);
        ASSERT_TRUE(framework.start());
        framework.checkForUpdates();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return quits > 0 ||
                       (!driver.log.empty() && driver.log.back().rfind("failed", 0) == 0);
            },
            20000))
            << driver.log.back();
    }
    // The process that starts next: the executable at `program`, its build read from its bundle's
    // information as the application reads it.
    void startNext(RecordingDriver& driver, const fs::path& program) {
        const auto info = brantel_platform::app_bundle::information(
            *brantel_platform::app_bundle::rootOf(program));
        ASSERT_TRUE(info);
        auto c = config(brantel_platform::app_bundle::buildNumber(info->at("CFBundleVersion")));
        c.executable = program;
        FeedUpdateFramework next(c, driver, nullptr);
        ASSERT_TRUE(next.start());
        QTest::qWait(100);
    }
    // The private folder beside the bundle ("" when there is none).
    fs::path privateFolder() {
        for (const auto& e : fs::directory_iterator(apps))
            if (e.path().filename().string().rfind(".brantel-update-", 0) == 0) return e.path();
        return {};
    }
    std::vector<std::string> besideTheBundle() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename());
        return names;
    }
    // The running bundle exactly as it was, nothing of the update left anywhere.
    void expectUntouched() {
        EXPECT_EQ(treeOf(running), before);
        EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"Brantel.app"});
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(config().updatesFolder, ec) ||
                    !fs::exists(config().updatesFolder));
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(relaunched.empty());
    }
    std::string buildOf(const fs::path& bundle) {
        const auto info = brantel_platform::app_bundle::information(bundle);
        return info ? info->at("CFBundleVersion") : "";
    }

    QTemporaryDir dir;
    fs::path root, trust, apps, running;
    std::map<std::string, std::string> before;
    TestKey key;
    std::map<std::string, FeedUpdateFramework::Answer> answers;
    int quits = 0;
    int staged = 0;
    std::string relaunched;
    std::function<void()> notStarted;
    // The archive's bytes offered to the framework's sink and taken by it; what runs after each
    // piece it took.
    std::size_t offered = 0;
    std::size_t taken = 0;
    std::function<void()> afterPiece;
};

TEST_F(UpdateInstallTest, InstallSwapsTheBundle_TheNewBuildReportsInstalled_OldBundleRemoved) {
    serve(tarGz(newBundle()));
    RecordingDriver driver;
    checkAndInstall(driver, config());
    EXPECT_EQ(driver.log, (std::vector<std::string>{"permission", "checking", "found 1.2.4",
                                                    "download", "ready", "installing"}));
    EXPECT_EQ(quits, 1);
    // The new bundle stands where the old one stood; the old one waits beside it, in a private
    // folder, until the new process reports.
    EXPECT_EQ(buildOf(running), "124");
    EXPECT_EQ(relaunched, (running / "Contents/MacOS/brantel").string());
    const auto beside = besideTheBundle();
    ASSERT_EQ(beside.size(), 2u);
    const fs::path folder = apps / (beside[0] == "Brantel.app" ? beside[1] : beside[0]);
    EXPECT_EQ(folder.filename().string().rfind(".brantel-update-", 0), 0u);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(treeOf(folder / "previous.app"), before);

    RecordingDriver next;
    startNext(next, relaunched);
    EXPECT_EQ(next.log, (std::vector<std::string>{"permission", "installed"}));
    EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"Brantel.app"});
    EXPECT_FALSE(fs::exists(config().updatesFolder / "installed"));
    // Reported once.
    RecordingDriver after;
    startNext(after, relaunched);
    EXPECT_EQ(after.log, std::vector<std::string>{"permission"});
}

TEST_F(UpdateInstallTest, ARelaunchThatRunsTheOldBuildReportsAFailedInstall_TheOldBundleGoesBack) {
    serve(tarGz(newBundle()));
    RecordingDriver driver;
    checkAndInstall(driver, config());
    ASSERT_EQ(quits, 1);
    ASSERT_EQ(buildOf(running), "124");
    // The executable that starts is the old one, where the swap moved it (as starting "this
    // executable" again would): it runs build 123.
    fs::path old;
    for (const auto& e : fs::directory_iterator(apps))
        if (e.path().filename() != "Brantel.app")
            old = e.path() / "previous.app/Contents/MacOS/brantel";
    RecordingDriver next;
    startNext(next, old);
    ASSERT_EQ(next.log.size(), 2u);
    EXPECT_EQ(next.log[1], "failed " + std::to_string(FeedUpdateFramework::installFailed));
    EXPECT_NE(next.log, (std::vector<std::string>{"permission", "installed"}));
    quits = 0;
    relaunched.clear();
    expectUntouched();
}

TEST_F(UpdateInstallTest, ANewExecutableThatCannotStartPutsTheOldBundleBack_ItReportsTheFailure) {
    serve(tarGz(newBundle()));
    RecordingDriver driver;
    checkAndInstall(driver, config());
    ASSERT_TRUE(notStarted);
    notStarted();  // as the entry does when the new executable cannot be started
    EXPECT_EQ(buildOf(running), "123");
    RecordingDriver next;
    startNext(next, relaunched);  // the old bundle, back in its place, starts
    EXPECT_EQ(next.log,
              (std::vector<std::string>{
                  "permission", "failed " + std::to_string(FeedUpdateFramework::installFailed)}));
    quits = 0;
    relaunched.clear();
    expectUntouched();
}

TEST_F(UpdateInstallTest, RefusedArchivesLeaveTheRunningBundleExactlyAsItWas) {
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        int code;
        std::string says;
    };
    const auto with = [this](std::vector<TarEntry> extra, std::vector<TarEntry> entries = {}) {
        if (entries.empty()) entries = newBundle();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    auto tampered = newBundle();
    for (auto& e : tampered)
        if (e.name == "Brantel.app/Contents/Resources/brantel-daemon") e.data[12] ^= 1;
    auto noMain = newBundle();
    std::erase_if(noMain, [](const TarEntry& e) {
        return e.name.find("MacOS/brantel") != std::string::npos;
    });
    const fs::path misnamed = root / "misnamed/Brantel.app";
    makeBundle(misnamed, "124", "1.2.4");
    sign(misnamed / "Contents/MacOS/brantel", "brantel-daemon", kTeam);
    const int refused = FeedUpdateFramework::archiveRefused;
    const int bundle = FeedUpdateFramework::bundleRefused;
    const std::vector<Case> cases{
        {"a link out of the bundle",
         with({{"Brantel.app/Contents/Resources/escape", AE_IFLNK, 0777, "", "../../../../etc"}}),
         refused, "not a plain file or folder"},
        {"a hard link",
         with({{"Brantel.app/Contents/passwd", AE_IFREG, 0644, "", "", "/etc/passwd"}}), refused,
         "not a plain file or folder"},
        {"a device", with({{"Brantel.app/Contents/null", AE_IFCHR, 0666}}), refused,
         "not a plain file or folder"},
        {"a fifo", with({{"Brantel.app/Contents/pipe", AE_IFIFO, 0644}}), refused,
         "not a plain file or folder"},
        {"dot-dot", with({{"Brantel.app/../escaped", AE_IFREG, 0644, "x"}}), refused,
         "outside its application bundle"},
        {"an absolute name", with({{"/tmp/escaped", AE_IFREG, 0644, "x"}}), refused,
         "outside its application bundle"},
        {"another top folder", with({{"Other.app/x", AE_IFREG, 0644, "x"}}), refused,
         "outside its application bundle"},
        {"a set-uid file", with({{"Brantel.app/Contents/su", AE_IFREG, 04755, "x"}}), refused,
         "set-uid"},
        {"a name twice", with({{"Brantel.app/Contents/Info.plist", AE_IFREG, 0644, "x"}}), refused,
         "twice"},
        {"too large",
         with({{"Brantel.app/Contents/big", AE_IFREG, 0644, std::string(2 << 20, '\0')}}), refused,
         "larger than allowed"},
        {"too large in sum (each entry under the cap)",
         with({{"Brantel.app/Contents/part1", AE_IFREG, 0644, std::string(700 << 10, '\0')},
               {"Brantel.app/Contents/part2", AE_IFREG, 0644, std::string(700 << 10, '\0')}}),
         refused, "larger than allowed"},
        {"no bundle", {}, refused, "no application bundle"},
        {"another application", newBundle("124", kTeam, "com.example.other"), bundle,
         "not a Brantel application bundle"},
        {"a lower build", newBundle("122"), bundle, "build 122 is not newer than this build (123)"},
        {"the same build", newBundle("123"), bundle, "not newer"},
        {"another team", newBundle("124", kOtherTeam), bundle,
         "does not carry a valid signature of this build's team (TESTTEAM01)"},
        {"an unsigned executable",
         with({{"Brantel.app/Contents/Resources/tool", AE_IFREG, 0755, "#!/bin/sh\n"}}), bundle,
         "Contents/Resources/tool is not signed"},
        {"a changed executable", tampered, bundle,
         "brantel-daemon does not carry a valid signature"},
        {"no main executable", noMain, bundle, "no executable Contents/MacOS/brantel"},
        {"a main executable of another identifier", entriesOf(misnamed), bundle,
         "Contents/MacOS/brantel is not signed as com.brantel.app"},
        {"an unreadable folder", with({{"Brantel.app/Contents/Locked/", AE_IFDIR, 0},
                                       {"Brantel.app/Contents/Locked/tool", AE_IFREG, 0,
                                        "\x7f" "ELF, without its mode bits"}}),
         bundle, "Contents/Locked/tool is not signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(tarGz(c.entries));
        RecordingDriver driver;
        checkAndInstall(driver, config());
        ASSERT_EQ(driver.log.back(), "failed " + std::to_string(c.code));
        EXPECT_NE(driver.error.description.toStdString().find(c.says), std::string::npos)
            << driver.error.description.toStdString();
        expectUntouched();
    }
    // A compressed tar is the only form taken.
    serve("not an archive at all");
    RecordingDriver driver;
    checkAndInstall(driver, config());
    EXPECT_EQ(driver.log.back(), "failed " + std::to_string(refused));
    expectUntouched();
}

TEST_F(UpdateInstallTest, ACopyOutsideAReplaceableBundleCannotUpdateItself) {
    serve(tarGz(newBundle()));
    // Started from the build folder.
    auto c = config();
    c.executable = root / "build/app/brantel";
    RecordingDriver driver;
    checkAndInstall(driver, c);
    EXPECT_EQ(driver.log.back(), "failed " + std::to_string(FeedUpdateFramework::notReplaceable));
    EXPECT_EQ(driver.error.description.toStdString(),
              "This copy of Brantel can't update itself: it is not running from an application "
              "bundle (" +
                  (root / "build/app/brantel").string() + ").");
    expectUntouched();

    // A bundle in a folder this account cannot write: seen by an account other than the folder's.
    fs::permissions(apps, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string program = (running / "Contents/MacOS/brantel").string();
    if (::geteuid() != 0) {
        const auto place = brantel_platform::bundle_install::replaceable(program);
        ASSERT_FALSE(place.ok());
        EXPECT_EQ(place.error().sentence.toStdString(),
                  "This copy of Brantel can't update itself: this account can't write the folder " +
                      apps.string() + ".");
    } else {
        // Root writes anywhere: the check runs as nobody, who can reach the folder but not write
        // it.
        fs::permissions(root, fs::perms::others_exec, fs::perm_options::add);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const auto place = brantel_platform::bundle_install::replaceable(program);
            ::_exit(!place.ok() && place.error().sentence.contains("can't write the folder") ? 0
                                                                                             : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    fs::permissions(apps, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(UpdateInstallTest, ABundleInAFolderOtherAccountsCanWriteCannotUpdateItself) {
    // Another account could put a folder of its own at the bundle's path between the renames of
    // a swap, or take the bundle's name: such a copy refuses before it touches anything.
    struct Case {
        std::string name;
        mode_t mode;
        uid_t owner;
    };
    const uid_t self = ::geteuid();
    std::vector<Case> cases{{"writable by all", 0777, self},
                            {"sticky and writable by all, as /tmp", 01777, self},
                            {"writable by its group", 0775, self}};
    if (self == 0) cases.push_back({"another account's", 0755, 65534});
    const std::string program = (running / "Contents/MacOS/brantel").string();
    const std::string sentence =
        "This copy of Brantel can't update itself: other accounts can write the folder " +
        apps.string() + ".";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(apps.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(apps.c_str(), c.mode), 0);
        const auto place = brantel_platform::bundle_install::replaceable(program);
        EXPECT_FALSE(place.ok());
        if (!place.ok()) {
            EXPECT_EQ(place.error().sentence.toStdString(), sentence);
        }
    }
    // Through the framework: found and downloaded, then refused with the bundle untouched.
    serve(tarGz(newBundle()));
    RecordingDriver driver;
    checkAndInstall(driver, config());
    EXPECT_EQ(driver.log.back(), "failed " + std::to_string(FeedUpdateFramework::notReplaceable));
    EXPECT_EQ(driver.error.description.toStdString(), sentence);
    expectUntouched();
    // The account's own folder that only it writes.
    ASSERT_EQ(::chown(apps.c_str(), self, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(apps.c_str(), 0755), 0);
    EXPECT_TRUE(brantel_platform::bundle_install::replaceable(program).ok());
}

TEST_F(UpdateInstallTest, AFullDiskWhileUnpackingLeavesTheBundleAsItWas) {
    auto entries = newBundle();
    std::string noise(256 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
    entries.push_back({"Brantel.app/Contents/Resources/data.bin", AE_IFREG, 0644, noise});
    serve(tarGz(entries));
    // Writes past 64 KiB fail from the moment the install is answered (as on a full disk).
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    RecordingDriver driver;
    driver.beforeInstall = [&] {
        struct rlimit small = saved;
        small.rlim_cur = 64 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
    };
    checkAndInstall(driver, config());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(driver.log.back(), "failed " + std::to_string(FeedUpdateFramework::installFailed));
    EXPECT_NE(driver.error.description.toStdString().find("could not be unpacked"),
              std::string::npos)
        << driver.error.description.toStdString();
    expectUntouched();
}

TEST_F(UpdateInstallTest, AFailedRenameLeavesTheBundleAsItWas) {
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        serve(tarGz(newBundle()));
        auto c = config();
        // The two renames of a file system without an exchange.
        c.exchange = [](const fs::path&, const fs::path&) {
            errno = ENOSYS;
            return -1;
        };
        int calls = 0;
        c.rename = [&](const fs::path& from, const fs::path& to) {
            if (++calls == failing) {
                errno = EXDEV;
                return -1;
            }
            return ::rename(from.c_str(), to.c_str());
        };
        RecordingDriver driver;
        checkAndInstall(driver, c);
        EXPECT_EQ(driver.log.back(),
                  "failed " + std::to_string(FeedUpdateFramework::installFailed));
        EXPECT_NE(driver.error.description.toStdString().find("could not be put in place"),
                  std::string::npos);
        expectUntouched();
    }
}

TEST_F(UpdateInstallTest, TheSwapIsOneExchange_TwoRenamesWhereTheFileSystemHasNone) {
    namespace bi = brantel_platform::bundle_install;
    struct Case {
        std::string name;
        int exchangeError;  // 0: the file system's own exchange
        int renameError;    // 0: the file system's own rename
        bool installs;
        int renames;
    };
    const std::vector<Case> cases{
        {"the file system's exchange", 0, 0, true, 1},
        {"no exchange on this file system", EINVAL, 0, true, 2},
        {"no exchange in this kernel", ENOSYS, 0, true, 2},
        {"an exchange refused", EPERM, 0, false, 0},
        {"the exchange undone when the old bundle cannot be named", 0, EIO, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(tarGz(newBundle()));
        auto conf = config();
        int renames = 0;
        conf.exchange = [&](const fs::path& from, const fs::path& to) {
            if (c.exchangeError == 0) return bi::exchangePaths(from, to);
            errno = c.exchangeError;
            return -1;
        };
        conf.rename = [&](const fs::path& from, const fs::path& to) {
            ++renames;
            if (c.renameError == 0) return bi::renamePath(from, to);
            errno = c.renameError;
            return -1;
        };
        RecordingDriver driver;
        checkAndInstall(driver, conf);
        EXPECT_EQ(renames, c.renames);
        if (!c.installs) {
            EXPECT_EQ(driver.log.back(),
                      "failed " + std::to_string(FeedUpdateFramework::installFailed));
            expectUntouched();
            continue;
        }
        EXPECT_EQ(driver.log.back(), "installing");
        EXPECT_EQ(buildOf(running), "124");
        const fs::path folder = privateFolder();
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(treeOf(folder / "previous.app"), before);
        // The old bundle back by hand for the next row.
        fs::remove_all(running);
        fs::rename(folder / "previous.app", running);
        fs::remove_all(folder);
        fs::remove(config().updatesFolder / "installed");
        quits = 0;
        relaunched.clear();
        ASSERT_EQ(treeOf(running), before);
    }
}

TEST_F(UpdateInstallTest, ASwapWhoseUndoFailsTooKeepsTheOldBundle_ItSaysWhere) {
    namespace bi = brantel_platform::bundle_install;
    using Step = std::function<int(int call, const fs::path& from, const fs::path& to)>;
    struct Case {
        std::string name;
        Step exchange;
        Step rename;
        int error;                 // why the swap failed
        std::string atLaunchPath;  // the build there afterwards; "" for an empty folder
        std::string keptAs;        // the old bundle's name in the private folder
    };
    const auto refused = [](int error) -> Step {
        return [error](int, const fs::path&, const fs::path&) {
            errno = error;
            return -1;
        };
    };
    const std::vector<Case> cases{
        // Another account makes an empty folder at the launch path once the bundle has moved
        // away (as it can in a sticky shared folder): the new bundle cannot take the path, and
        // the old one cannot come back.
        {"two renames, the launch path taken between them", refused(EINVAL),
         [this](int call, const fs::path& from, const fs::path& to) {
             if (call > 1) {
                 errno = EPERM;
                 return -1;
             }
             const int moved = bi::renamePath(from, to);
             fs::create_directory(running);
             return moved;
         },
         EPERM, "", "previous.app"},
        {"an exchange whose old bundle can be neither named nor exchanged back",
         [](int call, const fs::path& from, const fs::path& to) {
             if (call == 1) return bi::exchangePaths(from, to);
             errno = EPERM;
             return -1;
         },
         refused(EIO), EIO, "124", "Brantel.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(tarGz(newBundle()));
        auto conf = config();
        int exchanges = 0;
        int renames = 0;
        conf.exchange = [&](const fs::path& from, const fs::path& to) {
            return c.exchange(++exchanges, from, to);
        };
        conf.rename = [&](const fs::path& from, const fs::path& to) {
            return c.rename(++renames, from, to);
        };
        RecordingDriver driver;
        checkAndInstall(driver, conf);
        EXPECT_EQ(driver.log.back(),
                  "failed " + std::to_string(FeedUpdateFramework::installFailed));
        const fs::path folder = privateFolder();
        ASSERT_FALSE(folder.empty()) << "the old bundle's folder was removed";
        const fs::path kept = folder / c.keptAs;
        EXPECT_EQ(treeOf(kept), before);
        EXPECT_EQ(driver.error.description.toStdString(),
                  "The update could not be put in place: " + std::string(std::strerror(c.error)) +
                      ". The previous version could not be put back; it is kept at " +
                      kept.string() + ".");
        EXPECT_TRUE(fs::is_directory(running));
        EXPECT_EQ(buildOf(running), c.atLaunchPath);
        EXPECT_FALSE(fs::exists(config().updatesFolder / "installed"));
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(relaunched.empty());
        // The person puts the old bundle back, as the sentence lets them, for the next row.
        fs::remove_all(running);
        fs::rename(kept, running);
        fs::remove_all(folder);
        ASSERT_EQ(treeOf(running), before);
    }
}

TEST_F(UpdateInstallTest, AnOldBundleThatCannotBePutBackIsKept_ItSaysWhere) {
    serve(tarGz(newBundle()));
    RecordingDriver driver;
    checkAndInstall(driver, config());
    ASSERT_EQ(quits, 1);
    const fs::path folder = privateFolder();
    ASSERT_FALSE(folder.empty());
    // The old build starts from where the swap moved it, and neither an exchange nor a rename
    // can put its bundle back.
    auto c = config();
    c.executable = folder / "previous.app/Contents/MacOS/brantel";
    c.exchange = c.rename = [](const fs::path&, const fs::path&) {
        errno = EPERM;
        return -1;
    };
    RecordingDriver next;
    FeedUpdateFramework framework(c, next, nullptr);
    ASSERT_TRUE(framework.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return next.log.size() == 2; }, 5000));
    EXPECT_EQ(next.log[1], "failed " + std::to_string(FeedUpdateFramework::installFailed));
    EXPECT_EQ(next.error.description.toStdString(),
              "The update to version 1.2.4 (build 124) did not start; the installed build is "
              "still 123. The previous version could not be put back; it is kept at " +
                  (folder / "previous.app").string() + ".");
    EXPECT_EQ(treeOf(folder / "previous.app"), before);
    EXPECT_EQ(buildOf(running), "124");
}

TEST_F(UpdateInstallTest, TheArchiveGoesToItsFileAsItArrives_OneLongerThanAnnouncedIsRefused) {
    auto entries = newBundle();
    std::string noise(512 * 1024, '\0');  // bytes that do not compress: many pieces
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    entries.push_back({"Brantel.app/Contents/Resources/data.bin", AE_IFREG, 0644, noise});
    const std::string archive = tarGz(entries);
    constexpr std::size_t kPiece = 64 * 1024;
    ASSERT_GT(archive.size(), 4 * kPiece);
    // After each piece the sink took, the file in the private folder holds exactly what has
    // arrived so far, readable by this account only.
    const fs::path file = config().updatesFolder / "Brantel-1.2.4.tar.gz";
    int looks = 0;
    int filesAsArrived = 0;
    afterPiece = [&] {
        struct stat st {};
        ++looks;
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 &&
            static_cast<std::size_t>(st.st_size) == taken)
            ++filesAsArrived;
    };
    for (const std::string& extra : {std::string("x"), std::string(1 << 20, 'x')}) {
        SCOPED_TRACE(extra.size());
        offered = taken = 0;
        serve(archive, archive + extra);
        RecordingDriver driver;
        checkAndInstall(driver, config());
        EXPECT_EQ(driver.log.back(),
                  "failed " + std::to_string(FeedUpdateFramework::archiveFailed));
        EXPECT_EQ(driver.error.description.toStdString(),
                  "The update's length does not match the feed.");
        // Taken no further than the announced length, stopped at the first piece beyond it.
        EXPECT_LE(taken, archive.size());
        EXPECT_LE(offered, archive.size() + kPiece);
        expectUntouched();  // the partial file removed with the rest
    }
    offered = taken = 0;
    looks = filesAsArrived = 0;
    serve(archive);
    RecordingDriver driver;
    checkAndInstall(driver, config());
    EXPECT_EQ(driver.log.back(), "installing");
    EXPECT_EQ(buildOf(running), "124");
    EXPECT_EQ(taken, archive.size());
    EXPECT_GT(looks, 4);
    EXPECT_EQ(filesAsArrived, looks);
}

TEST(BundleInformation, TextEntriesOfTheBundlesListAndItsBuildNumber) {
    namespace ab = brantel_platform::app_bundle;
    EXPECT_EQ(ab::rootOf("/Applications/Brantel.app/Contents/MacOS/brantel"),
              fs::path("/Applications/Brantel.app"));
    for (const char* outside : {"/work/build/app/brantel", "/x/Brantel/Contents/MacOS/brantel",
                                "/x/Brantel.app/Contents/Resources/brantel-daemon", "brantel"})
        EXPECT_FALSE(ab::rootOf(outside)) << outside;
    const auto values = ab::textEntries(
        "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>7</string>"
        "<key>Count</key><integer>3</integer></dict></plist>");
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (brantel_platform::MapBundleInfo::Values{{"CFBundleVersion", "7"}}));
    EXPECT_FALSE(ab::textEntries("<plist version=\"1.0\"><array/></plist>"));
    EXPECT_FALSE(ab::textEntries("not a list"));
}

}  // namespace
}  // namespace brantel_shell_test
