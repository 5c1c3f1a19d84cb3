#include "engine/objectstore/transport.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/fault.hpp"

namespace brantel_engine::transport {

namespace {

// Idle handles kept for reuse; more concurrent exchanges than this simply open more handles.
constexpr std::size_t max_idle_handles = 8;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            internal_fault("libcurl could not be initialised");
    });
}

// State of one exchange, filled by libcurl's callbacks.
struct Exchange {
    std::size_t max_body = 0;
    r2::Headers headers;
    bool head_complete = false;  // a final (non-1xx) response head has been received
    bool interim = false;        // the head being read is a 1xx one
    bool over_limit = false;
    std::size_t received = 0;  // body bytes, held or handed to the sink
    const std::function<bool(std::span<const std::uint8_t>)>* sink = nullptr;
    bool sink_stopped = false;
    wire::Bytes body;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response head (after a 1xx one, or the first): gather its headers afresh.
        ex->headers.clear();
        ex->head_complete = false;
        auto space = line.find(' ');
        ex->interim =
            space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
        return n;
    }
    if (trim(line).empty()) {
        if (!ex->interim) ex->head_complete = true;
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = trim(line.substr(colon + 1));
    ex->headers.emplace_back(lower(trim(line.substr(0, colon))),
                             r2::utf8_lossy(wire::as_bytes(value)));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex->received + n > ex->max_body) {
        ex->over_limit = true;
        return 0;  // any short count makes libcurl stop with a write error
    }
    ex->received += n;
    if (ex->sink != nullptr) {
        if ((*ex->sink)({reinterpret_cast<const std::uint8_t*>(data), n})) return n;
        ex->sink_stopped = true;
        return 0;
    }
    ex->body.insert(ex->body.end(), reinterpret_cast<std::uint8_t*>(data),
                    reinterpret_cast<std::uint8_t*>(data) + n);
    return n;
}

// Sockets are made close-on-exec: a program the process starts never inherits a connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What the progress callback watches: the cancel flag, and the time since a byte last moved.
struct Progress {
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::milliseconds stall{0};  // zero: not watched here
    curl_off_t moved = 0;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool stalled = false;
};

// Stops the transfer once the cancel flag is set, or once no byte has moved for the stall time.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* p = static_cast<Progress*>(user);
    if (p->cancel && p->cancel->load()) return 1;
    if (p->stall.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (dlnow + ulnow != p->moved) {
            p->moved = dlnow + ulnow;
            p->last = now;
        } else if (now - p->last >= p->stall) {
            p->stalled = true;
            return 1;
        }
    }
    return 0;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool supported_method(std::string_view m) {
    return m == "DELETE" || m == "POST" || m == "HEAD" || m == "PUT" || m == "GET";
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

thread_local int runtime_mark = 0;  // 0 none, 1 single-threaded runtime, 2 multi-threaded

}  // namespace

HttpsTransport::HttpsTransport() : HttpsTransport(Limits{}) {}

HttpsTransport::HttpsTransport(Limits limits) : limits_(limits) {
    global_init_once();
}

HttpsTransport::HttpsTransport(Limits limits, std::string extra_ca_file) : limits_(limits) {
    global_init_once();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->cainfo) ca_blob_ = file_text(info->cainfo);
    if (!ca_blob_.empty() && ca_blob_.back() != '\n') ca_blob_ += '\n';
    ca_blob_ += file_text(extra_ca_file);
}

HttpsTransport::~HttpsTransport() {
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpsTransport::take_handle() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            void* h = idle_.back();
            idle_.pop_back();
            return h;
        }
    }
    CURL* h = curl_easy_init();
    if (!h) internal_fault("libcurl could not create a handle");
    return h;
}

