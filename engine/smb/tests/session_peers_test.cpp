// Real SMB clients (impacket, smbclient) against the engine's listener on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/smb/takers.hpp"
#include "engine/smb/tests/listener_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_test;

namespace {


bool have(const char* path) { return ::access(path, X_OK) == 0; }

// smbclient at SMB 3.1.1 with signing required, logged on to SHARE on the listener's port. Its
// own time-out per request (20 s unless told) is raised far past what a busy machine takes: the
// tests wait for the server's answers, and a server that never answers meets ctest's time-out.
std::string smbclient(std::uint16_t port, const std::string& share = "BrantelTM") {
    return "/usr/bin/smbclient -t 600 -m SMB3_11 --option='client min protocol=SMB3_11' "
           "--option='client signing=required' -p " +
           std::to_string(port) + " -U timemachine%secret //127.0.0.1/" + share;
}

const std::string kPeerLib = BRANTEL_SOURCE_DIR "/tests/peer/lib/";

// Logged-on connections of tests/peer/lib/logged_on_hold.py ("COUNT MODE WHAT"), held from
// construction (once they are set) until release() or destruction.
class Hold {
  public:
    // `what`: COUNT MODE FILE; `more`: what the mode takes after the ready file, if anything.
    Hold(std::uint16_t port, const std::string& what, const std::string& more = "") {
        auto ready = dir_.path() / "ready";
        auto release = dir_.path() / "release";
        result_ = std::async(std::launch::async, [=] {
            return run("/usr/bin/python3 " + kPeerLib + "logged_on_hold.py " + std::to_string(port) +
                       " timemachine secret " + what + " " + ready.string() + " " + more + " & p=$!; while [ ! -e " +
                       release.string() + " ] && kill -0 $p 2>/dev/null; do sleep 0.05; done; kill -TERM $p; wait $p");
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline &&
               result_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        }
        line_ = std::filesystem::exists(ready) ? dir_.read("ready") : "";
    }
    ~Hold() { release(); }
    // "held N of COUNT, ..." once they were set; empty when they never were.
    const std::string& line() const { return line_; }
    // Lets them go; what the holder printed ("open N of COUNT at the end").
    std::string release() {
        if (!released_) {
            released_ = true;
            dir_.write("release", "");
            output_ = result_.get().output;
        }
        return output_;
    }

  private:
    TempDir dir_;
    std::future<brantel_test::Run> result_;
    std::string line_, output_;
    bool released_ = false;
};

// Server-side connections on `port` whose peer has closed but which the server still holds open.
int closing_connections(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "08" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) ++n;  // CLOSE_WAIT
    }
    return n;
}

// Bytes in the unnamed files of `folder` that this process holds open (the answers moved there),
// found by the descriptors that keep them.
std::uintmax_t bytes_in_files(const std::filesystem::path& folder) {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator fd("/proc/self/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        std::error_code gone;
        const auto target = std::filesystem::read_symlink(fd->path(), gone).string();
        const auto size = std::filesystem::file_size(fd->path(), gone);
        if (!gone && target.rfind(folder.string() + "/", 0) == 0) bytes += size;
    }
    return bytes;
}

