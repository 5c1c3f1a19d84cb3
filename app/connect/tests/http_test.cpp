// The kit's HTTP client: trust anchors, cancellation, the body cap, redirects, schemes and the
// request's own headers, against servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/connect/http.hpp"
#include "app/connect/tests/shell_command.hpp"
#include "tests/support/listeners.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable; it is handed to posix_spawn so that the
// server inherits the test's environment.
extern char** environ;

namespace ConnectKit {
namespace {

using brantel_test::Action;
using brantel_test::ScriptedHttp;
using brantel_test::SilentListener;

// Tells whether something listens on the loopback port by opening a connection and closing it at
// once. No bytes are sent, so a server sees a client that leaves straight away.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A TLS server (openssl s_server) whose certificate for 127.0.0.1 comes from a CA of the test.
class TlsServer {
  public:
    // Makes a CA, has it sign a server certificate, then starts the server and waits for its port.
    // A failed step doesn't throw; it shows up as ready() returning false, so a test must check
    // that first.
    explicit TlsServer(const std::filesystem::path& dir) : ca_(dir / "ca.pem") {
        const std::string d = dir.string();
        // The steps are joined with &&, so "made" is printed only if each one succeeded. The
        // certificate names the address in subjectAltName because clients match an IP address
        // against that entry. The doubled backslash leaves \n for printf to turn into a line
        // break.
        const std::string script =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=connect-test-ca 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null && echo made";
        made_ = test::shellCommand(script) == "made";
        port_ = brantel_test::closed_port();
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        // These strings need names of their own: argv holds pointers into them, which must stay
        // valid until posix_spawn has returned.
        const std::string cert = d + "/server.pem", key = d + "/server.key";
        const char* argv[] = {
            "/usr/bin/openssl", "s_server", "-quiet",    "-www", "-accept", accept.c_str(), "-cert",
            cert.c_str(),       "-key",     key.c_str(), nullptr};
        // posix_spawn reports failure through its return value, and the pid can't be relied on
        // then. Resetting it to -1 makes the wait loop and the destructor skip a child that
        // doesn't exist.
        if (made_ &&
            posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        // The server needs a moment before it listens. The loop tries up to 400 times with 10 ms
        // between tries, about 4 seconds of sleep at most, and ends early once a connection
        // succeeds.
        for (int i = 0; i < 400 && pid_ > 0 && !accepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The wait after the signal collects the child, so no zombie is left and the server has ended
    // before the test's temporary folder, declared earlier, is removed.
    ~TlsServer() {
        // The guard matters because kill with a pid of -1 would signal every process the user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return made_ && pid_ > 0 && accepts(port_); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string caFile() const { return ca_.string(); }

  private:
    std::filesystem::path ca_;
    bool made_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST(Http, TrustsOnlyTheGivenExtraAnchor) {
    brantel_test::TempDir tmp;
    TlsServer server(tmp.path());
    ASSERT_TRUE(server.ready());
    // This client gets no extra anchor, so the same server must be refused here and accepted
    // below. The CA file is the only difference between the two requests.
    Http plain;
    const auto refused = plain.send({"GET", server.url(), {}, {}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, HttpError::Kind::transport);
    Http trusting(Http::Options{.extraCAFile = server.caFile()});
    const auto accepted = trusting.send({"GET", server.url(), {}, {}});
    ASSERT_TRUE(accepted.ok()) << accepted.error().text;
    EXPECT_EQ(accepted.value().status, 200);
}

TEST(Http, StopRequestEndsAHangingExchange) {
    SilentListener silent;
    // The timeout is far above the 5 seconds allowed at the end, so a quick return can only come
    // from the stop request.
    Http http(Http::Options{.extraCAFile = std::nullopt, .timeout = std::chrono::seconds(30)});
    std::stop_source stop;
    // Holds -1 until the connection has been found, then 0 if it is closed on exec and 1 if a
    // started program would inherit it. It is atomic because the stopper thread writes it.
    std::atomic<int> inheritable{-1};
    std::thread stopper([&] {
        // While the exchange hangs, its connection is not inherited by started programs.
        for (int i = 0; i < 200 && inheritable < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                const int fd = std::stoi(e.path().filename().string());
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                // Walks the process's open descriptors and keeps the one whose peer is the silent
                // listener. getpeername fails for files and unconnected sockets, and the port
                // comparison drops other connections.
                if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
                    peer.sin_family != AF_INET ||
                    silent.endpoint() != "http://127.0.0.1:" + std::to_string(ntohs(peer.sin_port)))
                    continue;
                inheritable = (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 0 : 1;
            }
        }
        // Reached even if the connection was not found within 200 rounds, so the exchange is still
        // ended and the test fails on the value -1 rather than hanging on.
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto r = http.send({"GET", silent.endpoint() + "/", {}, {}}, Http::Schemes::httpOrHttps,
                             stop.get_token());
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, since an ASSERT returns from the test and destroying a
    // joinable thread ends the program.
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpError::Kind::cancelled);
    EXPECT_EQ(inheritable, 0);
    EXPECT_LT(took, std::chrono::seconds(5));

    stop.request_stop();  // already stopped: nothing is sent
    EXPECT_EQ(
        http.send({"GET", silent.endpoint(), {}, {}}, Http::Schemes::httpOrHttps, stop.get_token())
            .error()
            .kind,
        HttpError::Kind::cancelled);
}

TEST(Http, TimeOutBodyCapRedirectsSchemesAndHeaders) {
    SilentListener silent;
    Http quick(Http::Options{
        .extraCAFile = std::nullopt, .timeout = std::chrono::milliseconds(300), .maxBody = 64});
    // The scheme argument is needed for these plain http servers; without it send accepts only
    // https, as the loop at the end of the test shows.
    EXPECT_EQ(
        quick.send({"GET", silent.endpoint(), {}, {}}, Http::Schemes::httpOrHttps).error().kind,
        HttpError::Kind::timedOut);

    // The replies are served in this order, one for each request below. The first body has 65
    // bytes against a cap of 64, so it is just one byte too long.
    ScriptedHttp server({Action::reply(200, std::string(65, 'x')),
                         Action::reply(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}),
                         Action::reply(201, "made"), Action::close_silently()});
    EXPECT_EQ(quick.send({"GET", server.endpoint() + "/big", {}, {}}, Http::Schemes::httpOrHttps)
                  .error()
                  .kind,
              HttpError::Kind::tooLarge);
    const auto moved =
        quick.send({"GET", server.endpoint() + "/old", {}, {}}, Http::Schemes::httpOrHttps);
    // A redirect counts as a successful exchange: the caller gets the 302 itself and has to decide
    // what to do with it.
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved.value().status, 302);
    const auto posted = quick.send({"POST",
                                    server.endpoint() + "/form",
                                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                                    "a=1&b=2"},
                                   Http::Schemes::httpOrHttps);
    ASSERT_TRUE(posted.ok());
    EXPECT_EQ(posted.value().body, "made");
    EXPECT_EQ(quick.send({"GET", server.endpoint() + "/gone", {}, {}}, Http::Schemes::httpOrHttps)
                  .error()
                  .kind,
              HttpError::Kind::notHttp);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);  // the redirect was not followed
    // Index 2 is the POST, the third request after /big and /old.
    EXPECT_EQ(requests[2].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[2].body, "a=1&b=2");

    // Plain http is refused where https is required, and so is text that is no address.
    for (const char* bad : {"http://127.0.0.1:1/", "ftp://127.0.0.1/", "https://", "not a url",
                            "https://user@127.0.0.1/"})
        EXPECT_EQ(quick.send({"GET", bad, {}, {}}).error().kind, HttpError::Kind::invalidAddress)
            << bad;
    EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
}  // namespace ConnectKit
