/*
 * Drives one activation from a request to a listed destination, using the command runner and the
 * callbacks in Config for tools and mounts. activate refuses bad requests, returns early when the
 * destination is already listed, and otherwise hands a pipeline state to finish, which runs the
 * steps in order and moves that state on after each success. A failure that ends the run leaves
 * the state where it stood, and activate works out from it whether the session mount must still be
 * released. The seed and unmount helpers share the mount points in config_, and failures travel up
 * as a kind with a detail text.
 */
#include "app/activation/activation_engine.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <thread>

#include "app/activation/host_steps.hpp"
#include "app/activation/seed_mount.hpp"
#include "platform/smb_mount.hpp"

namespace BrantelActivation {
namespace {

using Kind = ActivationFailure::Kind;
namespace smb_mount = brantel_platform::smb_mount;
namespace events = ActivationPipeline::events;

// Used by both seed steps, so the detail reads the same whichever one finds the secret missing.
constexpr std::string_view kNoSecret = "no SMB secret in the activation request";
constexpr double kNetAuthPause = 1.5;
constexpr double kVerifyPause = 1.0;
// The pauses fall between reads, so a destination that never appears costs two of them, 2 seconds
// in all, besides the tool's own time.
constexpr int kVerifyReads = 3;
// Counted by outputTail in UTF-8 characters, not bytes.
constexpr size_t kDetailTail = 300;

// Gives the part after the last slash: "/usr/bin/killall" has it at index 8, so the result is
// "killall". Text without a slash comes back whole.
std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An absent secret and an empty one count the same. Callers test this before they dereference
// request.secret.
bool hasSecret(const ActivationRequest& request) {
    return request.secret && !request.secret->empty();
}

// The call is told of one byte less than the zeroed buffer holds, so the last byte stays zero and
// the text always ends. A failed call or an empty name gives nullopt rather than an empty string.
std::optional<std::string> systemHostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return std::nullopt;
    return std::string(buf);
}

}  // namespace

ActivationEngine::Config ActivationEngine::Config::helper(const HelperSettings& settings,
                                                          std::shared_ptr<CommandRunner> runner) {
    Config config;
    config.markersPath = settings.serverMarkersPath.string();
    config.mountPoint = settings.sessionMountPoint.string();
    config.rootMountPoint = settings.rootSeedMountPoint.string();
    config.tools = settings.tools;
    config.localHostName = systemHostName;
    config.pause = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    config.mountIsReadable = [](const std::string& path) {
        return smb_mount::is_readable_mount(path);
    };
    config.isSeedMount = [](const std::string& path) {
        return smb_mount::is_share_mount(path, ActivationConstants::engineHost);
    };
    config.store =
        std::make_shared<TimeMachinePreferencesStore>(settings.timeMachinePreferencesPath);
    config.volumeFacts = [](const std::string& path) { return TMAliasFacts::read(path); };
    config.newDestinationID = TMDestinationRegistrar::randomUUID;
    // Copied because settings is only a reference, while the lambda below lives on in the returned
    // Config.
    const HostTools tools = settings.tools;
    config.storeBackupPassword = [runner, tools](
                                     const std::string& account, const std::string& server,
                                     const std::string& share, const std::string& secret) {
        return BackupPasswordStore::store(*runner, tools, account, server, share, secret);
    };
    const SeedMountContext context{runner.get(), settings.tools, settings.mountBound, {}};
    // The runner is kept alive by the lambdas' shared pointer.
    config.sessionSeed = [runner, context](const std::string& user, const std::string& host,
                                           uint16_t port, const std::string& share,
                                           const std::string& secret, const std::string& mountPoint,
                                           uint32_t uid) {
        return NetFSSeedMount::mount(user, host, port, share, secret, mountPoint, uid, context);
    };
    config.rootGssSeed = [runner, context](const std::string& user, const std::string& host,
                                           uint16_t port, const std::string& share,
                                           const std::string& secret,
                                           const std::string& mountPoint) {
        return RootGssSeedMount::mount(user, host, port, share, secret, mountPoint, context);
    };
    return config;
}

