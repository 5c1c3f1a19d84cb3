// A small HTTP peer for the control client's tests: it listens on 127.0.0.1 at a free port, reads
// one request per connection, records it, and answers with its target's routed reply or else the
// next scripted reply, written as the script says (in pieces, with pauses, or not at all).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brantel_test {

class ScriptedServer {
  public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
        std::string body;

        // The value of the header named `name` (any letter case), if sent.
        std::optional<std::string> header(const std::string& name) const;
    };

    struct Reply {
        std::vector<std::string> writes;     // sent one after the other
        std::chrono::milliseconds pause{0};  // between two writes
        bool silent = false;                 // hold the connection open and never answer
    };

    // A whole answer in one write, as the daemon frames it.
    static Reply answer(int status, const std::string& body, const std::string& reason = "OK");
    // An error answer with the daemon's error body.
    static Reply error(int status, const std::string& code, const std::string& detail);
    static Reply silence() { return Reply{{}, {}, true}; }

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    void push(Reply reply);
    // Answers every request for `target` with `reply`, ahead of the pushed replies.
    void route(const std::string& target, Reply reply);
    std::vector<Request> requests();

  private:
    void run();
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::deque<Reply> replies_;
    std::map<std::string, Reply> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace brantel_test
