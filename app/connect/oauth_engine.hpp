// The browser sign-in (OAuth 2.0 authorization code with PKCE) for Cloudflare R2 and DigitalOcean:
// a pre-consent alert, the redirect listener, the provider's authorization page in the person's
// browser, the callback's checks and the code exchange, ending in an `OAuthGrant`.
//
// The engine starts no program and draws nothing itself: opening the browser and showing the alert
// are ports the application answers (its workspace and alerts), and tests answer with stand-ins.
// `run` blocks until the sign-in ends, so the application calls it off the GUI thread; `cancel`
// may come from any thread and ends a waiting run at once. Nothing here logs the code, the
// tokens, the verifier, the client secret or the authorization address.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/connect/build_secrets.hpp"
#include "app/connect/http.hpp"
#include "app/connect/loopback_server.hpp"
#include "app/connect/provider.hpp"
#include "app/connect/provider_client.hpp"
#include "app/connect/records.hpp"
#include "base/result.hpp"
#include "platform/secret_service/secret_store.hpp"

namespace ConnectKit {

// Opens an address in the person's default browser; false when no browser could be started.
using BrowserOpener = std::function<bool(const std::string& address)>;

// The texts of the pre-consent alert.
struct ConsentTexts {
    std::string title;
    std::string body;
    std::string confirmButton;  // the first button
    std::string cancelButton;
};
// Shows the alert and answers whether the first button was chosen.
using ConsentPrompt = std::function<bool(const ConsentTexts&)>;

namespace PreConsentHint {
// The alert of a provider with browser sign-in, naming the host of its authorization address.
std::optional<ConsentTexts> texts(Provider provider,
                                  const ProviderHosts& hosts = ProviderHosts::standard());
// True when `answer` chose the first button; true at once, asking nothing, for providers without
// browser sign-in.
bool confirm(Provider provider, const ConsentPrompt& answer,
             const ProviderHosts& hosts = ProviderHosts::standard());
}  // namespace PreConsentHint

struct FlowError {
    enum class Kind {
        exchange,  // `status`: the token endpoint's status, 0 when the answer was not HTTP
        anotherRunActive,
        notRegistered,
        timeout,
        badState,
        badCallback,
        denied,
        noAccount,
        listener,
        noBrowser,  // no browser could be started for the authorization page
    };
    Kind kind;
    int status = 0;

    // The fixed English sentence shown to the person.
    std::string_view description() const;
    bool operator==(const FlowError&) const = default;
};

// What ends a run other than a grant: the engine's own `FlowError`, the listener's `cancelled`
// after `cancel`, the token request's failed transfer, or a random generator that gave nothing.
struct SignInError {
    std::variant<FlowError, LoopbackServer::Failure, HttpError, RandomError> cause;

    SignInError(FlowError e) : cause(e) {}
    SignInError(LoopbackServer::Failure f) : cause(f) {}
    SignInError(HttpError e) : cause(std::move(e)) {}
    SignInError(RandomError e) : cause(e) {}

    const FlowError* flow() const { return std::get_if<FlowError>(&cause); }
    const LoopbackServer::Failure* listener() const {
        return std::get_if<LoopbackServer::Failure>(&cause);
    }
    const HttpError* transport() const { return std::get_if<HttpError>(&cause); }
    // The sentence for the person: a `FlowError`'s description; nothing for the others, which
    // the screens show with their generic line.
    std::optional<std::string> description() const;
};

class OAuthEngine {
  public:
    struct Config {
        std::string cloudflareClientID;
        std::string digitaloceanClientID;
        // The id for `r2` or `digitalocean` when it is not empty; nothing otherwise.
        std::optional<std::string> clientID(Provider provider) const;
        bool operator==(const Config&) const = default;
    };

    enum class Step { idle, waitingForBrowser, exchanging, pickingAccount };

    struct Phase {
        enum class Kind { running, failed, idle, connected };
        Kind kind = Kind::idle;
        Step step = Step::idle;  // `running` only
        std::string sentence;    // `failed` only

        static Phase running(Step s) { return {Kind::running, s, {}}; }
        static Phase failed(std::string text) {
            return {Kind::failed, Step::idle, std::move(text)};
        }
        static Phase idle() { return {}; }
        static Phase connected() { return {Kind::connected, Step::idle, {}}; }
        bool operator==(const Phase&) const = default;
    };

    struct Options {
        Http* http = nullptr;  // the token requests; must outlive the engine
        ProviderHosts hosts = ProviderHosts::standard();
        // Where the DigitalOcean client secret row is read at each exchange; none: no secret.
        brantel_platform::SecretStore* secrets = nullptr;
        BrowserOpener openBrowser;
        ConsentPrompt consent;
        std::chrono::nanoseconds flowTimeout = std::chrono::seconds(300);
        std::function<Date()> now = [] { return Date(std::chrono::system_clock::now()); };
    };

    static constexpr std::chrono::seconds flowTimeout{300};
    // "http://127.0.0.1:18796/oauth"
    static const std::string& redirectBase();
    // The redirect address of a provider, sent in both the authorization and the token request.
    static std::string redirectURI(Provider provider);

    OAuthEngine(Config config, Options options);
    OAuthEngine(const OAuthEngine&) = delete;
    OAuthEngine& operator=(const OAuthEngine&) = delete;

    Phase phase() const;
    Config config() const;
    void setConfig(Config config);
    // Called (on the thread that made the change) when the phase changes to another value and on
    // every assignment of the configuration.
    void setObserver(std::function<void()> observer);

    brantel_engine::Result<OAuthGrant, SignInError> run(Provider provider);
    void cancel();
    bool isRunning() const;

    // Succeeds when the account is among those the grant can see, else `accountNotVisible`.
    ProviderResult<void> verifyAccount(const OAuthGrant& grant, std::string_view accountID,
                                       const ProviderClient& client) const;
    ProviderResult<std::vector<ProviderClient::Account>> r2AccountList(
        const OAuthGrant& grant) const;
    std::vector<ProviderClient::BucketInfo> doBucketList(const OAuthGrant& grant) const;

    // The steps of a run.
    std::optional<std::string> authorizeURL(Provider provider, const PKCE& pkce) const;
    brantel_engine::Result<std::string, FlowError> validate(
        const LoopbackServer::Callback& callback, const PKCE& pkce);
    brantel_engine::Result<OAuthGrant, SignInError> exchange(Provider provider,
                                                             std::string_view code,
                                                             const PKCE& pkce);

    LoopbackServer& server() { return server_; }

  private:
    void setPhase(Phase phase);
    brantel_engine::Result<OAuthGrant, SignInError> flow(Provider provider, const PKCE& pkce,
                                                         const std::string& address);

    Options options_;
    LoopbackServer server_;
    mutable std::mutex m_;
    Config config_;
    Phase phase_;
    std::function<void()> observer_;
};

namespace BuildSecrets {
// The sign-in engine's configuration from the build's client identifiers, read now (Cloudflare's,
// then DigitalOcean's); two empty ids when neither is configured.
OAuthEngine::Config oauthConfig(
    const brantel_platform::BundleInfo& bundle = brantel_platform::BundleInfo::build());
}  // namespace BuildSecrets

}  // namespace ConnectKit
