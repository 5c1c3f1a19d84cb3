// The scripted provider (scripted_provider.py) for the kit's tests: a test CA and a server
// certificate made with openssl for 127.0.0.1, localhost and the Spaces regions used
// ("<region>.localhost", which libcurl resolves to the loopback address), the python3 HTTPS server
// started on 127.0.0.1, and the provider host table that points every address at it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/connect/http.hpp"
#include "app/connect/provider.hpp"
#include "app/connect/tests/shell_command.hpp"
#include "app/kit/json_read.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace ConnectKit::test {

// The destructor body runs before the members are destroyed, so the server has exited by the time
// dir_ goes away with its certificate and port file.
class ScriptedProvider {
  public:
    ScriptedProvider() {
        const std::string d = dir_.path().string();
        // The steps are chained with &&, so "made" is printed only if each one worked. Clients
        // match the address against subjectAltName, so a test that uses another Spaces region must
        // have its name added there.
        const std::string script =
            "cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj /CN=provider-test-ca 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:ams3.localhost,"
            "DNS:nyc3.localhost,DNS:a1.localhost\\n' > ext.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null && echo made";
        // Leaves pid_ at -1, port_ at 0 and http_ null, so ready() is false.
        if (shellCommand(script) != "made") return;
        const std::string program = "/usr/bin/python3";
        const std::string server = BRANTEL_SOURCE_DIR "/app/connect/tests/scripted_provider.py";
        const std::string cert = d + "/server.pem", key = d + "/server.key";
        const std::string portFile = d + "/port";
        // The pointers refer to the strings above, which must live until posix_spawn returns; the
        // null ends the list.
        const char* argv[] = {program.c_str(), server.c_str(),   cert.c_str(),
                              key.c_str(),     portFile.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            // The value of pid_ is unspecified after a failed spawn, and the destructor relies on
            // it.
            pid_ = -1;
            return;
        }
        // Up to 500 tries 10 ms apart, about 5 seconds. A missing or still empty file fails the
        // read and leaves port_ at 0 for another try.
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            std::ifstream f(portFile);
            if (!(f >> port_)) port_ = 0;
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        http_ = std::make_unique<Http>(Http::Options{.extraCAFile = caFile()});
    }
    ~ScriptedProvider() {
        // The guard matters: kill with -1 would signal every process this user may signal. waitpid
        // then reaps the child so that no zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would stop the same process twice.
    ScriptedProvider(const ScriptedProvider&) = delete;
    ScriptedProvider& operator=(const ScriptedProvider&) = delete;

    bool ready() const { return port_ > 0; }
    std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // An HTTP client that trusts the test CA.
    Http& http() { return *http_; }

    // Every provider address on this server; Spaces regions as "<region>.localhost:<port>".
    ProviderHosts hosts() const {
        // Starts from the real table, so an address not replaced here keeps its standard value.
        ProviderHosts h = ProviderHosts::standard();
        h.cloudflareDashboard = h.digitaloceanConsole = h.cloudflareAPI = h.digitaloceanAPI =
            base();
        // Host and port without a scheme, unlike base(), because the region is put in front.
        h.spacesDomain = "localhost:" + std::to_string(port_);
        return h;
    }

    void script(const BrantelKit::Json& entries) {
        (void)http_->send({"POST", base() + "/__script", {}, entries.dump()});
    }
    // One scripted answer for "METHOD /path".
    void answer(const std::string& methodAndPath, int status, const BrantelKit::Json& body = "") {
        script({{methodAndPath, {{"status", status}, {"body", body}}}});
    }
    // A failed fetch gives an empty array, which a test sees as no requests.
    BrantelKit::Json requests() {
        auto r = http_->send({"GET", base() + "/__requests", {}, {}});
        if (!r.ok()) return BrantelKit::Json::array();
        return BrantelKit::Json::parse(r.value().body);
    }
    void reset() { (void)http_->send({"POST", base() + "/__reset", {}, {}}); }

  private:
    brantel_test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    // Null until the constructor reaches its end, so check ready() before using it.
    std::unique_ptr<Http> http_;
};

}  // namespace ConnectKit::test
