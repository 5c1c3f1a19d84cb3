// A control interface served on a real socket: 127.0.0.1 with a free port, a temporary data root
// holding a known token, and the daemon's runtime. Requests go out as raw bytes or through curl.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "daemon/control/server.hpp"
#include "daemon/control/state.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace brantel_control_test {

using namespace brantel_daemon::control;

inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A socket connected to 127.0.0.1:`port`, or -1.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether an answer arrives on `fd` within `ms` (0 when none does); the answer's status, or -1
// when what came is no status line.
inline int status_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    char buf[64];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 12) return -1;
    return std::atoi(std::string(buf + 9, 3).c_str());
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// Splits a raw answer into its status, head and body.
inline Reply parse_reply(const std::string& raw) {
    Reply r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end + 4);
    r.body = raw.substr(end + 4);
    if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
    return r;
}

class ControlServer {
  public:
    // `prepare` adjusts the state before it is shared; `blocking` threads run the routes' jobs.
    template <class Prepare>
    explicit ControlServer(StorageSummary storage, Prepare&& prepare, unsigned blocking = 2)
        : runtime_(2, blocking) {
        // The token file as the daemon keeps it (its own, mode 0600).
        brantel_test::spit(dir_.path() / "control-token", std::string(kToken) + "\n");
        ::chmod((dir_.path() / "control-token").c_str(), 0600);
        auto s = ControlState::make("127.0.0.1:4450", {"BrantelTM"}, std::move(storage),
                                    dir_.path(), "timemachine");
        s.environment_fixed = false;
        prepare(s);
        state_ = share(std::move(s));
        shutdown_ = state_->with([](ControlState& st) { return st.shutdown; });
        auto listener = bind_on(runtime_.io(), "127.0.0.1:0");
        if (!listener) return;
        port_ = listener->local.port();
        asio::co_spawn(runtime_.io(), serve_on(*listener, state_, shutdown_, runtime_.blocking()),
                       [this](std::exception_ptr, brantel_engine::Result<void, IoError> r) {
                           ended_.set_value(r.ok());
                       });
    }
    explicit ControlServer(StorageSummary storage = {})
        : ControlServer(std::move(storage), [](ControlState&) {}) {}
    ~ControlServer() {
        shutdown_->trigger();
        ended().wait_for(std::chrono::seconds(5));
        runtime_.stop();
    }

    std::uint16_t port() const { return port_; }
    const StatePtr& state() const { return state_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::shared_future<bool> ended() { return ended_future_; }

    // Sends `request` as it stands and reads until the server closes.
    std::string raw(const std::string& request) const {
        int fd = connect_loopback(port_);
        if (fd < 0) return {};
        std::size_t sent = 0;
        while (sent < request.size()) {
            auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::string out;
        char buf[4096];
        for (;;) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    Reply request(const std::string& method, const std::string& path, const std::string& body = {},
                  std::string_view token = kToken) const {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!token.empty()) req += "X-Brantel-Token: " + std::string(token) + "\r\n";
        if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        return parse_reply(raw(req));
    }

    // curl against the server: the status (from -w) and the body. The token, when given, reaches
    // curl through a header file, so it stays off the command line.
    Reply curl(const std::string& method, const std::string& path, const std::string& body = {},
               bool with_token = true) const {
        std::vector<std::string> args{
            "-sS", "-X", method, "-o", (dir_.path() / "curl.out").string(), "-w", "%{http_code}"};
        if (with_token) {
            brantel_test::spit(dir_.path() / "curl.headers",
                               "X-Brantel-Token: " + std::string(kToken) + "\n");
            args.insert(args.end(), {"-H", "@" + (dir_.path() / "curl.headers").string()});
        }
        if (!body.empty())
            args.insert(args.end(),
                        {"-H", "Content-Type: application/json", "--data-binary", body});
        args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
        Reply r;
        auto run = brantel_platform::process::run("/usr/bin/curl", args);
        if (!run.ok()) return r;
        r.status = std::atoi(run->out.c_str());
        r.body = brantel_test::slurp(dir_.path() / "curl.out");
        std::filesystem::remove(dir_.path() / "curl.out");
        return r;
    }

  private:
    brantel_test::TempDir dir_;
    brantel_engine::server::Runtime runtime_;
    StatePtr state_;
    std::shared_ptr<brantel_engine::server::ShutdownSignal> shutdown_;
    std::uint16_t port_ = 0;
    std::promise<bool> ended_;
    std::shared_future<bool> ended_future_ = ended_.get_future().share();
};

}  // namespace brantel_control_test
