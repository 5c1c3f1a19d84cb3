// The S3 server of the tests (@20minutes/s3rver, which verifies SigV4 signatures), started
// through scripts/s3rver-start on a free loopback port with one bucket and one key pair. The
// keys go through the environment, never on a command line; the server also stops when this
// process dies (its standard input closes).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brantel_test {

class S3rverProcess {
  public:
    // Starts the server; `port()` is 0 when it did not come up. With a TLS key and certificate
    // it serves HTTPS (bucket names from paths only).
    void start(const std::string& source_dir, const char* access_key, const char* secret_key,
               const char* bucket, const std::string& tls_key = {},
               const std::string& tls_cert = {}) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        const std::string script = source_dir + "/scripts/s3rver-start";
        pid_ = fork();
        if (pid_ < 0) return;
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            setenv("S3RVER_ACCESS_KEY", access_key, 1);
            setenv("S3RVER_SECRET_KEY", secret_key, 1);
            if (!tls_key.empty()) {
                setenv("S3RVER_TLS_KEY", tls_key.c_str(), 1);
                setenv("S3RVER_TLS_CERT", tls_cert.c_str(), 1);
            }
            execl("/bin/bash", "bash", script.c_str(), "--bucket", bucket, "--port", "0",
                  "--exit-on-stdin-eof", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (stdin_ >= 0) close(stdin_);
        pid_ = -1;
        stdin_ = -1;
        port_ = 0;
    }

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace brantel_test
