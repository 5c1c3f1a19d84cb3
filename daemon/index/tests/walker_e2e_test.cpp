// The index from end to end: sparse bundles made from the test images' files under a share
// folder are indexed by the index command and by refresh passes, and every question of the tool
// surface is answered with its document, also when the bands live only in the bucket.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/index/apfs/checkpoint.hpp"
#include "daemon/index/apfs/volume.hpp"
#include "daemon/index/apfs/walk.hpp"
#include "daemon/index/bundle_index.hpp"
#include "daemon/index/bundles.hpp"
#include "daemon/index/hfs_catalog.hpp"
#include "daemon/index/hfs_volume.hpp"
#include "daemon/index/index_command.hpp"
#include "daemon/index/scheduler.hpp"
#include "daemon/index/tests/apfs_fixture.hpp"
#include "daemon/index/tests/apfs_test_support.hpp"
#include "daemon/index/tests/hfs_fixture.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "tests/support/s3rver_process.hpp"
#include "daemon/control/tools_routes.hpp"
#include "base/digest.hpp"
#include "engine/objectstore/r2.hpp"
#include "engine/objectstore/transport.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = brantel_apfs_fixture;
using namespace brantel_daemon;
using brantel_engine::wire::Bytes;
using brantel_index_test::TempDir;
using brantel_index_test::testdata_path;
using nlohmann::json;

// The share's folder below the data root. Paths given to preview_text for live files start after
// "volumes/", for example "0123456789abcdef/tm/readme.txt".
constexpr const char* kShare = "volumes/0123456789abcdef/tm";
constexpr const char* kApfsStamp = "2024-05-01-120000";
constexpr const char* kHfsStamp = "2024-04-01-090000";
// The two stamps read as UTC: 2024-05-01 12:00:00 is 1714564800 and 2024-04-01 09:00:00 is
// 1711962000. The answers' "moment" fields are checked against these, so stamp and number must
// change together.
constexpr std::int64_t kApfsTime = 1714564800;
constexpr std::int64_t kHfsTime = 1711962000;
// Paths as lists of components, the form both readers take. Three files per image give the "3
// files" and the total of 6 that the tests expect.
const std::vector<std::vector<std::string>> kFiles = {
    {"a_directory", "a_file"}, {"a_directory", "another_file"}, {"passwords.txt"}};

std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The test image's files as our APFS reader reads them out of apfs.raw.
std::map<std::string, std::string> apfs_raw_files() {
    // The image is served from memory in bands of 1 MiB, so no bundle is needed to read the
    // contents that the tests later expect from one.
    auto source = std::make_shared<brantel_apfs_test::MemoryBands>(
        brantel_apfs_test::read_file(testdata_path("images/apfs.raw")), 1 << 20);
    const Bytes head = *source->read_band(0, 0, 1 << 20);
    const auto start = **index::apfs::checkpoint::container_start(source, 1 << 20, head);
    const auto c = *index::apfs::volume::Container::open(source, 1 << 20, start);
    const auto v = *c.volume(c.volume_oids[0]);
    index::apfs::walk::NodeCache cache;
    // In APFS the root folder is an entry named "root" under the parent number 1.
    const auto root = **v.find_child(cache, 1, "root");
    std::map<std::string, std::string> out;
    for (const auto& comps : kFiles) {
        // The read can fail or find no file, so both are checked before the two stars unwrap the
        // bytes.
        auto body = v.read_below(cache, root, comps, 4096);
        EXPECT_TRUE(body.ok() && *body);
        std::string path;
        // Joins the components with slashes and no leading one, so the map's keys can be appended
        // to a folder's path.
        for (const auto& c : comps) path += (path.empty() ? "" : "/") + c;
        out[path] = text_of(**body);
    }
    return out;
}

// The same files as our HFS+ reader reads them out of hfsplus.raw.
std::map<std::string, std::string> hfs_raw_files() {
    const auto image = brantel_apfs_test::read_file(testdata_path("images/hfsplus.raw"));
    // Goes through the HFS+ side of the index: probe the volume, open its catalog, then look up
    // each file from the root folder.
    const auto volume = *index::walker::probe_volume(brantel_hfs_test::memory_bands(image), 65536);
    const auto catalog = *index::walker::CatalogDescender::open(volume);
    std::map<std::string, std::string> out;
    for (const auto& comps : kFiles) {
        const auto file = *index::walker::find_file(catalog, index::walker::kRootFolderId, comps);
        EXPECT_TRUE(file);
        std::string path;
        for (const auto& c : comps) path += (path.empty() ? "" : "/") + c;
        out[path] = text_of(*index::walker::read_file_data(volume, *file, 4096));
    }
    return out;
}

