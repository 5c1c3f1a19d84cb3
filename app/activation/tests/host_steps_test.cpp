/*
 * Checks the editing of a property list of server markers, the classification of that file's
 * state, and the command lines and URLs built for host tools. ServerMarkers::apply works on a path
 * and ServerMarkers::merge on bytes in memory, so file handling and content rules are tested
 * apart. Files are planted by small helpers and read back through plistutil, which must be
 * installed at /usr/bin. The command tests compare specifications without running them.
 */
#include "app/activation/host_steps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace BrantelActivation;
using brantel_test::slurp;
using brantel_test::spit;
using brantel_test::TempDir;
namespace fs = std::filesystem;

// The same list, in the same order, that ServerMarkers::keys gives for the name "Office-Mac".
// Tests compare the reported additions with it as a vector, so order counts.
const std::vector<std::string> kKeys{"127.0.0.1", "Office-Mac", "office-mac"};

// The file read back by an independent reader, as XML.
std::string asXml(const fs::path& file) {
    // The "-o -" pair sends the XML to standard output. If the conversion cannot be run, a failure
    // is recorded and empty text returned, for which valueOf answers "missing".
    auto r = brantel_platform::process::run("/usr/bin/plistutil",
                                            {"-i", file.string(), "-f", "xml", "-o", "-"});
    EXPECT_TRUE(r.ok() && r->success()) << file;
    return r.ok() ? r->out : "";
}

// The value under `key` in an XML dictionary: "true", "false", another element, or "missing".
std::string valueOf(const std::string& xml, const std::string& key) {
    auto at = xml.find("<key>" + key + "</key>");
    if (at == std::string::npos) return "missing";
    // The 11 is the length of "<key>" plus "</key>", 5 + 6, so the search starts just behind the
    // closing tag. For "nas" that is 14 characters after the match.
    auto open = xml.find('<', at + key.size() + 11);
    auto close = xml.find('>', open);
    auto element = xml.substr(open + 1, close - open - 1);
    // For <true/> the element text is "true/" and the slash is cut off; for <string>kept</string>
    // the answer is "string", the element's name and not its content.
    if (element == "true/" || element == "false/") return element.substr(0, element.size() - 1);
    return element;
}

// The body is the single element placed inside the plist. The assertion below leaves just this
// helper, so a failed conversion is recorded but the calling test goes on.
void writePlist(const fs::path& file, const std::string& body, bool binary) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n" +
        body + "\n</plist>\n";
    if (!binary) {
        spit(file, xml);
        return;
    }
    // The converter reads from a file, so the XML goes to a neighbour with ".xml" added to the
    // full name. It is removed afterwards to leave the planted file alone in its folder.
    auto source = file;
    source += ".xml";
    spit(source, xml);
    auto r = brantel_platform::process::run(
        "/usr/bin/plistutil", {"-i", source.string(), "-f", "bin", "-o", file.string()});
    ASSERT_TRUE(r.ok() && r->success());
    fs::remove(source);
}

