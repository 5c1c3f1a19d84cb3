// The connection manager's locks against the state lock within one process: a control-plane batch
// and a locked write of another thread both finish whatever the interleaving, and the manager's
// state stays readable while a keychain call of a write or a renewal waits. A run that would hang
// is bounded: the interleaving runs in a peer process (this binary started again) that the test
// kills after a generous limit, and a blocked reader is given up after one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/connect/connection_manager.hpp"
#include "app/connect/tests/self_peer.hpp"
#include "app/connect/tests/thread_probe.hpp"
#include "platform/secret_service/file_secret_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Account = ConnectState::Account;

bool waitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(5ms);
    return flag;
}

// A thread parked in this handler is outside its flock wait until `unpark` is set.
std::atomic<bool> parked{false}, unpark{false};
void park(int) {
    parked = true;
    while (!unpark) {
        const timespec step{0, 1'000'000};
        nanosleep(&step, nullptr);
    }
}

// The peer's interleaving. A locked write waits for the state lock while another holder (standing
// in for another process) has it; it is taken out of its wait by a signal, the holder lets go and
// a batch of this process takes the lock; the write goes back to waiting, and the batch then makes
// a locked write of its own. Exit status 0 when both finished and both lines are stored; a hang
// when they wait for each other; another status names the step that went wrong.
int interleave(const fs::path& root) {
    const fs::path folder = root / "state";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const int other = ::open((folder / "connect.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (other < 0 || ::flock(other, LOCK_EX) != 0) return 10;
    auto rows = std::make_shared<brantel_platform::FileSecretStore>(root / "rows");
    Http http;
    ConnectionManager::Options o;
    o.keychain = KeychainStore(rows, rows);
    o.http = &http;
    ConnectionManager manager(folder, std::move(o));

    struct sigaction sa {};
    sa.sa_handler = park;
    sa.sa_flags = 0;  // no SA_RESTART: the flock wait returns EINTR and is asked again
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);

    std::atomic<pid_t> writer{0};
    std::thread write([&] {
        writer = test::currentThreadID();
        (void)manager.persistLedger({"Line of the write."});
    });
    for (int i = 0; i < 2000 && writer == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!test::waitsInSystemCall(writer, SYS_flock)) return 11;
    ::syscall(SYS_tgkill, ::getpid(), writer.load(), SIGUSR2);
    if (!waitFor(parked)) return 12;
    ::flock(other, LOCK_UN);
    ::close(other);

    std::atomic<bool> batchHolds{false}, batchGoes{false};
    std::thread batch([&] {
        ConnectState::withControlPlaneBatch(folder, [&] {
            batchHolds = true;
            while (!batchGoes) std::this_thread::sleep_for(1ms);
            (void)manager.persistLedger({"Line of the batch."});
            return 0;
        });
    });
    if (!waitFor(batchHolds)) return 13;
    unpark = true;
    if (!test::waitsInSystemCall(writer, SYS_flock)) return 14;
    batchGoes = true;
    write.join();
    batch.join();
    const std::vector<std::string> both = {"Line of the batch.", "Line of the write."};
    return ConnectState::load(folder).disconnectLedger == both ? 0 : 15;
}

const int peerRole = [] {
    if (const char* role = std::getenv("CONNECT_ORDER_PEER"))
        _exit(std::string(role) == "interleave" ? interleave(std::getenv("CONNECT_ORDER_ROOT"))
                                                : 2);
    return 0;
}();

TEST(ManagerLockOrder, BatchAndLockedWriteOfOneProcessBothFinish) {
    brantel_test::TempDir tmp;
    test::SelfPeer peer(
        {"CONNECT_ORDER_PEER=interleave", "CONNECT_ORDER_ROOT=" + tmp.path().string()});
    const auto status = peer.waitAtMost(30s);
    ASSERT_TRUE(status) << "the batch and the locked write still wait for each other after 30 s";
    EXPECT_EQ(*status, 0);
}

// A secret store whose calls of one kind wait at a gate until the test opens it.
class GatedStore final : public brantel_platform::SecretStore {
  public:
    explicit GatedStore(fs::path folder) : inner_(std::move(folder)) {}
    brantel_engine::Result<std::string, brantel_platform::SecretError> read(
        std::string_view s, std::string_view a) override {
        if (gateReads) pass();
        return inner_.read(s, a);
    }
    brantel_engine::Result<void, brantel_platform::SecretError> write(std::string_view s,
                                                                      std::string_view a,
                                                                      std::string_view v) override {
        if (gateWrites) pass();
        return inner_.write(s, a, v);
    }
    brantel_engine::Result<void, brantel_platform::SecretError> remove(
        std::string_view s, std::string_view a) override {
        return inner_.remove(s, a);
    }
    bool waitEntered() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, 10s, [&] { return entered_; });
    }
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }

    std::atomic<bool> gateReads{false}, gateWrites{false};

  private:
    void pass() {
        std::unique_lock l(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    brantel_platform::FileSecretStore inner_;
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

TEST(ManagerLockOrder, StateStaysReadableWhileAKeychainCallWaits) {
    Account keys;
    keys.provider = "b2";
    keys.bucket = "keys";
    keys.keychainAccount = "b2:keys";
    Account signedIn;
    signedIn.provider = "r2";
    signedIn.accountID = "A1";
    signedIn.bucket = "signed";
    signedIn.keychainAccount = "r2:A1:signed";
    OAuthGrant grant;
    grant.accessToken = "at";
    grant.refreshToken = "rt";
    grant.expiresAt = Date(std::chrono::seconds(4'000'000'000));  // far from the renewal window
    struct Row {
        const char* name;
        bool gateReads;
        std::function<void(ConnectionManager&)> call;
    };
    const std::vector<Row> rows = {
        {"a commit writes its storage-key row", false,
         [&](ConnectionManager& m) {
             (void)m.commitConnection(keys, std::nullopt, {"AK", "SK"});
         }},
        {"a renewal reads its sign-in row", true,
         [&](ConnectionManager& m) { (void)m.refreshIfNeeded(signedIn, false); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        brantel_test::TempDir tmp;
        auto store = std::make_shared<GatedStore>(tmp / "rows");
        Http http;
        ConnectionManager::Options o;
        o.keychain = KeychainStore(store, store);
        o.http = &http;
        ConnectionManager manager(tmp / "state", std::move(o));
        ASSERT_TRUE(manager.commitConnection(signedIn, grant, {"AK", "SK"}).ok());

        (row.gateReads ? store->gateReads : store->gateWrites) = true;
        std::thread call([&] { row.call(manager); });
        const bool entered = store->waitEntered();
        EXPECT_TRUE(entered);
        if (entered) {
            auto reader = std::async(std::launch::async, [&] {
                (void)manager.state();
                (void)manager.ledger();
                (void)manager.refreshStates();
            });
            EXPECT_EQ(reader.wait_for(10s), std::future_status::ready)
                << "the manager's state could not be read while " << row.name;
            store->open();
            reader.get();
        }
        store->open();
        call.join();
    }
}

}  // namespace
}  // namespace ConnectKit