// Sets access and modification time alike, in whole seconds.
void set_mtime(const fs::path& p, std::int64_t t) {
    struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// An APFS Time Machine bundle: one snapshot holding apfs.raw's files below "Macintosh HD".
bool make_apfs_bundle(const fs::path& bundle, const std::map<std::string, std::string>& files) {
    // No result here makes the function return false, which the fixture reports as a missing
    // mkapfs.
    auto base = fx::empty_container();
    if (!base) return false;
    // The folder inside the snapshot carries another time than the snapshot's name, 115900 against
    // 120000. The expected answers use the latter and start their paths at "Macintosh HD", so this
    // folder must show up in neither.
    const std::string scope = "2024-05-01-115900.previous";
    fx::Snapshot s;
    s.name = std::string("com.apple.TimeMachine.") + kApfsStamp + ".backup";
    // Each folder is listed after its parent.
    s.tree.dirs = {scope, scope + "/Macintosh HD", scope + "/Macintosh HD/a_directory"};
    for (const auto& [path, body] : files) {
        s.tree.files.push_back(
            {scope + "/Macintosh HD/" + path, fx::Bytes(body.begin(), body.end()), kApfsTime});
    }
    // Lies beside the dated folder, not in it. The snapshot is still expected to count 3 files, so
    // this one must not be indexed.
    s.tree.files.push_back({"backup_manifest.plist", fx::Bytes{'<', 'p', '/', '>'}, kApfsTime});
    fx::Volume v;
    v.snapshots = {s};
    v.live = s.tree;
    std::string why;
    auto img = fx::build(*base, {v}, &why);
    if (!img) return false;
    brantel_apfs_test::write_bundle(bundle, img->flat(), 8 << 20);
    return true;
}

// An HFS+ Time Machine bundle made by xorriso: one dated folder holding hfsplus.raw's files.
bool make_hfs_bundle(const fs::path& work, const fs::path& bundle,
                     const std::map<std::string, std::string>& files) {
    if (!fs::exists("/usr/bin/xorriso")) return false;
    const fs::path src = work / "hfs-src";
    for (const auto& [path, body] : files) {
        const fs::path p = src / kHfsStamp / "Macintosh HD" / path;
        fs::create_directories(p.parent_path());
        // The unnamed stream is closed at the end of the statement, so the file is complete on
        // disk before xorriso reads it.
        std::ofstream(p) << body;
    }
    // Set after the files are in place, because creating something in a folder renews its time.
    // This time is what list_snapshots later reports as the HFS+ snapshot's moment.
    set_mtime(src / kHfsStamp, kHfsTime);
    const fs::path iso = work / "hfs.iso";
    // Runs through the shell, hence the quotes around the paths. The output is thrown away, and
    // only the exit status tells whether the image was made.
    const std::string cmd = "xorriso -as mkisofs -hfsplus -quiet -o '" + iso.string() + "' '" +
                            src.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    brantel_apfs_test::write_bundle(bundle, brantel_apfs_test::read_file(iso.string()), 65536);
    return true;
}

struct Run {
    int code;
    std::string out, err;
};
// Runs the command in this process with string streams, so a test can check exit code, output and
// error text without starting a program.
Run run_index(const std::vector<std::string>& args, const index::IndexCommandContext& ctx) {
    std::ostringstream out, err;
    const int code = index::run_index(args, ctx, out, err);
    return {code, out.str(), err.str()};
}

// Sends a question as the JSON text the route takes, so parsing the request is part of what is
// tested.
control::RouteAnswer ask(const control::ToolSurface& s, const json& body) {
    return control::tools_route(s, body.dump());
}

class WalkerEndToEnd : public ::testing::Test {
  protected:
    // Reads the expected contents out of the raw images first, then builds both bundles from them
    // in the share. A missing tool skips the test instead of failing it; GTEST_SKIP leaves SetUp
    // at once and the test body does not run.
    void SetUp() override {
        apfs_files = apfs_raw_files();
        hfs_files = hfs_raw_files();
        // These texts are 53 and 22 bytes long, the lengths that the previews and search lines
        // below must report.
        ASSERT_EQ(apfs_files["a_directory/a_file"],
                  "This is a text file.\n\nWe should be able to parse it.\n");
        ASSERT_EQ(hfs_files["a_directory/another_file"], "This is another file.\n");
        share = root.path() / kShare;
        fs::create_directories(share);
        if (!make_apfs_bundle(share / "APFS.sparsebundle", apfs_files)) {
            GTEST_SKIP() << "mkapfs is not installed";
        }
        if (!make_hfs_bundle(root.path(), share / "HFS.sparsebundle", hfs_files)) {
            GTEST_SKIP() << "xorriso is not installed";
        }
        ctx.data_root = root.path();
    }

    // Declared first and so destroyed last: the folder goes only after the other members.
    TempDir root;
    fs::path share;
    std::map<std::string, std::string> apfs_files, hfs_files;
    index::IndexCommandContext ctx;
};

TEST_F(WalkerEndToEnd, CommandLineBuildsListsAndSearches) {
    // No arguments at all builds the index, as "build" does.
    auto r = run_index({}, ctx);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "indexed 2 snapshots, 6 file entries from 2 bundles\n");

    r = run_index({"status"}, ctx);
    EXPECT_EQ(r.code, 0);
    // status lists the oldest snapshot first, while search below puts the newest first.
    EXPECT_EQ(r.out, std::string(kHfsStamp) + "\t3 files\n" + kApfsStamp + "\t3 files\n");

    // The blanks around the term and the empty argument must not change what is found.
    r = run_index({"search", " another ", ""}, ctx);
    EXPECT_EQ(r.code, 0);
    // Newest snapshot first; each line: snapshot/path, size, modification time.
    const std::string apfs_line =
        std::string(kApfsStamp) + "/Macintosh HD/a_directory/another_file\t22 bytes\t1714564800\n";
    EXPECT_EQ(r.out.substr(0, apfs_line.size()), apfs_line) << r.out;
    // The line is compared only up to the size: make_hfs_bundle sets the time of the dated folder
    // but not of the files, so theirs depends on when the test ran.
    EXPECT_NE(r.out.find(std::string("\n") + kHfsStamp +
                         "/Macintosh HD/a_directory/another_file\t22 bytes\t"),
              std::string::npos)
        << r.out;
    r = run_index({"search", "nothing-like-this"}, ctx);
    EXPECT_EQ(r.out, "no matches for \"nothing-like-this\"\n");

    // A second build writes the APFS snapshot again and skips the unchanged HFS+ stamp; both
    // stay listed.
    r = run_index({"build"}, ctx);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(run_index({"status"}, ctx).out,
              std::string(kHfsStamp) + "\t3 files\n" + kApfsStamp + "\t3 files\n");
}

