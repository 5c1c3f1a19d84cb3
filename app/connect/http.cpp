/*
 * Sends one HTTP request through the engine's HTTPS transport and turns the outcome into the kit's
 * own response or error. The constructor fixes the limits and trust anchors; send then checks the
 * address, ties the stop token to a flag handed to the transport, and blocks in the exchange.
 */
#include "app/connect/http.hpp"

#include <atomic>

#include "app/connect/url.hpp"
#include "engine/objectstore/transport.hpp"

namespace ConnectKit {
namespace {

namespace transport = brantel_engine::transport;
namespace r2 = brantel_engine::r2;

HttpError::Kind kindOf(transport::ExchangeFailure::Kind k) {
    using K = transport::ExchangeFailure::Kind;
    switch (k) {
        case K::cancelled:
            return HttpError::Kind::cancelled;
        case K::timed_out:
            return HttpError::Kind::timedOut;
        case K::not_http:
            return HttpError::Kind::notHttp;
        case K::too_large:
            return HttpError::Kind::tooLarge;
        // A severed connection has no kind of its own and is reported as a transport error.
        case K::severed:
        case K::other:
            break;
    }
    return HttpError::Kind::transport;
}

}  // namespace

Http::Http() : Http(Options{}) {}

Http::Http(Options options) : options_(std::move(options)) {
    // The connect limit never exceeds the engine's default, while a shorter timeout shortens it
    // too.
    const transport::Limits limits{
        .connect = std::min(options_.timeout, transport::Limits{}.connect),
        .stall = options_.timeout,
        .whole = options_.timeout,
        .max_body = options_.maxBody};
    transport_ = options_.extraCAFile
                     ? std::make_unique<transport::HttpsTransport>(limits, *options_.extraCAFile)
                     : std::make_unique<transport::HttpsTransport>(limits);
}

// Defined here because the header only declares HttpsTransport, and unique_ptr needs the full type
// to delete it.
Http::~Http() = default;

brantel_engine::Result<HttpResponse, HttpError> Http::send(const HttpRequest& request,
                                                           Schemes schemes, std::stop_token stop) {
    const auto url = Url::parse(request.url);
    if (!url || (schemes == Schemes::httpsOnly && url->scheme != "https"))
        return brantel_engine::Err{HttpError{HttpError::Kind::invalidAddress, "invalid address"}};
    std::atomic<bool> cancel{stop.stop_requested()};
    // The callback may run on the thread that asks for the stop, hence the atomic. It is declared
    // after the flag so that it is unregistered before the flag is gone. A stop already requested
    // runs it at once, so the next line sees it.
    std::stop_callback onStop(stop, [&cancel] { cancel = true; });
    if (cancel) return brantel_engine::Err{HttpError{HttpError::Kind::cancelled, "cancelled"}};

    r2::WireRequest wire;
    wire.method = request.method;
    wire.url = request.url;
    wire.headers = request.headers;
    wire.body =
        r2::make_body(brantel_engine::wire::Bytes(request.body.begin(), request.body.end()));
    transport::ExchangeOptions options;
    options.cancel = &cancel;
    options.https_only = schemes == Schemes::httpsOnly;
    auto answer = transport_->exchange_with(wire, options);
    if (!answer.ok()) {
        const auto& failure = answer.error();
        return brantel_engine::Err{HttpError{kindOf(failure.kind), failure.error.text()}};
    }
    HttpResponse response;
    response.status = answer.value().status;
    response.headers = std::move(answer.value().headers);
    response.body.assign(answer.value().body.begin(), answer.value().body.end());
    return response;
}

}  // namespace ConnectKit
