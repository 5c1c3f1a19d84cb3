// The tests' S3 server (@20minutes/s3rver, which verifies SigV4 signatures): scripts/s3rver-start
// run as a child process on 127.0.0.1 with one bucket and one key pair. The keys travel in the
// environment, never on a command line; the server stops when the object goes away, and by the
// script itself when its standard input closes, so a crashed test leaves nothing behind.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brantel_test {

inline std::filesystem::path s3rver_script() {
    return std::filesystem::path(BRANTEL_SOURCE_DIR) / "scripts/s3rver-start";
}

// The npm package the script runs, where scripts/setup installs it.
inline bool s3rver_installed() {
    const char* build = std::getenv("BRANTEL_BUILD_DIR");
    const std::filesystem::path dir =
        build ? std::filesystem::path(build) : std::filesystem::path(BRANTEL_SOURCE_DIR) / "build";
    return std::filesystem::exists(dir / "s3rver/node_modules/@20minutes/s3rver/package.json");
}

struct S3rverOptions {
    int port = 0;         // 0: a free port
    std::string dir;      // empty: a temporary folder removed when the server stops
    std::string tls_key;  // with tls_cert: HTTPS (bucket names from paths only)
    std::string tls_cert;
};

class S3rverProcess {
  public:
    S3rverProcess() = default;
    // Starts the server at once (see start).
    S3rverProcess(const std::string& bucket, const std::string& access_key,
                  const std::string& secret_key, S3rverOptions options = {}) {
        start(bucket, access_key, secret_key, std::move(options));
    }
    ~S3rverProcess() { stop(); }
    S3rverProcess(const S3rverProcess&) = delete;
    S3rverProcess& operator=(const S3rverProcess&) = delete;

    // Starts the server; `port()` is 0 when it did not come up. A server started again on the
    // same port and folder serves what the earlier one stored.
    void start(const std::string& bucket, const std::string& access_key,
               const std::string& secret_key, const S3rverOptions& options = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0) return;
        if (::pipe(out) != 0) {
            ::close(in[0]), ::close(in[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            ::setenv("S3RVER_ACCESS_KEY", access_key.c_str(), 1);
            ::setenv("S3RVER_SECRET_KEY", secret_key.c_str(), 1);
            ::setenv("S3RVER_BUCKET", bucket.c_str(), 1);
            ::setenv("S3RVER_PORT", std::to_string(options.port).c_str(), 1);
            if (!options.dir.empty()) ::setenv("S3RVER_DIR", options.dir.c_str(), 1);
            if (!options.tls_key.empty()) {
                ::setenv("S3RVER_TLS_KEY", options.tls_key.c_str(), 1);
                ::setenv("S3RVER_TLS_CERT", options.tls_cert.c_str(), 1);
            }
            const std::string script = s3rver_script().string();
            ::execl("/bin/bash", "bash", script.c_str(), "--exit-on-stdin-eof",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(in[1]), ::close(out[0]);
            return;
        }
        stdin_ = in[1];
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
            char buf[64];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }

    // Stops the server with `signal` (SIGKILL: at once, as a crash would) and waits for it.
    void stop(int signal = SIGTERM) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        pid_ = -1;
        stdin_ = -1;
        port_ = 0;
    }

    bool running() const { return port_ > 0; }
    // The server's process (for a test that stops it a while with SIGSTOP and SIGCONT).
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace brantel_test