TEST_F(WalkerEndToEnd, TheRawImagesThemselvesHoldNoBackup) {
    // The bare test images are volumes, not Time Machine backups: the HFS+ one yields no
    // snapshot, the APFS one is refused as unsupported.
    TempDir other;
    const fs::path s = other.path() / kShare;
    brantel_apfs_test::write_bundle(
        s / "B.sparsebundle", brantel_apfs_test::read_file(testdata_path("images/hfsplus.raw")),
        1 << 20);
    // A data root of its own, so the bundles that the fixture built in the share do not count
    // here.
    index::IndexCommandContext c{other.path(), nullptr, {}};
    auto r = run_index({"build"}, c);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "indexed 0 snapshots, 0 file entries from 1 bundle\n");

    brantel_apfs_test::write_bundle(s / "A.sparsebundle",
                                    brantel_apfs_test::read_file(testdata_path("images/apfs.raw")),
                                    1 << 20);
    // "B.sparsebundle" is still there and readable, but one unsupported bundle is enough for exit
    // code 1. The text after the prefix is left open.
    r = run_index({"build"}, c);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("indexing " + (s / "A.sparsebundle").string() +
                         " failed: unsupported volume format: "),
              std::string::npos)
        << r.err;
}

TEST_F(WalkerEndToEnd, EveryVerbIsAnsweredWithItsDocument) {
    control::ToolSurface surface;
    // A surface starts without a store and answers 503 until one is attached. The refresh route
    // then builds the index and attaches the store to this surface.
    EXPECT_EQ(ask(surface, {{"verb", "list_snapshots"}}).status, 503);
    const auto refreshed = control::index_refresh_route({root.path(), nullptr}, surface);
    ASSERT_EQ(refreshed, (control::RouteAnswer{200, R"({"refreshed":true,"snapshots":2})"}));
    ASSERT_TRUE(surface.store());

    auto a = ask(surface, {{"verb", "list_snapshots"}});
    EXPECT_EQ(a.status, 200);
    // Compared as text and not as parsed JSON, so the order of the fields is fixed as well. The
    // oldest snapshot comes first.
    EXPECT_EQ(a.body, std::string(R"({"answer":"snapshots","rows":[{"snapshot":")") + kHfsStamp +
                          R"(","moment":)" + std::to_string(kHfsTime) +
                          R"(,"files":3},{"snapshot":")" + kApfsStamp + R"(","moment":)" +
                          std::to_string(kApfsTime) + R"(,"files":3}]})");

    // "passw" is enough because search terms match as prefixes. Both backups hold the file, and
    // the APFS one is newer, so it leads.
    a = ask(surface, {{"verb", "search_files"}, {"terms", "passw"}});
    const json hits = json::parse(a.body);
    EXPECT_EQ(hits["answer"], "hits");
    ASSERT_EQ(hits["rows"].size(), 2u);
    EXPECT_EQ(hits["rows"][0]["snapshot"], kApfsStamp);
    EXPECT_EQ(hits["rows"][0]["path"], "Macintosh HD/passwords.txt");
    EXPECT_EQ(hits["rows"][0]["name"], "passwords.txt");
    EXPECT_EQ(hits["rows"][0].size(), 5u);  // no is_dir

    a = ask(surface, {{"verb", "file_versions"}, {"name", "a_file"}});
    const json versions = json::parse(a.body);
    EXPECT_EQ(versions["answer"], "versions");
    EXPECT_EQ(versions["truncated"], false);
    EXPECT_EQ(versions["rows"].size(), 2u);
    // file_versions wants the whole name, so a prefix that search_files would accept is not found.
    EXPECT_EQ(ask(surface, {{"verb", "file_versions"}, {"name", "a_fil"}}).body,
              R"({"answer":"not_found"})");

    // Previews come out of both bundles' images.
    const std::string apfs_path = std::string(kApfsStamp) + "/Macintosh HD/a_directory/a_file";
    // A preview path into a backup is the snapshot's stamp followed by the path inside that
    // snapshot.
    a = ask(surface, {{"verb", "preview_text"}, {"path", apfs_path}});
    EXPECT_EQ(a.body, R"({"answer":"preview","bytes":53,"truncated":false,"text":)" +
                          index::verbs::json_string(apfs_files["a_directory/a_file"]) + "}");
    // The limit arrives as a string with a plus sign and is still taken as 7. "This is" has seven
    // characters, and the answer says that it was cut.
    a = ask(surface, {{"verb", "preview_text"}, {"path", apfs_path}, {"max_bytes", "+7"}});
    EXPECT_EQ(a.body, R"({"answer":"preview","bytes":7,"truncated":true,"text":"This is"})");
    a = ask(surface, {{"verb", "preview_text"},
                      {"path", std::string(kHfsStamp) + "/Macintosh HD/a_directory/another_file"}});
    EXPECT_EQ(
        a.body,
        R"({"answer":"preview","bytes":22,"truncated":false,"text":"This is another file.\n"})");
    a = ask(surface, {{"verb", "preview_text"}, {"path", std::string(kHfsStamp) + "/nope"}});
    EXPECT_EQ(a.body, R"({"answer":"not_found"})");

    // A live file of the share comes first.
    std::ofstream(share / "readme.txt") << "live\r\n";
    // "bytes" counts the 6 bytes of the file, carriage return included. In the text that carriage
    // return becomes the replacement character, three bytes in UTF-8, while the newline is kept.
    a = ask(surface, {{"verb", "preview_text"}, {"path", "0123456789abcdef/tm/readme.txt"}});
    EXPECT_EQ(a.body,
              "{\"answer\":\"preview\",\"bytes\":6,\"truncated\":false,\"text\":"
              "\"live\xEF\xBF\xBD\\n\"}");

    a = ask(surface, {{"verb", "open_in_time_machine"},
                      {"snapshot", kApfsStamp},
                      {"path", "Macintosh HD/a_directory/a_file"}});
    EXPECT_EQ(a.body, std::string(R"({"answer":"open_time_machine","snapshot":")") + kApfsStamp +
                          R"(","path":"Macintosh HD/a_directory/a_file","moment":)" +
                          std::to_string(kApfsTime) + "}");
    // The folder exists in the snapshot, but the verb answers only for files.
    a = ask(surface, {{"verb", "open_in_time_machine"},
                      {"snapshot", kApfsStamp},
                      {"path", "Macintosh HD/a_directory"}});
    EXPECT_EQ(a.body, R"({"answer":"not_found"})");
}