// Uses lstat, so a symbolic link is described as itself and not as its target. On failure the
// caller gets a zeroed structure along with a recorded test failure.
struct stat statOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// The same seed gives the same 4096 bytes each time, so a test can call this again for the
// comparison instead of keeping a copy.
std::string randomBytes(unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(4096, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// The suffix is appended to the whole file name, giving "serverMarkers.plist.unreadable" and not a
// changed extension. It has to match the name that apply moves rejected files to.
fs::path asideOf(const fs::path& file) {
    auto p = file;
    p += ".unreadable";
    return p;
}

// What apply must leave when it had no usable file to start from: a regular file, private to its
// owner, in binary form, with each key true.
void expectFreshFile(const fs::path& file) {
    auto st = statOf(file);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(slurp(file).rfind("bplist00", 0), 0u);
    const auto xml = asXml(file);
    for (const auto& k : kKeys) EXPECT_EQ(valueOf(xml, k), "true") << k;
}

TEST(ServerMarkersTest, MissingFileGivesPrivateFolderAndBinaryListOfEveryKey) {
    TempDir dir;
    // Two folder levels are missing here, and both must be created with mode 0700, not just the
    // innermost one.
    const auto file = dir / "Group Containers/markers/serverMarkers.plist";
    auto added = ServerMarkers::apply(file, kKeys);
    ASSERT_TRUE(added.ok()) << added.error().text;
    EXPECT_EQ(*added, kKeys);
    EXPECT_EQ(statOf(dir / "Group Containers").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(file.parent_path()).st_mode & 07777, 0700u);
    expectFreshFile(file);
    EXPECT_TRUE(ServerMarkers::isComplete(file, kKeys));
}

TEST(ServerMarkersTest, CompleteFileIsNotRewritten) {
    TempDir dir;
    const auto file = dir / "serverMarkers.plist";
    ASSERT_TRUE(ServerMarkers::apply(file, kKeys).ok());
    const auto before = statOf(file);
    auto again = ServerMarkers::apply(file, kKeys);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
    const auto after = statOf(file);
    // Inode and modification time together catch both ways of writing: a replacement by rename
    // would change the inode, a rewrite in place the time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(ServerMarkers::isComplete(file, kKeys));
    // A single key that is not in the file makes it incomplete, and a file that does not exist
    // counts as incomplete too.
    EXPECT_FALSE(ServerMarkers::isComplete(file, {"127.0.0.1", "another-mac"}));
    EXPECT_FALSE(ServerMarkers::isComplete(dir / "missing.plist", kKeys));
}

TEST(ServerMarkersTest, FalseMarkerBecomesTrueAndOtherEntriesKeepTheirValues) {
    TempDir dir;
    const auto file = dir / "serverMarkers.plist";
    writePlist(file,
               "<dict><key>127.0.0.1</key><false/><key>fileserver</key><false/>"
               "<key>nas</key><true/><key>note</key><string>kept</string></dict>",
               /*binary=*/true);
    auto added = ServerMarkers::apply(file, {"127.0.0.1"});
    ASSERT_TRUE(added.ok()) << added.error().text;
    // A marker that was present but false is reported as added, just like one that was not there.
    EXPECT_EQ(*added, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(slurp(file).rfind("bplist00", 0), 0u);
    const auto xml = asXml(file);
    EXPECT_EQ(valueOf(xml, "127.0.0.1"), "true");
    // This entry was false as well but was not asked for, so it must stay false.
    EXPECT_EQ(valueOf(xml, "fileserver"), "false");
    EXPECT_EQ(valueOf(xml, "nas"), "true");
    // valueOf reports the element name here, so the text itself needs the separate search below.
    EXPECT_EQ(valueOf(xml, "note"), "string");
    EXPECT_NE(xml.find("<string>kept</string>"), std::string::npos);
}

TEST(ServerMarkersTest, XmlFileStaysXmlWithItsMode) {
    TempDir dir;
    const auto file = dir / "serverMarkers.plist";
    writePlist(file, "<dict><key>nas</key><true/></dict>", /*binary=*/false);
    // A mode other than the 0600 of a fresh file, so that keeping the old mode can be told from
    // setting a new one.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    auto added = ServerMarkers::apply(file, kKeys);
    ASSERT_TRUE(added.ok()) << added.error().text;
    EXPECT_EQ(*added, kKeys);
    EXPECT_EQ(slurp(file).rfind("<?xml", 0), 0u);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0644u);
    const auto xml = asXml(file);
    EXPECT_EQ(valueOf(xml, "nas"), "true");
    for (const auto& k : kKeys) EXPECT_EQ(valueOf(xml, k), "true");
}

TEST(ServerMarkersTest, UnreadableFilesAreQuarantinedWithTheirBytes) {
    TempDir dir;
    const auto file = dir / "serverMarkers.plist";
    const auto aside = asideOf(file);

    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> checkAside;
    };
    const auto first = randomBytes(1);
    const auto second = randomBytes(2);
    // The cases run in order in one folder, and the quarantined item of each is still there when
    // the next begins. Each later case therefore also shows that an older copy gives way, up to
    // the folder that replaces an empty file.
    const Case cases[] = {
        {"random bytes", [&] { spit(file, first); }, [&] { EXPECT_EQ(slurp(aside), first); }},
        {"random bytes again: the second copy replaces the first", [&] { spit(file, second); },
         [&] { EXPECT_EQ(slurp(aside), second); }},
        {"a list holding an array",
         [&] { writePlist(file, "<array><string>127.0.0.1</string></array>", true); },
         [&] { EXPECT_NE(asXml(aside).find("<array>"), std::string::npos); }},
        {"an empty file", [&] { spit(file, ""); }, [&] { EXPECT_EQ(statOf(aside).st_size, 0); }},
        {"a folder that cannot be read as a file",
         [&] {
             fs::create_directory(file);
             spit(file / "inside", "kept");
         },
         [&] { EXPECT_EQ(slurp(aside / "inside"), "kept"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        auto added = ServerMarkers::apply(file, kKeys);
        ASSERT_TRUE(added.ok()) << added.error().text;
        EXPECT_EQ(*added, kKeys);
        c.checkAside();
        expectFreshFile(file);
        // Frees the name for the next case; creating a folder there would fail while the fresh
        // file exists.
        fs::remove(file);
    }
}

TEST(ServerMarkersTest, PlantedLinksAreNeverFollowed) {
    TempDir dir;
    const auto file = dir / "markers/serverMarkers.plist";
    const auto aside = asideOf(file);
    const auto target = dir / "precious.plist";
    fs::create_directories(file.parent_path());
    // The target is a valid dictionary, so following the link would let the merge succeed and
    // change it. The saved bytes would then differ.
    writePlist(target, "<dict><key>nas</key><true/></dict>", /*binary=*/false);
    const auto precious = slurp(target);

    // A link at the file's own place: moved aside as it is, the target untouched.
    fs::create_symlink(target, file);
    auto added = ServerMarkers::apply(file, kKeys);
    ASSERT_TRUE(added.ok()) << added.error().text;
    EXPECT_EQ(*added, kKeys);
    EXPECT_TRUE(fs::is_symlink(aside));
    EXPECT_EQ(slurp(target), precious);
    expectFreshFile(file);
    EXPECT_FALSE(ServerMarkers::isComplete(aside, kKeys));

    // A link at the quarantine name: replaced, never written through.
    fs::remove(aside);
    fs::create_symlink(target, aside);
    // An unreadable file forces apply to use the quarantine name, where the planted link is
    // waiting.
    spit(file, randomBytes(3));
    added = ServerMarkers::apply(file, kKeys);
    ASSERT_TRUE(added.ok()) << added.error().text;
    EXPECT_FALSE(fs::is_symlink(aside));
    EXPECT_EQ(slurp(aside), randomBytes(3));
    EXPECT_EQ(slurp(target), precious);
    expectFreshFile(file);
}

TEST(ServerMarkersTest, MergeIsPure) {
    // An empty optional as input stands for a missing file. In the result, data holds the bytes to
    // write, or nothing when no write is needed, and added lists the keys that were set.
    auto missing = ServerMarkers::merge(std::nullopt, {});
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->data.has_value());  // a missing file is always written
    EXPECT_TRUE(missing->added.empty());

    auto notPlist = ServerMarkers::merge(std::string("not a property list"), kKeys);
    ASSERT_FALSE(notPlist.ok());
    EXPECT_EQ(ServerMarkers::text(notPlist.error()), "unreadable");

    // The old text form cannot be read by the library here: it reads as not a property list.
    auto openStep = ServerMarkers::merge(std::string("{ \"127.0.0.1\" = 1; }"), kKeys);
    ASSERT_FALSE(openStep.ok());
    EXPECT_EQ(openStep.error(), ServerMarkers::MergeError::unreadable);

    auto fresh = ServerMarkers::merge(std::nullopt, kKeys);
    ASSERT_TRUE(fresh.ok());
    // This is a readable property list whose top element is an array, so it gets its own error
    // instead of "unreadable".
    auto array = ServerMarkers::merge(
        std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"), kKeys);
    ASSERT_FALSE(array.ok());
    EXPECT_EQ(ServerMarkers::text(array.error()), "notADictionary");
    // The merge's own output goes back in. With each key already true there is nothing to write
    // and nothing added.
    auto complete = ServerMarkers::merge(fresh->data, kKeys);
    ASSERT_TRUE(complete.ok());
    EXPECT_EQ(complete->data, std::nullopt);
    EXPECT_TRUE(complete->added.empty());
}

TEST(ServerMarkersTest, KeysFromTheLocalHostName) {
    const std::string sixtyThree(63, 'm'), sixtyFour(64, 'm');
    // The loopback address comes first and is there even without a usable name. A name already in
    // lower case is not listed twice. 63 characters, the longest DNS label, are accepted and 64
    // are not; a dot, a space or a non-ASCII byte also drops the name.
    const struct {
        std::optional<std::string> name;
        std::vector<std::string> keys;
    } cases[] = {
        {"Office-Mac", {"127.0.0.1", "Office-Mac", "office-mac"}},
        {"office-mac", {"127.0.0.1", "office-mac"}},
        {sixtyThree, {"127.0.0.1", sixtyThree}},
        {"office.local", {"127.0.0.1"}},
        {"Office Mac", {"127.0.0.1"}},
        {"B\xC3\xBCro", {"127.0.0.1"}},
        {sixtyFour, {"127.0.0.1"}},
        {"", {"127.0.0.1"}},
        {std::nullopt, {"127.0.0.1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerMarkers::keys(c.name), c.keys) << c.name.value_or("(none)");
}

TEST(MarkersStateTest, ReadsClassifyTheFile) {
    auto dict = ServerMarkers::merge(std::nullopt, {"127.0.0.1"});
    ASSERT_TRUE(dict.ok());
    const std::string array = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    // The outcome depends on what was read and not on the earlier state: no file gives absent, a
    // dictionary present, and an array or garbage quarantined.
    for (auto from : {MarkersState::present, MarkersState::absent, MarkersState::quarantined}) {
        EXPECT_EQ(MarkersState::next(from, MarkersState::Event::read(std::nullopt)),
                  MarkersState::absent);
        EXPECT_EQ(MarkersState::next(from, MarkersState::Event::read(*dict->data)),
                  MarkersState::present);
        EXPECT_EQ(MarkersState::next(from, MarkersState::Event::read(array)),
                  MarkersState::quarantined);
        EXPECT_EQ(MarkersState::next(from, MarkersState::Event::read("garbage")),
                  MarkersState::quarantined);
    }

    auto parsed = readMarkerDictionary(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><true/><key>b</key>"
        "<false/><key>c</key><integer>1</integer></dict></plist>");
    ASSERT_TRUE(parsed);
    using KS = MarkersState::KeyState;
    // Only a boolean true counts as present. False, the integer 1, a key not in the dictionary and
    // no dictionary at all are each absent.
    EXPECT_EQ(MarkersState::keyState(parsed, "a"), KS::present);
    EXPECT_EQ(MarkersState::keyState(parsed, "b"), KS::absent);
    EXPECT_EQ(MarkersState::keyState(parsed, "c"), KS::absent);
    EXPECT_EQ(MarkersState::keyState(parsed, "d"), KS::absent);
    EXPECT_EQ(MarkersState::keyState(std::nullopt, "a"), KS::absent);
}

ActivationRequest request(int64_t port, std::string share) {
    ActivationRequest r;
    r.port = port;
    r.share = std::move(share);
    r.user = "timemachine";
    return r;
}

TEST(HostCommandsTest, DestinationURL) {
    // 445 is the standard SMB port and is left out of the URL; another port, such as 1445, is
    // written after the host.
    EXPECT_EQ(HostCommands::destinationURL(request(445, "BrantelTM")),
              "smb://timemachine@127.0.0.1/BrantelTM");
    EXPECT_EQ(HostCommands::destinationURL(request(1445, "BrantelTM")),
              "smb://timemachine@127.0.0.1:1445/BrantelTM");
}

TEST(HostCommandsTest, DestinationListingNamesTheShare) {
    const auto r = request(445, "BrantelTM");
    const struct {
        const char* output;
        bool lists;
    } cases[] = {
        {"URL          : smb://someone@127.0.0.1:1445/branteltm", true},
        {"Name : Other\nURL : smb://timemachine@127.0.0.1/BRANTELTM\nKind : Network", true},
        {"\n\nURL : smb://x@127.0.0.1/BrantelTM\n", true},
        {"URL : smb://timemachine@127.0.0.1/BrantelTM2", false},
        {"URL : smb://timemachine@127.0.0.1/xBrantelTM", false},
        {"URL : smb://timemachine@192.168.1.4/BrantelTM", false},
        {"Mount Point : /Volumes/BrantelTM 127.0.0.1/BrantelTM", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostCommands::destinationInfoLists(c.output, r), c.lists) << c.output;
}

// Expected specifications are written out in full, so argument order is checked too. The last
// comparison shows inSession making setpriv the executable and moving the original program and its
// arguments behind the user and group options.
TEST(HostCommandsTest, CommandLines) {
    const HostTools tools;
    EXPECT_EQ(HostCommands::unmount("/var/run/seed", true),
              (CommandSpec{"/usr/bin/umount", {"-f", "/var/run/seed"}}));
    EXPECT_EQ(HostCommands::unmount("/var/run/seed", false),
              (CommandSpec{"/usr/bin/umount", {"/var/run/seed"}}));
    EXPECT_EQ(HostCommands::restartNetAuth(),
              (CommandSpec{"/usr/bin/killall", {"NetAuthSysAgent"}}));
    EXPECT_EQ(HostCommands::destinationInfo().arguments,
              std::vector<std::string>{"destinationinfo"});
    EXPECT_EQ(HostCommands::destinationInfo().executable, tools.path(HostTool::tmutil));

    // A changed tool path alters the executable of commands built with this table; calls without a
    // table, as above, use the defaults.
    HostTools moved;
    moved.setPath(HostTool::umount, "/opt/test/umount");
    EXPECT_EQ(HostCommands::unmount("/m", false, moved).executable, "/opt/test/umount");

    // nobody's primary group is nogroup on this system
    EXPECT_EQ((CommandSpec{"/usr/bin/id", {"-u", "-n"}}).inSession(65534),
              (CommandSpec{
                  "/usr/bin/setpriv",
                  {"--reuid=65534", "--regid=65534", "--init-groups", "/usr/bin/id", "-u", "-n"}}));
}

}  // namespace
