// A tiny scripted HTTP/1.1 server on 127.0.0.1 for the object-store tests: it answers each
// request (one per connection) with the next action of its script and records what it got.
// It stands in for store behaviour the real test server lacks (upload listings, aborts, copies,
// error documents inside 200 answers) and for broken exchanges (no answer, a body cut short).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brantel_test {

// One request as read_request parsed it from a connection. Tests get copies of these through
// requests().
struct RecordedRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // Names are compared exactly, so `name` must be in lower case. The first of repeated headers
    // wins. A missing header gives an empty string, just as an empty value does; has_header tells
    // the two apart.
    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
    bool has_header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return true;
        return false;
    }
    // The text after the first '?', not decoded: "/b/k?uploads&x=1" gives "uploads&x=1". It is
    // empty when the target has no '?'.
    std::string query() const {
        auto q = target.find('?');
        return q == std::string::npos ? std::string() : target.substr(q + 1);
    }
};

// One scripted answer. The kind decides which other fields count: CloseSilently uses none of them,
// CutBody announces `declared` in place of the body's size, and EchoLastPut overwrites `body` when
// a PUT was recorded.
struct Action {
    enum class Kind { Reply, CloseSilently, CutBody, EchoLastPut };
    Kind kind = Kind::Reply;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When false, only the closing of the connection marks the body's end. CutBody ignores this
    // flag.
    bool content_length = true;  // add a Content-Length header for the body
    std::size_t declared = 0;    // CutBody: the length announced, larger than the body sent

    static Action reply(int status, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        Action a;
        a.status = status;
        a.body = std::move(body);
        a.headers = std::move(headers);
        return a;
    }
    // Answers with the body of the latest PUT the server received.
    static Action echo_last_put(int status = 200) {
        // The body is looked up when the request is answered, so this can be queued before the PUT
        // has arrived.
        Action a;
        a.kind = Kind::EchoLastPut;
        a.status = status;
        return a;
    }
    static Action close_silently() {
        Action a;
        a.kind = Kind::CloseSilently;
        return a;
    }
    // For example, cut_body(200, "abc", 10) announces 10 bytes, sends 3 and closes, so the client
    // sees the body end early.
    static Action cut_body(int status, std::string partial, std::size_t declared) {
        Action a;
        a.kind = Kind::CutBody;
        a.status = status;
        a.body = std::move(partial);
        a.declared = declared;
        return a;
    }
};

// One thread serves the connections one after the other. mu_ guards the script, the default and
// the recorded requests, which tests may touch while the server runs; the socket and port are set
// before the thread starts and stay unchanged while it runs.
class ScriptedHttp {
  public:
    explicit ScriptedHttp(std::vector<Action> script = {}) : script_(script.begin(), script.end()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 64) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket already listens and the port is known. A client may
        // connect as soon as the constructor returns, since the backlog holds it until the thread
        // accepts.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHttp() {
        stop_ = true;
        // The thread polls and accepts on fd_, so it has to finish before the socket is closed.
        thread_.join();
        ::close(fd_);
    }
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void push(Action a) {
        std::lock_guard lock(mu_);
        script_.push_back(std::move(a));
    }
    // Answer given once the script has run out (else a 599 that no test expects).
    void set_default(Action a) {
        std::lock_guard lock(mu_);
        default_ = std::move(a);
    }
    // Returns a copy, so the caller can go through it without the lock while more requests arrive.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    // send may take only part of the data, so it is repeated from the offset reached. MSG_NOSIGNAL
    // turns a peer that has gone into a false result instead of a SIGPIPE that would end the test
    // process.
    static bool send_all(int fd, const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Gives nothing when the peer closes or the read fails before the request is complete; serve
    // then neither records nor answers it.
    static std::optional<RecordedRequest> read_request(int fd) {
        std::string buf;
        char chunk[65536];
        std::size_t head_end;
        // The whole buffer is searched after each read, so a blank line split between two reads is
        // still found.
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        RecordedRequest r;
        std::string head = buf.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto s1 = first.find(' '), s2 = first.rfind(' ');
        r.method = first.substr(0, s1);
        // The target lies between the first and the last space: in "GET /a?b HTTP/1.1" these are
        // at 3 and 8, which gives the 4 characters "/a?b".
        r.target = first.substr(s1 + 1, s2 - s1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        std::size_t length = 0;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            // The last header has no line break after it, because the head was cut just before the
            // blank line.
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (name == "content-length") length = std::stoul(value);
                r.headers.emplace_back(name, value);
            }
            pos = e + 2;
        }
        // Part of the body may have arrived together with the head. With a Content-Length of 10
        // and 4 bytes already here, the loop below reads on until it has at least 10; without that
        // header the length stays 0 and nothing more is read.
        r.body = buf.substr(head_end + 4);
        while (r.body.size() < length) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            r.body.append(chunk, static_cast<std::size_t>(n));
        }
        return r;
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Waits at most 50 ms, so that the destructor's stop_ is seen while no client
            // connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            auto request = read_request(c);
            if (request) answer(c, *request);
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }

    void answer(int c, const RecordedRequest& request) {
        Action a;
        {
            std::lock_guard lock(mu_);
            // Recorded before anything is sent, so a client that has its answer can already find
            // its request in requests().
            requests_.push_back(request);
            if (!script_.empty()) {
                // Scripted actions are used up in order, one per request. The default is copied
                // instead, so it serves any number of requests.
                a = std::move(script_.front());
                script_.pop_front();
            } else if (default_) {
                a = *default_;
            } else {
                a = Action::reply(599, "script exhausted");
            }
        }
        if (a.kind == Action::Kind::CloseSilently) return;
        if (a.kind == Action::Kind::EchoLastPut) {
            std::lock_guard lock(mu_);
            // Searched from the newest. The current request is already in the list, so a PUT
            // answered this way gets its own body back. With no PUT recorded the body stays as it
            // was.
            for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
                if (it->method != "PUT") continue;
                a.body = it->body;
                break;
            }
        }
        std::string out =
            "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nConnection: close\r\n";
        for (const auto& [n, v] : a.headers) out += n + ": " + v + "\r\n";
        if (a.kind == Action::Kind::CutBody)
            out += "Content-Length: " + std::to_string(a.declared) + "\r\n";
        else if (a.content_length)
            out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
        out += "\r\n";
        // A HEAD answer keeps the Content-Length of the body it leaves out, as HTTP has it.
        if (request.method != "HEAD") out += a.body;
        send_all(c, out);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::deque<Action> script_;
    std::optional<Action> default_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

}  // namespace brantel_test
