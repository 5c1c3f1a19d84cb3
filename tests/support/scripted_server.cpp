/*
 * Plays an HTTP server whose answers a test decides in advance, on one background thread that
 * handles a connection at a time. run accepts a connection and serve reads its request, records
 * it, picks a reply and writes it. A routed reply for the target comes first, then the queue, then
 * a 500. Tests add replies and read the recorded requests from their own thread, so one lock
 * guards all three collections, and it is released before any reply is written.
 */
#include "tests/support/scripted_server.hpp"

#include "tests/support/listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace brantel_test {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

// Both names are lowered for the comparison, since they are stored as sent. The first match wins
// when a header is repeated.
std::optional<std::string> ScriptedServer::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

ScriptedServer::Reply ScriptedServer::answer(int status, const std::string& body,
                                             const std::string& reason) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                       "Content-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                       "Connection: close\r\n\r\n" + body;
    return Reply{{text}, {}, false};
}

// Both texts go into the JSON as they are, without escaping, so they must not contain quotes or
// backslashes.
ScriptedServer::Reply ScriptedServer::error(int status, const std::string& code,
                                            const std::string& detail) {
    return answer(status, R"({"error":")" + code + R"(","detail":")" + detail + R"("})", "Error");
}

ScriptedServer::ScriptedServer() {
    listen_fd_ = bound_loopback_socket(&port_);
    if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
    // The thread must end before its listening socket is closed. A silent reply also watches
    // stop_, so it does not hold up the join.
    thread_.join();
    ::close(listen_fd_);
}

void ScriptedServer::push(Reply reply) {
    std::lock_guard guard(lock_);
    replies_.push_back(std::move(reply));
}

// The target is compared whole, query included. Routing it again replaces the earlier reply.
void ScriptedServer::route(const std::string& target, Reply reply) {
    std::lock_guard guard(lock_);
    routes_[target] = std::move(reply);
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() {
    std::lock_guard guard(lock_);
    return requests_;
}

void ScriptedServer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void ScriptedServer::serve(int fd) {
    // Read the head, then as many body bytes as Content-Length names.
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t need = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::string head = lower(data.substr(0, head_end));
                const auto at = head.find("\r\ncontent-length:");
                // The offset 17 skips the line break, the name and the colon. With head_end at 60
                // and a length of 5, need is 60 + 4 + 5 = 69 bytes; without the header it is 64.
                need =
                    head_end + 4 +
                    (at == std::string::npos ? 0
                                             : std::strtoull(head.c_str() + at + 17, nullptr, 10));
            }
        }
        if (head_end != std::string::npos && data.size() >= need) break;
        pollfd p{fd, POLLIN, 0};
        // A client that sends nothing for 2 seconds is dropped, and its request is not recorded.
        if (::poll(&p, 1, 2000) <= 0) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, size_t(n));
    }

    Request request;
    const std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // line_end is the break before the next header. The last header has none after it, so it takes
    // the rest of the head and ends the loop.
    while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    request.body = data.substr(head_end + 4);

    Reply reply;
    {
        std::lock_guard guard(lock_);
        // Looked up before the request is moved into the list, because its target can't be relied
        // on afterwards.
        const auto routed = routes_.find(request.target);
        requests_.push_back(std::move(request));
        if (routed != routes_.end()) {
            // A routed reply is copied and stays for later requests, while a queued one is moved
            // out and used once.
            reply = routed->second;
        } else if (replies_.empty()) {
            reply = answer(500, R"({"error":"unscripted","detail":"no scripted reply"})");
        } else {
            reply = std::move(replies_.front());
            replies_.pop_front();
        }
    }
    if (reply.silent) {
        // Until the client gives up and closes, or the server stops.
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // Bytes that still arrive are read and dropped; a result of 0 or less means the client
            // closed or the connection failed.
            if (::poll(&p, 1, 5) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
        return;
    }
    for (size_t i = 0; i < reply.writes.size(); ++i) {
        // The pause falls only between writes: three pieces with a 10 ms pause take two sleeps.
        if (i > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
        ::send(fd, reply.writes[i].data(), reply.writes[i].size(), MSG_NOSIGNAL);
    }
}

}  // namespace brantel_test
