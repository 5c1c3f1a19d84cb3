// The refresh scheduler: its state machine by table, and the loop driven with a fake clock over
// a share whose storage reports acknowledgements.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "daemon/index/scheduler.hpp"
#include "daemon/index/tests/index_test_support.hpp"

namespace {

using namespace brantel_daemon::index::scheduler;
using brantel_index_test::TempDir;
using P = IndexRefreshPhase;
using A = RefreshAction;
using E = RefreshEvent;

TEST(RefreshPhase, StepTable) {
    const struct {
        P state;
        E event;
        std::uint64_t now;
        P next;
        A action;
    } cases[] = {
        {P::idle(), E::tick(true), 100, P::busy(100), A::keep()},
        {P::idle(), E::tick(false), 100, P::idle(), A::sleep(1)},
        {P::busy(100), E::tick(false), 159, P::busy(100), A::keep()},
        {P::busy(100), E::tick(true), 160, P::ready(), A::run()},
        {P::busy(200), E::tick(false), 100, P::busy(200), A::keep()},  // clock behind: 0
        {P::ready(), E::tick(true), 100, P::ready(), A::sleep(1)},
        {P::backing_off(2, 60), E::tick(true), 100, P::busy(100), A::keep()},
        {P::backing_off(2, 60), E::tick(false), 100, P::backing_off(2, 60), A::sleep(60)},
        {P::idle(), E::startup(true), 5, P::ready(), A::run()},
        {P::backing_off(1, 30), E::startup(true), 5, P::ready(), A::run()},
        {P::busy(3), E::startup(true), 5, P::busy(3), A::keep()},
        {P::idle(), E::startup(false), 5, P::idle(), A::sleep(5)},
        {P::busy(3), E::startup(false), 5, P::idle(), A::sleep(5)},
        {P::ready(), E::startup(false), 5, P::ready(), A::sleep(0)},
        {P::backing_off(1, 30), E::startup(false), 5, P::backing_off(1, 30), A::keep()},
        {P::ready(), E::pass_done(3), 5, P::idle(), A::keep()},
        {P::ready(), E::pass_failed(), 5, P::backing_off(1, 30), A::sleep(30)},
        {P::backing_off(1, 30), E::pass_failed(), 5, P::backing_off(2, 60), A::sleep(60)},
        {P::backing_off(2, 60), E::pass_failed(), 5, P::backing_off(3, 120), A::sleep(120)},
        {P::backing_off(3, 120), E::pass_failed(), 5, P::backing_off(4, 300), A::sleep(300)},
        {P::backing_off(9, 300), E::pass_failed(), 5, P::backing_off(10, 300), A::sleep(300)},
        {P::ready(), E{E::Kind::Other, false, 0}, 5, P::idle(), A::stop()},
    };
    for (const auto& c : cases) {
        const auto [next, action] = c.state.step(c.event, c.now);
        EXPECT_EQ(next, c.next) << static_cast<int>(c.state.kind) << " "
                                << static_cast<int>(c.event.kind);
        EXPECT_EQ(action, c.action)
            << static_cast<int>(c.state.kind) << " " << static_cast<int>(c.event.kind);
    }
}

// Storage that reports fixed records and pending bytes.
struct FakeStorage : StorageActivity {
    std::vector<AckSeen> records;
    std::uint64_t pending_bytes = 0;
    std::vector<AckSeen> acknowledgements() const override { return records; }
    std::uint64_t pending(std::string_view) const override { return pending_bytes; }
};

// A share with one bundle that holds no image, so a pass over it fails and shows as a back-off.
struct Rig {
    TempDir root;
    std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
    RefreshDriver driver;
    std::uint64_t clock = 1000;

