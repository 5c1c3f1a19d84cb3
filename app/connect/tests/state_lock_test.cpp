// The state lock between two real processes: this test binary started again as the peer process
// (the variable CONNECT_LOCK_PEER names its role; it runs before any test and exits).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/connect/connect_state.hpp"
#include "app/connect/tests/self_peer.hpp"
#include "app/connect/tests/thread_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

namespace fs = std::filesystem;
using brantel_test::slurp;
using brantel_test::TempDir;
using Done = brantel_engine::Result<void, StateError>;

void appendLine(const fs::path& log, const std::string& line) {
    std::ofstream(log, std::ios::app) << line << "\n";
}

// Peer roles. Exit codes: 0 as expected, anything else names the defect.
volatile sig_atomic_t signalsSeen = 0;

int runPeer(const std::string& role) {
    const fs::path folder = std::getenv("CONNECT_LOCK_FOLDER");
    const fs::path log = std::getenv("CONNECT_LOCK_LOG");
    if (role == "try-lock") {
        const int fd = ::open((folder / "connect.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return 3;
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    }
    if (role == "signal-section") {
        struct sigaction sa {};
        sa.sa_handler = [](int) { signalsSeen = signalsSeen + 1; };
        sa.sa_flags = 0;  // no SA_RESTART: a blocked flock returns EINTR
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
    }
    int runs = 0;
    const Done done = ConnectState::withExclusiveLock(folder, [&]() -> Done {
        ++runs;
        appendLine(log, "peer body");
        return {};
    });
    if (!done.ok()) return 4;
    if (runs != 1) return 5;
    if (role == "signal-section" && signalsSeen == 0) return 6;
    return 0;
}

const int peerRole = [] {
    if (const char* role = std::getenv("CONNECT_LOCK_PEER")) _exit(runPeer(role));
    return 0;
}();

// Whether process `pid` waits for a flock now (a "->" line of /proc/locks).
bool flockWaiter(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("-> FLOCK") == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find("->") + 2));
        std::string kind, advisory, mode;
        pid_t holder = 0;
        fields >> kind >> advisory >> mode >> holder;
        if (holder == pid) return true;
    }
    return false;
}

class Peer : public test::SelfPeer {
  public:
    Peer(const std::string& role, const fs::path& folder, const fs::path& log)
        : SelfPeer({"CONNECT_LOCK_PEER=" + role, "CONNECT_LOCK_FOLDER=" + folder.string(),
                    "CONNECT_LOCK_LOG=" + log.string()}) {}

    // True once the peer waits for a flock (a "->" line of /proc/locks with its pid); gives up
    // after a generous bound so a broken build fails instead of hanging.
    bool waitsForLock() const {
        for (int i = 0; i < 2000; ++i) {
            if (flockWaiter(pid())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

int lockFilesOpen() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).filename() == "connect.lock") ++n;
    }
    return n;
}

TEST(StateLock, OtherProcessWaitsForTheHolder) {
    for (const bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "held by a batch" : "held by a section");
        TempDir tmp;
        const fs::path folder = tmp / "state";
        const fs::path log = tmp / "log";
        std::optional<Peer> peer;
        auto hold = [&]() -> Done {
            peer.emplace("section", folder, log);
            EXPECT_TRUE(peer->waitsForLock());
            appendLine(log, "holder releases");
            return {};
        };
        if (batch) {
            EXPECT_TRUE(ConnectState::withControlPlaneBatch(folder, hold).ok());
        } else {
            EXPECT_TRUE(ConnectState::withExclusiveLock(folder, hold).ok());
        }
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->wait(), 0);
        EXPECT_EQ(slurp(log), "holder releases\npeer body\n");
    }
}

TEST(StateLock, SectionInsideABatchRunsAtOnce) {
    TempDir tmp;
    const fs::path folder = tmp / "state";
    brantel_test::spit(tmp / "plain-file", "");
    const auto result = ConnectState::withControlPlaneBatch(folder, [&] {
        EXPECT_EQ(lockFilesOpen(), 1);
        // The batch's descriptor is not inherited by programs the application starts.
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec).filename() != "connect.lock") continue;
            const int fd = std::stoi(e.path().filename().string());
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
        // Neither section opens "connect.lock": one names a folder that cannot even be made.
        const auto inner = ConnectState::withExclusiveLock(
            folder, [&]() -> brantel_engine::Result<int, StateError> {
                EXPECT_EQ(lockFilesOpen(), 1);
                return 7;
            });
        const auto elsewhere = ConnectState::withExclusiveLock(
            tmp / "plain-file", []() -> brantel_engine::Result<int, StateError> { return 8; });
        // A batch begun inside this batch joins it instead of waiting for itself.
        const int nested = ConnectState::withControlPlaneBatch(folder, [] { return 9; });
        return inner.value() + elsewhere.value() + nested;
    });
    EXPECT_EQ(result, 24);
    EXPECT_EQ(lockFilesOpen(), 0);
}

