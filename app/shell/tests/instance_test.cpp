// One instance per state folder: the lock, the socket's admission of peers, the line bound, a
// stale socket replaced and a foreign file never removed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop/instance_channel.hpp"
#include "platform/user_access.hpp"

namespace {

using brantel_platform::InstanceLock;
using brantel_platform::InstanceServer;
using brantel_platform::SendOutcome;
namespace fs = std::filesystem;

// Each test gets its own temporary folder with a fresh state folder inside, so locks and sockets
// of different tests never meet. The server answers from the event loop of the test's thread,
// which is why sends to a live server go through a second thread.
class Instance : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::path(tmp.path().toStdString()) / "state";
        // The mode is set explicitly afterwards because the one a new folder gets depends on the
        // umask, and listen() refuses a folder that others may enter.
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
    }
    // Sends `line` from a thread, so the server's GUI-thread loop can answer it meanwhile.
    SendOutcome sendWhileServing(const std::string& line) {
        // A plain variable is enough here: the thread writes it before setting the flag, and it is
        // read only after the join.
        SendOutcome out = SendOutcome::noInstance;
        std::atomic<bool> done{false};
        std::thread t([&] {
            out = brantel_platform::sendToInstance(folder, line);
            done = true;
        });
        // qWaitFor keeps the event loop turning, so the server can accept and answer. A plain join
        // here would block the very thread the sender is waiting for.
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
        t.join();
        return out;
    }
    QTemporaryDir tmp;
    fs::path folder;
};

TEST_F(Instance, LockDecidesTheInstance) {
    auto first = InstanceLock::tryAcquire(folder);
    ASSERT_TRUE(first);
    // Both attempts come from one process, so the lock must also exclude a second holder within
    // the same process.
    EXPECT_FALSE(InstanceLock::tryAcquire(folder));
    first.reset();
    EXPECT_TRUE(InstanceLock::tryAcquire(folder));
}

TEST_F(Instance, LinesFromOurOwnUserAreHeard) {
    InstanceServer server;
    // listen() returns an error or nothing, so a false result means the server is listening.
    ASSERT_FALSE(server.listen(folder));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QSignalSpy spy(&server, &InstanceServer::received);
    EXPECT_EQ(sendWhileServing("reopen"), SendOutcome::delivered);
    EXPECT_EQ(sendWhileServing("brantel://settings"), SendOutcome::delivered);
    // This has to stop the test on failure, since the next lines index the first two entries.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[0][0].toString(), "reopen");
    EXPECT_EQ(spy[1][0].toString(), "brantel://settings");

    // A line over the bound is dropped unanswered.
    EXPECT_EQ(sendWhileServing(std::string(brantel_platform::kInstanceLineLimit + 10, 'x')),
              SendOutcome::noInstance);
    EXPECT_EQ(spy.count(), 2);
    server.close();
    EXPECT_FALSE(fs::exists(folder / brantel_platform::kInstanceSocket));
    // No helper thread is needed: with the server closed, nothing has to be answered from this
    // thread's event loop.
    EXPECT_EQ(brantel_platform::sendToInstance(folder, "reopen"), SendOutcome::noInstance);
}

TEST_F(Instance, PeerOfAnotherUserIsRefused) {
    InstanceServer server;
    // Admitting a uid that is not ours makes this process the stranger: run as 1000, it connects
    // to a server that expects 1001. No second account is needed.
    server.setAdmittedUidForTesting(::geteuid() + 1);
    ASSERT_FALSE(server.listen(folder));
    QSignalSpy spy(&server, &InstanceServer::received);
    EXPECT_EQ(sendWhileServing("reopen"), SendOutcome::noInstance);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(Instance, AnotherUserCannotReachTheSocket) {
    if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0)
        GTEST_SKIP() << "needs root and runuser to act as another user";
    const auto nobody = brantel_platform::user_access::lookup("nobody");
    if (!nobody) GTEST_SKIP() << "this system has no account named nobody";
    // The test's own folder lets nobody (and no other account) pass, so that only the state
    // folder's privacy can keep it from the socket.
    const std::string outer = tmp.path().toStdString();
    if (!brantel_platform::user_access::grant_search(outer, nobody->uid).ok())
        GTEST_SKIP() << "cannot let nobody through " << outer << ": no access lists there";
    // Without this probe, a closed parent folder would also stop the connection, and the test
    // would pass without having tried the state folder's own mode.
    if (std::system(("/usr/sbin/runuser -u nobody -- /usr/bin/test -x " + outer).c_str()) != 0)
        GTEST_SKIP() << "nobody cannot reach " << outer << ": a folder above it is closed to it";
    InstanceServer server;
    ASSERT_FALSE(server.listen(folder));
    QSignalSpy spy(&server, &InstanceServer::received);
    // The socket lies in a folder only we may enter; "nobody" cannot connect.
    const std::string cmd = "/usr/sbin/runuser -u nobody -- /usr/bin/python3 -c \""
                            "import socket,sys\n"
                            "s=socket.socket(socket.AF_UNIX)\n"
                            "try:\n s.connect(sys.argv[1]); s.sendall(b'reopen\\\\n'); sys.exit(0)\n"
                            "except OSError:\n sys.exit(9)\" " +
                            (folder / brantel_platform::kInstanceSocket).string();
    // -1 marks the command as still running; the wait below ends once the thread stores another
    // value.
    std::atomic<int> status{-1};
    std::thread t([&] { status = std::system(cmd.c_str()); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return status.load() != -1; }, 10000));
    t.join();
    // Gives the event loop time to deliver a line that arrived late, so that the zero count below
    // means something.
    QTest::qWait(50);
    // 9 comes only from the script's OSError branch. A successful send exits with 0, and a shell
    // that finds no command gives 127, so neither passes for a refusal.
    EXPECT_EQ(WEXITSTATUS(status), 9);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(Instance, FolderMustBePrivate) {
    ::chmod(folder.c_str(), 0755);
    InstanceServer server;
    EXPECT_EQ(server.listen(folder), InstanceServer::ListenError::folderNotPrivate);
}

TEST_F(Instance, StaleSocketReplacedForeignFileKept) {
    const auto path = folder / brantel_platform::kInstanceSocket;
    {
        // A socket left by an instance that was killed: bound, then its owner gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // bind() creates the socket's file and closing the descriptor does not remove it, so the
        // path stays occupied with nobody listening. A plain bind() to it would fail with "address
        // in use".
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    InstanceServer server;
    ASSERT_FALSE(server.listen(folder));
    QSignalSpy spy(&server, &InstanceServer::received);
    EXPECT_EQ(sendWhileServing("reopen"), SendOutcome::delivered);
    EXPECT_EQ(spy.count(), 1);
    // Closing removes the socket's file, which frees the path for the regular file written next.
    server.close();

    std::ofstream(path) << "not a socket";
    InstanceServer second;
    EXPECT_EQ(second.listen(folder), InstanceServer::ListenError::notASocket);
    // Closing after the failed listen() must leave the file alone too, so its content is read only
    // after this.
    second.close();
    std::ifstream kept(path);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a socket");
}

}  // namespace
