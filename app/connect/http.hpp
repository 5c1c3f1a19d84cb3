// The kit's one HTTP client: one request, one answer, no redirects followed, no retries. Provider
// and sign-in calls accept only https addresses; the bucket probe's S3 requests accept http too.
// A request can be cancelled through a stop token; every request has a time limit and a cap on
// the answer's body. Called off the GUI thread: it blocks until the answer or the failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace brantel_engine::transport {
class HttpsTransport;
}

namespace ConnectKit {

struct HttpRequest {
    std::string method;  // "GET", "PUT", "POST", "DELETE" or "HEAD"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
};

struct HttpError {
    enum class Kind {
        invalidAddress,  // not an absolute address of an allowed scheme; nothing was sent
        cancelled,
        timedOut,
        notHttp,   // the peer's answer is not an HTTP response
        tooLarge,  // the answer's body is over the cap
        transport  // no connection, name resolution, TLS, a body that broke off...
    };
    Kind kind;
    std::string text;  // the transport's description; never holds a request header or body
};

class Http {
  public:
    struct Options {
        std::optional<std::string> extraCAFile;  // PEM trust anchors besides the system's
        std::chrono::milliseconds timeout{60'000};
        std::size_t maxBody = 1 << 20;
    };
    enum class Schemes { httpsOnly, httpOrHttps };

    Http();
    explicit Http(Options options);
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    brantel_engine::Result<HttpResponse, HttpError> send(const HttpRequest& request,
                                                         Schemes schemes = Schemes::httpsOnly,
                                                         std::stop_token stop = {});

    const Options& options() const { return options_; }

  private:
    Options options_;
    std::unique_ptr<brantel_engine::transport::HttpsTransport> transport_;
};

}  // namespace ConnectKit
