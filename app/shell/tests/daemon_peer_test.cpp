// The model against the real daemon, driven stage by stage by tests/peer/70-app-daemon.sh (skipped
// unless BRANTEL_APP_PEER_STAGE names a stage). The script passes the control port, the commands
// that stop and start the supervised daemon, and the bucket to store.
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/kit/control_client.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::DaemonReadings;
using Brantel::PollFlight;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool stage(const char* name) {
    return env("BRANTEL_APP_PEER_STAGE") == name;
}

void run(const char* variable) {
    const std::string command = env(variable);
    ASSERT_FALSE(command.empty()) << variable;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class AppPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("BRANTEL_APP_PEER_STAGE").empty()) GTEST_SKIP() << "run by 70-app-daemon.sh";
        BrantelKit::ControlClient client("127.0.0.1", std::stoll(env("BRANTEL_APP_PEER_PORT")));
        auto services = Brantel::AppModel::Services::production(client);
        services.preferences = &prefs;
        model = Brantel::AppModel::createForTest(
            services, true, std::make_shared<BrantelRuntime::EmptyConnections>());
        model->setPopoverVisible(true);  // reads every 2 s while they succeed
    }
    void TearDown() override {
        if (model) model->stopPolling();
    }
    bool waitFor(const std::function<bool()>& done, int seconds) {
        return QTest::qWaitFor(done, seconds * 1000);
    }
    // Stores the script's bucket (spec and keys) through the kit, as a finished connection does.
    bool storeBucket() {
        CW::Destination::Spec spec;
        spec.id = BrantelRuntime::ConnectionPort::destinationID(env("BRANTEL_APP_PEER_BUCKET"));
        spec.provider = CW::Provider::minio;
        spec.endpoint = env("BRANTEL_APP_PEER_ENDPOINT");
        spec.bucket = env("BRANTEL_APP_PEER_BUCKET");
        CW::Credentials keys{env("BRANTEL_APP_PEER_ACCESS"), env("BRANTEL_APP_PEER_SECRET")};
        std::optional<bool> stored;
        BrantelRuntime::spawn(
            [](auto port, auto spec, auto keys, auto& out) -> BrantelRuntime::Task<void> {
                auto saved = co_await port->putDestination(spec, keys);
                out = saved.ok();
            }(model->control(), spec, keys, stored));
        return waitFor([&] { return stored.has_value(); }, 20) && *stored;
    }
    QTemporaryDir dir;
    BrantelRuntime::Preferences prefs{dir.path() + "/Brantel.ini"};
    std::shared_ptr<Brantel::AppModel> model;
};

TEST_F(AppPeer, LocalOnlyStoppedAndStartedAgain) {
    if (!stage("local")) GTEST_SKIP();
    ASSERT_TRUE(waitFor([&] { return model->readings()().c == DaemonReadings::Case::fresh; }, 20));
    const auto first = *model->status();
    EXPECT_FALSE(first.version.empty());
    EXPECT_TRUE(model->destinations().empty());
    EXPECT_EQ(model->phase().pillTitle(), "Not connected");
    EXPECT_EQ(model->flight(), PollFlight::running(0));

    run("BRANTEL_APP_PEER_STOP");
    model->refreshNow();
    ASSERT_TRUE(waitFor([&] { return model->readings()().c != DaemonReadings::Case::fresh; }, 20));
    EXPECT_EQ(model->readings()().c, DaemonReadings::Case::failingStale);
    EXPECT_EQ(model->connectionError(), BrantelKit::ControlError::offline().userAdvice());
    EXPECT_GE(model->flight().failures, 1);
    EXPECT_TRUE(model->destinations().empty());

    run("BRANTEL_APP_PEER_START");
    ASSERT_TRUE(waitFor([&] { return model->readings()().c == DaemonReadings::Case::fresh; }, 30));
    EXPECT_EQ(model->flight(), PollFlight::running(0));
}

