/*
 * Trades a refresh token for a renewed grant with one form POST, and supplies a cancellable wait.
 * The constructor fills the refresher's replaceable functions, and refreshOnce calls those for the
 * endpoint, client id, secret and time. The answer passes through three stages: transport error,
 * status check, then JSON decoding into a new grant. Store and sleeper are only set here;
 * refreshOnce uses neither.
 */
#include "app/connect/token_refresher.hpp"

#include "app/connect/build_secrets.hpp"
#include "app/connect/url.hpp"
#include "platform/boot_clock_waiter.hpp"

namespace ConnectKit {

using brantel_engine::Err;

Sleeper bootClockSleeper() {
    return [](double seconds, std::stop_token stop) {
        brantel_platform::BootClockWaiter waiter;
        // Declared after the waiter, so it is destroyed first; its destructor waits for a callback
        // running on another thread, which therefore can't touch a dead waiter.
        std::stop_callback onStop(stop, [&waiter] { waiter.end(); });
        // Negative and NaN values both become 0 because 0.0 is the first argument of max; 1.5
        // becomes 1,500,000,000 ns.
        const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::max(0.0, seconds)));
        // The second test makes a stop that arrives just as the time runs out count as a stop.
        return waiter.waitFor(span) == brantel_platform::BootClockWaiter::Outcome::elapsed &&
               !stop.stop_requested();
    };
}

TokenRefresher::TokenRefresher(std::shared_ptr<GrantStore> store_, Http& http_,
                               ProviderHosts hosts_, brantel_platform::SecretStore* secrets)
    : store(std::move(store_)), http(&http_), hosts(std::move(hosts_)) {
    // Captures its own copy of the hosts, so changing the member later doesn't redirect this
    // function.
    tokenEndpoint = [hosts = hosts](std::optional<Provider> p) -> std::optional<std::string> {
        if (!p || !p->isOAuth()) return std::nullopt;
        return hosts.oauthTokenURL(*p);
    };
    clientID = [](std::optional<Provider> p) {
        return p == Provider::r2 ? BuildSecrets::cloudflareClientID()
                                 : BuildSecrets::digitaloceanClientID();
    };
    // Keeps the raw pointer, so the secret store must outlive this function and its copies.
    clientSecret = [secrets](std::optional<Provider> p) -> std::optional<std::string> {
        if (p != Provider::digitalocean || !secrets) return std::nullopt;
        return BuildSecrets::digitaloceanClientSecret(*secrets);
    };
    now = [] { return Date(std::chrono::system_clock::now()); };
    sleep = bootClockSleeper();
}

ProviderResult<OAuthGrant> TokenRefresher::refreshOnce(std::optional<Provider> provider,
                                                       const OAuthGrant& grant,
                                                       std::stop_token stop) const {
    const auto endpoint = tokenEndpoint(provider);
    if (!endpoint) return Err{APIError::http(0)};
    const std::string id = clientID(provider);
    HttpRequest request;
    request.method = "POST";
    request.url = *endpoint;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = formBody({{"grant_type", "refresh_token"},
                             {"refresh_token", grant.refreshToken},
                             {"client_id", id}});
    if (const auto secret = clientSecret(provider))
        request.body += "&" + formBody({{"client_secret", *secret}});

    // The status stays 0 for a notHttp error, which then leaves through the status check as
    // http(0); other transport errors are returned unchanged.
    auto answer = http->send(request, Http::Schemes::httpsOnly, stop);
    int status = 0;
    std::string body;
    if (answer.ok()) {
        status = answer.value().status;
        body = std::move(answer.value().body);
    } else if (answer.error().kind != HttpError::Kind::notHttp) {
        return Err{std::move(answer).error()};
    }
    if (status != 200) {
        // Parsing without exceptions turns a body that isn't JSON, such as an HTML error page,
        // into a non-object, so the status alone is reported.
        const auto j = BrantelKit::Json::parse(body, nullptr, false);
        if (j.is_object()) {
            const auto e = j.find("error");
            if (e != j.end() && e->is_string() && *e == "invalid_grant")
                return Err{APIError::invalidGrant()};
        }
        return Err{APIError::http(status)};
    }
    const auto j = BrantelKit::Json::parse(body, nullptr, false);
    if (j.is_discarded()) return Err{BrantelKit::DecodeError{"TokenPair: not JSON"}};
    std::string accessToken;
    std::optional<std::string> refreshToken, scope;
    std::optional<std::int64_t> expiresIn;
    auto read = BrantelKit::json_read::ObjectReader(j, "TokenPair")
                    .required("access_token", accessToken)
                    .optional("refresh_token", refreshToken)
                    .optional("expires_in", expiresIn)
                    .optional("scope", scope)
                    .finish(0);
    if (!read.ok()) return Err{std::move(read).error()};
    OAuthGrant renewed;
    renewed.accessToken = std::move(accessToken);
    // An answer may omit the refresh token; the old one is carried over, or the next round would
    // have none to send.
    renewed.refreshToken = refreshToken ? std::move(*refreshToken) : grant.refreshToken;
    // Counted from when the answer is handled, not from the request; without expires_in, a grant
    // renewed at 12:00 expires at 13:00.
    renewed.expiresAt = now() + std::chrono::seconds(expiresIn.value_or(3600));
    renewed.grantedScopes = scope ? std::move(*scope) : grant.grantedScopes;
    renewed.providerUserID = grant.providerUserID;
    return renewed;
}

}  // namespace ConnectKit
