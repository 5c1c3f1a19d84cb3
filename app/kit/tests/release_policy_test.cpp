// The release policy's decision and version comparison, the feed fetch against a scripted server
// on 127.0.0.1, the update-feed wiring check, and what the build says about itself.
#include "app/kit/release_policy.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/kit/build_info.hpp"
#include "tests/support/scripted_server.hpp"
#include "app/kit/web_address.hpp"

namespace BrantelKit {
namespace {

using Verdict = ReleasePolicy::Verdict;
using Floor = ReleasePolicy::Floor;
using Presentation = ReleasePolicy::LaunchPresentation;

// A feed that cannot be read is recorded as a failure, and the unchecked verdict then lets the
// rest of the table run instead of reaching for a value that is not there.
Verdict decide(const std::string& feed, const std::string& version, std::int64_t build) {
    auto r = ReleasePolicy::evaluate(feed, version, build);
    EXPECT_TRUE(r.ok()) << feed;
    return r.ok() ? r.value().verdict() : Verdict::unchecked();
}

// This floor is shared by the decision table and both fetch tests. It has both keys and no
// critical flag, so it reads as not critical.
const char* kFloor = R"({"recall":{"minimum_version":"1.2","minimum_build":10}})";

TEST(ReleasePolicy, DecisionTable) {
    struct Case {
        const char* feed;
        const char* version;
        std::int64_t build;
        Verdict expected;
    };
    // Falling short on either number is enough for an update: 1.1.9 has a high enough build and
    // 1.3 a high enough version, yet both are below the floor, while exactly 1.2 and 10 passes. A
    // floor with one of its keys missing is ignored. A recall applies when version and build both
    // match, so a feed without one of them revokes nothing. An empty reason is kept; a missing one
    // gets the standard sentence.
    const Case cases[] = {
        {R"({"version":"1.0","build":5})", "1.0", 5, Verdict::allowed()},
        {kFloor, "1.1.9", 12, Verdict::updateRequired(Floor{"1.2", 10, false})},
        {kFloor, "1.3", 9, Verdict::updateRequired(Floor{"1.2", 10, false})},
        {kFloor, "1.2", 10, Verdict::allowed()},
        {R"({"recall":{"minimum_version":"1.2","minimum_build":10,"critical":true}})", "1.0", 1,
         Verdict::updateRequired(Floor{"1.2", 10, true})},
        {R"({"recall":{"minimum_version":"9.0"}})", "1.0", 1, Verdict::allowed()},
        {R"({"recall":{"minimum_build":99,"critical":true}})", "1.0", 1, Verdict::allowed()},
        {R"({"version":"1.0","build":5,"recall":{"revoked":true,"revocation_reason":"Bad"}})",
         "1.0", 5, Verdict::revoked("Bad")},
        {R"({"version":"1.0","build":5,"recall":{"revoked":true,"revocation_reason":""}})", "1.0",
         5, Verdict::revoked("")},
        {R"({"version":"1.0","build":5,"recall":{"revoked":true}})", "1.0", 5,
         Verdict::revoked("This build was recalled.")},
        {R"({"version":"1.0","build":6,"recall":{"revoked":true}})", "1.0", 5, Verdict::allowed()},
        {R"({"version":"1.1","build":5,"recall":{"revoked":true}})", "1.0", 5, Verdict::allowed()},
        {R"({"build":5,"recall":{"revoked":true}})", "1.0", 5, Verdict::allowed()},
        {R"({"version":"1.0","recall":{"revoked":true,"minimum_version":"2","minimum_build":1}})",
         "1.0", 5, Verdict::updateRequired(Floor{"2", 1, false})},
        // Recalled and below the floor: the recall wins.
        {R"({"version":"1.0","build":5,"recall":{"revoked":true,"minimum_version":"2",
             "minimum_build":9,"critical":true,"revocation_reason":"R"}})",
         "1.0", 5, Verdict::revoked("R")},
        // Null counts as missing; unknown keys are ignored.
        {R"({"version":null,"extra":[1],"recall":{"revoked":null,"minimum_version":"1",
             "minimum_build":null}})",
         "0.1", 0, Verdict::allowed()},
    };
    for (const auto& c : cases) EXPECT_EQ(decide(c.feed, c.version, c.build), c.expected) << c.feed;
}