TEST_F(WalkerEndToEnd, PathsLeavingTheVolumesTreeAreRefused) {
    control::ToolSurface surface;
    // Without this pass the surface has no store, and each question would get 503 instead of the
    // refusals under test.
    ASSERT_EQ(control::index_refresh_route({root.path(), nullptr}, surface).status, 200);
    // A sibling whose name starts with the tree's name, reached through links in the share.
    fs::create_directories(root.path() / "volumes2");
    // "volumes2" begins with the text "volumes", so comparing resolved paths as plain strings
    // would take this file for one inside the tree. The comparison has to respect whole
    // components.
    std::ofstream(root.path() / "volumes2/secret.txt") << "secret";
    // One link is the last component of the asked path and the other a folder on the way to it, so
    // both places must be resolved.
    fs::create_symlink(root.path() / "volumes2/secret.txt", share / "escape.txt");
    fs::create_symlink(root.path() / "volumes2", share / "sibling");

    // Two kinds of refusal: a path that is wrong as written gets status 422, whereas one that only
    // turns out to leave the tree once its links are resolved gets 200 with a "refused" answer.
    const struct {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"../volumes2/secret.txt", 422,
         R"({"error":"refused","detail":"path_escape: component `..` in \"../volumes2/secret.txt\" escapes the volumes tree"})"},
        {"/etc/hosts", 422,
         R"({"error":"refused","detail":"path_escape: absolute path \"/etc/hosts\" escapes the volumes tree"})"},
        {"./a", 422,
         R"({"error":"refused","detail":"path_escape: component `.` in \"./a\" is not a file path"})"},
        {"0123456789abcdef/tm/escape.txt", 200,
         R"({"answer":"refused","detail":"path_escape: \"0123456789abcdef/tm/escape.txt\" resolves outside the volumes tree"})"},
        {"0123456789abcdef/tm/sibling/secret.txt", 200,
         R"({"answer":"refused","detail":"path_escape: \"0123456789abcdef/tm/sibling/secret.txt\" resolves outside the volumes tree"})"},
    };
    for (const auto& c : cases) {
        const auto a = ask(surface, {{"verb", "preview_text"}, {"path", c.path}});
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
    }
    // The same rule for the other verb that takes a path: a ".." in the middle is refused with
    // 422, not answered as not found.
    const auto a =
        ask(surface,
            {{"verb", "open_in_time_machine"}, {"snapshot", kApfsStamp}, {"path", "a/../../b"}});
    EXPECT_EQ(a.status, 422);
}