    Rig() {
        driver =
            make_driver(root.path(), nullptr,
                        std::make_shared<brantel_daemon::control::ToolSurface>(), nullptr, storage);
        driver.now = [this] { return clock; };
        std::filesystem::create_directories(root.path() / "volumes/m/u/Mac.sparsebundle");
    }
    // Turns the loop by one observation at `t`.
    A turn(std::uint64_t t) {
        clock = t;
        return driver.turn(t);
    }
};

TEST(RefreshLoop, RecordsOlderThanTheWatermarkCallForNoPass) {
    Rig rig;
    rig.driver.watermarks["Mac.sparsebundle"] = 5000;
    rig.storage->records = {{"tm/m/Mac.sparsebundle/bands/0", 4000},
                            {"tm/m/.com.apple.timemachine.supported", 6000}};
    // The bundle's record is older than its watermark; the other record names no bundle.
    {
        auto db = brantel_daemon::index::store::IndexStore::open(rig.root.path() / "index.sqlite3")
                      .value();
        ASSERT_TRUE(db.record_bundle_state("Mac.sparsebundle", 5000, 0, 1).ok());
    }
    for (std::uint64_t t = 6000; t < 6200; ++t) {
        EXPECT_EQ(rig.turn(t), A::sleep(1));
        EXPECT_EQ(rig.driver.state, P::idle());
    }
}

TEST(RefreshLoop, AWriteAfterTheWatermarkRunsOnePassAfterSixtyQuietSeconds) {
    Rig rig;
    {
        auto db = brantel_daemon::index::store::IndexStore::open(rig.root.path() / "index.sqlite3")
                      .value();
        ASSERT_TRUE(db.record_bundle_state("Mac.sparsebundle", 5000, 0, 1).ok());
    }
    rig.storage->records = {{"tm/m/Mac.sparsebundle/bands/0", 5100}};
    // Uploads pending: busy, never a pass.
    rig.storage->pending_bytes = 10;
    EXPECT_EQ(rig.turn(5100), A::keep());
    EXPECT_EQ(rig.driver.state, P::busy(5100));
    for (std::uint64_t t = 5101; t < 5300; t += 7) EXPECT_EQ(rig.turn(t), A::keep());
    EXPECT_EQ(rig.driver.state, P::busy(5100));
    // Nothing pending: the pass waits 60 s after the newest acknowledgement.
    rig.storage->pending_bytes = 0;
    EXPECT_EQ(rig.turn(5159), A::keep());
    EXPECT_EQ(rig.driver.state, P::busy(5100));
    // The pass runs (and fails here: the bundle holds no image), backing off.
    EXPECT_EQ(rig.turn(5160), A::sleep(30));
    EXPECT_EQ(rig.driver.state, P::backing_off(1, 30));
    // The failed bundle's watermark did not move, so its record still calls for a retry.
    EXPECT_EQ(rig.turn(5200), A::keep());
    EXPECT_EQ(rig.driver.state, P::busy(5200));
}

TEST(RefreshLoop, WithoutObjectStorageNoPassRunsByItself) {
    TempDir root;
    std::filesystem::create_directories(root.path() / "volumes/m/u/Mac.sparsebundle");
    auto driver = make_driver(root.path(), nullptr, nullptr, nullptr, nullptr);
    for (std::uint64_t t = 0; t < 500; t += 13) {
        EXPECT_EQ(driver.turn(t), A::sleep(1));
        EXPECT_EQ(driver.state, P::idle());
    }
    // After a failed start-up pass the back-off only sleeps.
    driver.state = P::backing_off(1, 30);
    EXPECT_EQ(driver.turn(600), A::sleep(30));
}

TEST(RefreshLoop, StartsAfterFiveSecondsAndStopsOnShutdown) {
    TempDir root;
    auto flag = std::make_shared<ShutdownFlag>();
    auto driver = make_driver(root.path(), nullptr, nullptr, flag, nullptr);
    std::vector<std::uint64_t> slept;
    driver.now = [] { return std::uint64_t{100}; };
    driver.sleep = [&](std::uint64_t s, const ShutdownFlag& f) {
        slept.push_back(s);
        if (slept.size() == 4) const_cast<ShutdownFlag&>(f).set();
    };
    refresh_loop(std::move(driver));
    // The first wait, then the fresh start's 5 s, then one-second turns until the flag.
    EXPECT_EQ(slept, (std::vector<std::uint64_t>{5, 5, 1, 1}));
}

TEST(RefreshLoop, AStaleBundleRunsAPassAtStartup) {
    TempDir root;
    const auto bundle = root.path() / "volumes/m/u/Mac.sparsebundle";
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle / "Info.plist") << "<key>band-size</key><integer>8388608</integer>";
    auto driver = make_driver(root.path(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(driver.any_bundle_stale());  // no database, no watermark
    {
        auto db =
            brantel_daemon::index::store::IndexStore::open(root.path() / "index.sqlite3").value();
        ASSERT_TRUE(db.record_bundle_state("Mac.sparsebundle", 10, 4102444800, 1).ok());
    }
    EXPECT_FALSE(driver.any_bundle_stale());  // watermark newer than the plist
    {
        auto db =
            brantel_daemon::index::store::IndexStore::open(root.path() / "index.sqlite3").value();
        ASSERT_TRUE(db.record_bundle_state("Mac.sparsebundle", 10, 1, 1).ok());
    }
    EXPECT_TRUE(driver.any_bundle_stale());
}

TEST(RefreshLoop, TheThreadEndsOnShutdown) {
    TempDir root;
    auto flag = std::make_shared<ShutdownFlag>();
    auto t = start_refresh_thread(make_driver(root.path(), nullptr, nullptr, flag, nullptr));
    ASSERT_TRUE(t);
    flag->set();
    t->join();  // the first wait ends early once the flag is set
}

// The name must fit Linux's 15 characters, or the thread would keep the process's name.
TEST(RefreshLoop, TheThreadCarriesItsName) {
    TempDir root;
    auto flag = std::make_shared<ShutdownFlag>();
    auto t = start_refresh_thread(make_driver(root.path(), nullptr, nullptr, flag, nullptr));
    ASSERT_TRUE(t);
    bool found = false;
    for (int attempt = 0; attempt < 200 && !found; ++attempt) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            found = found || name == kThreadName;
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    flag->set();
    t->join();
    EXPECT_TRUE(found) << "no thread named " << kThreadName;
}

}  // namespace