TEST(ReleasePolicy, UnreadableFeedsAreErrors) {
    // A wrong type is an error even in a key that may be missing, unlike null, which counts as
    // absent. The last build number is 2^64-1, valid JSON but too large for int64_t.
    for (const char* feed : {"", "[]", "not json", R"({"build":"5"})", R"({"version":1})",
                             R"({"recall":[]})", R"({"recall":{"critical":1}})",
                             R"({"recall":{"minimum_build":1.5}})",
                             R"({"build":18446744073709551615})"})
        EXPECT_FALSE(ReleasePolicy::evaluate(feed, "1.0", 1).ok()) << feed;
}

// The third field is the answer to "is a lower than b", so equal versions give false in both
// directions.
TEST(ReleasePolicy, VersionComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool below;
    };
    // Parts are compared as numbers, so 1.10 is above 1.9, and missing parts count as 0. Empty
    // parts are dropped: 1..2 equals 1.2 and is not read as 1.0.2. A part that is not a number or
    // is too large counts as 0, so "1. 2" and 1.99999999999999999999 both become 1.0, below 1.1. A
    // leading sign is accepted.
    const Case cases[] = {
        {"1.2", "1.2.0", false},  {"1.2.0", "1.2", false},   {"1.2", "1.2.1", true},
        {"1.10", "1.9", false},   {"1.9", "1.10", true},     {"1.2b", "1.2.1", true},
        {"1..2", "1.2", false},   {".1.2.", "1.2", false},   {"-1", "0", true},
        {"1.2.3.4", "1.2.3", false}, {"+2", "1", false},     {"beta", "0", false},
        {"1. 2", "1.1", true},    {"1.99999999999999999999", "1.1", true},
        {"", "0.0", false},       {"1.2", "1.2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReleasePolicy::isVersion(c.a, c.b), c.below) << c.a << " < " << c.b;
}

TEST(ReleasePolicy, DerivedProperties) {
    const Floor critical{"2.0", 20, true};
    const Floor quiet{"2.0", 20, false};
    const ReleasePolicy required(Verdict::updateRequired(critical));
    // The floor travels with the presentation when the update is critical. The accessor for the
    // other verdict, revokedReason(), stays empty.
    EXPECT_EQ(required.launchPresentation(), (Presentation{Presentation::Kind::updateRequired,
                                                           critical, {}}));
    EXPECT_EQ(required.requiredUpdate(), critical);
    EXPECT_TRUE(required.checked());
    EXPECT_FALSE(required.revokedReason());

    const ReleasePolicy notCritical(Verdict::updateRequired(quiet));
    // An update that is not critical leaves the launch as usual, yet requiredUpdate() still gives
    // its floor, so the two answers must not be treated as one.
    EXPECT_EQ(notCritical.launchPresentation(), Presentation{});
    EXPECT_EQ(notCritical.requiredUpdate(), quiet);

    const ReleasePolicy revoked(Verdict::revoked("why"));
    EXPECT_EQ(revoked.launchPresentation(),
              (Presentation{Presentation::Kind::revoked, {}, "why"}));
    EXPECT_EQ(revoked.revokedReason(), "why");
    EXPECT_FALSE(revoked.requiredUpdate());

    // Unchecked and allowed look the same at launch; checked() is what tells a feed that was read
    // from one that was not.
    EXPECT_FALSE(ReleasePolicy(Verdict::unchecked()).checked());
    EXPECT_EQ(ReleasePolicy(Verdict::unchecked()).launchPresentation(), Presentation{});
    EXPECT_TRUE(ReleasePolicy(Verdict::allowed()).checked());
    EXPECT_EQ(ReleasePolicy(Verdict::allowed()).launchPresentation(), Presentation{});
}

// The production fetch (the object store's transport) against a scripted server on loopback.
TEST(ReleasePolicy, LoadAgainstAScriptedServer) {
    using brantel_test::ScriptedServer;
    ScriptedServer server;
    // A plain http address on loopback needs no certificate, so this test covers status codes and
    // bodies while the HTTPS tests further down cover trust.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/feed.json";
    const auto fetch = ReleasePolicy::httpsFetch();
    // The reason contains markup on purpose: it has to come back character for character, neither
    // stripped nor escaped.
    const std::string revoking =
        R"({"version":"1.0","build":7,"recall":{"revoked":true,"revocation_reason":"<b>x</b>"}})";
    struct Case {
        ScriptedServer::Reply reply;
        Verdict expected;
    };
    // The 404 and 500 replies carry a valid revoking feed, which shows that a body is not used
    // when the status reports a failure. The oversized body is valid JSON with one unknown key and
    // would be allowed if it were read, so its 70 KiB of padding is what makes it unchecked.
    const Case cases[] = {
        {ScriptedServer::answer(200, revoking), Verdict::revoked("<b>x</b>")},
        {ScriptedServer::answer(200, kFloor), Verdict::updateRequired(Floor{"1.2", 10, false})},
        {ScriptedServer::answer(200, "{}"), Verdict::allowed()},
        {ScriptedServer::answer(404, revoking, "Not Found"), Verdict::unchecked()},
        {ScriptedServer::answer(500, revoking, "Error"), Verdict::unchecked()},
        {ScriptedServer::answer(200, "[]"), Verdict::unchecked()},
        {ScriptedServer::answer(200, R"({"build":"7"})"), Verdict::unchecked()},
        // A body over the bound is not read as a feed.
        {ScriptedServer::answer(200, "{\"pad\":\"" + std::string(70 * 1024, 'x') + "\"}"),
         Verdict::unchecked()},
    };
    for (const auto& c : cases) {
        // The reply has to be queued before the load, because the load sends its request at once
        // and waits for the answer.
        server.push(c.reply);
        EXPECT_EQ(ReleasePolicy::load("1.0", 7, url, fetch).verdict(), c.expected);
    }
    const auto requests = server.requests();
    // The check stops the test before the first request is indexed, should nothing have reached
    // the server.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/feed.json");
}

TEST(ReleasePolicy, NothingListeningIsUnchecked) {
    // No fetch is passed, so the default one is used. A connection that fails ends as unchecked,
    // not as an error the caller has to handle.
    EXPECT_EQ(ReleasePolicy::load("1.0", 1, "https://127.0.0.1:9/feed.json").verdict(),
              Verdict::unchecked());
}

TEST(UpdateConfig, WiringCheck) {
    const std::string expected = "https://updates.example/appcast.xml";
    // The key comes back trimmed, so the padding and newline around it do not reach the caller. In
    // the next case nothing is left after trimming, which counts as no key.
    EXPECT_EQ(UpdateConfig::wired(expected, "  key\n", expected),
              (UpdateConfig::Wired{expected, "key"}));
    EXPECT_FALSE(UpdateConfig::wired(expected, "   ", expected));
    EXPECT_FALSE(UpdateConfig::wired(expected, std::nullopt, expected));
    EXPECT_FALSE(UpdateConfig::wired(std::nullopt, "key", expected));
    // The feed address is compared exactly: a host that differs just in its capitals is refused,
    // although it names the same machine.
    EXPECT_FALSE(UpdateConfig::wired("https://UPDATES.example/appcast.xml", "key", expected));
    // The scheme test ignores case, so capitals pass when the named and the expected address are
    // the same text.
    const std::string capitals = "HTTPS://updates.example/appcast.xml";
    EXPECT_TRUE(UpdateConfig::wired(capitals, "key", capitals));
    // Equality is not enough: an address without https, one without a host and an empty one are
    // refused even though both sides agree.
    EXPECT_FALSE(UpdateConfig::wired("http://updates.example/a", "key", "http://updates.example/a"));
    EXPECT_FALSE(UpdateConfig::wired("https:///appcast.xml", "key", "https:///appcast.xml"));
    EXPECT_FALSE(UpdateConfig::wired("", "key", ""));
    // This repository's build names no update feed, so the updater stays off.
    EXPECT_FALSE(UpdateConfig::wired(BuildInfo::built().updateFeed, BuildInfo::built().updateKey,
                                     UpdateConfig::expectedFeedURL()));
}

TEST(BuildInfo, BuildNumbersAndVersion) {
    struct Case {
        std::optional<std::string> text;
        std::int64_t number;
    };
    // One optional sign followed by digits is a number; a second sign, a space, a letter or a sign
    // alone makes the whole text 0. So does a number too large for int64_t, while INT64_MAX itself
    // is kept.
    const Case cases[] = {{"12a", 0},  {"", 0},        {std::nullopt, 0}, {"+7", 7},
                          {"-3", -3},  {"42", 42},     {"++7", 0},        {" 7", 0},
                          {"+-5", 0},  {"-+5", 0},     {"--5", 0},        {"+", 0},
                          {"99999999999999999999", 0}, {"9223372036854775807", INT64_MAX}};
    for (const auto& c : cases)
        EXPECT_EQ(BuildInfo::buildNumber(c.text), c.number) << c.text.value_or("(missing)");
    EXPECT_EQ(BuildInfo::versionText(std::nullopt), "0.0");
    EXPECT_EQ(BuildInfo::versionText("1.4"), "1.4");

    // Read from the bundle information: missing keys are missing values.
    const brantel_platform::MapBundleInfo bare(std::map<std::string, std::string, std::less<>>{{"TeamID", "T"}});
    // The bundle has a single key that none of these values come from. Version and build stay
    // empty and get their defaults when converted, whereas the product site is a plain string and
    // is empty from the start.
    const auto none = BuildInfo::fromBundle(bare);
    EXPECT_EQ(BuildInfo::versionText(none.version), "0.0");
    EXPECT_EQ(BuildInfo::buildNumber(none.build), 0);
    EXPECT_EQ(none.productSite, "");
    const brantel_platform::MapBundleInfo full({{"CFBundleShortVersionString", "2.1"},
                                                {"CFBundleVersion", "+7"},
                                                {"BrantelProductSite", "https://brantel.example"},
                                                {"SUFeedURL", "https://u.example/appcast.xml"},
                                                {"SUPublicEDKey", "k"}});
    // The build is kept as the text "+7" and becomes 7 when it is converted. The feed address is
    // not a key of its own: it is the product site with /feed.json added.
    const auto v = BuildInfo::fromBundle(full);
    EXPECT_EQ(BuildInfo::versionText(v.version), "2.1");
    EXPECT_EQ(BuildInfo::buildNumber(v.build), 7);
    EXPECT_EQ(BuildInfo::feedURL(v), "https://brantel.example/feed.json");
    EXPECT_EQ(v.updateFeed, "https://u.example/appcast.xml");
    EXPECT_EQ(v.updateKey, "k");
    // This build's own version and build number are set.
    EXPECT_TRUE(BuildInfo::built().version);
    EXPECT_TRUE(BuildInfo::built().build);
}

TEST(BuildInfo, SiteAddressesAndOverride) {
    BuildInfo::Values none;
    // Without a product site both addresses are empty, not a bare /feed.json that something might
    // try to fetch.
    EXPECT_EQ(BuildInfo::feedURL(none), "");
    EXPECT_EQ(BuildInfo::downloadURL(none), "");
    // This repository sets no product site or update feed: nothing is fetched by default.
    EXPECT_EQ(BuildInfo::built().productSite, "");
    EXPECT_EQ(BuildInfo::built().updateFeed, "");

    // The process id in the name keeps two runs on the same machine out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("brantel-override-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is complete and closed before it is read back. The
    // override is applied to the empty values on each call, so nothing from an earlier text
    // carries over.
    const auto write = [&](const std::string& text) {
        std::ofstream(dir / "o.json") << text;
        return BuildInfo::withOverride(none, (dir / "o.json").string());
    };
    auto v = write(R"({"productSite":"https://127.0.0.2:8443/","caFile":"/x/ca.pem"})");
    EXPECT_EQ(v.productSite, "https://127.0.0.2:8443/");
    EXPECT_EQ(v.caFile, "/x/ca.pem");
    EXPECT_EQ(BuildInfo::feedURL(v), "https://127.0.0.2:8443/feed.json");
    EXPECT_EQ(BuildInfo::downloadURL(v), "https://127.0.0.2:8443/download");
    EXPECT_EQ(BuildInfo::siteDomain(v), "127.0.0.2");
    // A loopback test build's feed is both the one its bundle names and the one it expects.
    v = write(R"({"updateFeed":"https://127.0.0.1:8443/appcast.xml"})");
    EXPECT_EQ(v.updateFeed, "https://127.0.0.1:8443/appcast.xml");
    EXPECT_EQ(v.expectedUpdateFeed, "https://127.0.0.1:8443/appcast.xml");
    for (const char* refused :
         {R"({"productSite":"http://127.0.0.1:8443"})", R"({"productSite":"https://10.0.0.1"})",
          R"({"productSite":"https://localhost"})", R"({"updateFeed":"https://example.com/a"})",
          R"({"productSite":"https://127.0.0.1","updateFeed":"https://128.0.0.1/a"})",
          R"({"unknown":"x"})", "[]", "not json"})
        EXPECT_EQ(write(refused), none) << refused;
    // A file that does not exist leaves the values as they were.
    EXPECT_EQ(BuildInfo::withOverride(none, (dir / "missing.json").string()), none);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace BrantelKit

// ---- The fetch over HTTPS, against a scripted server on 127.0.0.1 with a CA of the test --------

namespace BrantelKit {
namespace {

// Runs an HTTPS server as a child process and owns both that process and the folder it works in.
// The constructor does not throw when the start fails, so a test has to check running() first.
// Replies are passed through files in the folder: script() writes them under a name, and url()
// puts the same name into the path.
class FeedServer {
  public:
    FeedServer() {
        // The process id separates runs and the counter separates servers within one run, so two
        // of them never share certificates or replies.
        dir_ = std::filesystem::temp_directory_path() /
               ("brantel-feed-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
        std::filesystem::create_directories(dir_);
        const std::string lib = std::string(BRANTEL_SOURCE_DIR) + "/tests/peer/lib";
        // The script has to run before the server starts, because the server's certificate and key
        // are taken from the folder it is given. If it fails, ok_ stays false and nothing is
        // started.
        ok_ = std::system(("/bin/sh " + lib + "/test_ca.sh " + dir_.string()).c_str()) == 0;
        if (!ok_) return;
        // The shell puts the server in the background and prints its process id, which is what the
        // pipe delivers. The server's own output goes to the file named port, so the two numbers
        // cannot be mixed up.
        const std::string cmd = "/usr/bin/python3 " + lib + "/feed_server.py " +
                                (dir_ / "server.pem").string() + " " +
                                (dir_ / "server.key").string() + " " + dir_.string() + " > " +
                                (dir_ / "port").string() + " 2>/dev/null & echo $!";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return;
        if (std::fscanf(p, "%d", &pid_) != 1) pid_ = -1;
        ::pclose(p);
        // The server needs a moment before it reports its port. A missing or empty file leaves
        // port_ at 0, so the loop tries again, 100 times with 50 ms between, or about five seconds
        // in all.
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            std::ifstream in(dir_ / "port");
            in >> port_;
            if (port_ == 0) ::usleep(50'000);
        }
    }
    ~FeedServer() {
        // The test for a positive id matters: kill with -1 would signal every process this user
        // may signal, and 0 would signal the test's own group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        // Taking an error code keeps the removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool running() const { return ok_ && port_ != 0; }
    // The status and the body go into two files that share the name. The body is written in binary
    // mode so that its bytes stay as given.
    void script(const std::string& name, int status, const std::string& body) {
        std::ofstream(dir_ / (name + ".status")) << status;
        std::ofstream(dir_ / (name + ".body"), std::ios::binary) << body;
    }
    std::string url(const std::string& name) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + name + "/feed.json";
    }
    // Clients have to be given this CA explicitly, since the system's own store does not hold it.
    std::string caFile() const { return (dir_ / "ca.pem").string(); }

  private:
    static inline int count_ = 0;
    std::filesystem::path dir_;
    bool ok_ = false;
    // The id stays at -1 until a process has been started, which keeps the destructor from
    // signalling anything.
    int pid_ = -1;
    int port_ = 0;
};

TEST(ReleasePolicyHttps, FeedsStatusesAndBodies) {
    FeedServer server;
    ASSERT_TRUE(server.running());
    const auto fetch = ReleasePolicy::httpsFetch(server.caFile());
    const std::string revoking =
        R"({"version":"1.0","build":7,"recall":{"revoked":true,"revocation_reason":"Recalled"}})";
    struct Case {
        const char* name;
        int status;
        std::string body;
        Verdict expected;
    };
    // The first field is the label of the case, the path in its address and the name of its reply
    // files, so it has to be unique. The empty body with status 200 is unchecked, whereas the
    // plain feed, which holds no recall, is allowed: silence is not taken for consent.
    const Case cases[] = {
        {"revoked", 200, revoking, Verdict::revoked("Recalled")},
        {"floor", 200, kFloor, Verdict::updateRequired(Floor{"1.2", 10, false})},
        {"critical", 200, R"({"recall":{"minimum_version":"2","minimum_build":1,"critical":true}})",
         Verdict::updateRequired(Floor{"2", 1, true})},
        {"plain", 200, R"({"version":"1.0","build":7})", Verdict::allowed()},
        {"missing", 404, revoking, Verdict::unchecked()},
        {"broken", 500, revoking, Verdict::unchecked()},
        {"array", 200, "[]", Verdict::unchecked()},
        {"stringbuild", 200, R"({"build":"7"})", Verdict::unchecked()},
        {"empty", 200, "", Verdict::unchecked()},
    };
    for (const auto& c : cases) {
        // The files have to be written before the load asks for them.
        server.script(c.name, c.status, c.body);
        EXPECT_EQ(ReleasePolicy::load("1.0", 7, server.url(c.name), fetch).verdict(), c.expected)
            << c.name;
    }
    // Without the test's CA the certificate is refused: nothing is read.
    EXPECT_EQ(ReleasePolicy::load("1.0", 7, server.url("revoked")).verdict(), Verdict::unchecked());
}

TEST(ReleasePolicyHttps, SilentServerIsUncheckedOnceTheTimeOutPasses) {
    FeedServer server;
    ASSERT_TRUE(server.running());
    // The steady clock is used because a change to the system time must not alter the measured
    // wait.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ReleasePolicy::load("1.0", 7, server.url("silent"),
                                  ReleasePolicy::httpsFetch(server.caFile()))
                  .verdict(),
              Verdict::unchecked());
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the verdict came from waiting and not from a connection that
    // failed at once. The upper bound is loose enough for a slow machine but still catches a load
    // that never gives up.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

}  // namespace
}  // namespace BrantelKit
