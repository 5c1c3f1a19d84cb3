// The destination actions against the real daemon, driven stage by stage by
// tests/peer/77-destination-actions.sh (skipped unless BRANTEL_DEST_PEER_STAGE names a stage). The
// script passes the control port, a counting relay in front of it, the commands that stop and
// start the supervised daemon, and the S3 test server's bucket with a fresh key pair.
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "app/kit/control_client.hpp"
#include "app/shell/tests/recording_connections.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::DaemonReadings;

std::string env(const char* name) { return peerEnv(name); }
bool stage(const char* name) { return env("BRANTEL_DEST_PEER_STAGE") == name; }
void runCommand(const char* variable) { runPeerCommand(variable); }

class DestinationPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("BRANTEL_DEST_PEER_STAGE").empty())
            GTEST_SKIP() << "run by 77-destination-actions.sh";
        // Through the relay when the stage counts requests.
        const auto port = env(stage("budget") ? "BRANTEL_DEST_PEER_RELAY_PORT" : "BRANTEL_DEST_PEER_PORT");
        BrantelKit::ControlClient client("127.0.0.1", std::stoll(port));
        auto services = Brantel::AppModel::Services::production(client);
        services.preferences = &prefs;
        connections->accountList = {{"minio", "acct-1", env("BRANTEL_DEST_PEER_BUCKET")}};
        model = Brantel::AppModel::createForTest(services, true, connections);
        model->setPopoverVisible(true);
    }
    void TearDown() override {
        if (model) model->stopPolling();
    }
    bool waitFor(const std::function<bool()>& done, int seconds) {
        return QTest::qWaitFor(done, seconds * 1000);
    }
    bool fresh() {
        return waitFor([&] { return model->readings()().c == DaemonReadings::Case::fresh; }, 30);
    }
    template <class T>
    std::optional<T> await(BrantelRuntime::Task<T> task, int seconds = 30) {
        std::optional<T> out;
        auto wrap = [](BrantelRuntime::Task<T> t, std::optional<T>& o) -> BrantelRuntime::Task<void> {
            auto r = co_await std::move(t);
            o.emplace(std::move(r));
        };
        BrantelRuntime::spawn(wrap(std::move(task), out));
        waitFor([&] { return out.has_value(); }, seconds);
        return out;
    }
    bool awaitVoid(BrantelRuntime::Task<void> task, int seconds = 30) {
        bool done = false;
        auto wrap = [](BrantelRuntime::Task<void> t, bool& d) -> BrantelRuntime::Task<void> {
            co_await std::move(t);
            d = true;
        };
        BrantelRuntime::spawn(wrap(std::move(task), done));
        return waitFor([&] { return done; }, seconds);
    }
    std::optional<CW::Destination> listed() {
        if (!fresh() || model->destinations().empty()) return std::nullopt;
        return model->destinations().front();
    }
    size_t relayed() const {
        std::ifstream in(env("BRANTEL_DEST_PEER_RELAY_LOG"));
        return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>(), '\n'));
    }

    QTemporaryDir dir;
    BrantelRuntime::Preferences prefs{dir.path() + "/Brantel.ini"};
    std::shared_ptr<RecordingConnections> connections = std::make_shared<RecordingConnections>();
    std::shared_ptr<Brantel::AppModel> model;
};

// The connection kit hands over a finished run; the daemon stores it, restarts to mount it, and
// the bucket answers the durability check.
TEST_F(DestinationPeer, Adopt) {
    if (!stage("adopt")) GTEST_SKIP();
    ASSERT_TRUE(fresh());
    ASSERT_TRUE(awaitVoid(model->adoptConnectEvents(
        {completed(env("BRANTEL_DEST_PEER_BUCKET"), env("BRANTEL_DEST_PEER_ENDPOINT"),
                   env("BRANTEL_DEST_PEER_ACCESS"), env("BRANTEL_DEST_PEER_SECRET"))})));
    EXPECT_EQ(model->popover(), Brantel::PopoverScreen::running);
    ASSERT_TRUE(model->activeDestinationID().has_value());
    ASSERT_TRUE(waitFor([&] { return model->phase().pillTitle() == "Up to date"; }, 60))
        << model->phase().pillTitle().toStdString();
    auto d = listed();
    ASSERT_TRUE(d);
    // The daemon reports its own key prefix.
    EXPECT_EQ(d->prefix.rfind("tm/", 0), 0u) << d->prefix;
    auto sentence = await(model->verify(*d));
    ASSERT_TRUE(sentence);
    EXPECT_TRUE(std::regex_match(*sentence, std::regex("Durable\\. The bucket answered in [0-9]+ ms\\.")))
        << *sentence;
}