// Not a check of its own: the peer script tests/peer/60-index.sh runs this case with
// BRANTEL_PEER_BUNDLES_DIR naming a folder of a running daemon's share, and gets there the same
// two bundles holding real backups that the cases above index. Skipped when the variable is unset.
TEST(IndexPeerFixture, WriteBundlesForPeerScript) {
    const char* dir = std::getenv("BRANTEL_PEER_BUNDLES_DIR");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "BRANTEL_PEER_BUNDLES_DIR is not set";
    const fs::path out = dir;
    fs::create_directories(out);
    TempDir work;
    // Asserts where the fixture would skip: the script needs both bundles, so a missing tool has
    // to show as a failure.
    ASSERT_TRUE(make_apfs_bundle(out / "APFS.sparsebundle", apfs_raw_files())) << "mkapfs";
    ASSERT_TRUE(make_hfs_bundle(work.path(), out / "HFS.sparsebundle", hfs_raw_files()))
        << "xorriso";
}

// Bucket and access key here must equal those the test starts its server with, or the server
// refuses the requests.
std::shared_ptr<const brantel_engine::r2::Client> client_for(const std::string& endpoint,
                                                             const std::string& secret) {
    auto c = std::make_shared<brantel_engine::r2::Client>(
        endpoint, "tm-bucket", "AKWALKERTEST", secret,
        std::make_unique<brantel_engine::transport::HttpsTransport>());
    // Replaces the client's waiting with a function that returns at once, so pauses between tries
    // cost the test no time.
    c->set_wait_for_test([](std::chrono::milliseconds) {});
    return c;
}

