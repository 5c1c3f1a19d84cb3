// A scripted stand-in for the daemon's control interface on 127.0.0.1: answers each path with a
// scripted status and body (or never answers), records every request's method, path and headers,
// and counts the connections it accepted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ConnectKit::test {

class ScriptedControl {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        bool silent = false;  // accept, read, never answer
    };
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    static std::string goodStatus() {
        return R"({"version":"1.0.0","smb_user":"timemachine","control_api":1,"uptime_secs":3,)"
               R"("listener":{"port":4450,"shares":["BrantelTM"]},"connection":"connected",)"
               R"("last_backup":null,"durability":{"acked_bytes":0,"durable_bytes":0,)"
               R"("waiting_files":0,"waiting_bytes":0},"r2_backing":false})";
    }

    ScriptedControl() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        answers_["/health"] = {204, ""};
        answers_["/status"] = {200, goodStatus()};
        answers_["/rotate-password"] = {200, R"({"state":"rotated"})"};
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedControl() {
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void answer(const std::string& path, Answer a) {
        std::lock_guard l(m_);
        answers_[path] = std::move(a);
    }
    std::vector<Request> requests() {
        std::lock_guard l(m_);
        return requests_;
    }
    int accepted() const { return accepted_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accepted_;
            std::string in;
            char buf[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, size_t(n));
            }
            Request r;
            const size_t lineEnd = in.find("\r\n");
            const std::string first = in.substr(0, lineEnd);
            const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
            if (sp1 != std::string::npos && sp2 > sp1) {
                r.method = first.substr(0, sp1);
                r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
            }
            for (size_t at = lineEnd + 2; at < in.size();) {
                const size_t e = in.find("\r\n", at);
                if (e == std::string::npos || e == at) break;
                const std::string line = in.substr(at, e - at);
                const size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
                }
                at = e + 2;
            }
            Answer a{404, R"({"error":"not_found"})"};
            {
                std::lock_guard l(m_);
                requests_.push_back(r);
                if (const auto it = answers_.find(r.path); it != answers_.end()) a = it->second;
            }
            if (a.silent) {
                held_.push_back(c);
                continue;
            }
            std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                              std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" +
                              a.body;
            (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex m_;
    std::map<std::string, Answer> answers_;
    std::vector<Request> requests_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace ConnectKit::test
