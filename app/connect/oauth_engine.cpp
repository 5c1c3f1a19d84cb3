/*
 * Signs a user in through the browser with an OAuth authorization code and PKCE. run prepares the
 * PKCE values and the address, flow opens the listener, asks for consent, opens the browser and
 * waits, validate checks what came back, and exchange trades the code for tokens. The listener has
 * to be up before the browser opens, or the redirect would find nobody. Phase, config and observer
 * are guarded by one mutex, and the observer is called after it is released.
 */
#include "app/connect/oauth_engine.hpp"

#include "app/connect/build_secrets.hpp"
#include "app/connect/connect_strings.hpp"
#include "app/connect/url.hpp"

namespace ConnectKit {
namespace {

using brantel_engine::Err;

constexpr std::string_view kInternetSentence =
    "Couldn't finish sign-in \u2014 check your internet connection, then try again.";
constexpr std::string_view kWrongWaySentence =
    "Sign-in came back the wrong way \u2014 pick a provider and try again.";
constexpr std::string_view kCancelledSentence =
    "Sign-in was cancelled \u2014 nothing changed. Pick a provider and try again.";
constexpr std::string_view kListenerSentence =
    "The sign-in listener is busy \u2014 wait a moment and try again.";
constexpr std::string_view kNoBrowserSentence =
    "Brantel couldn't open your browser \u2014 open one, then try again.";
// This sentence and the next appear only in the failed phase. The error returned with them is
// badCallback, whose own description is the wrong-way sentence.
constexpr std::string_view kNonsenseSentence = "The sign-in response didn't make sense. Try again.";
constexpr std::string_view kNoRenewingSentence = "The sign-in didn't include a renewing token.";

// Scopes are one space-separated string, as OAuth expects. Each provider other than r2 gets the
// second list, so callers must first rule out those without OAuth, as authorizeURL does.
std::string_view scopeOf(Provider provider) {
    return provider == Provider::r2
               ? "account-settings.read workers-r2.read workers-r2-bucket-item.write "
                 "account-api-tokens.write"
               : "spaces:read spaces_key:create_credentials spaces_key:delete spaces_key:read "
                 "spaces_key:update";
}

// The host of an address, without its port.
std::string hostOf(const std::string& address) {
    const auto url = Url::parse(address);
    if (!url) return {};
    std::string host = url->authority;
    // Cuts at the last colon: "example.com:8080" becomes "example.com". A "]" marks an IPv6
    // literal, whose own colons must not be cut: "[::1]" would shrink to "[:".
    if (const size_t colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos)
        host.resize(colon);
    return host;
}

struct TokenResponse {
    std::string accessToken;
    std::optional<std::string> refreshToken;
    std::optional<int64_t> expiresIn;
    std::optional<std::string> scope;
};

BrantelKit::Decoded<TokenResponse> decodeTokenResponse(const std::string& body) {
    // With exceptions switched off, malformed text gives a discarded value, which is tested on the
    // next line.
    const auto j = BrantelKit::Json::parse(body, nullptr, false);
    if (j.is_discarded()) return Err{BrantelKit::DecodeError{"not JSON"}};
    // Only the access token is required here. A missing refresh token still decodes, so exchange
    // can report it with its own sentence.
    TokenResponse t;
    return BrantelKit::json_read::ObjectReader(j, "TokenResponse")
        .required("access_token", t.accessToken)
        .optional("refresh_token", t.refreshToken)
        .optional("expires_in", t.expiresIn)
        .optional("scope", t.scope)
        .finish(t);
}

}  // namespace

// PreConsentHint

std::optional<ConsentTexts> PreConsentHint::texts(Provider provider, const ProviderHosts& hosts) {
    const char* title;
    const char* body;
    const char* button;
    switch (provider.value()) {
        case Provider::digitalocean:
            title = "preconsent.do.title";
            body = "preconsent.do.body";
            button = "preconsent.open.digitalocean";
            break;
        case Provider::r2:
            title = "preconsent.r2.title";
            body = "preconsent.r2.body";
            button = "preconsent.open.cloudflare";
            break;
        default:
            return std::nullopt;
    }
    // Taken from the same address that authorizeURL opens, so the host the user is told to watch
    // for is the one the browser goes to.
    const std::string host = hostOf(hosts.oauthAuthorizeURL(provider));
    return ConsentTexts{localized(title),
                        localized(body) + " " + formatted("preconsent.watch", {host}),
                        localized(button), localized("common.cancel")};
}

bool PreConsentHint::confirm(Provider provider, const ConsentPrompt& answer,
                             const ProviderHosts& hosts) {
    const auto t = texts(provider, hosts);
    // A provider without consent texts has nothing to ask, so the sign-in goes on.
    if (!t) return true;
    // An unset prompt counts as a refusal.
    return answer && answer(*t);
}

// FlowError

std::string_view FlowError::description() const {
    switch (kind) {
        case Kind::exchange:
        case Kind::timeout:
            return kInternetSentence;
        case Kind::anotherRunActive:
            return "A sign-in is already running \u2014 finish or cancel it first.";
        case Kind::notRegistered:
            return "One-click sign-in isn't set up in this build yet \u2014 use access keys "
                   "instead.";
        case Kind::badState:
        case Kind::badCallback:
            return kWrongWaySentence;
        case Kind::denied:
            return kCancelledSentence;
        case Kind::noAccount:
            return "No account came back from the sign-in \u2014 try again.";
        case Kind::listener:
            return kListenerSentence;
        case Kind::noBrowser:
            return kNoBrowserSentence;
    }
    // Reached only when `kind` matches none of the cases above, since each of them returns.
    return kInternetSentence;
}

std::optional<std::string> SignInError::description() const {
    if (const auto* f = flow()) return std::string(f->description());
    return std::nullopt;
}

// OAuthEngine

std::optional<std::string> OAuthEngine::Config::clientID(Provider provider) const {
    const std::string* id = provider == Provider::r2             ? &cloudflareClientID
                            : provider == Provider::digitalocean ? &digitaloceanClientID
                                                                 : nullptr;
    // An empty ID counts as none, so run reports notRegistered instead of opening a page with a
    // blank client_id.
    if (!id || id->empty()) return std::nullopt;
    return *id;
}

// The port comes from the listener itself, and "/oauth" has to agree with the path that
// LoopbackServer::route compares.
const std::string& OAuthEngine::redirectBase() {
    static const std::string base =
        "http://127.0.0.1:" + std::to_string(LoopbackServer::port) + "/oauth";
    return base;
}

// The provider's path name is also what flow hands to the listener, so the path here and the one
// route expects stay the same. authorizeURL and exchange both send this address, and OAuth
// requires the two to be identical.
std::string OAuthEngine::redirectURI(Provider provider) {
    return redirectBase() + "/" + std::string(provider.oauthPathName()) + "/callback";
}

// `http` and `now` must be set, because exchange uses them directly. Without `openBrowser` a
// sign-in ends with noBrowser, and without `secrets` the client_secret field is left out.
OAuthEngine::OAuthEngine(Config config, Options options)
    : options_(std::move(options)), config_(std::move(config)) {}

OAuthEngine::Phase OAuthEngine::phase() const {
    std::lock_guard lock(m_);
    return phase_;
}

OAuthEngine::Config OAuthEngine::config() const {
    std::lock_guard lock(m_);
    return config_;
}

void OAuthEngine::setConfig(Config config) {
    std::function<void()> observer;
    {
        std::lock_guard lock(m_);
        config_ = std::move(config);
        // Copied under the lock and called after it, so the observer may itself call phase or
        // config, which take the same lock.
        observer = observer_;
    }
    if (observer) observer();
}

void OAuthEngine::setObserver(std::function<void()> observer) {
    std::lock_guard lock(m_);
    observer_ = std::move(observer);
}

void OAuthEngine::setPhase(Phase phase) {
    std::function<void()> observer;
    {
        std::lock_guard lock(m_);
        // Setting an equal phase tells the observer nothing.
        if (phase_ == phase) return;
        phase_ = std::move(phase);
        observer = observer_;
    }
    if (observer) observer();
}

bool OAuthEngine::isRunning() const {
    const auto s = server_.state();
    return s == LoopbackServer::State::listening || s == LoopbackServer::State::buffered;
}

std::optional<std::string> OAuthEngine::authorizeURL(Provider provider, const PKCE& pkce) const {
    const auto id = config().clientID(provider);
    if (!id || !provider.isOAuth()) return std::nullopt;
    // Only the challenge travels through the browser; the verifier stays here until exchange sends
    // it. `state` comes back in the redirect and ties it to this sign-in.
    const std::pair<std::string_view, std::string> items[] = {
        {"response_type", "code"},
        {"client_id", *id},
        {"redirect_uri", redirectURI(provider)},
        {"scope", std::string(scopeOf(provider))},
        {"state", pkce.state},
        {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"},
    };
    std::string address = options_.hosts.oauthAuthorizeURL(provider);
    // The first field follows "?" and the rest "&", so the provider's address must not carry a
    // query of its own. Encoding matters for the spaces in the scope and the "://" in the redirect
    // address.
    char sep = '?';
    for (const auto& [name, value] : items) {
        address += sep;
        address += percentEncode(name) + "=" + percentEncode(value);
        sep = '&';
    }
    return address;
}

brantel_engine::Result<OAuthGrant, SignInError> OAuthEngine::run(Provider provider) {
    if (isRunning()) return Err{FlowError{FlowError::Kind::anotherRunActive}};
    auto pkce = PKCE::make();
    if (!pkce.ok()) return Err{std::move(pkce).error()};
    // Built before the listener starts, so a build without a client ID fails without opening a
    // port or changing the phase.
    const auto address = authorizeURL(provider, pkce.value());
    if (!address) return Err{FlowError{FlowError::Kind::notRegistered}};
    setPhase(Phase::running(Step::waitingForBrowser));
    auto grant = flow(provider, pkce.value(), *address);
    // Only success is recorded here; flow and its helpers set the phase for the failures they have
    // a sentence for.
    if (grant.ok()) setPhase(Phase::connected());
    return grant;
}

brantel_engine::Result<OAuthGrant, SignInError> OAuthEngine::flow(Provider provider,
                                                                  const PKCE& pkce,
                                                                  const std::string& address) {
    // The listener answers the first start after a finished flow with `busy` and is idle after
    // it; a run after an earlier sign-in must not fail for that, so it asks once more.
    auto started = server_.start(std::string(provider.oauthPathName()));
    // The state tells the two kinds of busy apart: after a finished flow it is now idle, while a
    // flow still in progress leaves it listening or buffered and gets no second try.
    if (!started.ok() && started.error() == LoopbackServer::StartError::busy &&
        server_.state() == LoopbackServer::State::idle)
        started = server_.start(std::string(provider.oauthPathName()));
    if (!started.ok()) {
        setPhase(Phase::failed(std::string(kListenerSentence)));
        return Err{FlowError{FlowError::Kind::listener}};
    }
    // Every way out from here stops the listener.
    struct StopOnExit {
        LoopbackServer& server;
        ~StopOnExit() { server.stop(); }
    } stopOnExit{server_};

    // Asked with the listener already up, so a port that can't be had is reported before the user
    // is bothered with a question.
    if (!PreConsentHint::confirm(provider, options_.consent, options_.hosts)) {
        setPhase(Phase::idle());
        return Err{FlowError{FlowError::Kind::denied}};
    }
    // Nobody would see the page: waiting for it would only keep the sheet spinning.
    if (!options_.openBrowser || !options_.openBrowser(address)) {
        setPhase(Phase::failed(std::string(kNoBrowserSentence)));
        return Err{FlowError{FlowError::Kind::noBrowser}};
    }
    // The redirect may arrive before this call; the listener then holds the callback and the wait
    // returns at once.
    auto callback = server_.awaitCallback(options_.flowTimeout);
    if (!callback.ok()) {
        if (callback.error() == LoopbackServer::Failure::timeout) {
            setPhase(Phase::failed(std::string(kInternetSentence)));
            return Err{FlowError{FlowError::Kind::timeout}};
        }
        // The phase is left alone: cancel has already set it to idle before stopping the listener.
        return Err{callback.error()};
    }
    auto code = validate(callback.value(), pkce);
    if (!code.ok()) return Err{code.error()};
    setPhase(Phase::running(Step::exchanging));
    return exchange(provider, code.value(), pkce);
}

brantel_engine::Result<std::string, FlowError> OAuthEngine::validate(
    const LoopbackServer::Callback& callback, const PKCE& pkce) {
    const auto& q = callback.query;
    // Checked before anything else in the query, so an "error" or "code" from a request that
    // doesn't belong to this sign-in is never acted on.
    const auto state = q.find("state");
    if (state == q.end() || state->second != pkce.state) {
        setPhase(Phase::failed(std::string(kWrongWaySentence)));
        return Err{FlowError{FlowError::Kind::badState}};
    }
    if (q.contains("error")) {
        setPhase(Phase::failed(std::string(kCancelledSentence)));
        return Err{FlowError{FlowError::Kind::denied}};
    }
    // An empty code is treated like a missing one and ends in badCallback.
    if (const auto code = q.find("code"); code != q.end() && !code->second.empty())
        return code->second;
    setPhase(Phase::failed(std::string(kInternetSentence)));
    return Err{FlowError{FlowError::Kind::badCallback}};
}

brantel_engine::Result<OAuthGrant, SignInError> OAuthEngine::exchange(Provider provider,
                                                                      std::string_view code,
                                                                      const PKCE& pkce) {
    // Read again because setConfig may have run while the user was in the browser; an ID removed
    // meanwhile ends the sign-in here.
    const auto id = config().clientID(provider);
    if (!id || !provider.isOAuth()) return Err{FlowError{FlowError::Kind::notRegistered}};
    std::optional<std::string> secret;
    // Only DigitalOcean's exchange carries a client secret; for R2 the PKCE verifier is the proof
    // sent with the code.
    if (provider == Provider::digitalocean && options_.secrets)
        secret = BuildSecrets::digitaloceanClientSecret(*options_.secrets);
    const std::string redirect = redirectURI(provider);
    HttpRequest request;
    request.method = "POST";
    request.url = options_.hosts.oauthTokenURL(provider);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The server hashes the verifier and compares it with the challenge from the authorize
    // address, so a code taken from the redirect is no use without it.
    request.body = formBody({{"grant_type", "authorization_code"},
                             {"code", code},
                             {"client_id", *id},
                             {"redirect_uri", redirect},
                             {"code_verifier", pkce.verifier}});
    if (secret) request.body += "&" + formBody({{"client_secret", *secret}});
    auto answer = options_.http->send(request);
    int status = 0;
    if (answer.ok()) {
        status = answer.value().status;
    } else if (answer.error().kind != HttpError::Kind::notHttp) {
        return Err{std::move(answer).error()};
    }
    if (status != 200) {
        setPhase(Phase::failed(std::string(kInternetSentence)));
        return Err{FlowError{FlowError::Kind::exchange, status}};
    }
    // Taken as soon as the answer is in, because the token's lifetime is counted from here.
    // Without expires_in an hour is assumed: answered at 12:00:00, it expires at 13:00:00.
    const Date answeredAt = options_.now();
    auto token = decodeTokenResponse(answer.value().body);
    if (!token.ok()) {
        setPhase(Phase::failed(std::string(kNonsenseSentence)));
        return Err{FlowError{FlowError::Kind::badCallback}};
    }
    auto& t = token.value();
    // A grant that can't be renewed is refused even though its access token may work. This check
    // also makes the dereference further down valid.
    if (!t.refreshToken || t.refreshToken->empty()) {
        setPhase(Phase::failed(std::string(kNoRenewingSentence)));
        return Err{FlowError{FlowError::Kind::badCallback}};
    }
    OAuthGrant grant;
    grant.accessToken = std::move(t.accessToken);
    grant.refreshToken = std::move(*t.refreshToken);
    grant.expiresAt = answeredAt + std::chrono::seconds(t.expiresIn.value_or(3600));
    grant.grantedScopes = t.scope.value_or("");
    return grant;
}

void OAuthEngine::cancel() {
    // The phase goes first: stopping wakes the thread in flow, which returns without setting a
    // phase, so idle is what remains.
    setPhase(Phase::idle());
    server_.stop();
}

ProviderResult<void> OAuthEngine::verifyAccount(const OAuthGrant& grant, std::string_view accountID,
                                                const ProviderClient& client) const {
    // Asks the provider with the new token which accounts it can see; a failed request is returned
    // as it is, not as a missing account.
    const auto accounts = TRY(client.r2Accounts(grant.accessToken));
    for (const auto& a : accounts)
        if (a.id == accountID) return {};
    return Err{APIError::accountNotVisible(std::string(accountID))};
}

ProviderResult<std::vector<ProviderClient::Account>> OAuthEngine::r2AccountList(
    const OAuthGrant& grant) const {
    return ProviderClient(*options_.http, options_.hosts).r2Accounts(grant.accessToken);
}

std::vector<ProviderClient::BucketInfo> OAuthEngine::doBucketList(const OAuthGrant&) const {
    return ProviderClient(*options_.http, options_.hosts).doSpacesBuckets();
}

// Only the client IDs go into the config. The client secret is looked up in exchange, at the
// moment it is sent.
OAuthEngine::Config BuildSecrets::oauthConfig(const brantel_platform::BundleInfo& bundle) {
    OAuthEngine::Config config;
    config.cloudflareClientID = cloudflareClientID(bundle);
    config.digitaloceanClientID = digitaloceanClientID(bundle);
    return config;
}

}  // namespace ConnectKit
