// The application's client of the privileged helper: one connection per call, one request frame
// out, progress frames and one reply frame back. Every failure is an ActivationFailure. Each call
// blocks its thread and is safe from any thread; a `HelperConnection` value holds no connection
// and may serve calls from several threads at once. Also here: whether the installed helper is
// current (against the version the application carries), blessing the helper into the system
// through pkexec, and the bounded release at quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/activation/messages.hpp"

namespace BrantelActivation {

namespace HelperCurrency {
struct Verdict {
    enum class Reason : uint8_t {
        probeFailed,
        protocolMismatch,
        installedPredatesVersion,
        olderThanBundled
    };
    std::optional<Reason> notCurrent;  // absent: current

    static Verdict current() { return {}; }
    static Verdict notCurrentBecause(Reason r) { return {r}; }
    bool isCurrent() const { return !notCurrent; }
    bool operator==(const Verdict&) const = default;
};

Verdict resolve(bool laneRun, const std::optional<ProbeReply>& probeReply,
                const std::optional<std::string>& bundledVersion);
bool current(bool laneRun, const std::optional<ProbeReply>& probeReply,
             const std::optional<std::string>& bundledVersion);
}  // namespace HelperCurrency

class ProgressSink {
  public:
    explicit ProgressSink(std::function<void(ActivationStep)> handler)
        : handler_(std::move(handler)) {}
    // A text that names no step is ignored.
    void stepStarted(std::string_view raw) const;

  private:
    std::function<void(ActivationStep)> handler_;
};

class HelperConnection {
  public:
    struct Target {
        enum class Kind : uint8_t { system, endpoint };
        Kind kind = Kind::system;
        std::string socketPath;  // system: the installed helper's socket
    };

    // How long each call may wait for its answer before the helper counts as not answering.
    struct Bounds {
        std::chrono::milliseconds probe{std::chrono::minutes(2)};
        std::chrono::milliseconds release{std::chrono::minutes(2)};
        std::chrono::milliseconds activate{std::chrono::minutes(20)};
        std::chrono::milliseconds removal{std::chrono::minutes(20)};
    };

    Target target;
    // The requirement the peer must satisfy (it must also run as root); none: no check.
    std::optional<std::string> requirement;
    // Where the helper version the application carries is read.
    std::function<std::optional<std::string>()> versionSource;
    Bounds bounds;
    // The trust folder for the peer check.
    std::string trustDir;

    // The installed helper, pinned to a helper signed by this application's own team; the
    // carried version from the bundle at `appBundlePath` (by default the bundle this executable
    // lies in). Contacts nothing.
    static brantel_engine::Result<HelperConnection, ActivationFailure> system(
        std::optional<std::string> appBundlePath = std::nullopt);
    // A listener at a socket path handed in.
    static HelperConnection endpoint(std::string socketPath,
                                     std::optional<std::string> requirement = std::nullopt,
                                     std::function<std::optional<std::string>()> versionSource = {});

    brantel_engine::Result<ProbeReply, ActivationFailure> probe(const ActivationRequest& request) const;
    brantel_engine::Result<ActivationResult, ActivationFailure> activate(
        const ActivationRequest& request, const std::function<void(ActivationStep)>& progress) const;
    brantel_engine::Result<void, ActivationFailure> release() const;
    brantel_engine::Result<void, ActivationFailure> removeComponents() const;
    bool helperIsCurrent(const ActivationRequest& request,
                         const std::map<std::string, std::string>& environment) const;
    // The same, but a helper that refuses this account outright (the setup belongs to another
    // account) or this process as it runs (callerRefused: its loader variables, a tracer, ...) is
    // that failure, which a new bless would not mend.
    brantel_engine::Result<bool, ActivationFailure> currency(
        const ActivationRequest& request, const std::map<std::string, std::string>& environment) const;

    static bool isLaneRun(const std::map<std::string, std::string>& environment);
    static std::optional<std::string> bundledHelperVersion(
        const std::function<std::optional<std::string>()>& source);
    // -1 when the first is lower, 1 when higher, 0 when equal or either does not read.
    static int numericCompare(std::string_view installed, std::string_view carried);

    // The process environment as a map.
    static std::map<std::string, std::string> processEnvironment();

  private:
    brantel_engine::Result<std::string, ActivationFailure> call(
        uint8_t kind, const std::string& body, std::chrono::milliseconds bound,
        const std::function<void(ActivationStep)>* progress) const;
};

namespace PrivilegedHelper {
struct Options {
    std::string pkexec = "/usr/bin/pkexec";
    // The application bundle whose helper is blessed; by default the bundle this executable
    // lies in.
    std::optional<std::string> appBundlePath;
};
// The bless tool inside the bundle.
inline constexpr std::string_view blessToolPath = "Contents/Library/LaunchServices/brantel-bless";
// Blesses the helper the bundle carries into the system; blocks while the user is asked.
brantel_engine::Result<void, ActivationFailure> install(const Options& options = {});
}  // namespace PrivilegedHelper

// The application bundle this executable lies in: the folder above "Contents" of
// BUNDLE/Contents/MacOS/EXECUTABLE; none when the executable lies elsewhere.
std::optional<std::string> ownBundlePath();

namespace ActivationTerminate {
// The release action: by default a release through the installed helper; replaceable for
// tests.
extern std::function<void()> release;
void defaultRelease();
// Runs the release on a thread of its own and waits at most `deadline` seconds for it.
void joinOnTerminateRelease(double deadline);
}  // namespace ActivationTerminate

}  // namespace BrantelActivation