// Looks at `done` every 50 ms until it holds; false if it still does not after `guard`, which
// only keeps a server that never gets there from holding the test until ctest's time-out.
template <class Done>
bool wait_for(Done done, std::chrono::seconds guard = std::chrono::seconds(240)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// N in the holder's "open N of COUNT at the end"; -1 when it did not say.
int open_at_end(const std::string& said) {
    const auto at = said.find("open ");
    return at == std::string::npos ? -1 : std::atoi(said.c_str() + at + 5);
}

// The server of the tests whose peers leave answers unread: it serves `share` and writes answers
// its peers leave unread into `spill`, `on_disk` bytes at most.
config::Config unread_config(const TempDir& share, const TempDir& spill, std::uint64_t on_disk) {
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.spill_folder = spill.path();
    cfg.max_spilled_bytes = on_disk;
    return cfg;
}

// The share of the tests whose peers leave answers unread: "unread.bin" (8 MiB) for the peers and
// "got.bin", `size` bytes, for smbclient, whose bytes it returns.
std::string share_for_unread(TempDir& share, std::size_t size) {
    const auto unread = pattern(8u << 20, 3);
    share.write("unread.bin", std::string(unread.begin(), unread.end()));
    const auto bytes = pattern(size, 4);
    std::string data(bytes.begin(), bytes.end());
    share.write("got.bin", data);
    return data;
}

// smbclient's get of "got.bin" into `local` as `as`.
brantel_test::Run get_into(const TempDir& local, std::uint16_t port, const std::string& as) {
    return run("cd " + local.path().string() + " && " + smbclient(port) + " -c 'get got.bin " + as + "'");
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
// largest size (larger than the requests' share, so it goes alone), smbclient's requests after its
// logon wait; once that peer lets go they are served, and its connection was never closed.
TEST(SessionPeers, PastTheFrameBoundLoggedOnConnectionsWaitForMemory) {
    if (!have("/usr/bin/smbclient") || !have("/usr/bin/python3")) GTEST_SKIP() << "no smbclient or python3";
    TempDir share;
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.max_logged_on_frame_bytes = 8u << 20;
    share.write("listed.txt", "x");
    ListenerFixture server(cfg);
    Hold holder(server.port(), "1 partial " + std::to_string((8u << 20) + 4096));
    ASSERT_EQ(holder.line().rfind("held 1 of 1", 0), 0u) << holder.line();
    auto client = std::async(std::launch::async, [&] { return run(smbclient(server.port()) + " -c ls"); });
    EXPECT_EQ(client.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
        << "served while the frame budget was taken";
    const auto held = holder.release();
    const auto listed = client.get();
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("listed.txt"), std::string::npos) << listed.output;
    EXPECT_NE(held.find("open 1 of 1 at the end"), std::string::npos) << held;
    EXPECT_TRUE(server.stop());
}

// Answers that logged-on peers leave unread never keep other connections' answers waiting: they
// go to files once others wait for room, and smbclient's gets are all served while the peers
// still hold them (and are not closed for it). With four peers leaving READs of 8 MiB unread, the
// answers' share is all taken; with the share smaller than one such answer, the one left unread
// went alone.
TEST(SessionPeers, AnswersLeftUnreadKeepNoOtherAnswersWaiting) {
    if (!have("/usr/bin/smbclient") || !have("/usr/bin/python3")) GTEST_SKIP() << "no smbclient or python3";
    struct Case {
        const char* name;
        std::size_t budget;
        int holders, gets;
    } cases[] = {
        {"four peers, the answers' share taken", 128u << 20, 4, 4},
        {"one peer, an answer larger than the share", 8u << 20, 1, 2},
    };
    for (const auto& c : cases) {
        TempDir share;
        TempDir local;
        auto cfg = test_config();
        cfg.shares[0].path = share.path();
        cfg.max_logged_on_frame_bytes = c.budget;
        const auto unread = pattern(8u << 20, 3);
        share.write("unread.bin", std::string(unread.begin(), unread.end()));
        const auto bytes = pattern(16u << 20, 4);
        const std::string data(bytes.begin(), bytes.end());
        share.write("got.bin", data);
        ListenerFixture server(cfg);
        Hold holders(server.port(), std::to_string(c.holders) + " unread unread.bin");
        const auto all = "held " + std::to_string(c.holders) + " of " + std::to_string(c.holders);
        ASSERT_EQ(holders.line().rfind(all, 0), 0u) << c.name << ": " << holders.line();
        std::vector<std::future<brantel_test::Run>> gets;
        for (int i = 0; i < c.gets; ++i)
            gets.push_back(std::async(std::launch::async, [&, i] {
                return run("cd " + local.path().string() + " && " + smbclient(server.port()) + " -c 'get got.bin back" +
                           std::to_string(i) + "'");
            }));
        for (int i = 0; i < c.gets; ++i) {
            const auto got = gets[i].get();
            EXPECT_EQ(got.status, 0) << c.name << ", get " << i << "\n" << got.output;
            EXPECT_TRUE(local.read("back" + std::to_string(i)) == data) << c.name << ", get " << i;
        }
        const auto held = holders.release();
        EXPECT_NE(held.find("open " + std::to_string(c.holders) + " of"), std::string::npos) << c.name << ": " << held;
        EXPECT_TRUE(server.stop());
    }
}

// Past the bound on the files, answers that stay in memory are their own connections' to lose,
// never another client's turn: eight peers leave READs of 8 MiB unread with room on disk for
// about two of them, the rest holding the answers' share, and with a stall deadline of ten minutes
// smbclient's gets are still served while the peers hold on. Those whose answers went to files
// keep their connections.
TEST(SessionPeers, AnswersLeftUnreadPastTheBoundOnDiskKeepNoOtherAnswersWaiting) {
    if (!have("/usr/bin/smbclient") || !have("/usr/bin/python3")) GTEST_SKIP() << "no smbclient or python3";
    TempDir share;
    TempDir local;
    TempDir spill;
    auto cfg = unread_config(share, spill, 8u << 20);
    cfg.stall_deadline = std::chrono::minutes(10);
    const std::string data = share_for_unread(share, 16u << 20);
    ListenerFixture server(cfg);
    Hold holders(server.port(), "8 unread unread.bin");
    // Holders may lose their connections while they are being set.
    ASSERT_EQ(holders.line().rfind("held ", 0), 0u) << holders.line();
    constexpr int kGets = 2;
    std::vector<std::future<brantel_test::Run>> gets;
    for (int i = 0; i < kGets; ++i)
        gets.push_back(std::async(std::launch::async, [&, i] {
            return get_into(local, server.port(), "back" + std::to_string(i));
        }));
    // Only the gets' ends are waited for: the holders keep their answers unread meanwhile.
    EXPECT_TRUE(wait_for([&] {
        return std::all_of(gets.begin(), gets.end(), [](auto& g) {
            return g.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    })) << "the gets wait for the answers left unread";
    const auto held = holders.release();
    for (int i = 0; i < kGets; ++i) {
        const auto got = gets[i].get();
        EXPECT_EQ(got.status, 0) << "get " << i << "\n" << got.output;
        EXPECT_TRUE(local.read("back" + std::to_string(i)) == data) << "get " << i;
    }
    EXPECT_GE(open_at_end(held), 1) << held;
    EXPECT_TRUE(server.stop());
}

// Past the bound on the files, a connection whose answers wait in memory while others wait for
// room is closed even when its peer takes a little now and then: three peers hold the answers'
// share with READs of 8 MiB, no room on disk for any answer, and take some 0.5 MiB a second of
// them, 3 MiB at most each; smbclient's get of 8 MiB is served all the same. Kept, they would hold
// the share until what is left of one of their answers fits in the sockets' buffers (some 4.5 to
// 6 MiB taken), which these peers never reach: the get would never be served. (No bound on time:
// on a busy machine the get takes what it takes.)
TEST(SessionPeers, PeersTakingTheirAnswersALittleAtATimePastTheBoundOnDiskKeepNoOtherReadWaiting) {
    if (!have("/usr/bin/smbclient") || !have("/usr/bin/python3")) GTEST_SKIP() << "no smbclient or python3";
    TempDir share;
    TempDir local;
    TempDir spill;
    auto cfg = unread_config(share, spill, 1u << 20);
    cfg.stall_deadline = std::chrono::minutes(10);
    const std::string data = share_for_unread(share, 8u << 20);
    ListenerFixture server(cfg);
    Hold holders(server.port(), "3 trickle unread.bin", std::to_string(3u << 20));
    ASSERT_EQ(holders.line().rfind("held 3 of 3", 0), 0u) << holders.line();
    const auto got = get_into(local, server.port(), "back");
    const auto held = holders.release();
    EXPECT_EQ(got.status, 0) << got.output << held;
    EXPECT_TRUE(local.read("back") == data) << held;
    EXPECT_TRUE(server.stop());
}

// Past the bound on the files, the connections closed to make room for others are those that hold
// it and whose peers take the least, never a reader that is merely slow: ten peers of one client
// fill the files with what their sockets do not hold of answers of 5 MiB (pieces smaller than what
// is left of the reader's answers, so no room is left for those) and each takes 64 KiB of them now
// and then, eight more leave answers of 8 MiB unread (replaced as the server closes them) so that
// others keep waiting for room, and a reader that asks one READ of 8 MiB at a time and takes each
// answer over four seconds through a small receive buffer gets every answer whole, its connection
// kept, while the server closed some of the others. (The reader starts first and logs on once they
// are set: a process started after the peers connect would hold the server's ends of their
// sockets, this process's, and the server's closing them would not reach them.)
TEST(SessionPeers, AReaderTakingItsAnswersSlowlyIsKeptBesidePeersHoldingTheRoom) {
    if (!have("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    TempDir share;
    TempDir local;
    TempDir spill;
    auto cfg = unread_config(share, spill, 8u << 20);
    cfg.stall_deadline = std::chrono::minutes(10);
    local.write("got", share_for_unread(share, 8u << 20));
    const auto held = pattern(5u << 20, 5);
    share.write("held.bin", std::string(held.begin(), held.end()));
    ListenerFixture server(cfg);
    const auto go = local.path() / "go";
    auto reader = std::async(std::launch::async, [&] {
        return run("/usr/bin/python3 " + kPeerLib + "slow_peer.py " + std::to_string(server.port()) +
                   " timemachine secret reads got.bin " + (local.path() / "got").string() + " 4 3 " + go.string());
    });
    // However the test ends, the reader is let go before it is waited for.
    struct Go {
        TempDir& dir;
        ~Go() { dir.write("go", ""); }
    } let_go{local};
    Hold holders(server.port(), "10 seldom held.bin");
    ASSERT_EQ(holders.line().rfind("held ", 0), 0u) << holders.line();
    Hold pressing(server.port(), "8 press unread.bin");
    ASSERT_EQ(pressing.line().rfind("held ", 0), 0u) << pressing.line();
    local.write("go", "");
    const auto read = reader.get();
    const auto pressed = pressing.release();
    holders.release();
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_NE(read.output.find("read 3 answers of 8388608 bytes"), std::string::npos) << read.output;
    const auto at = pressed.find("replaced ");
    ASSERT_NE(at, std::string::npos) << pressed;
    EXPECT_GE(std::stoi(pressed.substr(at + 9)), 1) << "room was never short: " << pressed;
    EXPECT_TRUE(server.stop());
}

// Answers a peer leaves unread hold no more room than what has not gone to its socket: with no
// file to move answers to (the folder for them is missing), two peers leave READs of 8 MiB unread
// beside an answers' share of 24 MiB, and smbclient's get of 8 MiB, which would not fit beside two
// whole answers, is served while they hold on.
TEST(SessionPeers, AnswersLeftUnreadHoldOnlyTheRoomOfWhatTheirPeersWereNotSent) {
    if (!have("/usr/bin/smbclient") || !have("/usr/bin/python3")) GTEST_SKIP() << "no smbclient or python3";
    TempDir share;
    TempDir local;
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.max_logged_on_frame_bytes = 96u << 20;
    cfg.spill_folder = local.path() / "missing";
    cfg.stall_deadline = std::chrono::minutes(10);
    const std::string data = share_for_unread(share, 8u << 20);
    ListenerFixture server(cfg);
    Hold holders(server.port(), "2 unread unread.bin");
    ASSERT_EQ(holders.line().rfind("held 2 of 2", 0), 0u) << holders.line();
    auto get = std::async(std::launch::async, [&] {
        return get_into(local, server.port(), "back");
    });
    EXPECT_TRUE(wait_for([&] { return get.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "the get waits for the room of the answers left unread";
    const auto held = holders.release();
    const auto got = get.get();
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_TRUE(local.read("back") == data);
    EXPECT_NE(held.find("open 2 of 2"), std::string::npos) << held;
    EXPECT_TRUE(server.stop());
}

// Answers that peers leave unread take no more of the disk than the bound on them: past it they
// wait in memory, as before they could go to files. Six peers each leave READs of 8 MiB unread
// (about half of each answer goes to the socket's buffers, the rest to a file while the others
// wait for room); the files are looked at from the first bytes in them for three seconds.
TEST(SessionPeers, UnreadAnswersOnDiskStayWithinTheirBound) {
    if (!have("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    TempDir share;
    TempDir spill;
    auto cfg = unread_config(share, spill, 8u << 20);
    const auto unread = pattern(8u << 20, 3);
    share.write("unread.bin", std::string(unread.begin(), unread.end()));
    ListenerFixture server(cfg);
    Hold holders(server.port(), "6 unread unread.bin");
    // Those whose answers stay in memory may lose their connections while the others wait.
    ASSERT_EQ(holders.line().rfind("held ", 0), 0u) << holders.line();
    std::uintmax_t on_disk = 0;
    EXPECT_TRUE(wait_for([&] { return (on_disk = bytes_in_files(spill.path())) > 0; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        on_disk = std::max(on_disk, bytes_in_files(spill.path()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(on_disk, 0u);
    EXPECT_LE(on_disk, cfg.max_spilled_bytes);
    holders.release();
    EXPECT_TRUE(server.stop());
}

namespace {

// What the spill seam saw of the first connection whose answers went on their way into a file.
struct SpillSeen {
    std::mutex mu;
    bool seen = false;
    std::optional<server::Takers::Standing> standing;  // the spilling connection's, in the table
    std::optional<std::uint64_t> picked;               // whom the need of room below picked
} g_spill;

// While a connection's answers go to a file, a connection whose peer takes its answers faster
// than any other's finds no place on disk for its own while others wait for room: the one it
// picks is closed.
void ask_for_room_mid_spill(server::Takers& takers, std::uint64_t spilling) {
    std::lock_guard lock(g_spill.mu);
    if (g_spill.seen) return;
    g_spill.seen = true;
    g_spill.standing = takers.standing_for_test(spilling);
    constexpr std::uint64_t kAsker = ~std::uint64_t(0);
    server::Takers::Standing fast;
    fast.pace = ~std::uint64_t(0);
    fast.judged = true;
    fast.in_memory = 1;
    if (g_spill.standing) fast.share = g_spill.standing->share;
    takers.hold(kAsker, [] {});
    takers.update(kAsker, fast);
    if (auto picked = takers.pick(kAsker)) {
        g_spill.picked = picked->id;
        picked->close();
    }
    takers.gone(kAsker);
}

}  // namespace

// A connection whose answers are on their way from memory into a file makes room by itself: the
// table of those holding room shows it holding no memory, and no other connection's need of room
// closes it meanwhile. Two peers each ask a READ of 8 MiB beside an answers' share of 8 MiB and
// stop taking their answers after 1 MB, so that one's answers hold the share and the other's wait
// for it; while the first one's answers go to a file a connection whose peer takes its answers the
// fastest asks for room. Once let go, both peers take their answers whole.
TEST(SessionPeers, AConnectionWhoseAnswersGoToAFileIsNotClosedForRoomMeanwhile) {
    if (!have("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    {
        std::lock_guard lock(g_spill.mu);
        g_spill.seen = false;
        g_spill.standing.reset();
        g_spill.picked.reset();
    }
    TempDir share;
    TempDir local;
    TempDir spill;
    auto cfg = unread_config(share, spill, 64u << 20);
    cfg.max_logged_on_frame_bytes = 32u << 20;
    cfg.stall_deadline = std::chrono::minutes(10);
    const auto unread = pattern(8u << 20, 3);
    share.write("unread.bin", std::string(unread.begin(), unread.end()));
    local.write("unread", std::string(unread.begin(), unread.end()));
    server::set_spill_seam_for_test(ask_for_room_mid_spill);
    struct Unset {
        ~Unset() { server::set_spill_seam_for_test(nullptr); }
    } unset;
    ListenerFixture server(cfg);
    const auto go_on = local.path() / "go-on";
    std::vector<std::future<brantel_test::Run>> peers;
    for (int i = 0; i < 2; ++i)
        peers.push_back(std::async(std::launch::async, [&] {
            return run("/usr/bin/python3 " + kPeerLib + "slow_peer.py " + std::to_string(server.port()) +
                       " timemachine secret read unread.bin " + (local.path() / "unread").string() +
                       " 1 1000000 " + go_on.string());
        }));
    // However the test ends, the peers are let go before they are waited for.
    struct GoOn {
        TempDir& dir;
        ~GoOn() { dir.write("go-on", ""); }
    } let_go{local};
    EXPECT_TRUE(wait_for([] {
        std::lock_guard lock(g_spill.mu);
        return g_spill.seen;
    })) << "no answers went to a file";
    {
        std::lock_guard lock(g_spill.mu);
        EXPECT_TRUE(g_spill.standing) << "the spilling connection is not among those holding room";
        if (g_spill.standing) {
            EXPECT_EQ(g_spill.standing->in_memory, 0u);
        }
        EXPECT_FALSE(g_spill.picked) << "picked connection " << *g_spill.picked;
    }
    local.write("go-on", "");
    for (auto& peer : peers) {
        const auto taken = peer.get();
        EXPECT_EQ(taken.status, 0) << taken.output;
    }
    EXPECT_TRUE(server.stop());
}

// The bound on answers on disk counts the files that are there: what a file held is given back
// once its answers are sent or its connection goes, so the files take answers again after the
// bound was met. Two rounds of six peers leave READs of 8 MiB unread with room on disk for 8 MiB;
// each round puts answers on disk, and their files go with the peers.
TEST(SessionPeers, TheBoundOnAnswersOnDiskIsGivenBackAsTheyGo) {
    if (!have("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    TempDir share;
    TempDir spill;
    auto cfg = unread_config(share, spill, 8u << 20);
    const auto unread = pattern(8u << 20, 3);
    share.write("unread.bin", std::string(unread.begin(), unread.end()));
    ListenerFixture server(cfg);
    for (int round = 1; round <= 2; ++round) {
        Hold holders(server.port(), "6 unread unread.bin");
        ASSERT_EQ(holders.line().rfind("held ", 0), 0u) << "round " << round << ": " << holders.line();
        EXPECT_TRUE(wait_for([&] { return bytes_in_files(spill.path()) > 0; }))
            << "round " << round << ": no answer went to a file";
        holders.release();
        EXPECT_TRUE(wait_for([&] { return bytes_in_files(spill.path()) == 0; }))
            << "round " << round << ": files left once the peers went";
    }
    EXPECT_TRUE(server.stop());
}

// An answer that a peer stops taking while others wait for room goes to a file, and arrives whole
// from there once the peer takes it again: while a peer has taken 1 MB of an 8 MiB answer (larger
// than the answers' share) and stops, smbclient's listing, which waits for room for its answers,
// is served.
TEST(SessionPeers, AnswersAPeerStopsTakingMoveToAFileAndArriveWhole) {
    if (!have("/usr/bin/smbclient") || !have("/usr/bin/python3")) GTEST_SKIP() << "no smbclient or python3";
    TempDir share;
    TempDir local;
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.max_logged_on_frame_bytes = 8u << 20;  // answers 2 MiB
    cfg.spill_folder = local.path();
    const auto big = pattern(8u << 20, 11);
    share.write("big.bin", std::string(big.begin(), big.end()));
    share.write("listed.txt", "x");
    local.write("big", std::string(big.begin(), big.end()));
    ListenerFixture server(cfg);
    const auto go_on = local.path() / "go-on";
    auto slow = std::async(std::launch::async, [&] {
        return run("/usr/bin/python3 " + kPeerLib + "slow_peer.py " + std::to_string(server.port()) +
                   " timemachine secret read big.bin " + (local.path() / "big").string() + " 1 1000000 " +
                   go_on.string());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto listed = run(smbclient(server.port()) + " -c ls");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("listed.txt"), std::string::npos) << listed.output;
    local.write("go-on", "");
    const auto taken = slow.get();
    EXPECT_EQ(taken.status, 0) << taken.output;
    EXPECT_TRUE(server.stop());
}

// The stall deadline measures silence: a frame that keeps arriving, however slowly, and answers
// the peer keeps taking are never cut off, while a pause longer than the deadline still ends the
// connection. The peers (tests/peer/lib/slow_peer.py) run at once; the deadline is 2 s.
TEST(SessionPeers, PeersThatKeepMovingOutlastTheStallDeadline) {
    if (!have("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    TempDir share;
    TempDir local;
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.stall_deadline = std::chrono::milliseconds(2000);
    const auto small = pattern(1u << 20, 8);
    const auto big = pattern(8u << 20, 9);
    local.write("small", std::string(small.begin(), small.end()));
    local.write("big", std::string(big.begin(), big.end()));
    share.write("big.bin", std::string(big.begin(), big.end()));
    ListenerFixture server(cfg);
    const auto src = [&](const char* name) { return (local.path() / name).string(); };
    struct Case {
        const char* name;
        std::string args;
        int status;  // 0: answered or read whole; 1: closed by the server
        const char* written;  // the file a WRITE leaves, or null
    } cases[] = {
        {"a 1 MiB WRITE sent steadily over three deadlines", "write steady " + src("small") + " 40 0.15", 0, "steady"},
        {"a WRITE in four pieces 1.2 s apart", "write pieces " + src("small") + " 4 1.2", 0, "pieces"},
        // Slow enough that the server's writes may wait longer than the deadline for the system's
        // buffer to drain: the peer taking the bytes the system holds counts.
        {"an 8 MiB answer taken steadily over seven deadlines", "read big.bin " + src("big") + " 14", 0, nullptr},
        {"a WRITE stopping for 1.5 deadlines", "write stopped " + src("small") + " 2 3", 1, nullptr},
        {"an 8 MiB answer left untaken for 1.5 deadlines", "read big.bin " + src("big") + " 1 1000000 3", 1, nullptr},
    };
    std::vector<std::future<brantel_test::Run>> peers;
    for (const auto& c : cases)
        peers.push_back(std::async(std::launch::async, [&] {
            return run("/usr/bin/python3 " + kPeerLib + "slow_peer.py " + std::to_string(server.port()) +
                       " timemachine secret " + c.args);
        }));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto r = peers[i].get();
        EXPECT_EQ(r.status, cases[i].status) << cases[i].name << "\n" << r.output;
        if (cases[i].written) {
            EXPECT_TRUE(share.read(cases[i].written) == local.read("small")) << cases[i].name << ": stored bytes differ";
        }
    }
    EXPECT_TRUE(server.stop());
}

// Time spent waiting for room is not the peer's silence: while a steady frame that takes four
// deadlines holds the requests' share, smbclient's requests wait for room longer than the
// deadline and are then served, its connection kept.
TEST(SessionPeers, AConnectionWaitingForRoomPastTheDeadlineIsServed) {
    if (!have("/usr/bin/smbclient") || !have("/usr/bin/python3")) GTEST_SKIP() << "no smbclient or python3";
    TempDir share;
    TempDir local;
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.max_logged_on_frame_bytes = 4u << 20;  // requests 3 MiB: the frame below goes alone
    cfg.stall_deadline = std::chrono::milliseconds(1000);
    share.write("listed.txt", "x");
    const auto bytes = pattern(2u << 20, 10);
    local.write("frame", std::string(bytes.begin(), bytes.end()));
    ListenerFixture server(cfg);
    const auto begun = local.path() / "begun";
    auto slow = std::async(std::launch::async, [&] {
        return run("/usr/bin/python3 " + kPeerLib + "slow_peer.py " + std::to_string(server.port()) +
                   " timemachine secret write slow " + (local.path() / "frame").string() + " 40 0.1 " +
                   begun.string());
    });
    // Once the frame has begun to arrive, and has taken the room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(begun) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    const auto listed = run(smbclient(server.port()) + " -c ls");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("listed.txt"), std::string::npos) << listed.output;
    EXPECT_GT(waited, 2 * cfg.stall_deadline) << "smbclient did not wait for the room";
    const auto sent = slow.get();
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_TRUE(share.read("slow") == local.read("frame"));
    EXPECT_TRUE(server.stop());
}

// A connection waiting for room notices its peer closing and ends, giving its place up, while the
// room it waited for stays taken. (Each peer sent the start of a frame, all of it taken into the
// server's socket, so that its close arrives behind it.)
TEST(SessionPeers, ConnectionsWaitingForRoomEndWhenTheirPeersGo) {
    if (!have("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    TempDir share;
    auto cfg = test_config();
    cfg.shares[0].path = share.path();
    cfg.max_logged_on_frame_bytes = 8u << 20;
    ListenerFixture server(cfg);
    Hold holder(server.port(), "1 partial " + std::to_string((8u << 20) + 4096));
    ASSERT_EQ(holder.line().rfind("held 1 of 1", 0), 0u) << holder.line();
    {
        Hold waiting(server.port(), "3 begun " + std::to_string(3u << 20));
        ASSERT_EQ(waiting.line().rfind("held 3 of 3", 0), 0u) << waiting.line();
        EXPECT_EQ(closing_connections(server.port()), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (closing_connections(server.port()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(closing_connections(server.port()), 0) << "connections whose peers went stay open while they wait";
    EXPECT_NE(holder.release().find("open 1 of 1 at the end"), std::string::npos);
    EXPECT_TRUE(server.stop());
}
