// Real SMB clients (impacket, smbclient) against the engine's listener on a loopback port.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine/smb/tests/listener_fixture.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_test;

namespace {


bool have(const char* path) { return ::access(path, X_OK) == 0; }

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
