// Real SMB clients (impacket, smbclient) against the engine's listener on a loopback port.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "engine/smb/tests/listener_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_test;

namespace {


bool have(const char* path) { return ::access(path, X_OK) == 0; }

// smbclient at SMB 3.1.1 with signing required, logged on to SHARE on the listener's port.
std::string smbclient(std::uint16_t port, const std::string& share = "BrantelTM") {
    return "/usr/bin/smbclient -m SMB3_11 --option='client min protocol=SMB3_11' "
           "--option='client signing=required' -p " +
           std::to_string(port) + " -U timemachine%secret //127.0.0.1/" + share;
}

}  // namespace

TEST(SessionPeers, ImpacketLogsOnOverSmb311) {
    if (!have("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    ListenerFixture server;
    auto r = run("/usr/bin/python3 " BRANTEL_SOURCE_DIR "/engine/smb/tests/peers/impacket_session.py " +
                 std::to_string(server.port()) + " timemachine secret");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(SessionPeers, SmbclientSessionsWithEachSigningAlgorithm) {
    if (!have("/usr/bin/smbclient")) GTEST_SKIP() << "no smbclient";
    ListenerFixture server;
    for (const char* algorithm : {"HMAC-SHA256", "AES-128-CMAC", "AES-128-GMAC"}) {
        // With signing required and one algorithm offered, any badly signed answer fails the run.
        auto r = run(std::string("/usr/bin/smbclient -m SMB3_11 --option='client min protocol=SMB3_11' ") +
                     "--option='client signing=required' --option='client smb3 signing algorithms=" + algorithm +
                     "' -p " + std::to_string(server.port()) + " -U timemachine%secret //127.0.0.1/IPC$ -c exit");
        EXPECT_EQ(r.status, 0) << algorithm << "\n" << r.output;
        auto wrong = run(std::string("/usr/bin/smbclient -m SMB3_11 --option='client signing=required' ") +
                         "-p " + std::to_string(server.port()) + " -U timemachine%wrong //127.0.0.1/IPC$ -c exit");
        EXPECT_NE(wrong.output.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << wrong.output;
    }
}

// Two smbclient sessions at once move a file larger than the I/O size through the listener, one
// of them staying logged on past the logon bound: frames cross between the connection strands and
// the blocking pool while the bound's timers run.
TEST(SessionPeers, SmbclientTransfersBesideEachOtherPastTheLogonBound) {
    if (!have("/usr/bin/smbclient")) GTEST_SKIP() << "no smbclient";
    TempDir share;
    TempDir local;
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.logon_deadline = std::chrono::milliseconds(1000);
    ListenerFixture server(cfg);
    const auto bytes = pattern(9u << 20, 7);
    const std::string data(bytes.begin(), bytes.end());
    local.write("data.bin", data);

    const std::string client = smbclient(server.port());
    const std::string dir = local.path().string();
    // The held session pauses longer than the bound between its commands.
    auto held = std::async(std::launch::async, [&] {
        return run("cd " + dir + " && { echo 'put data.bin held.bin'; sleep 2; echo 'get held.bin held-back.bin'; } | " +
                   client);
    });
    auto quick = run("cd " + dir + " && " + client + " -c 'put data.bin quick.bin; get quick.bin quick-back.bin'");
    auto slow = held.get();
    EXPECT_EQ(quick.status, 0) << quick.output;
    EXPECT_EQ(slow.status, 0) << slow.output;
    for (const char* name : {"quick-back.bin", "held-back.bin"}) EXPECT_TRUE(local.read(name) == data) << name;
    EXPECT_TRUE(server.stop());
}

// Several smbclient puts at once on a runtime of four threads, past what the frame budget holds:
// their connections wait for room and resume on whichever thread is free. Every file reads back
// as its own bytes, each put being signed end to end.
TEST(SessionPeers, ConcurrentPutsWaitingForFrameRoomStayApart) {
    if (!have("/usr/bin/smbclient")) GTEST_SKIP() << "no smbclient";
    TempDir share;
    TempDir local;
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.max_logged_on_frame_bytes = 4u << 20;
    ListenerFixture server(cfg, 4);
    constexpr int kClients = 8;
    std::vector<std::string> data;
    for (int i = 0; i < kClients; ++i) {
        const auto bytes = pattern(3u << 20, 100 + i);
        data.emplace_back(bytes.begin(), bytes.end());
        local.write("in" + std::to_string(i), data.back());
    }
    std::vector<std::future<brantel_test::Run>> puts;
    for (int i = 0; i < kClients; ++i) {
        const auto n = std::to_string(i);
        puts.push_back(std::async(std::launch::async, [&, n] {
            return run("cd " + local.path().string() + " && " + smbclient(server.port()) + " -c 'put in" + n +
                       " f" + n + "; get f" + n + " back" + n + "'");
        }));
    }
    for (int i = 0; i < kClients; ++i) {
        const auto r = puts[i].get();
        EXPECT_EQ(r.status, 0) << "client " << i << "\n" << r.output;
        EXPECT_TRUE(share.read("f" + std::to_string(i)) == data[i]) << "client " << i << ": stored bytes differ";
        EXPECT_TRUE(local.read("back" + std::to_string(i)) == data[i]) << "client " << i << ": read back differs";
    }
    EXPECT_TRUE(server.stop());
}

// Past the bound on what the frames of logged-on connections hold, a connection waits for memory
// rather than being closed: while a logged-on peer holds all but the last byte of a frame of the
// largest size (larger than the requests' share, so it goes alone), or leaves the answers to
// READs of the largest size unread, smbclient's requests after its logon wait; once that peer
// lets go they are served, and its connection was never closed.
TEST(SessionPeers, PastTheFrameBoundLoggedOnConnectionsWaitForMemory) {
    if (!have("/usr/bin/smbclient") || !have("/usr/bin/python3"))
        GTEST_SKIP() << "no smbclient or python3";
    struct Case {
        const char* name;
        std::string hold;
    } cases[] = {
        {"a frame of the largest size held", "partial " + std::to_string((8u << 20) + 4096)},
        {"answers to READs of the largest size unread", "unread big.bin"},
    };
    for (const auto& c : cases) {
        TempDir share;
        TempDir scratch;
        auto cfg = test_config();
        cfg.shares[0].path = share.path();
        cfg.max_logged_on_frame_bytes = 8u << 20;
        share.write("listed.txt", "x");
        const auto big = pattern(8u << 20, 5);
        share.write("big.bin", std::string(big.begin(), big.end()));
        ListenerFixture server(cfg);
        const auto port = std::to_string(server.port());
        const auto ready = (scratch.path() / "ready").string();
        const auto release = (scratch.path() / "release").string();
        auto holder = std::async(std::launch::async, [&] {
            return run("/usr/bin/python3 " BRANTEL_SOURCE_DIR "/tests/peer/lib/logged_on_hold.py " +
                       port + " timemachine secret 1 " + c.hold + " " + ready +
                       " & p=$!; while [ ! -e " + release +
                       " ] && kill -0 $p 2>/dev/null; do sleep 0.05; done; kill -TERM $p; wait $p");
        });
        // Lets the holder go however the case ends (before the wait for it).
        struct Release {
            const TempDir& dir;
            ~Release() { dir.write("release", ""); }
        } release_on_exit{scratch};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline &&
               holder.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        }
        ASSERT_TRUE(std::filesystem::exists(ready))
            << c.name << ": the logged-on holder did not get ready";
        EXPECT_EQ(scratch.read("ready").rfind("held 1 of 1", 0), 0u)
            << c.name << ": " << scratch.read("ready");

        auto client = std::async(std::launch::async, [&] {
            return run(smbclient(server.port()) + " -c ls");
        });
        EXPECT_EQ(client.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
            << c.name << ": served while the frame budget was taken";
        scratch.write("release", "");
        const auto listed = client.get();
        EXPECT_EQ(listed.status, 0) << c.name << "\n" << listed.output;
        EXPECT_NE(listed.output.find("listed.txt"), std::string::npos) << c.name << "\n"
                                                                       << listed.output;
        const auto held = holder.get();
        EXPECT_NE(held.output.find("open 1 of 1 at the end"), std::string::npos) << c.name << "\n"
                                                                                 << held.output;
        EXPECT_TRUE(server.stop());
    }
}
