// The daemon's control interface played by the kit's scripted HTTP peer on 127.0.0.1: each path
// answered with a scripted status and body (or never answered), by default as a serving daemon.
#pragma once

#include <string>
#include <vector>

#include "tests/support/scripted_server.hpp"

namespace ConnectKit::test {

class ScriptedControl {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        bool silent = false;  // accept, read, never answer
    };
    using Request = brantel_test::ScriptedServer::Request;

    static std::string goodStatus() {
        return R"({"version":"1.0.0","smb_user":"timemachine","control_api":1,"uptime_secs":3,)"
               R"("listener":{"port":4450,"shares":["BrantelTM"]},"connection":"connected",)"
               R"("last_backup":null,"durability":{"acked_bytes":0,"durable_bytes":0,)"
               R"("waiting_files":0,"waiting_bytes":0},"r2_backing":false})";
    }

    ScriptedControl() {
        answer("/health", {204, ""});
        answer("/status", {200, goodStatus()});
        answer("/rotate-password", {200, R"({"state":"rotated"})"});
    }

    int port() const { return server_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    void answer(const std::string& path, Answer a) {
        using S = brantel_test::ScriptedServer;
        server_.route(path, a.silent ? S::silence() : S::answer(a.status, a.body));
    }
    std::vector<Request> requests() { return server_.requests(); }

  private:
    brantel_test::ScriptedServer server_;
};

}  // namespace ConnectKit::test