TEST(StateLock, SectionBegunInABatchKeepsItsNestedSectionsUnlocked) {
    // A section that began while a batch ran, and whose batch has ended since, runs its nested
    // sections as it runs itself: without waiting for the lock, which another batch could hold
    // while waiting for what the outer section holds.
    TempDir tmp;
    const fs::path folder = tmp / "state";
    std::atomic<bool> sectionBegun{false}, batchEnded{false};
    std::thread batch([&] {
        ConnectState::withControlPlaneBatch(folder, [&] {
            while (!sectionBegun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        });
        batchEnded = true;
    });
    int nestedOpens = -1;
    // The section starts once the batch holds the lock (its descriptor is open).
    for (int i = 0; i < 2000 && lockFilesOpen() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Done outer = ConnectState::withExclusiveLock(folder, [&]() -> Done {
        sectionBegun = true;
        batch.join();
        EXPECT_TRUE(batchEnded);
        return ConnectState::withExclusiveLock(folder, [&]() -> Done {
            nestedOpens = lockFilesOpen();
            return {};
        });
    });
    EXPECT_TRUE(outer.ok());
    EXPECT_EQ(nestedOpens, 0);
}

TEST(StateLock, FailedBodyReleasesTheLock) {
    TempDir tmp;
    const fs::path folder = tmp / "state";
    const fs::path log = tmp / "log";
    const Done failed = ConnectState::withExclusiveLock(folder, []() -> Done {
        return brantel_engine::Err{StateError{StateError::Kind::write, 5}};
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().osError, 5);
    EXPECT_EQ(Peer("try-lock", folder, log).wait(), 0);

    const Done batchFailed = ConnectState::withControlPlaneBatch(folder, []() -> Done {
        return brantel_engine::Err{StateError{StateError::Kind::write, 6}};
    });
    EXPECT_EQ(batchFailed.error().osError, 6);
    EXPECT_EQ(Peer("try-lock", folder, log).wait(), 0);
    EXPECT_EQ(lockFilesOpen(), 0);
    // The batch is over: a section takes the lock again (and fails where no folder can be made).
    brantel_test::spit(tmp / "plain-file", "");
    EXPECT_FALSE(
        ConnectState::withExclusiveLock(tmp / "plain-file", []() -> Done { return {}; }).ok());
}

TEST(StateLock, FolderThatIsAFile) {
    TempDir tmp;
    brantel_test::spit(tmp / "plain-file", "");
    bool ran = false;
    const Done section = ConnectState::withExclusiveLock(tmp / "plain-file", [&]() -> Done {
        ran = true;
        return {};
    });
    ASSERT_FALSE(section.ok());
    EXPECT_EQ(section.error().kind, StateError::Kind::folder);
    EXPECT_FALSE(ran);

    const int out = ConnectState::withControlPlaneBatch(tmp / "plain-file", [&] {
        ran = true;
        return 3;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(out, 3);
}

TEST(StateLock, NewFolderAndLockFileArePrivate) {
    TempDir tmp;
    const fs::path folder = tmp / "a" / "state";
    const Done done = ConnectState::withExclusiveLock(folder, []() -> Done { return {}; });
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "connect.lock").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StateLock, SignalDuringTheWait) {
    TempDir tmp;
    const fs::path folder = tmp / "state";
    const fs::path log = tmp / "log";
    std::optional<Peer> peer;
    const Done held = ConnectState::withExclusiveLock(folder, [&]() -> Done {
        peer.emplace("signal-section", folder, log);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(peer->waitsForLock());
            kill(peer->pid(), SIGUSR1);
        }
        EXPECT_TRUE(peer->waitsForLock());
        appendLine(log, "holder releases");
        return {};
    });
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(peer->wait(), 0);
    EXPECT_EQ(slurp(log), "holder releases\npeer body\n");
}

TEST(StateLock, SecondBatchOfTheProcessWaitsForTheFirst) {
    TempDir tmp;
    const fs::path folder = tmp / "state";
    std::vector<std::string> order;
    std::mutex orderLock;
    auto note = [&](const char* what) {
        std::lock_guard g(orderLock);
        order.push_back(what);
    };
    std::atomic<pid_t> secondThread{0};
    std::thread second;
    ConnectState::withControlPlaneBatch(folder, [&] {
        note("first begins");
        second = std::thread([&] {
            secondThread = test::currentThreadID();
            ConnectState::withControlPlaneBatch(folder, [&] { note("second runs"); });
        });
        for (int i = 0; i < 2000 && secondThread == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The second batch waits inside this process, on a mutex: it has not opened the lock file
        // a second time and is not queued for the flock behind the first.
        EXPECT_TRUE(test::waitsInSystemCall(secondThread, SYS_futex));
        EXPECT_EQ(lockFilesOpen(), 1);
        EXPECT_FALSE(flockWaiter(getpid()));
        note("first ends");
    });
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "second runs"}));
}

}  // namespace
}  // namespace ConnectKit