Result<ActivationResult, ActivationFailure> ActivationEngine::activate(
    const ActivationRequest& request, uint32_t sessionUID, const Progress& progress) {
    // Both refusals come before any tool runs or any step is reported, so a bad request changes
    // nothing on the host.
    auto valid = request.validated();
    if (!valid.ok()) return Err{valid.error()};
    if (sessionUID == 0)
        return Err{ActivationFailure{Kind::invalidRequest, "no login session to run in"}};

    const auto keys =
        ServerMarkers::keys(config_.localHostName ? config_.localHostName() : std::nullopt);
    // An early return with no steps and no progress calls. A listing that cannot be read counts as
    // not listed, so in that case the full run goes ahead.
    if (listed(request)) return ActivationResult{ActivationResult::Outcome::alreadyActive, {}, {}};

    // The starting state has to name the same step that finish begins with, since finish advances
    // it once per completed step.
    ActivationPipeline::State machine =
        ActivationPipeline::states::stepping{ActivationStep::serverMarkers};
    std::vector<ActivationStep> ran;
    auto result = finish(request, sessionUID, keys, ran, progress, machine);
    if (result.ok()) {
        // finish has already released on its success path. A repeated call is harmless, because
        // release returns when no seed mount is found at the folder.
        if (ActivationPipeline::holdsSeedMount(machine)) release();
        return result;
    }
    // finish stops without passing on the failure that ended the run, so it is applied here, and
    // the state that follows decides on the release. After a failed retry this is the second
    // stepFailed the pipeline sees, the first having been applied inside finish.
    const auto after = ActivationPipeline::next(machine, events::stepFailed{result.error().kind});
    if (ActivationPipeline::holdsSeedMount(after)) release();
    return result;
}

Result<ActivationResult, ActivationFailure> ActivationEngine::finish(
    const ActivationRequest& request, uint32_t sessionUID, const Keys& keys,
    std::vector<ActivationStep>& ran, const Progress& progress,
    ActivationPipeline::State& machine) {
    // Progress is called before the work starts, so a listener sees the step that is under way
    // even if it then fails. An empty callback is skipped.
    auto begin = [&](ActivationStep step) {
        if (progress) progress(step);
        ran.push_back(step);
    };
    auto succeeded = [&] { machine = ActivationPipeline::next(machine, events::stepSucceeded{}); };
    // The state stays where the step failed: the caller moves it on and releases when owed.
    auto failed = [&](ActivationFailure failure) -> Result<ActivationResult, ActivationFailure> {
        return Err{std::move(failure)};
    };

    begin(ActivationStep::serverMarkers);
    // The value returned here is kept until the end, where it becomes part of the registered
    // result.
    auto added = ServerMarkers::apply(config_.markersPath, keys);
    if (!added.ok()) return failed({Kind::markers, added.error().text});
    succeeded();

    begin(ActivationStep::restartNetAuth);
    if (auto r = restartNetAuth(request); !r.ok()) return failed(r.error());
    succeeded();

    begin(ActivationStep::rootGssSeed);
    if (auto r = rootGssSeed(request); !r.ok()) return failed(r.error());
    succeeded();

    begin(ActivationStep::seedMount);
    // The retry does not call begin again, so seedMount is reported and recorded once even when it
    // is tried twice. If the restart in between fails, the run ends with that failure's kind,
    // netAuthRestart, instead of seedMount.
    if (auto first = seedMount(request, sessionUID); !first.ok()) {
        // The first failure is not reported: sign-in is refreshed and the mount tried once more.
        machine = ActivationPipeline::next(machine, events::stepFailed{first.error().kind});
        if (auto r = restartNetAuth(request); !r.ok()) return failed(r.error());
        if (auto r = seedMount(request, sessionUID); !r.ok()) return failed(r.error());
    }
    succeeded();

    begin(ActivationStep::registerDestination);
    // Read from the mounted share, so this has to happen while the session seed mount is still in
    // place; the release comes only after the listing check.
    const auto facts =
        config_.volumeFacts ? config_.volumeFacts(config_.mountPoint) : TMAlias::Facts::zero();
    const auto id = config_.newDestinationID ? config_.newDestinationID()
                                             : TMDestinationRegistrar::randomUUID();
    if (!config_.store)
        return failed({Kind::registration, "destination record: preferencesUnreadable"});
    auto record = TMDestinationRegistrar::registerDestination(request, facts, id, *config_.store);
    if (!record.ok())
        return failed(
            {Kind::registration,
             "destination record: " + std::string(TMDestinationRegistrar::text(record.error()))});
    // Storing the password is not a condition for success. A nonzero status is only logged, and
    // the listing check below still decides the outcome.
    if (hasSecret(request) && config_.storeBackupPassword) {
        const int32_t status =
            config_.storeBackupPassword(request.user, std::string(ActivationConstants::engineHost),
                                        request.share, *request.secret);
        if (status != 0)
            std::cerr << "brantel-helper: Time Machine's password for the share was not stored "
                         "(keychain tool status "
                      << status << ")\n";
    }
    // A successful write is not taken as proof: the tool must list the destination. The first read
    // is immediate, later ones follow a pause, and the loop ends at the first hit.
    bool isListed = false;
    for (int read = 0; read < kVerifyReads && !isListed; ++read) {
        if (read > 0 && config_.pause) config_.pause(kVerifyPause);
        isListed = listed(request);
    }
    if (!isListed)
        return failed({Kind::registration, "not listed after write: " + record->networkURL});
    succeeded();
    release();
    return ActivationResult{ActivationResult::Outcome::registered, *added, ran};
}