TEST_F(WalkerEndToEnd, PreviewsReadBandsHeldOnlyInTheBucketAfterARefreshPass) {
    if (!brantel_test::s3rver_installed()) GTEST_SKIP() << "the S3 server is not installed";
    // A new secret for each run: 16 random bytes, written as 32 hexadecimal characters, are shared
    // by the server and the client.
    Bytes key(16);
    brantel_engine::crypto::random_bytes(key);
    const std::string secret = brantel_engine::wire::to_hex(key);
    brantel_test::S3rverProcess server("tm-bucket", "AKWALKERTEST", secret);
    ASSERT_TRUE(server.running());
    const auto client = client_for(server.endpoint(), secret);
    // Bucket keys are built from this prefix, the bundle, "bands" and the band's file name, for
    // example "tm/0123456789abcdef/APFS.sparsebundle/bands/0". The index must look under the same
    // prefix to find them.
    const std::string prefix = "tm/0123456789abcdef";

    // Every band goes to the bucket and leaves the local disk, as after uploads completed.
    for (const auto* name : {"APFS.sparsebundle", "HFS.sparsebundle"}) {
        // Only the bands are moved. Each bundle's Info.plist stays in the share, so the bundles
        // can still be found and measured locally.
        for (const auto& e : fs::directory_iterator(share / name / "bands")) {
            const Bytes band = brantel_apfs_test::read_file(e.path().string());
            ASSERT_TRUE(
                client
                    ->put_object(prefix + "/" + name + "/bands/" + e.path().filename().string(),
                                 band)
                    .ok());
            // Reached only when the upload succeeded, since the assertion above leaves the test
            // otherwise.
            fs::remove(e.path());
        }
    }
    const auto remote = index::store::RemoteBands::over(prefix, client);
    auto surface = std::make_shared<control::ToolSurface>();
    auto driver = index::scheduler::make_driver(root.path(), remote, surface, nullptr, nullptr);
    // Performs one pass by hand: phase ready and action run go in with a fixed time. Afterwards
    // the driver must be idle, and the store it opened is attached to the surface that the
    // questions below use.
    const auto action = driver.perform(
        {index::scheduler::IndexRefreshPhase::ready(), index::scheduler::RefreshAction::run()},
        1700000000);
    EXPECT_EQ(action, index::scheduler::RefreshAction::keep());
    ASSERT_EQ(driver.state, index::scheduler::IndexRefreshPhase::idle());

    const std::string apfs_path = std::string(kApfsStamp) + "/Macintosh HD/a_directory/a_file";
    const std::string hfs_path = std::string(kHfsStamp) + "/Macintosh HD/a_directory/another_file";
    // One preview from each bundle, because APFS and HFS+ are read by different code over the same
    // remote bands.
    auto a = ask(*surface, {{"verb", "preview_text"}, {"path", apfs_path}});
    EXPECT_EQ(json::parse(a.body)["text"], apfs_files["a_directory/a_file"]) << a.body;
    a = ask(*surface, {{"verb", "preview_text"}, {"path", hfs_path}});
    EXPECT_EQ(json::parse(a.body)["text"], "This is another file.\n") << a.body;

    // A store without the bucket reads zeros where the bands were: no preview.
    control::ToolSurface bare;
    // Opens the index file which the pass above wrote, but without the bucket. The path is still
    // known, only its bytes are out of reach.
    bare.attach(index::store::IndexStore::open_read_only(root.path() / "index.sqlite3",
                                                         root.path() / "volumes")
                    .value());
    a = ask(bare, {{"verb", "preview_text"}, {"path", apfs_path}});
    // Checks just that the file's text is absent and leaves the exact answer open.
    EXPECT_EQ(a.body.find("This is a text file"), std::string::npos) << a.body;

    // The on-demand pass attaches the bucket to the store it opens as well.
    control::ToolSurface fresh;
    // Same bucket, but through the route instead of the driver, so each of the two ways to refresh
    // must pass it on to the store.
    ASSERT_EQ(control::index_refresh_route({root.path(), remote}, fresh).status, 200);
    a = ask(fresh, {{"verb", "preview_text"}, {"path", hfs_path}});
    EXPECT_EQ(json::parse(a.body)["text"], "This is another file.\n") << a.body;
}

}  // namespace
