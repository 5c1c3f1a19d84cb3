// The release policy's decision and version comparison, the feed fetch against a scripted server
// on 127.0.0.1, the update-feed wiring check, and what the build says about itself.
#include "app/kit/release_policy.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/kit/build_info.hpp"
#include "app/kit/tests/scripted_server.hpp"
#include "app/kit/web_address.hpp"

namespace BrantelKit {
namespace {

using Verdict = ReleasePolicy::Verdict;
using Floor = ReleasePolicy::Floor;
using Presentation = ReleasePolicy::LaunchPresentation;

Verdict decide(const std::string& feed, const std::string& version, std::int64_t build) {
    auto r = ReleasePolicy::evaluate(feed, version, build);
    EXPECT_TRUE(r.ok()) << feed;
    return r.ok() ? r.value().verdict() : Verdict::unchecked();
}

const char* kFloor = R"({"recall":{"minimum_version":"1.2","minimum_build":10}})";

TEST(ReleasePolicy, DecisionTable) {
    struct Case {
        const char* feed;
        const char* version;
        std::int64_t build;
        Verdict expected;
    };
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
    for (const char* feed : {"", "[]", "not json", R"({"build":"5"})", R"({"version":1})",
                             R"({"recall":[]})", R"({"recall":{"critical":1}})",
                             R"({"recall":{"minimum_build":1.5}})",
                             R"({"build":18446744073709551615})"})
        EXPECT_FALSE(ReleasePolicy::evaluate(feed, "1.0", 1).ok()) << feed;
}

TEST(ReleasePolicy, VersionComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool below;
    };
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
    EXPECT_EQ(required.launchPresentation(), (Presentation{Presentation::Kind::updateRequired,
                                                           critical, {}}));
    EXPECT_EQ(required.requiredUpdate(), critical);
    EXPECT_TRUE(required.checked());
    EXPECT_FALSE(required.revokedReason());

    const ReleasePolicy notCritical(Verdict::updateRequired(quiet));
    EXPECT_EQ(notCritical.launchPresentation(), Presentation{});
    EXPECT_EQ(notCritical.requiredUpdate(), quiet);

    const ReleasePolicy revoked(Verdict::revoked("why"));
    EXPECT_EQ(revoked.launchPresentation(),
              (Presentation{Presentation::Kind::revoked, {}, "why"}));
    EXPECT_EQ(revoked.revokedReason(), "why");
    EXPECT_FALSE(revoked.requiredUpdate());

    EXPECT_FALSE(ReleasePolicy(Verdict::unchecked()).checked());
    EXPECT_EQ(ReleasePolicy(Verdict::unchecked()).launchPresentation(), Presentation{});
    EXPECT_TRUE(ReleasePolicy(Verdict::allowed()).checked());
    EXPECT_EQ(ReleasePolicy(Verdict::allowed()).launchPresentation(), Presentation{});
}

// The production fetch (the object store's transport) against a scripted server on loopback.
TEST(ReleasePolicy, LoadAgainstAScriptedServer) {
    using testing::ScriptedServer;
    ScriptedServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/feed.json";
    const auto fetch = ReleasePolicy::httpsFetch();
    const std::string revoking =
        R"({"version":"1.0","build":7,"recall":{"revoked":true,"revocation_reason":"<b>x</b>"}})";
    struct Case {
        ScriptedServer::Reply reply;
        Verdict expected;
    };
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
        server.push(c.reply);
        EXPECT_EQ(ReleasePolicy::load("1.0", 7, url, fetch).verdict(), c.expected);
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/feed.json");
}

TEST(ReleasePolicy, SilentServerIsUncheckedAfterTheTimeOut) {
    using testing::ScriptedServer;
    ScriptedServer server;
    server.push(ScriptedServer::silence());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/feed.json";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ReleasePolicy::load("1.0", 7, url).verdict(), Verdict::unchecked());
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(ReleasePolicy, NothingListeningIsUnchecked) {
    EXPECT_EQ(ReleasePolicy::load("1.0", 1, "https://127.0.0.1:9/feed.json").verdict(),
              Verdict::unchecked());
}

TEST(UpdateConfig, WiringCheck) {
    const std::string expected = "https://updates.example/appcast.xml";
    EXPECT_EQ(UpdateConfig::wired(expected, "  key\n", expected),
              (UpdateConfig::Wired{expected, "key"}));
    EXPECT_FALSE(UpdateConfig::wired(expected, "   ", expected));
    EXPECT_FALSE(UpdateConfig::wired(expected, std::nullopt, expected));
    EXPECT_FALSE(UpdateConfig::wired(std::nullopt, "key", expected));
    EXPECT_FALSE(UpdateConfig::wired("https://UPDATES.example/appcast.xml", "key", expected));
    const std::string capitals = "HTTPS://updates.example/appcast.xml";
    EXPECT_TRUE(UpdateConfig::wired(capitals, "key", capitals));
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
    const Case cases[] = {{"12a", 0},  {"", 0},        {std::nullopt, 0}, {"+7", 7},
                          {"-3", -3},  {"42", 42},     {"++7", 0},        {" 7", 0},
                          {"99999999999999999999", 0}, {"9223372036854775807", INT64_MAX}};
    for (const auto& c : cases)
        EXPECT_EQ(BuildInfo::buildNumber(c.text), c.number) << c.text.value_or("(missing)");
    EXPECT_EQ(BuildInfo::versionText(std::nullopt), "0.0");
    EXPECT_EQ(BuildInfo::versionText("1.4"), "1.4");
}

TEST(BuildInfo, SiteAddressesAndOverride) {
    BuildInfo::Values none;
    EXPECT_EQ(BuildInfo::feedURL(none), "");
    EXPECT_EQ(BuildInfo::downloadURL(none), "");
    // This repository sets no product site or update feed: nothing is fetched by default.
    EXPECT_EQ(BuildInfo::built().productSite, "");
    EXPECT_EQ(BuildInfo::built().updateFeed, "");

    const auto dir = std::filesystem::temp_directory_path() /
                     ("brantel-override-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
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
    for (const char* refused :
         {R"({"productSite":"http://127.0.0.1:8443"})", R"({"productSite":"https://10.0.0.1"})",
          R"({"productSite":"https://localhost"})", R"({"updateFeed":"https://example.com/a"})",
          R"({"productSite":"https://127.0.0.1","updateFeed":"https://128.0.0.1/a"})",
          R"({"unknown":"x"})", "[]", "not json"})
        EXPECT_EQ(write(refused), none) << refused;
    EXPECT_EQ(BuildInfo::withOverride(none, (dir / "missing.json").string()), none);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace BrantelKit