// Exit status 1 passes as well as 0; any other status fails with the end of the tool's output as
// detail. A timeout never reaches that test, because run has already turned it into a failure.
Result<void, ActivationFailure> ActivationEngine::restartNetAuth(const ActivationRequest& request) {
    auto result = run(HostCommands::restartNetAuth(config_.tools), HostToolTimeouts::restartNetAuth,
                      Kind::netAuthRestart);
    if (!result.ok()) return Err{result.error()};
    // The output becomes the detail, which is logged and sent: never with the secret in it.
    if (result->status != 0 && result->status != 1)
        return Err{ActivationFailure{
            Kind::netAuthRestart,
            outputTail(result->output, kDetailTail, request.secret.value_or(std::string()))}};
    // Both callers go on to a mount attempt straight after this returns, so the wait belongs here,
    // before the success is reported.
    if (config_.pause) config_.pause(kNetAuthPause);
    return {};
}

// Mounts the share at the root folder and takes it off again at once, on success as well as on
// failure. The mount is not kept for later steps.
Result<void, ActivationFailure> ActivationEngine::rootGssSeed(const ActivationRequest& request) {
    if (!hasSecret(request))
        return Err{ActivationFailure{Kind::rootGssSeed, std::string(kNoSecret)}};
    const auto& point = config_.rootMountPoint;
    if (auto prepared =
            smb_mount::prepare(point, RootGssSeedMount::kParentMode, RootGssSeedMount::kFolderMode);
        !prepared.ok())
        return Err{ActivationFailure{Kind::rootGssSeed, "mount point: " + prepared.error().text}};
    // Without a callback the status is 1, so an engine configured without this mounter fails the
    // step instead of skipping it.
    const int32_t status =
        config_.rootGssSeed
            ? config_.rootGssSeed(request.user, std::string(ActivationConstants::engineHost),
                                  static_cast<uint16_t>(request.port), request.share,
                                  *request.secret, point)
            : 1;
    if (status != 0) {
        // A mounter stopped at its bound may have mounted before it was stopped.
        unmount(point);
        return Err{ActivationFailure{
            Kind::rootGssSeed, "root GSS seed mount failed with status " + std::to_string(status)}};
    }
    unmount(point);
    return {};
}