TEST_F(AppPeer, BucketStoredThenBackedUp) {
    if (!stage("bucket")) GTEST_SKIP();
    ASSERT_TRUE(waitFor([&] { return model->readings()().c == DaemonReadings::Case::fresh; }, 20));
    ASSERT_TRUE(storeBucket());
    // The daemon stops itself to mount the bucket; the supervisor starts it again.
    ASSERT_TRUE(waitFor([&] { return model->phase().pillTitle() == "Up to date"; }, 40))
        << model->phase().pillTitle().toStdString();
    EXPECT_EQ(model->phase().note, "Ready for the first backup");
    run("BRANTEL_APP_PEER_PUT");
    ASSERT_TRUE(waitFor([&] { return model->phase().note == "Ready for the next backup"; }, 40))
        << model->phase().note.toStdString();
}

TEST_F(AppPeer, BucketStored) {
    if (!stage("store")) GTEST_SKIP();
    ASSERT_TRUE(waitFor([&] { return model->readings()().c == DaemonReadings::Case::fresh; }, 20));
    ASSERT_TRUE(storeBucket());
    ASSERT_TRUE(waitFor([&] { return model->phase().pillTitle() == "Up to date"; }, 40));
}

// Through a counting relay: no request while the popover is closed, then reads at once and about
// every 2 s once it opens.
TEST_F(AppPeer, NoPeriodicReadsWhileClosed) {
    if (!stage("relay")) GTEST_SKIP();
    model->stopPolling();
    BrantelKit::ControlClient client("127.0.0.1", std::stoll(env("BRANTEL_APP_PEER_RELAY_PORT")));
    auto services = Brantel::AppModel::Services::production(client);
    services.preferences = &prefs;
    auto app = Brantel::AppModel::create(services);
    const std::string log = env("BRANTEL_APP_PEER_RELAY_LOG");
    auto requests = [&] {
        std::ifstream in(log);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(),
                          '\n');
    };
    ASSERT_TRUE(waitFor([&] { return app->readings()().c == DaemonReadings::Case::fresh; }, 20));
    ASSERT_TRUE(waitFor([&] { return requests() >= 3; }, 10));
    const auto firstRead = requests();
    EXPECT_EQ(firstRead, 3);  // status, destinations, adoption
    // Closed, the loop only looks every 5 s and reads nothing. The popover opens half-way between
    // two looks, so that a read at once is told from the loop's own next read.
    QTest::qWait(17500);
    EXPECT_EQ(requests(), firstRead);

    Brantel::PresenceStore presence(prefs);
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::StatusBarController controller(app, presence, desktop);
    // The relay stamps each request with the same monotonic clock.
    const auto now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const double opened = now();
    controller.togglePopover();
    // One read at once, then the loop's own: the first within 5 s of the opening, then one about
    // every 2 s. Watched until four reads have come.
    ASSERT_TRUE(waitFor([&] { return requests() >= firstRead + 3 * 4; }, 30)) << requests();
    controller.togglePopover();
    app->stopPolling();
    // A read in progress still ends.
    ASSERT_TRUE(waitFor([&] { return requests() % 3 == 0; }, 10)) << requests();
    std::vector<double> at;
    {
        std::ifstream in(log);
        for (double t; in >> t;) at.push_back(t);
    }
    ASSERT_EQ(at.size() % 3, 0u);
    const size_t first = static_cast<size_t>(firstRead);
    ASSERT_GE(at.size(), first + 12);
    std::string times;
    for (size_t i = first; i < at.size(); i += 3) times += " " + std::to_string(at[i] - opened);
    SCOPED_TRACE("reads after the opening at" + times);
    EXPECT_LT(at[first] - opened, 1.0);  // at once, before the paused loop's next look
    EXPECT_GT(at[first + 3] - at[first], 1.0);  // one read at once, not two
    EXPECT_LE(at[first + 3] - opened, 5.0);     // the loop's own first read
    const double gap = at[first + 9] - at[first + 6];
    EXPECT_GT(gap, 1.5);
    EXPECT_LT(gap, 3.0);
}

TEST_F(AppPeer, BucketUnreachable) {
    if (!stage("unreachable")) GTEST_SKIP();
    ASSERT_TRUE(waitFor([&] { return model->phase().pillTitle() == "Backup failed"; }, 40))
        << model->phase().pillTitle().toStdString();
    EXPECT_TRUE(
        model->phase().note.contains(QString::fromStdString(env("BRANTEL_APP_PEER_BUCKET"))));
}

}  // namespace
}  // namespace brantel_shell_test
