#include "platform/service_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace sm = brantel_platform::service_manager;
namespace proc = brantel_platform::process;
using brantel_test::slurp;
using brantel_test::spit;
using brantel_test::TempDir;

TEST(ServiceManager, ReadsTheShowAnswer) {
    auto s = sm::parse_show("ActiveState=active\nSubState=running\nMainPID=4242\n");
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.main_pid, 4242);
    // Running needs both ActiveState=active and SubState=running; this answer and the next miss
    // one each.
    EXPECT_FALSE(sm::parse_show("ActiveState=active\nSubState=exited\nMainPID=0").running);
    EXPECT_FALSE(sm::parse_show("ActiveState=activating\nSubState=running").running);
    // A number with trailing text counts as 0, not as the 12 it starts with.
    EXPECT_EQ(sm::parse_show("MainPID=12x").main_pid, 0);
    EXPECT_FALSE(sm::parse_show("").running);
    EXPECT_EQ(sm::show("brantel-daemon.service"),
              (std::vector<std::string>{"show", "brantel-daemon.service", "--property=ActiveState",
                                        "--property=SubState", "--property=MainPID"}));
}

class ServiceStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "units");
        std::filesystem::create_directories(dir / "state");
        // exec lets sleep keep the script's process id, so killing that id ends the whole service.
        spit(dir / "svc.sh", "#!/bin/sh\necho \"started $GREETING $EXTRA\"\nexec sleep 60\n");
        ::chmod((dir / "svc.sh").c_str(), 0755);
        spit(dir / "svc.env", "# settings\nGREETING=\"hello \\\"you\\\"\"\n");
        spit(dir / "units/demo.service",
             "[Service]\nExecStart=" + (dir / "svc.sh").string() +
                 "\nEnvironmentFile=" + (dir / "svc.env").string() +
                 "\nStandardOutput=append:" + (dir / "out.log").string() + "\nRestart=always\n");
    }
    // Runs even after a failed ASSERT, and before dir is destroyed, so the service does not
    // outlive its test.
    void TearDown() override { call({"stop", "demo.service"}); }

    std::string call(std::vector<std::string> args, const std::string& mode = "service") {
        proc::Options o;
        o.merge_output = true;
        o.timeout = std::chrono::seconds(20);
        o.environment =
            std::vector<std::string>{"BRANTEL_SERVICE_STANDIN_STATE=" + (dir / "state").string(),
                                     "BRANTEL_SERVICE_STANDIN_UNIT_DIR=" + (dir / "units").string(),
                                     "BRANTEL_SERVICE_STANDIN_MODE=" + mode, "EXTRA=passed"};
        auto r = proc::run(BRANTEL_SERVICE_STANDIN_FOR_TEST, args, o);
        EXPECT_TRUE(r.ok() && !r->timed_out);
        return r.ok() ? r->out : "";
    }

    sm::Status status() { return sm::parse_show(call(sm::show("demo.service"))); }

    TempDir dir;
};

TEST_F(ServiceStandIn, RunsRestartsAndStopsTheService) {
    EXPECT_FALSE(status().running);
    call(sm::restart("demo.service"));
    auto first = status();
    ASSERT_TRUE(first.running);
    ASSERT_GT(first.main_pid, 0);
    // The service ends on its own: it is started again, as Restart=always says.
    ::kill(static_cast<pid_t>(first.main_pid), SIGKILL);
    sm::Status again;
    // Polls for at least 4 seconds (200 waits of 20 ms) before giving up. The old process id may
    // still be reported just after the kill, so running alone does not prove a restart.
    for (int i = 0; i < 200; ++i) {
        again = status();
        if (again.running && again.main_pid != first.main_pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(again.running);
    EXPECT_NE(again.main_pid, first.main_pid);
    EXPECT_NE(slurp(dir / "out.log").find("started hello \"you\" passed"), std::string::npos);
    call(sm::stop("demo.service"));
    EXPECT_FALSE(status().running);
    EXPECT_NE(slurp(dir / "state/calls").find("restart demo.service\n"), std::string::npos);
}

TEST_F(ServiceStandIn, SocketAndRecordOnlyBehaviours) {
    call({"restart", "demo.socket"}, "socket");
    EXPECT_TRUE(status().running);
    call(sm::stop("demo.service"));

    call(sm::restart("demo.service"), "record");
    // Record mode takes the restart without starting anything; the service-mode query after it
    // confirms that.
    EXPECT_FALSE(sm::parse_show(call(sm::show("demo.service"), "record")).running);
    EXPECT_FALSE(status().running);
    EXPECT_NE(call({"restart", "missing.service"}).find("Unit missing.service not found."),
              std::string::npos);
}

}  // namespace