// May run twice in one activation. It does not clean up after its own failure: the next attempt
// clears the folder first, and after the last one activate decides on the release.
Result<void, ActivationFailure> ActivationEngine::seedMount(const ActivationRequest& request,
                                                            uint32_t sessionUID) {
    const auto& point = config_.mountPoint;
    // A seed mount left there (its root the session user's) goes first, so that the folder is
    // judged as the helper made it.
    unmount(point);
    if (auto prepared =
            smb_mount::prepare(point, NetFSSeedMount::kFolderMode, NetFSSeedMount::kFolderMode);
        !prepared.ok())
        return Err{ActivationFailure{Kind::seedMount, "mount point: " + prepared.error().text}};
    // In a full run rootGssSeed has already refused such a request; the test here keeps the
    // dereference below valid by itself.
    if (!hasSecret(request)) return Err{ActivationFailure{Kind::seedMount, std::string(kNoSecret)}};
    const int32_t status =
        config_.sessionSeed
            ? config_.sessionSeed(request.user, std::string(ActivationConstants::engineHost),
                                  static_cast<uint16_t>(request.port), request.share,
                                  *request.secret, point, sessionUID)
            : 1;
    if (status != 0)
        return Err{ActivationFailure{
            Kind::seedMount, "NetFS seed mount failed with status " + std::to_string(status)}};
    // Status 0 is not enough, as the mount must also be readable. Without a callback to ask, it
    // counts as unreadable.
    if (!config_.mountIsReadable || !config_.mountIsReadable(point))
        return Err{ActivationFailure{Kind::seedMount, "the seed mount did not list"}};
    return {};
}

// Turns a tool that could not start or ran out of time into a failure of the given kind. A nonzero
// exit status is no failure here; the caller judges it.
Result<CommandResult, ActivationFailure> ActivationEngine::run(const CommandSpec& spec,
                                                               double timeout, Kind failure) {
    auto ran = runner_->run(spec, timeout);
    const auto name = lastComponent(spec.executable);
    if (!ran.ok())
        return Err{ActivationFailure{failure, "could not run " + name + ": " + ran.error().text}};
    if (ran->timedOut) return Err{ActivationFailure{failure, "timed out: " + name}};
    return *ran;
}

// The output is searched only after a run that started, ended in time and exited with 0, so
// partial output is never matched.
bool ActivationEngine::listed(const ActivationRequest& request) {
    auto ran = runner_->run(HostCommands::destinationInfo(config_.tools),
                            HostToolTimeouts::destinationInfo);
    return ran.ok() && !ran->timedOut && ran->status == 0 &&
           HostCommands::destinationInfoLists(ran->output, request);
}

bool ActivationEngine::isRegistered(const ActivationRequest& request) {
    return listed(request);
}

// The road is checked before the mount is asked about. A missing isSeedMount callback gives false,
// and then neither unmount nor release touches the folder.
bool ActivationEngine::seedMountAt(const std::string& mountPoint, bool logRefusal) const {
    if (auto road = smb_mount::check_road(mountPoint); !road.ok()) {
        if (logRefusal)
            std::cerr << "brantel-helper: the seed mount is not released: " << road.error().text
                      << "\n";
        return false;
    }
    return config_.isSeedMount && config_.isSeedMount(mountPoint);
}

// One quiet attempt, used around mounting. Unlike release, it logs no refusal and does not try a
// second time.
void ActivationEngine::unmount(const std::string& mountPoint) {
    if (!seedMountAt(mountPoint, false)) return;
    (void)runner_->run(HostCommands::unmount(mountPoint, false, config_.tools),
                       HostToolTimeouts::unmount);
}

void ActivationEngine::release() {
    const auto& point = config_.mountPoint;
    // Checked first so that a folder that was never made returns silently, without a refusal in
    // the log.
    if (!smb_mount::exists(point)) return;
    if (!seedMountAt(point, true)) return;
    auto plain =
        runner_->run(HostCommands::unmount(point, false, config_.tools), HostToolTimeouts::unmount);
    // Anything short of a clean exit in time, including a tool that did not start, leads to the
    // second attempt, which passes true for the flag.
    if (plain.ok() && !plain->timedOut && plain->status == 0) return;
    (void)runner_->run(HostCommands::unmount(point, true, config_.tools),
                       HostToolTimeouts::unmount);
}

}  // namespace BrantelActivation
