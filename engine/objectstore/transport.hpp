// The production transport of the object-store client: each WireRequest is performed with
// libcurl's blocking easy interface, over TLS with certificate checks always on (plain HTTP only
// when the endpoint names the scheme http). Idle handles, with their live connections, are kept
// in a small pool so later exchanges reuse connections instead of opening new ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/objectstore/r2_wire.hpp"

namespace brantel_engine::transport {

struct Limits {
    std::chrono::milliseconds connect{10'000};  // establishing a connection
    std::chrono::milliseconds stall{30'000};    // a read or write that makes no progress
    std::chrono::milliseconds whole{600'000};   // one exchange, start to last body byte
    std::size_t max_body = 10'485'760;          // response body bytes held in memory
};

// Choices of one exchange beyond the transport's limits (the desktop application's requests).
struct ExchangeOptions {
    std::optional<std::chrono::milliseconds> whole;  // replaces Limits::whole; zero: none
    // Replaces Limits::stall, counted exactly from the last byte that moved either way (waiting
    // for the answer included): a long transfer is bounded by its progress, not its length.
    std::optional<std::chrono::milliseconds> stall;
    std::optional<std::size_t> max_body;             // replaces Limits::max_body
    const std::atomic<bool>* cancel = nullptr;       // polled while the exchange runs
    bool https_only = false;                         // refuse plain http
    // When set, the response body goes here piece by piece as it arrives (still within the body
    // bound) and the response's own body stays empty: a large body need not be held. Answering
    // false stops the exchange, which then fails as cancelled.
    std::function<bool(std::span<const std::uint8_t>)> body_sink;
};

// Why an exchange gave no (whole) response.
struct ExchangeFailure {
    enum class Kind {
        cancelled,  // the cancel flag was set, or the body sink stopped the exchange
        timed_out,  // the whole-exchange or stall time-out passed
        not_http,   // the peer answered something that is not an HTTP response
        too_large,  // the response body is over the limit
        severed,    // the body broke off
        other,      // no connection, TLS, name resolution, a refused address...
    };
    Kind kind;
    r2::StorageError error;
};

class HttpsTransport final : public r2::Transport {
  public:
    HttpsTransport();
    explicit HttpsTransport(Limits limits);  // tests shorten the time-outs
    // Trusts the certificates of the PEM file `extra_ca_file` besides the system's. Checks are
    // never turned off.
    HttpsTransport(Limits limits, std::string extra_ca_file);
    ~HttpsTransport() override;
    HttpsTransport(const HttpsTransport&) = delete;
    HttpsTransport& operator=(const HttpsTransport&) = delete;

    std::string describe() const override { return "HttpsTransport"; }
    Result<r2::WireResponse, r2::StorageError> exchange(r2::WireRequest request) override;
    Result<r2::WireResponse, r2::StorageError> exchange_blocking(const r2::WireRequest& request);
    Result<r2::WireResponse, ExchangeFailure> exchange_with(const r2::WireRequest& request,
                                                            const ExchangeOptions& options);

    const Limits& limits() const { return limits_; }

  private:
    void* take_handle();
    void give_back(void* handle);

    Limits limits_;
    std::string ca_blob_;  // the system's trust anchors and the extra ones; empty: the default
    std::mutex mu_;
    std::vector<void*> idle_;  // CURL* easy handles, each with its own live connections
};

// An HttpsTransport whose exchanges give up sooner than its limits say: once no byte has moved
// either way for `stall` (waiting for the answer included), and at once when `cancel` is set
// (it is polled while an exchange runs). For calls that must not hold what waits for them while
// a bucket takes connections and never answers.
class BoundTransport final : public r2::Transport {
  public:
    BoundTransport(std::chrono::milliseconds stall, std::shared_ptr<const std::atomic<bool>> cancel);
    // The transport's own limits, and the exchanges end at once when `cancel` is set.
    explicit BoundTransport(std::shared_ptr<const std::atomic<bool>> cancel);

    std::string describe() const override { return "HttpsTransport (bound)"; }
    Result<r2::WireResponse, r2::StorageError> exchange(r2::WireRequest request) override;
    // Once `cancel` is set: no exchange starts, and its client neither tries again nor waits.
    bool ended() const override;

  private:
    HttpsTransport inner_;
    std::optional<std::chrono::milliseconds> stall_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
};

// True when the calling thread is a worker of the daemon's multi-threaded async runtime. Such
// workers hand blocking work (and so every exchange) to the runtime's pool for blocking work;
// the runtime marks its workers with RuntimeWorkerMark.
bool inside_multi_threaded_runtime();

class RuntimeWorkerMark {
  public:
    explicit RuntimeWorkerMark(bool multi_threaded);
    ~RuntimeWorkerMark();
    RuntimeWorkerMark(const RuntimeWorkerMark&) = delete;
    RuntimeWorkerMark& operator=(const RuntimeWorkerMark&) = delete;

  private:
    int previous_;
};

}  // namespace brantel_engine::transport
