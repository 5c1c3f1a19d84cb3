/*
 * Carries out each helper operation as one short socket conversation, and judges whether the
 * installed helper has to be replaced. The public operations encode their request and hand it to
 * call(), which connects, verifies who is answering, waits for the hello, sends the request with
 * the hello's nonce and reads frames up to the reply; they then decode that reply into a value or
 * a failure. currency() sets a probe's answer against the version in the application bundle.
 * Blessing runs the bundle's tool as root, and the release at quit runs on a detached thread with
 * a bounded wait.
 */
#include "app/activation/helper_connection.hpp"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/activation/code_signing.hpp"
#include "app/activation/embedded_info.hpp"
#include "base/durable_file.hpp"
#include "platform/helper_ipc.hpp"
#include "platform/privilege.hpp"

extern char** environ;

namespace BrantelActivation {

namespace ipc = brantel_platform::helper_ipc;
using brantel_engine::Err;
using Kind = ActivationFailure::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// Stands alike for a failed connection, a sender that does not pass, a time-out and an unexpected
// frame, so callers see one failure whichever step of call() broke off.
const ActivationFailure kNoAnswer{Kind::helperUnavailable, "no answer from the helper"};
// Used twice in call(): as the length of one wait for late progress after the reply, and as how
// recent the last progress must be to earn a second wait.
constexpr auto kSettle = std::chrono::milliseconds(50);

// The installed helper's socket; BRANTEL_HELPER_SOCKET may name another (tests).
std::string systemSocketPath() {
    // An empty or relative value is ignored and the default socket is used.
    if (const char* p = std::getenv("BRANTEL_HELPER_SOCKET"); p && *p == '/') return p;
    return std::string(ipc::kDefaultSocketPath);
}

// The request as its document; text that is not UTF-8 cannot be encoded.
brantel_engine::Result<std::string, ActivationFailure> requestData(const ActivationRequest& request) {
    try {
        return encode(request);
    } catch (const std::exception&) {
        return Err{ActivationFailure{Kind::invalidRequest, "unencodable request"}};
    }
}

// What the helper's refusal frame says: why it does not serve this process as it runs now.
ActivationFailure refusal(std::string_view document) {
    auto said = decode<ActivationFailure>(document);
    // callerRefused is the one kind accepted from a refusal frame; a frame that says otherAccount,
    // for example, becomes helperUnavailable.
    if (!said.ok() || said->kind != Kind::callerRefused)
        return ActivationFailure{Kind::helperUnavailable, "an unreadable refusal from the helper"};
    return std::move(said).value();
}

// Reads a whole decimal number with an optional sign: "+12" gives 12, while "1.2", "12 ", a lone
// "-" and a value beyond 64 bits give none.
std::optional<int64_t> readInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t at = 0;
    bool negative = false;
    // std::from_chars takes a leading minus but no plus, so the sign is taken off here and only a
    // minus is put back.
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        at = 1;
    }
    if (at >= text.size()) return std::nullopt;
    for (size_t i = at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Read with the sign so that the lowest value fits.
    std::string digits = (negative ? "-" : "") + std::string(text.substr(at));
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

namespace HelperCurrency {
// The first rule that matches decides, so the order matters: a lane run is current whatever the
// probe said, and versions are compared only once the protocol agrees.
Verdict resolve(bool laneRun, const std::optional<ProbeReply>& probeReply,
                const std::optional<std::string>& bundledVersion) {
    using R = Verdict::Reason;
    if (laneRun) return Verdict::current();
    if (!probeReply) return Verdict::notCurrentBecause(R::probeFailed);
    if (probeReply->protocolVersion != ActivationConstants::protocolVersion)
        return Verdict::notCurrentBecause(R::protocolMismatch);
    // With no carried version there is nothing to call the installed helper older than, so one
    // that speaks the right protocol is kept.
    if (!bundledVersion || bundledVersion->empty()) return Verdict::current();
    // Has to come before the comparison: numericCompare answers 0 for text it cannot read, which
    // would pass an empty version as current.
    if (probeReply->bundleVersion.empty()) return Verdict::notCurrentBecause(R::installedPredatesVersion);
    // Installed 41 against carried 42 is out of date; 43 against 42 stays current, and so does a
    // version that is not a whole number, such as "1.2".
    if (HelperConnection::numericCompare(probeReply->bundleVersion, *bundledVersion) < 0)
        return Verdict::notCurrentBecause(R::olderThanBundled);
    return Verdict::current();
}
bool current(bool laneRun, const std::optional<ProbeReply>& probeReply,
             const std::optional<std::string>& bundledVersion) {
    return resolve(laneRun, probeReply, bundledVersion).isCurrent();
}
}  // namespace HelperCurrency

void ProgressSink::stepStarted(std::string_view raw) const {
    auto step = activationStepFromRaw(raw);
    if (step && handler_) handler_(*step);
}

std::optional<std::string> ownBundlePath() {
    std::error_code ec;
    // The kernel's link names the running file itself, so neither argv[0] nor a symbolic link used
    // to start the program changes the result.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto macos = exe.parent_path();
    auto contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    return contents.parent_path().string();
}

brantel_engine::Result<HelperConnection, ActivationFailure> HelperConnection::system(
    std::optional<std::string> appBundlePath) {
    const std::string trust = CodeSigningRequirements::userTrustDir();
    auto team = CodeSigningRequirements::ownTeamIdentifier(trust);
    // Without its own team identifier this executable cannot say whose signature the helper must
    // carry, so it gets a failure here instead of a connection with no requirement.
    if (!team.ok()) return Err{ActivationFailure{Kind::unsupportedBuild, "no team identifier"}};
    auto requirement = CodeSigningRequirements::helper(*team);
    if (!requirement.ok())
        return Err{ActivationFailure{Kind::unsupportedBuild, requirement.error().text()}};
    HelperConnection c;
    c.target = Target{Target::Kind::system, systemSocketPath()};
    c.requirement = *requirement;
    c.trustDir = trust;
    std::optional<std::string> bundle = appBundlePath ? appBundlePath : ownBundlePath();
    // Only the bundle's path is fixed here, captured by value because the function outlives this
    // scope. The list itself is read at each currency() call.
    c.versionSource = [bundle]() -> std::optional<std::string> {
        if (!bundle) return std::nullopt;
        return *bundle + "/" + std::string(ActivationConstants::helperSidecarPlistPath);
    };
    return c;
}

HelperConnection HelperConnection::endpoint(std::string socketPath,
                                            std::optional<std::string> requirement,
                                            std::function<std::optional<std::string>()> versionSource) {
    HelperConnection c;
    c.target = Target{Target::Kind::endpoint, std::move(socketPath)};
    c.requirement = std::move(requirement);
    // A missing source becomes one that yields no version, so a helper at this endpoint is not
    // judged older than the application.
    c.versionSource = versionSource ? std::move(versionSource)
                                    : [] { return std::optional<std::string>{}; };
    c.trustDir = CodeSigningRequirements::userTrustDir();
    return c;
}

// Answers the reply's document, which is never empty; a failure is either the helper's own refusal
// or kNoAnswer. `progress` is null for operations that report no steps. The handler runs on the
// calling thread, in the order the frames are read, before this returns, so a slow handler delays
// the answer.
brantel_engine::Result<std::string, ActivationFailure> HelperConnection::call(
    uint8_t kind, const std::string& body, std::chrono::milliseconds bound,
    const std::function<void(ActivationStep)>* progress) const {
    // The helper serves no caller that other processes of this user could attach to: from
    // before the connection until the reply, nobody but root can.
    const ipc::NotDumpable notDumpable;
    auto connected = ipc::connect_to(target.socketPath);
    if (!connected.ok()) return Err{kNoAnswer};
    const int fd = connected->get();
    if (requirement) {
        // The listener must be root's (the helper, or the service manager that starts it on
        // demand) before the request goes out; what answers must be the signed helper, running
        // as root: the kernel names the sender of every frame.
        auto listener = ipc::peer_of(fd);
        if (!listener.ok() || listener->uid != 0) return Err{kNoAnswer};
        if (!ipc::name_senders(fd).ok()) return Err{kNoAnswer};
    }
    std::optional<int32_t> verifiedSender;
    // Binds the conversation to one process. The first frame's sender goes through the signature
    // check and its pid is remembered; later frames need only that same pid, and one from another
    // pid fails without a check of its own. With no requirement every sender passes.
    auto fromHelper = [&](const std::optional<ipc::Credentials>& sender) {
        if (!requirement) return true;
        if (!sender) return false;
        if (verifiedSender) return *verifiedSender == sender->pid;
        // A root process is beyond the reach of this user's processes: its executable says it.
        if (!checkSender(sender->uid, sender->pid, *requirement, trustDir, 0u, Steering::notJudged)
                 .admitted())
            return false;
        verifiedSender = sender->pid;
        return true;
    };
    // One deadline covers the hello and the reply together, and progress does not extend it: with
    // a bound of two minutes, a hello that takes 30 seconds leaves 90 for the rest. Connecting
    // happens before it starts and is not counted.
    const auto deadline = Clock::now() + bound;
    std::optional<ipc::Credentials> sender;
    // Nothing is sent before the helper has shown who it is; the call carries the nonce of its
    // hello.
    auto hello = ipc::receive_frame(fd, deadline, &sender);
    if (!hello.ok() || !fromHelper(sender)) return Err{kNoAnswer};
    // A refusal is passed on with its reason and not folded into kNoAnswer, because currency()
    // treats callerRefused differently from a helper that does not answer.
    if (hello->kind == ipc::FrameKind::refused) return Err{refusal(hello->body)};
    if (hello->kind != ipc::FrameKind::hello) return Err{kNoAnswer};
    if (!ipc::send_frame(fd, static_cast<ipc::FrameKind>(kind), ipc::call_body(hello->body, body))
             .ok())
        return Err{kNoAnswer};

    // Set only by texts that name a known step, even if the caller's function is empty; the
    // waiting after the reply depends on it.
    std::optional<Clock::time_point> lastProgress;
    ProgressSink sink([&](ActivationStep step) {
        lastProgress = Clock::now();
        if (progress && *progress) (*progress)(step);
    });
    std::string answer;
    for (;;) {
        auto frame = ipc::receive_frame(fd, deadline, &sender);
        if (!frame.ok() || !fromHelper(sender)) return Err{kNoAnswer};
        if (frame->kind == ipc::FrameKind::hello) continue;
        if (frame->kind == ipc::FrameKind::refused) return Err{refusal(frame->body)};
        if (frame->kind == ipc::FrameKind::stepStarted) {
            // Without a handler the frame is still read and dropped, since the reply comes behind
            // it.
            if (progress) sink.stepStarted(frame->body);
            continue;
        }
        if (frame->kind != ipc::FrameKind::reply) return Err{kNoAnswer};
        answer = std::move(frame->body);
        break;
    }
    if (answer.empty()) return Err{kNoAnswer};
    if (progress) {
        // Progress the helper sent around its answer reaches the caller before the call returns.
        bool extraWait = true;
        bool open = true;
        for (;;) {
            const auto until = Clock::now() + kSettle;
            while (open && Clock::now() < until) {
                auto frame = ipc::receive_frame(fd, until, &sender);
                if (frame.ok()) {
                    if (frame->kind == ipc::FrameKind::stepStarted && fromHelper(sender))
                        sink.stepStarted(frame->body);
                } else if (frame.error().kind != ipc::Error::Kind::timedOut) {
                    // A time-out only ends the window. After any other error reading stops, but
                    // the call still succeeds, because the answer is already complete.
                    open = false;
                }
            }
            std::this_thread::sleep_until(until);
            if (!lastProgress) break;
            if (Clock::now() - *lastProgress < kSettle && extraWait) {
                extraWait = false;
                continue;
            }
            break;
        }
    }
    return answer;
}

brantel_engine::Result<ProbeReply, ActivationFailure> HelperConnection::probe(
    const ActivationRequest& request) const {
    const auto body = TRY(requestData(request));
    auto data = TRY(call(static_cast<uint8_t>(ipc::FrameKind::probe), body, bounds.probe, nullptr));
    auto reply = decode<ProbeReply>(data);
    if (!reply.ok()) return Err{ActivationFailure{Kind::helperUnavailable, "unreadable probe reply"}};
    // A failure inside a readable reply becomes the call's failure, so a ProbeReply that is
    // returned carries none.
    if (reply->failure) return Err{*reply->failure};
    return std::move(reply).value();
}

brantel_engine::Result<ActivationResult, ActivationFailure> HelperConnection::activate(
    const ActivationRequest& request, const std::function<void(ActivationStep)>& progress) const {
    const auto body = TRY(requestData(request));
    auto data = TRY(call(static_cast<uint8_t>(ipc::FrameKind::activate), body, bounds.activate,
                         &progress));
    auto reply = decode<ActivationReply>(data);
    if (!reply.ok())
        return Err{ActivationFailure{Kind::helperUnavailable, "unreadable activation reply"}};
    // The failure is looked at first, so a reply that held both would count as failed; one that
    // holds neither is reported as helperUnavailable and not taken for success.
    if (reply->failure) return Err{*reply->failure};
    if (reply->result) return *reply->result;
    return Err{ActivationFailure{Kind::helperUnavailable, "empty activation reply"}};
}

namespace {
// Serves release and removal, whose replies share one document in which no failure means success.
// `unreadable` is the failure text when the reply does not decode.
brantel_engine::Result<void, ActivationFailure> readRelease(const std::string& data,
                                                            const char* unreadable) {
    auto reply = decode<ReleaseReply>(data);
    if (!reply.ok()) return Err{ActivationFailure{Kind::helperUnavailable, unreadable}};
    if (reply->failure) return Err{*reply->failure};
    return {};
}
}  // namespace

brantel_engine::Result<void, ActivationFailure> HelperConnection::release() const {
    auto data = TRY(call(static_cast<uint8_t>(ipc::FrameKind::release), "", bounds.release, nullptr));
    return readRelease(data, "unreadable release reply");
}

brantel_engine::Result<void, ActivationFailure> HelperConnection::removeComponents() const {
    auto data = TRY(call(static_cast<uint8_t>(ipc::FrameKind::removeComponents), "",
                         bounds.removal, nullptr));
    return readRelease(data, "unreadable removal reply");
}

// Turns every failure into false, so a caller that must tell a refusal from an outdated helper has
// to use currency().
bool HelperConnection::helperIsCurrent(const ActivationRequest& request,
                                       const std::map<std::string, std::string>& environment) const {
    auto judged = currency(request, environment);
    return judged.ok() && *judged;
}

brantel_engine::Result<bool, ActivationFailure> HelperConnection::currency(
    const ActivationRequest& request, const std::map<std::string, std::string>& environment) const {
    const bool lane = isLaneRun(environment);
    // Stays empty for the probe failures not singled out below, which resolve() then judges as
    // probeFailed: a helper that is not installed gives false, not an error. The probe goes out in
    // a lane run too, so a refusal surfaces even there.
    std::optional<ProbeReply> answer;
    if (auto p = probe(request); p.ok()) {
        answer = std::move(p).value();
    } else if (p.error().kind == Kind::otherAccount || p.error().kind == Kind::callerRefused) {
        return Err{p.error()};
    }
    return HelperCurrency::current(lane, answer, bundledHelperVersion(versionSource));
}

// Only the exact value "1" counts; "true" or an empty value does not.
bool HelperConnection::isLaneRun(const std::map<std::string, std::string>& environment) {
    auto it = environment.find("BRANTEL_LANE_RUN");
    return it != environment.end() && it->second == "1";
}

std::optional<std::string> HelperConnection::bundledHelperVersion(
    const std::function<std::optional<std::string>()>& source) {
    // Each way to fail here, from no source to a list without the entry, gives none, and resolve()
    // then skips the version comparison.
    if (!source) return std::nullopt;
    auto path = source();
    if (!path) return std::nullopt;
    auto bytes = brantel_platform::durable_file::read_no_follow(*path);
    if (!bytes) return std::nullopt;
    return plistText(*bytes, "CFBundleVersion");
}

// Compares as numbers and not as text: "10" against "9" gives 1, although "10" sorts first as
// text.
int HelperConnection::numericCompare(std::string_view installed, std::string_view carried) {
    auto a = readInteger(installed);
    auto b = readInteger(carried);
    if (!a || !b) return 0;
    return *a < *b ? -1 : (*a > *b ? 1 : 0);
}

std::map<std::string, std::string> HelperConnection::processEnvironment() {
    std::map<std::string, std::string> env;
    // environ is null after clearenv(), hence the test before it is read.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". When a name occurs
        // twice, emplace keeps the first entry.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

namespace PrivilegedHelper {
brantel_engine::Result<void, ActivationFailure> install(const Options& options) {
    namespace priv = brantel_platform::privilege;
    // What can be checked without privileges is checked first, so the user is not asked to
    // authorize a bundle that carries no runnable tool.
    if (!priv::available(options.pkexec))
        return Err{ActivationFailure{Kind::unsupportedBuild, "pkexec is not available"}};
    auto bundle = options.appBundlePath ? options.appBundlePath : ownBundlePath();
    if (!bundle)
        return Err{ActivationFailure{Kind::helperNotBundled, "this executable lies in no bundle"}};
    const std::string tool = *bundle + "/" + std::string(blessToolPath);
    if (::access(tool.c_str(), X_OK) != 0)
        return Err{ActivationFailure{Kind::helperNotBundled, tool + " is missing"}};
    auto ran = priv::run_as_root(options.pkexec, tool, {*bundle});
    if (!ran.ok()) return Err{ActivationFailure{Kind::helperUnavailable, ran.error().text}};
    if (ran->status == 0) return {};
    // pkexec itself exits with 126 when the user dismisses the dialog and with 127 when
    // authorization is not obtained, so both are sorted out before a status is read as the bless
    // tool's own.
    if (ran->status == priv::kDismissed) return Err{ActivationFailure{Kind::approvalNeeded, ""}};
    if (ran->status == priv::kNotAuthorized)
        return Err{ActivationFailure{Kind::helperUnavailable, "authorization status 127"}};
    // The tool's output becomes the failure text, with trailing line feeds and spaces cut; output
    // of a single line feed ends up empty and is replaced by the exit status.
    std::string text = ran->output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "the bless tool exited with status " + std::to_string(ran->status);
    return Err{ActivationFailure{Kind::helperNotBundled, text}};
}
}  // namespace PrivilegedHelper

namespace ActivationTerminate {

// No lock guards this, so a replacement has to be in place before joinOnTerminateRelease is
// called.
std::function<void()> release = defaultRelease;

void defaultRelease() {
    // The release raced against 5 seconds: the race waits for the release child, whose call is
    // bounded by its own time-out; the caller's deadline is what bounds the waiting thread.
    if (auto c = HelperConnection::system(); c.ok()) (void)c->release();
}

void joinOnTerminateRelease(double deadline) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the detached thread because that thread may outlive this call: after a time-out
    // it still locks the mutex and sets `done`, which would be gone if they lay on this stack.
    auto shared = std::make_shared<Shared>();
    // The thread runs its own copy, so replacing the global action later does not affect a release
    // under way.
    auto action = release;
    std::thread([shared, action] {
        if (action) action();
        std::lock_guard lock(shared->m);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->m);
    // The predicate covers a release that finished before the wait began, as well as spurious
    // wake-ups. The result is ignored: the caller goes on whether or not the release was done in
    // time.
    shared->cv.wait_for(lock, std::chrono::duration<double>(deadline), [&] { return shared->done; });
}

}  // namespace ActivationTerminate

}  // namespace BrantelActivation
