/*
 * Carries a confirmed removal from its first step to the end of the application. RemovalFlow
 * checks each event against the current phase, and confirm starts one coroutine, runRemoval, which
 * awaits the three steps in turn and moves the observable phase on between them. The blocking work
 * of each step runs on a thread of its own and is raced against a clock, so a stuck step delays
 * the flow without holding it. Step errors are discarded; what RemovalInventory still finds
 * afterwards decides between quitting and the incomplete phase.
 */
#include "app/shell/settings/removal_flow.hpp"

#include <sys/stat.h>

#include <QCoreApplication>
#include <thread>

#include "app/activation/daemon_installer.hpp"
#include "app/activation/helper_settings.hpp"
#include "app/kit/control_client.hpp"
#include "app/kit/login_item.hpp"
#include "app/shell/settings/pane_strings.hpp"
#include "platform/helper_ipc.hpp"

namespace Brantel {

using BrantelRuntime::Clock;
using BrantelRuntime::Task;

QString line(RemovalStep step) {
    switch (step) {
        case RemovalStep::unmountingDestination:
            return paneText("removal.step.unmounting");
        case RemovalStep::removingComponents:
            return paneText("removal.step.components");
        case RemovalStep::removingLoginItem:
            return paneText("removal.step.login-item");
    }
    // The switch has no default case, so a compiler that checks enum switches can point out a new
    // step without a sentence.
    return {};
}

std::optional<RemovalStep> next(RemovalStep step) {
    switch (step) {
        case RemovalStep::unmountingDestination:
            return RemovalStep::removingComponents;
        case RemovalStep::removingComponents:
            return RemovalStep::removingLoginItem;
        case RemovalStep::removingLoginItem:
            return std::nullopt;
    }
    return std::nullopt;
}

QString describe(const RemovalLeftover& leftover) {
    const std::string& w = leftover.where;
    switch (leftover.kind) {
        case RemovalLeftover::Kind::daemonServing:
            return paneText("removal.left.daemon-serving", {w});
        case RemovalLeftover::Kind::daemonExecutable: {
            // "/opt/b/brantel-daemon" gives the folder "/opt/b", and the text takes both. Without
            // a slash, rfind returns npos and the whole string is kept.
            const std::string folder = w.substr(0, w.rfind('/'));
            return paneText("removal.left.daemon-executable", {w, folder});
        }
        case RemovalLeftover::Kind::daemonUnit:
            return paneText("removal.left.daemon-unit", {w});
        case RemovalLeftover::Kind::helperExecutable:
            return paneText("removal.left.helper-executable", {w});
        case RemovalLeftover::Kind::helperUnit: {
            // Starts just past the last slash: "/etc/u/h.socket" gives "h.socket". Without a
            // slash, npos + 1 wraps to 0 and the whole string is the name.
            const std::string name = w.substr(w.rfind('/') + 1);
            return paneText("removal.left.helper-unit", {w, name});
        }
        case RemovalLeftover::Kind::helperSocket:
            return paneText("removal.left.helper-socket", {w});
        case RemovalLeftover::Kind::loginItem:
            return paneText("removal.left.login-item", {w});
    }
    return {};
}

RemovalPhase RemovalPhase::advanced() const {
    // Guards against a late or extra advance: only a running phase has a step to move on from.
    if (c != Case::running) return *this;
    if (auto n = next(step)) return running(*n);
    return quitting();
}

namespace RemovalVoice {
const QString& quitLine() {
    static const QString text = paneText("removal.quit");
    return text;
}
QString keptLine() {
    const std::string root = BrantelKit::ControlClient::dataRoot();
    return paneText("removal.kept", {root});
}
}  // namespace RemovalVoice

namespace {

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone. An empty path or any lstat failure counts as absent.
bool present(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// host:port of "host:port" text; none when it does not read.
std::optional<std::pair<std::string, int64_t>> hostPort(const std::string& address) {
    // Splitting at the last colon keeps earlier ones in the host: "[::1]:4280" gives "[::1]" and
    // 4280.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    // stoll throws when there are no digits or the number does not fit. Both cases become an empty
    // result, so standard() keeps the default host and port.
    try {
        return std::make_pair(address.substr(0, colon), std::stoll(address.substr(colon + 1)));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

RemovalInventory RemovalInventory::standard() {
    BrantelActivation::HelperSettings settings;
    // When loading fails, the default-constructed settings stay and the inventory is built from
    // them.
    if (auto loaded = BrantelActivation::HelperSettings::loadForReading(); loaded.ok())
        settings = std::move(loaded).value();
    const auto& in = settings.installer;
    RemovalInventory inv;
    inv.daemonPrefix = in.prefix;
    inv.daemonExecutable = in.prefix + "/brantel-daemon";
    inv.daemonUnit = in.unitDir + "/" + std::string(BrantelActivation::DaemonInstaller::kUnitName);
    inv.helperExecutable = in.helperBinaryPath;
    const std::string service = in.helperUnitPath;
    // The socket unit's path is derived from the service's by swapping the extension:
    // "/d/h.service" also yields "/d/h.socket".
    inv.helperUnits = {service, service.substr(0, service.rfind('.')) + ".socket"};
    inv.helperSocket = settings.helper.socketPath;
    if (auto hp = hostPort(in.controlAddress)) {
        inv.controlHost = hp->first;
        inv.controlPort = hp->second;
    }
    inv.dataRoot = in.dataRoot;
    return inv;
}

std::vector<RemovalLeftover> RemovalInventory::stillInPlace() const {
    using Kind = RemovalLeftover::Kind;
    std::vector<RemovalLeftover> left;
    // Asked separately from the file checks, because a running process can outlive its deleted
    // executable.
    if (BrantelKit::ControlClient(controlHost, controlPort).health())
        left.push_back({Kind::daemonServing, controlHost + ":" + std::to_string(controlPort)});
    if (present(daemonExecutable)) left.push_back({Kind::daemonExecutable, daemonExecutable});
    if (present(daemonUnit)) left.push_back({Kind::daemonUnit, daemonUnit});
    if (present(helperExecutable)) left.push_back({Kind::helperExecutable, helperExecutable});
    for (const auto& unit : helperUnits)
        if (present(unit)) left.push_back({Kind::helperUnit, unit});
    // A socket file nothing listens on any more is harmless; one that still answers is not.
    if (present(helperSocket) && brantel_platform::helper_ipc::connect_to(helperSocket).ok())
        left.push_back({Kind::helperSocket, helperSocket});
    // The removal step discards its result, so this is where a login item that stayed behind shows
    // up.
    if (BrantelKit::LoginItem::isEnabled())
        left.push_back({Kind::loginItem, BrantelKit::LoginItem::entryPath().string()});
    return left;
}

RemovalSupport RemovalSupport::standard() {
    RemovalSupport s;
    // The lambda selects the overload without arguments; the bare overloaded name would be
    // ambiguous here.
    s.removeComponents = [] { return boundedComponentRemoval(); };
    s.removeLoginItem = [] { (void)BrantelKit::LoginItem::setEnabled(false); };
    s.joinRelease = BrantelActivation::ActivationTerminate::joinOnTerminateRelease;
    // Builds a new inventory for each look, so the helper's settings are read again every time.
    s.leftovers = [] { return RemovalInventory::standard().stillInPlace(); };
    s.terminate = [] { QCoreApplication::quit(); };
    s.clock = &BrantelRuntime::BootClock::shared();
    return s;
}

// The wait is a single sleep of `bound` that the finished work cuts short: with a bound of 8
// seconds, work taking 2 resumes the caller after about 2, and work that hangs after 8. As the
// detached thread may outlive the caller, `work` must own or share whatever it uses. It must not
// let an exception out either, since that would end the process. `clock` has to outlive the wait.
Task<void> offGuiWithin(std::function<void()> work, Clock& clock, Clock::Duration bound) {
    BrantelRuntime::CancelToken finished;
    // The token is touched on the GUI thread only: the worker posts its end there.
    std::thread([work = std::move(work), finished] {
        if (work) work();
        BrantelRuntime::postToGui([finished] { finished.cancel(); });
    }).detach();
    auto sleep = clock.sleep(bound, finished);
    co_await sleep;
}

Task<void> boundedComponentRemoval() {
    return boundedComponentRemoval([] { return BrantelActivation::HelperConnection::system(); },
                                   BrantelRuntime::BootClock::shared(), std::chrono::seconds(8));
}

Task<void> boundedComponentRemoval(
    std::function<brantel_engine::Result<BrantelActivation::HelperConnection,
                                         BrantelActivation::ActivationFailure>()>
        connect,
    Clock& clock, Clock::Duration bound) {
    // Connecting happens on the worker thread too, so a slow connection attempt counts against the
    // bound.
    std::function<void()> work = [connect = std::move(connect)] {
        if (auto c = connect(); c.ok()) (void)c->removeComponents();
    };
    auto race = offGuiWithin(std::move(work), clock, bound);
    co_await std::move(race);
}

namespace {
// Both parameters are taken by value, so they live in this coroutine's frame and stay valid when
// the removal outlasts withRemovalDeadline.
Task<void> cancelWhenDone(Task<void> work, BrantelRuntime::CancelToken done) {
    co_await std::move(work);
    done.cancel();
}
}  // namespace

// Puts a second limit around removeComponents, so that a replacement without a bound of its own
// cannot hold the flow either.
Task<void> withRemovalDeadline(RemovalSupport support) {
    BrantelRuntime::CancelToken done;
    // The removal runs on as a child the flow does not wait for past the deadline.
    if (support.removeComponents)
        (void)BrantelRuntime::Joinable::start(cancelWhenDone(support.removeComponents(), done));
    else
        done.cancel();
    // Without a removeComponents the token is already cancelled here, as there is nothing to wait
    // for.
    auto sleep = support.clock->sleep(support.removalDeadline, done);
    co_await sleep;
}

// The private constructor makes this the way to get a flow, which ensures the shared ownership
// that shared_from_this in confirm needs. A null clock is replaced because runRemoval dereferences
// it unchecked.
std::shared_ptr<RemovalFlow> RemovalFlow::create(RemovalSupport support) {
    if (!support.clock) support.clock = &BrantelRuntime::BootClock::shared();
    return std::shared_ptr<RemovalFlow>(new RemovalFlow(std::move(support)));
}

void RemovalFlow::pressRemove() {
    if (phase().c == RemovalPhase::Case::idle) phase.set(RemovalPhase::confirming());
}

void RemovalFlow::confirm() {
    if (phase().c != RemovalPhase::Case::confirming) return;
    // The phase changes before the coroutine is spawned, so a second confirm returns early and
    // only one removal runs.
    phase.set(RemovalPhase::running(RemovalStep::unmountingDestination));
    BrantelRuntime::spawn(runRemoval(shared_from_this()));
}

void RemovalFlow::cancel() {
    if (phase().c == RemovalPhase::Case::confirming) phase.set(RemovalPhase::idle());
}

// Also arrives when the dialog closes after a confirmed removal; the phase is then running and
// cancel leaves it alone.
void RemovalFlow::dialogDismissed() {
    cancel();
}

// The phase stays incomplete after the press, so quitAsked_ is what keeps a second press from
// calling terminate again.
void RemovalFlow::quit() {
    if (phase().c != RemovalPhase::Case::incomplete || quitAsked_) return;
    quitAsked_ = true;
    if (support_.terminate) support_.terminate();
}

// `self` is held by value in the coroutine frame, which keeps the flow alive and the reference `s`
// valid across each suspension.
Task<void> RemovalFlow::runRemoval(std::shared_ptr<RemovalFlow> self) {
    const RemovalSupport& s = self->support_;
    // Unmount: the release wait runs on a thread of its own (not the shared worker pool, which
    // long helper calls may hold), so the window keeps drawing; the wait bounds itself, and the
    // clock's bound a second later only guards against a wait that does not.
    {
        // The worker gets copies instead of `s`, because it may still be running after the flow is
        // gone.
        std::function<void(double)> join = s.joinRelease;
        const double deadline = s.releaseDeadline;
        std::function<void()> work = [join, deadline] {
            if (join) join(deadline);
        };
        // With the default release deadline of 6.0 seconds the bound is 7 seconds.
        const auto bound = std::chrono::duration_cast<Clock::Duration>(
            std::chrono::duration<double>(deadline + 1.0));
        auto wait = offGuiWithin(std::move(work), *s.clock, bound);
        co_await std::move(wait);
    }
    self->advance();
    {
        auto bounded = withRemovalDeadline(s);
        co_await std::move(bounded);
    }
    self->advance();
    {
        // The login-item call has no bound of its own; a minute stands for "until it returns".
        auto call = offGuiWithin(s.removeLoginItem, *s.clock, std::chrono::minutes(1));
        co_await std::move(call);
    }
    std::vector<RemovalLeftover> left;
    // Counted from the end of the login-item step, so time spent in the earlier steps does not use
    // it up.
    const Clock::Instant settled = s.clock->now() + s.settleTime;
    // Looks before it tests the time, so there is one look even with a settle time of zero. With
    // the default 3 seconds and pauses of 250 ms there are at most 13 looks, fewer when a look
    // itself is slow. The phase remains at the login-item step meanwhile.
    for (;;) {
        std::function<std::vector<RemovalLeftover>()> look = s.leftovers;
        auto check = BrantelRuntime::onPool(
            [look] { return look ? look() : std::vector<RemovalLeftover>{}; });
        left = co_await check;
        if (left.empty() || s.clock->now() >= settled) break;
        auto pause = s.clock->sleep(std::chrono::milliseconds(250));
        co_await pause;
    }
    if (!left.empty()) {
        self->phase.set(RemovalPhase::incomplete(std::move(left)));
        co_return;
    }
    // The step is the last one here, so this moves the phase to quitting; the pause then leaves
    // the quit line on screen before the application ends.
    self->advance();
    auto pause = s.clock->sleep(s.quitPause);
    co_await pause;
    if (s.terminate) s.terminate();
}

}  // namespace Brantel