// Budget texts through a counting relay: which calls send nothing, and what the daemon keeps.
TEST_F(DestinationPeer, Budget) {
    if (!stage("budget")) GTEST_SKIP();
    auto d = listed();
    ASSERT_TRUE(d);
    model->stopPolling();
    struct Row {
        const char* text;
        bool answer;
        bool sends;
        std::optional<int64_t> after;
    };
    const std::vector<Row> rows{
        {"100", true, true, 107374182400},  {"100", true, false, 107374182400},
        {"abc", false, false, 107374182400}, {"0", false, false, 107374182400},
        {"-1", false, false, 107374182400},  {"1,5", false, false, 107374182400},
        {"nan", false, false, 107374182400}, {"2\n", false, false, 107374182400},
        {"inf", false, false, 107374182400}, {"1e30", false, false, 107374182400},
        {"8589934592", false, false, 107374182400},
        {" 2 ", true, true, 2147483648},     {"0.5", true, true, 536870912},
        {"1e3", true, true, 1073741824000},  {"8589934591", true, true, 9223372035781033984},
        {"100", true, true, 107374182400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("text [") + row.text + "]");
        auto current = listed();
        ASSERT_TRUE(current);
        const size_t before = relayed();
        EXPECT_EQ(await(model->setBudget(row.text, *current)), row.answer);
        EXPECT_EQ(relayed() > before, row.sends);
        auto after = listed();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->quotaBytes, row.after);
    }
    // Kept across a restart of the daemon.
    auto restart = [&] {
        runCommand("BRANTEL_DEST_PEER_STOP");
        runCommand("BRANTEL_DEST_PEER_START");
        BrantelKit::ControlClient direct("127.0.0.1", std::stoll(env("BRANTEL_DEST_PEER_PORT")));
        for (int i = 0; i < 300 && !direct.health(); ++i) QTest::qWait(100);
        model->refreshNow();
        QTest::qWait(500);
    };
    // Read straight from the daemon after the restart, not from the model's last reading.
    auto daemonBudget = [&]() -> std::optional<int64_t> {
        BrantelKit::ControlClient direct("127.0.0.1", std::stoll(env("BRANTEL_DEST_PEER_PORT")));
        auto list = direct.destinations();
        EXPECT_TRUE(list.ok() && list.value().size() == 1);
        return list.ok() && !list.value().empty() ? list.value().front().quotaBytes : std::nullopt;
    };
    restart();
    EXPECT_EQ(daemonBudget(), 107374182400);
    // The empty text removes the budget, and it stays removed over the daemon's own
    // BRANTEL_QUOTA_BYTES after a restart.
    const size_t before = relayed();
    auto kept = listed();
    ASSERT_TRUE(kept);
    EXPECT_EQ(await(model->setBudget("", *kept)), true) << model->connectionError().value_or("");
    EXPECT_GT(relayed(), before);
    auto cleared = listed();
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->quotaBytes, std::nullopt);
    const size_t again = relayed();
    EXPECT_EQ(await(model->setBudget("", *cleared)), true);
    EXPECT_EQ(relayed(), again);
    restart();
    EXPECT_EQ(daemonBudget(), std::nullopt);
}

// With the S3 server stopped, the durability check answers the kit's sentence.
TEST_F(DestinationPeer, Unreachable) {
    if (!stage("unreachable")) GTEST_SKIP();
    auto d = listed();
    ASSERT_TRUE(d);
    auto sentence = await(model->verify(*d), 60);
    ASSERT_TRUE(sentence);
    EXPECT_EQ(sentence->rfind("Durable", 0), std::string::npos) << *sentence;
    EXPECT_FALSE(sentence->empty());
    std::fprintf(stderr, "verify with the bucket away: %s\n", sentence->c_str());
}

// Another account's program holds the control port while the daemon is stopped: the model sends
// it neither the token nor the keys and says so plainly (the script checks what it received).
TEST_F(DestinationPeer, ForeignListener) {
    if (!stage("foreign")) GTEST_SKIP();
    const auto sentence = BrantelKit::ControlError::foreignListener().userAdvice();
    ASSERT_TRUE(waitFor([&] { return model->connectionError() == sentence; }, 20))
        << model->connectionError().value_or("");
    ASSERT_TRUE(awaitVoid(model->adoptConnectRun(
        completed(env("BRANTEL_DEST_PEER_BUCKET"), env("BRANTEL_DEST_PEER_ENDPOINT"),
                  env("BRANTEL_DEST_PEER_ACCESS"), env("BRANTEL_DEST_PEER_SECRET")).run)));
    EXPECT_EQ(model->connectionError(), sentence);
}

// With the daemon stopped nothing is disconnected; with it running, the DELETE goes first.
TEST_F(DestinationPeer, Remove) {
    if (!stage("remove")) GTEST_SKIP();
    auto d = listed();
    ASSERT_TRUE(d);
    model->stopPolling();
    runCommand("BRANTEL_DEST_PEER_STOP");
    EXPECT_EQ(await(model->remove(*d)), false);
    EXPECT_TRUE(connections->journal->empty());
    EXPECT_EQ(connections->accountList.size(), 1u);
    EXPECT_EQ(model->connectionError(), BrantelKit::ControlError::offline().userAdvice());

    runCommand("BRANTEL_DEST_PEER_START");
    model->startPolling();
    ASSERT_TRUE(fresh());
    model->setPopover(Brantel::PopoverScreen::running);
    EXPECT_EQ(await(model->remove(*d)), true);
    EXPECT_EQ(*connections->journal,
              (std::vector<std::string>{"deleteS3 " + d->id, "disconnect acct-1"}));
    EXPECT_TRUE(connections->accountList.empty());
    EXPECT_TRUE(model->destinations().empty());
    EXPECT_EQ(model->popover(), Brantel::PopoverScreen::connect);
}

}  // namespace
}  // namespace brantel_shell_test
