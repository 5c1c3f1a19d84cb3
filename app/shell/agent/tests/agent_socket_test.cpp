// The agent socket: its path rules and byte limit, the client's start of the application with a
// recording starter, and the listener (mode 0600 whatever the mask, a request in pieces, the line
// cap, a silent client, a peer of another account, and what may lie at the path beforehand).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/shell/agent/agent_socket.hpp"
#include "tests/support/env_var.hpp"

namespace {

using namespace Brantel;
using namespace std::chrono_literals;
using brantel_test::EnvVar;

// Runs `f` on a thread of its own while this (GUI) thread serves the handler, within a bound.
template <class F>
auto pumped(F f) {
    auto done = std::async(std::launch::async, std::move(f));
    for (int i = 0; i < 1000 && done.wait_for(10ms) != std::future_status::ready; ++i)
        QCoreApplication::processEvents();
    return done.get();
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = AgentSocket::address(path).value();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

class SocketFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/agent-sock.XXXXXX";
        dir = ::mkdtemp(pattern);
        path = dir + "/a.sock";
    }
    void TearDown() override {
        if (listener) listener->stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    AgentSocket::Handler echo() {
        return [this](std::string request) -> BrantelRuntime::Task<std::string> {
            requests.push_back(request);
            co_return JSON::string({{"got", request}});
        };
    }
    std::string dir, path;
    std::vector<std::string> requests;
    std::shared_ptr<AgentSocket::Listener> listener;
};

TEST(AgentSocketPath, Rules) {
    {
        EnvVar socket("APP_AGENT_SOCKET", "/run/x/agent.sock");
        EnvVar store("APP_STORE", "/tmp/store");
        EXPECT_EQ(AgentSocket::path(), "/run/x/agent.sock");
    }
    {
        EnvVar socket("APP_AGENT_SOCKET", "");
        EnvVar store("APP_STORE", "/tmp/some/store");
        EXPECT_EQ(AgentSocket::path(), "/tmp/some/store.sock");
    }
    EnvVar socket("APP_AGENT_SOCKET", nullptr);
    EnvVar store("APP_STORE", "");
    const std::string data = std::getenv("XDG_DATA_HOME");
    EXPECT_EQ(AgentSocket::path(), data + "/Brantel/agent.sock");
    struct stat st {};
    ASSERT_EQ(::stat((data + "/Brantel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentSocketPath, ByteLimit) {
    const std::string at103 = "/tmp/" + std::string(98, 'a');
    ASSERT_EQ(at103.size(), 103u);
    EXPECT_TRUE(AgentSocket::address(at103).ok());
    const std::string at104 = at103 + "b";
    EXPECT_EQ(AgentSocket::address(at104).error(),
              AgentError::invalid("socket path is too long (over 103 bytes): " + at104 +
                                  ". Set APP_AGENT_SOCKET to a shorter path"));
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\xE2\x82\xAC";  // 40 characters of 3 bytes
    EXPECT_EQ(AgentSocket::address(wide).error().code, "invalid");
}

struct RecordingStarter {
    int starts = 0, sleeps = 0, released = 0;
    std::optional<int> exitAfter;  // the started process ends after this many retries
    int exitStatus = 0;
    AgentSocket::Starter starter() {
        return {[this]() -> AgentResult<pid_t> {
                    ++starts;
                    return pid_t{4242};
                },
                [this](pid_t) -> std::optional<int> {
                    if (exitAfter && sleeps >= *exitAfter) return exitStatus;
                    return std::nullopt;
                },
                [this](pid_t) { ++released; },
                [this](std::chrono::milliseconds wait) {
                    EXPECT_EQ(wait, 200ms);
                    ++sleeps;
                }};
    }
};

TEST_F(SocketFixture, ClientStartsAndRetries) {
    RecordingStarter quiet;
    EXPECT_EQ(AgentSocket::send(path, "{}", false, quiet.starter()).error(),
              AgentError::unavailable("Brantel is not running. Open it, or leave out --no-launch"));
    EXPECT_EQ(quiet.starts, 0);

    RecordingStarter patient;
    EXPECT_EQ(AgentSocket::send(path, "{}", true, patient.starter()).error(),
              AgentError::unavailable("Brantel did not answer within 10 seconds on " + path));
    EXPECT_EQ(patient.starts, 1);
    EXPECT_EQ(patient.sleeps, 50);
    EXPECT_EQ(patient.released, 1);

    // A start that handed over to a running instance is waited for; a failed one is not.
    RecordingStarter handedOver;
    handedOver.exitAfter = 2;
    EXPECT_EQ(AgentSocket::send(path, "{}", true, handedOver.starter()).error().message,
              "Brantel did not answer within 10 seconds on " + path);
    EXPECT_EQ(handedOver.sleeps, 50);
    RecordingStarter failed;
    failed.exitAfter = 2;
    failed.exitStatus = 1 << 8;  // exited with status 1
    EXPECT_EQ(AgentSocket::send(path, "{}", true, failed.starter()).error(),
              AgentError::unavailable("could not start Brantel: it exited with status 1"));
    EXPECT_EQ(failed.sleeps, 2);

    // A path the address cannot hold fails at once and starts nothing.
    RecordingStarter tooLong;
    const auto reply = AgentSocket::send(dir + "/" + std::string(120, 'x'), "{}", true, tooLong.starter());
    EXPECT_EQ(reply.error().code, "invalid");
    EXPECT_EQ(reply.error().exit, 1);
    EXPECT_EQ(tooLong.starts, 0);
}

TEST_F(SocketFixture, NoGraphicalSessionFailsAtOnce) {
    EnvVar display("DISPLAY", nullptr);
    EnvVar wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(AgentSocket::startApp().error(),
              AgentError::unavailable("could not start Brantel: no graphical session (neither "
                                      "DISPLAY nor WAYLAND_DISPLAY is set)"));
}

TEST_F(SocketFixture, ListensPrivatelyAndAnswers) {
    const mode_t before = ::umask(0);
    listener = AgentSocket::listen(path, echo());
    EXPECT_EQ(::umask(before), 0u);  // the mask is the old one again
    ASSERT_TRUE(listener);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The client's exchange, and a request written in three pieces.
    const auto reply = pumped([this] { return AgentSocket::exchange(path, R"({"command":"status"})"); });
    EXPECT_EQ(reply.value(), R"({"got":"{\"command\":\"status\"}\n"})" "\n");
    const std::string pieces = pumped([this] {
        const int fd = connectTo(path);
        for (const char* piece : {"{\"comm", "and\":", "\"x\"}\n"}) {
            (void)!::send(fd, piece, std::strlen(piece), MSG_NOSIGNAL);
            std::this_thread::sleep_for(30ms);
        }
        std::string out = readAll(fd);
        ::close(fd);
        return out;
    });
    EXPECT_EQ(pieces, R"({"got":"{\"command\":\"x\"}\n"})" "\n");
}

TEST_F(SocketFixture, CapSilenceAndStrangers) {
    listener = AgentSocket::listen(path, echo(), {200ms, ::geteuid()});
    ASSERT_TRUE(listener);
    // A line over the cap is refused without reaching the handler.
    const std::string refused = pumped([this] {
        const int fd = connectTo(path);
        const std::string big(AgentSocket::kRequestCap + 10, 'x');
        (void)!::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
        std::string out = readAll(fd);
        ::close(fd);
        return out;
    });
    EXPECT_EQ(Json::parse(refused)["error"]["code"], "usage");
    EXPECT_TRUE(requests.empty());
    // A client that sends nothing is answered once the receive time-out has passed.
    const std::string silent = pumped([this] {
        const int fd = connectTo(path);
        std::string out = readAll(fd);
        ::close(fd);
        return out;
    });
    EXPECT_EQ(silent, "{\"got\":\"\"}\n");
    listener->stop();

    // A peer of another account is closed on without a word.
    requests.clear();
    const std::string other = dir + "/b.sock";
    auto strangers = AgentSocket::listen(other, echo(), {200ms, ::geteuid() + 1});
    ASSERT_TRUE(strangers);
    const std::string nothing = pumped([&] {
        const int fd = connectTo(other);
        // The listener may have closed on it already: no SIGPIPE for the test.
        (void)!::send(fd, "{}\n", 3, MSG_NOSIGNAL);
        std::string out = readAll(fd);
        ::close(fd);
        return out;
    });
    EXPECT_EQ(nothing, "");
    EXPECT_TRUE(requests.empty());
    strangers->stop();
}

TEST_F(SocketFixture, WhatLiesAtThePath) {
    // A stale socket of an instance that has gone is replaced.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto addr = AgentSocket::address(path).value();
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    listener = AgentSocket::listen(path, echo());
    ASSERT_TRUE(listener);
    // A live one is not taken over; the first still answers.
    EXPECT_FALSE(AgentSocket::listen(path, echo()));
    EXPECT_TRUE(pumped([this] { return AgentSocket::exchange(path, "{}"); }).ok());
    // A file that is not a socket is left alone.
    const std::string file = dir + "/plain";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
    EXPECT_FALSE(AgentSocket::listen(file, echo()));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Nor is a link to a stale socket followed.
    const std::string link = dir + "/link";
    const std::string stale = dir + "/stale.sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto addr = AgentSocket::address(stale).value();
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_EQ(::symlink(stale.c_str(), link.c_str()), 0);
    EXPECT_FALSE(AgentSocket::listen(link, echo()));
    EXPECT_EQ(::lstat(stale.c_str(), &st), 0);
}

}  // namespace
