/*
 * Checks the decisions behind installing and removing the daemon as plain values. An install is a
 * state machine: next takes a state and an event and returns the following state, and step tells
 * which step is in progress. Removal is an ordered list of commands and paths that is compared as
 * a whole. The last test covers the service unit settings, the log rotation entry and the hex
 * encoding.
 */
#include "app/activation/daemon_installer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace BrantelActivation;
using namespace BrantelActivation::InstallState;
using DI = DaemonInstaller;

TEST(InstallStateTest, ListedPairsAndThoseThatStayUnchanged) {
    // Written out by hand, so that a reordering of kAllSteps is noticed. The transitions below
    // rely on the same order.
    const std::vector<Step> order{Step::payload, Step::prefix,    Step::teamVerify, Step::currency,
                                  Step::binary,  Step::dataRoot,  Step::secret,     Step::jobPlist,
                                  Step::log,     Step::newsyslog, Step::jobLoad};
    ASSERT_EQ(std::vector<Step>(InstallState::kAllSteps.begin(), InstallState::kAllSteps.end()),
              order);
    // The first rows walk a whole install. Currency is the exception among the steps: it is left
    // by its own event, where "current" ends the install early and "differs" goes on to binary,
    // while a plain success changes nothing. The rows marked unchanged show that an event which
    // does not fit a state returns that state as it was, also after the install has ended.
    const struct {
        State from;
        Event on;
        State to;
    } cases[] = {
        {states::installing{Step::payload}, events::stepSucceeded{},
         states::installing{Step::prefix}},
        {states::installing{Step::payload}, events::refusedNoPayload{}, states::noPayload{}},
        {states::installing{Step::prefix}, events::stepSucceeded{},
         states::installing{Step::teamVerify}},
        {states::installing{Step::teamVerify}, events::stepSucceeded{},
         states::installing{Step::currency}},
        {states::installing{Step::currency}, events::currency{Currency::current},
         states::alreadyCurrent{}},
        {states::installing{Step::currency}, events::currency{Currency::differs},
         states::installing{Step::binary}},
        {states::installing{Step::binary}, events::stepSucceeded{},
         states::installing{Step::dataRoot}},
        {states::installing{Step::dataRoot}, events::stepSucceeded{},
         states::installing{Step::secret}},
        {states::installing{Step::secret}, events::stepSucceeded{},
         states::installing{Step::jobPlist}},
        {states::installing{Step::jobPlist}, events::stepSucceeded{},
         states::installing{Step::log}},
        {states::installing{Step::log}, events::stepSucceeded{},
         states::installing{Step::newsyslog}},
        {states::installing{Step::newsyslog}, events::stepSucceeded{},
         states::installing{Step::jobLoad}},
        {states::installing{Step::jobLoad}, events::stepSucceeded{}, states::installed{}},
        // unchanged
        {states::installing{Step::currency}, events::stepSucceeded{},
         states::installing{Step::currency}},
        {states::installing{Step::binary}, events::currency{Currency::current},
         states::installing{Step::binary}},
        {states::installing{Step::prefix}, events::refusedNoPayload{},
         states::installing{Step::prefix}},
        {states::failed{Step::secret, "x"}, events::stepSucceeded{},
         states::failed{Step::secret, "x"}},
        {states::noPayload{}, events::stepSucceeded{}, states::noPayload{}},
        {states::alreadyCurrent{}, events::stepFailed{"late"}, states::alreadyCurrent{}},
        {states::installed{}, events::currency{Currency::differs}, states::installed{}},
    };
    for (const auto& c : cases) EXPECT_EQ(next(c.from, c.on), c.to);
    // Failure is accepted at each step, and the resulting state keeps both the step and the
    // reason.
    for (auto s : InstallState::kAllSteps) {
        EXPECT_EQ(next(states::installing{s}, events::stepFailed{"why"}),
                  State(states::failed{s, "why"}));
        EXPECT_EQ(step(states::installing{s}), s);
    }
    EXPECT_EQ(step(states::installed{}), std::nullopt);
    // A failed state carries a step, but step() still returns nothing, because no step is in
    // progress any more.
    EXPECT_EQ(step(states::failed{Step::log, ""}), std::nullopt);
}