void HttpsTransport::give_back(void* handle) {
    {
        std::lock_guard lock(mu_);
        if (idle_.size() < max_idle_handles) {
            idle_.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<r2::WireResponse, r2::StorageError> HttpsTransport::exchange(r2::WireRequest request) {
    // Workers of the daemon's runtime never call here directly: blocking work runs on the
    // runtime's pool for blocking work, so the exchange blocks only its own thread.
    return exchange_blocking(request);
}

Result<r2::WireResponse, r2::StorageError> HttpsTransport::exchange_blocking(
    const r2::WireRequest& request) {
    auto r = exchange_with(request, {});
    if (!r.ok()) return Err{std::move(r).error().error};
    return std::move(r).value();
}

Result<r2::WireResponse, ExchangeFailure> HttpsTransport::exchange_with(
    const r2::WireRequest& request, const ExchangeOptions& options) {
    using Kind = ExchangeFailure::Kind;
    if (!supported_method(request.method))
        return Err{
            ExchangeFailure{Kind::other, r2::StorageError::transport(fmt::format(
                                             "unsupported HTTP method {}", request.method))}};

    CURL* h = static_cast<CURL*>(take_handle());
    curl_easy_reset(h);

    Exchange ex;
    ex.max_body = options.max_body.value_or(limits_.max_body);
    if (options.body_sink) ex.sink = &options.body_sink;
    const auto whole = options.whole.value_or(limits_.whole);
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistFree> list;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) internal_fault("libcurl could not build a header list");
        (void)list.release();
        list.reset(next);
    };
    bool own_content_type = false;
    for (const auto& [name, value] : request.headers) {
        // "name;" is libcurl's way of sending a header with an empty value.
        add(value.empty() ? name + ";" : name + ": " + value);
        if (lower(name) == "content-type") own_content_type = true;
    }
    // libcurl would otherwise add a form content type to bodies and wait for 100-continue.
    if (!own_content_type) add("Content-Type:");
    add("Expect:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Certificate and host-name checks stay on for every HTTPS exchange.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
    if (!ca_blob_.empty()) {
        curl_blob blob{ca_blob_.data(), ca_blob_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    Progress progress;
    progress.cancel = options.cancel;
    if (options.stall) progress.stall = *options.stall;
    if (options.cancel || options.stall) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
    }
    if (!options.stall) {
        // libcurl has no per-read time-out: a transfer that moves less than one byte a second
        // (averaged over a few seconds) for the stall time, waiting for the answer included, is
        // given up instead.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         std::max<long>(1, static_cast<long>(limits_.stall.count() / 1000)));
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    const std::string& m = request.method;
    static const wire::Bytes no_body;
    const wire::Bytes& body = request.body ? *request.body : no_body;
    if (m == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (m == "DELETE") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        // PUT and POST send the whole shared buffer straight from memory.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                         body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc;
    {
        // The bucket may take long to answer: the thread's pool lets another do other work.
        blocking::BlockingRegion waiting;
        rc = curl_easy_perform(h);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Unhook everything that points at this call's stack before the handle goes back.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    give_back(h);

    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (ex.over_limit)
            return Err{ExchangeFailure{Kind::too_large,
                                       r2::StorageError::severed(fmt::format(
                                           "response body larger than {} bytes", ex.max_body))}};
        if (ex.sink_stopped)
            return Err{ExchangeFailure{
                Kind::cancelled, r2::StorageError::severed("the body's receiver stopped it")}};
        Kind kind = Kind::other;
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            kind = progress.stalled ? Kind::timed_out : Kind::cancelled;
            // Said as what ended it: the call's stall bound, or the holder of its cancel flag.
            why = progress.stalled
                      ? fmt::format("Operation too slow: nothing moved for {} ms", progress.stall.count())
                      : std::string(r2::kCallEnded);
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) kind = Kind::timed_out;
        if (rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_GOT_NOTHING) kind = Kind::not_http;
        if (ex.head_complete) {
            return Err{ExchangeFailure{kind == Kind::other ? Kind::severed : kind,
                                       r2::StorageError::severed(std::move(why))}};
        }
        return Err{ExchangeFailure{kind, r2::StorageError::transport(std::move(why))}};
    }
    r2::WireResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.headers = std::move(ex.headers);
    response.body = std::move(ex.body);
    return response;
}

BoundTransport::BoundTransport(std::chrono::milliseconds stall,
                               std::shared_ptr<const std::atomic<bool>> cancel)
    : stall_(stall), cancel_(std::move(cancel)) {}

BoundTransport::BoundTransport(std::shared_ptr<const std::atomic<bool>> cancel)
    : cancel_(std::move(cancel)) {}

Result<r2::WireResponse, r2::StorageError> BoundTransport::exchange(r2::WireRequest request) {
    if (ended()) return Err{r2::StorageError::transport(std::string(r2::kCallEnded))};
    ExchangeOptions options;
    options.stall = stall_;
    options.cancel = cancel_.get();
    auto r = inner_.exchange_with(request, options);
    if (!r.ok()) return Err{std::move(r).error().error};
    return std::move(r).value();
}

bool BoundTransport::ended() const {
    return cancel_ && cancel_->load();
}

bool inside_multi_threaded_runtime() {
    return runtime_mark == 2;
}

RuntimeWorkerMark::RuntimeWorkerMark(bool multi_threaded) : previous_(runtime_mark) {
    runtime_mark = multi_threaded ? 2 : 1;
}

RuntimeWorkerMark::~RuntimeWorkerMark() {
    runtime_mark = previous_;
}

}  // namespace brantel_engine::transport
