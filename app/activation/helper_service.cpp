/*
 * Turns each helper call into work done by the functions in Parts, and each outcome into one
 * encoded reply document. An activation decodes and validates the request, holds it against the
 * installed engine, installs if an app bundle is named, and then activates with the engine's own
 * password. Activation, release and removal share gate_: enter() takes it before the work and
 * leave() gives it back after the reply. probe() and refuse() never touch it. Failures travel as
 * Result values, and TRY ends the steps at the first one.
 */
#include "app/activation/helper_service.hpp"

#include <iostream>

#include "app/activation/embedded_info.hpp"
#include "base/digest.hpp"

namespace BrantelActivation {

using brantel_engine::Err;
using Kind = ActivationFailure::Kind;

namespace {
// A reply as its document, or empty data when it cannot be encoded (text that is not UTF-8);
// the client reports empty data as no answer.
template <class T>
std::string replyData(const T& reply) {
    // Keeps a std::exception from encode() inside the call, so the caller still reaches reply()
    // and, where it holds the gate, leave().
    try {
        return encode(reply);
    } catch (const std::exception&) {
        return {};
    }
}
}  // namespace

namespace HelperGate {
// Takes no lock itself. The test and the change must be one step, so enter() calls it with
// gateMutex_ held. From idle, a first call is admitted and sets busy; a second is refused and
// changes nothing.
Admission admit(State& state) {
    if (state == State::busy) return Admission::refusedBusy;
    state = State::busy;
    return Admission::admitted;
}
// Sets idle without asking who holds the gate, so only a call that was admitted may get here. A
// refused call doing so would open the gate under the one still running.
void leave(State& state) { state = State::idle; }
}  // namespace HelperGate

std::string embeddedBundleVersion() {
    return EmbeddedInfo::string("CFBundleVersion").value_or("");
}

BrantelHelperService::Parts BrantelHelperService::fromParts(
    std::shared_ptr<ActivationEngine> engine, std::shared_ptr<DaemonInstaller> installer,
    std::shared_ptr<CommandRunner> runner) {
    // Each lambda copies the shared pointers it needs, so the engine, installer and runner live as
    // long as any copy of these parts.
    Parts parts;
    parts.isRegistered = [engine](const ActivationRequest& r) { return engine->isRegistered(r); };
    parts.install = [installer, runner](const ActivationRequest& r, uint32_t uid) {
        return installer->install(r, *runner, uid);
    };
    parts.activate = [engine](const ActivationRequest& r, uint32_t uid,
                              const ActivationEngine::Progress& p) {
        return engine->activate(r, uid, p);
    };
    // Picked up once, here. When it is empty, activate() skips the step that stores the backup
    // password.
    parts.storeBackupPassword = engine->config().storeBackupPassword;
    parts.enginePort = [installer] { return installer->servedPort(); };
    parts.engineSecret = [installer, runner](const std::string& user) {
        return installer->storedSecret(user, *runner);
    };
    // Returning from the engine counts as success, so gated() answers true.
    parts.release = [engine]() -> brantel_engine::Result<void, ActivationFailure> {
        engine->release();
        return {};
    };
    parts.removeComponents = [installer, runner]() -> brantel_engine::Result<void, ActivationFailure> {
        installer->removeComponents(*runner);
        return {};
    };
    return parts;
}

// Only a missing version falls back to the embedded one; a version given as empty text is kept as
// it is.
BrantelHelperService::BrantelHelperService(Parts parts, std::optional<std::string> bundleVersion,
                                           std::function<void(const std::string&)> log)
    : parts_(std::move(parts)),
      bundleVersion_(bundleVersion ? std::move(*bundleVersion) : embeddedBundleVersion()),
      log_(std::move(log)) {
    // Calling an empty std::function throws, and activate() logs without testing log_, so a
    // default is put in here.
    if (!log_) log_ = [](const std::string& line) { std::cerr << line << "\n" << std::flush; };
}

// The size is tested before decoding, which bounds the decoder's input: 4096 bytes pass, 4097 do
// not. Oversized and undecodable requests get the same failure, while what validated() finds is
// passed on unchanged.
brantel_engine::Result<ActivationRequest, ActivationFailure> BrantelHelperService::decodeRequest(
    std::string_view data) {
    const ActivationFailure unreadable{Kind::invalidRequest, "unreadable request"};
    if (data.size() > kMaxRequest) return Err{unreadable};
    auto decoded = decode<ActivationRequest>(data);
    if (!decoded.ok()) return Err{unreadable};
    return decoded->validated();
}

// An unset part reads as no password. The part may also return empty text, so activate() tests for
// both.
std::optional<std::string> BrantelHelperService::engineSecret(const std::string& user) const {
    return parts_.engineSecret ? parts_.engineSecret(user) : std::nullopt;
}

// The port is settled first, and the stored password is read only when the request brings one to
// compare. With 445 installed, a request for 4450 ends as invalidRequest; with no known port it
// ends as engineNotReady before any comparison.
brantel_engine::Result<void, ActivationFailure> BrantelHelperService::admitEngine(
    const ActivationRequest& request) const {
    // Root mounts and registers what the request names: only the engine the helper installs
    // and serves, never another server that answers on another port or takes another password.
    const auto port = parts_.enginePort ? parts_.enginePort() : std::nullopt;
    if (!port)
        return Err{
            ActivationFailure{Kind::engineNotReady, "the installed engine's port is not known"}};
    if (request.port != *port)
        return Err{
            ActivationFailure{Kind::invalidRequest, "port " + std::to_string(request.port) +
                                                        " is not the installed engine's port " +
                                                        std::to_string(*port)}};
    // A missing and an empty password both mean the request claims none. The port is then enough,
    // and activate() fills in the engine's own password later.
    if (!request.secret || request.secret->empty()) return {};
    const auto own = engineSecret(request.user);
    if (!own)
        return Err{ActivationFailure{Kind::engineNotReady,
                                     "the installed engine keeps no password for " + request.user}};
    using brantel_engine::wire::as_bytes;
    if (!brantel_engine::crypto::equal_ct(as_bytes(*request.secret), as_bytes(*own)))
        return Err{ActivationFailure{Kind::invalidRequest,
                                     "the password in the request is not the installed engine's"}};
    return {};
}

// The lock covers only the test and the change, not the work, so a second caller hears busy at
// once instead of waiting. Every true must be paired with one leave().
bool BrantelHelperService::enter() {
    std::lock_guard lock(gateMutex_);
    return HelperGate::admit(gate_) == HelperGate::Admission::admitted;
}

void BrantelHelperService::leave() {
    std::lock_guard lock(gateMutex_);
    HelperGate::leave(gate_);
}

void BrantelHelperService::probe(std::string_view request, const Reply& reply) {
    // The version fields are filled before decoding, so a caller whose request cannot be read
    // still learns which helper answered.
    ProbeReply answer;
    answer.protocolVersion = ActivationConstants::protocolVersion;
    answer.bundleVersion = bundleVersion_;
    auto decoded = decodeRequest(request);
    if (!decoded.ok()) {
        answer.failure = decoded.error();
    } else {
        answer.registered = parts_.isRegistered && parts_.isRegistered(*decoded);
    }
    reply(replyData(answer));
}

void BrantelHelperService::activate(std::string_view request, const Caller& caller,
                                    const Reply& reply, const std::function<void()>& afterSuccess) {
    if (!enter()) {
        // Returns without leave(), because the gate belongs to the call that is already running.
        reply(replyData(ActivationReply(ActivationFailure{Kind::busy, ""})));
        return;
    }
    // Lets the steps report progress without testing whether the caller takes any; the engine
    // receives it as its Progress too.
    auto send = [&](ActivationStep step) {
        if (caller.progress) caller.progress(step);
    };
    // The steps sit in a lambda so that an early return from TRY or Err ends only them. The code
    // after it still replies and gives the gate back.
    auto run = [&]() -> brantel_engine::Result<ActivationResult, ActivationFailure> {
        auto req = TRY(decodeRequest(request));
        // The engine's user-side steps need a logged-in user; nothing is installed without one.
        if (caller.sessionUID == 0)
            return Err{ActivationFailure{Kind::invalidRequest, "no login session to run in"}};
        // Must come before the install, so that a refused request has changed nothing.
        TRY(admitEngine(req));
        // Holds a value only when an install ran and handed back a password; both uses below rely
        // on that.
        std::optional<std::string> installed;
        const bool installs = req.appBundlePath && !req.appBundlePath->empty();
        if (installs) {
            send(ActivationStep::installEngine);
            // TRY unwraps the Result, not the optional inside it: an install can succeed and still
            // give no password.
            installed = TRY(parts_.install(req, caller.sessionUID));
        }
        // The engine's own password, as the installer left it.
        ActivationRequest withSecret = req;
        // Whatever password the request carried is replaced. The install's password wins; if it
        // gave none, or no install ran, the stored one is read. Empty text from the install does
        // not fall back to the stored one and is refused just below.
        withSecret.secret = installed ? installed : engineSecret(req.user);
        if (!withSecret.secret || withSecret.secret->empty())
            return Err{ActivationFailure{Kind::engineNotReady,
                                         "the installed engine keeps no password for " + req.user}};
        auto result = TRY(parts_.activate(withSecret, caller.sessionUID, send));
        // The installer may have drawn a new secret that the daemon now expects: Time Machine's
        // password item must carry it even when Time Machine already listed the share.
        if (result.outcome == ActivationResult::Outcome::alreadyActive && installed &&
            withSecret.secret && !withSecret.secret->empty() && parts_.storeBackupPassword) {
            // A nonzero status fails the whole call although the share is already active, so
            // afterSuccess does not run. Status 45, for example, is reported as a registration
            // failure ending in "status 45".
            const int32_t status = parts_.storeBackupPassword(
                withSecret.user, std::string(ActivationConstants::engineHost), withSecret.share,
                *withSecret.secret);
            if (status != 0)
                return Err{ActivationFailure{
                    Kind::registration,
                    "storing Time Machine's password exited with status " + std::to_string(status)}};
        }
        return result;
    };
    auto outcome = run();
    if (outcome.ok()) {
        if (afterSuccess) afterSuccess();
        reply(replyData(ActivationReply(std::move(outcome).value())));
    } else {
        const auto& f = outcome.error();
        // Reached only by failures of the steps; a busy refusal has returned earlier and is not
        // logged.
        log_("brantel-helper: activation failed: " + std::string(rawValue(f.kind)) + ": " + f.detail);
        reply(replyData(ActivationReply(f)));
    }
    leave();
}

// The common frame of release and removal: take the gate, work, reply, give the gate back. Work
// that is not set counts as done and answers true.
void BrantelHelperService::gated(
    const std::function<brantel_engine::Result<void, ActivationFailure>()>& work,
    const Reply& reply) {
    if (!enter()) {
        reply(replyData(ReleaseReply{false, ActivationFailure{Kind::busy, ""}}));
        return;
    }
    auto done = work ? work() : brantel_engine::Result<void, ActivationFailure>{};
    if (done.ok())
        reply(replyData(ReleaseReply{true, std::nullopt}));
    else
        reply(replyData(ReleaseReply{false, done.error()}));
    leave();
}

// The request text is not read, so its content cannot make the call fail.
void BrantelHelperService::release(std::string_view, const Reply& reply) {
    gated(parts_.release, reply);
}

void BrantelHelperService::removeComponents(std::string_view, const Reply& reply,
                                            const std::function<void()>& afterRemoval) {
    // afterRemoval is called inside the work, so it runs with the gate held and before gated()
    // replies. Capturing by reference is enough because gated() runs the work before it returns.
    gated(
        [&]() -> brantel_engine::Result<void, ActivationFailure> {
            auto done = parts_.removeComponents ? parts_.removeComponents()
                                                : brantel_engine::Result<void, ActivationFailure>{};
            if (done.ok() && afterRemoval) afterRemoval();
            return done;
        },
        reply);
}

// Leaves the gate alone, so it can answer while another call runs. A new HelperCall value needs
// its own case here, or its caller gets no reply.
void BrantelHelperService::refuse(HelperCall call, const ActivationFailure& failure,
                                  const Reply& reply) const {
    switch (call) {
        case HelperCall::probe: {
            ProbeReply answer;
            answer.protocolVersion = ActivationConstants::protocolVersion;
            answer.bundleVersion = bundleVersion_;
            answer.failure = failure;
            reply(replyData(answer));
            return;
        }
        case HelperCall::activate:
            reply(replyData(ActivationReply(failure)));
            return;
        case HelperCall::release:
        case HelperCall::removeComponents:
            reply(replyData(ReleaseReply{false, failure}));
            return;
    }
}

}  // namespace BrantelActivation