TEST(RemovalPlanTest, AccountAndHelperOwnership) {
    DI::Config config;
    // Sets the path explicitly, so the expected commands do not depend on the default location of
    // systemctl.
    config.tools.setPath(HostTool::systemctl, "/usr/bin/systemctl");
    const DI installer(config);
    using Command = DI::RemovalPlan::Command;
    using Remove = DI::RemovalPlan::Remove;
    const std::string sc = "/usr/bin/systemctl";
    const std::string tool = "/usr/local/libexec/brantel/security";

    // Builds the plan by hand for each combination. Order is part of the comparison: stop and
    // disable come first, while the unit file they refer to still exists.
    auto expected = [&](bool withAccount, bool helperIsOurs) {
        DI::RemovalPlan p;
        p.actions = {Command{{sc, {"stop", "brantel-daemon.service"}}},
                     Command{{sc, {"disable", "brantel-daemon.service"}}},
                     Remove{"/etc/systemd/system/brantel-daemon.service"},
                     Remove{"/etc/brantel/daemon.env"}};
        // Both password deletions run a tool from /usr/local/libexec/brantel, so they must come
        // before the removal of that folder.
        if (withAccount) {
            p.actions.push_back(
                Command{{tool,
                         {"delete-generic-password", "-a", "timemachine", "-s",
                          "com.brantel.daemon", "/Library/Keychains/System.keychain"}}});
            p.actions.push_back(Command{{tool,
                                         {"delete-internet-password", "-a", "timemachine", "-s",
                                          "127.0.0.1", "/Library/Keychains/System.keychain"}}});
        }
        p.actions.push_back(Remove{"/usr/local/libexec/brantel"});
        p.actions.push_back(Remove{"/etc/logrotate.d/brantel"});
        // If the helper belongs to this install, its units, policy and whole folder go. Otherwise
        // just the one binary is removed and the rest is left in place.
        if (helperIsOurs) {
            p.actions.push_back(Remove{"/etc/systemd/system/com.brantel.helper.socket"});
            p.actions.push_back(Remove{"/etc/systemd/system/com.brantel.helper.service"});
            p.actions.push_back(Remove{"/usr/share/polkit-1/actions/com.brantel.helper.policy"});
            p.actions.push_back(Remove{"/usr/local/libexec/brantel-helper"});
        } else {
            p.actions.push_back(Remove{"/usr/local/libexec/brantel-helper/com.brantel.helper"});
        }
        // The reload follows the removal of the unit files, so that systemd takes notice that they
        // are gone.
        p.actions.push_back(Command{{sc, {"daemon-reload"}}});
        if (helperIsOurs) {
            // The socket is stopped before the service, since a listening socket could start the
            // service again. With --no-block, systemctl queues the job and returns without waiting
            // for it to finish.
            p.actions.push_back(Command{{sc, {"stop", "--no-block", "com.brantel.helper.socket"}}});
            p.actions.push_back(Command{{sc, {"stop", "--no-block", "com.brantel.helper.service"}}});
        }
        return p;
    };
    for (bool ours : {false, true}) {
        EXPECT_EQ(installer.removalPlan(std::nullopt, ours), expected(false, ours));
        // An empty account name is treated like no account, so no password deletions appear in the
        // plan.
        EXPECT_EQ(installer.removalPlan(std::string(), ours), expected(false, ours));
        EXPECT_EQ(installer.removalPlan(std::string("timemachine"), ours), expected(true, ours));
    }
}

TEST(DaemonJobTest, UnitSettingsAndRotationEntry) {
    DI::Config config;
    auto unit = DI::plist(config, "timemachine", "alice");
    EXPECT_EQ(unit.executable, "/usr/local/libexec/brantel/brantel-daemon");
    EXPECT_EQ(unit.environment_file, "/etc/brantel/daemon.env");
    EXPECT_EQ(unit.log_path, "/var/log/brantel.log");
    EXPECT_EQ(unit.daemon.listen, "127.0.0.1:445");
    EXPECT_EQ(unit.daemon.control_addr, "127.0.0.1:4280");
    EXPECT_EQ(unit.daemon.data_root, "/var/db/brantel");
    EXPECT_EQ(unit.daemon.smb_user, "timemachine");
    EXPECT_EQ(unit.daemon.desktop_user, "alice");
    EXPECT_TRUE(unit.daemon.r2_endpoint.empty());
    auto text = brantel_platform::service_unit::render_unit(unit);
    ASSERT_TRUE(text.ok());
    // The settings are also rendered to unit text, which must ask systemd to restart the daemon
    // whenever it exits.
    EXPECT_NE(text->find("Restart=always"), std::string::npos);

    config.logPath = "/var/lib/scratch/brantel.log";
    const auto entry = DI::rotationEntry(config);
    // The newlines on both sides prove that the path stands on a line of its own and opens the
    // block, and that it follows the configured log path.
    EXPECT_NE(entry.find("\n/var/lib/scratch/brantel.log {\n"), std::string::npos);
    for (const char* line : {"rotate 3\n", "size 1024k\n", "compresscmd /usr/bin/bzip2\n",
                             "compressext .bz2\n", "copytruncate\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;
    // Rotation goes by size alone, so no calendar keyword may appear in the entry.
    for (const char* never : {"daily", "weekly", "monthly"})
        EXPECT_EQ(entry.find(never), std::string::npos);

    // The length is passed explicitly because the data starts with a zero byte, at which a plain C
    // string would end. Each byte gives two lower-case digits, and leading zeros are kept.
    EXPECT_EQ(DI::hex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
}

}  // namespace
