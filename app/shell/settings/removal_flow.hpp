// The removal of Brantel from this machine: release the seed mount, have the privileged helper
// remove the installed components, remove the login item, look at what is still in place, then
// quit through the application's termination path. One-way: once confirmed it always ends by
// quitting, and no step is retried. Each helper step is bounded in time on the boot-time clock,
// and no step blocks the GUI thread, so each step's line is on screen while it runs.
#pragma once

#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/activation/helper_connection.hpp"
#include "app/runtime/clock.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"

namespace Brantel {

enum class RemovalStep { unmountingDestination, removingComponents, removingLoginItem };
inline constexpr std::array<RemovalStep, 3> kRemovalSteps{RemovalStep::unmountingDestination,
                                                          RemovalStep::removingComponents,
                                                          RemovalStep::removingLoginItem};
// The step's progress sentence.
QString line(RemovalStep step);
// The following step; none after the login item.
std::optional<RemovalStep> next(RemovalStep step);

// Something the removal meant to take away that is still in place afterwards.
struct RemovalLeftover {
    enum class Kind {
        daemonServing,
        daemonExecutable,
        daemonUnit,
        helperExecutable,
        helperUnit,
        helperSocket,
        loginItem
    };
    Kind kind;
    std::string where;  // a path, or host:port for the serving daemon
    bool operator==(const RemovalLeftover&) const = default;
};
// What the leftover is and how to remove it by hand.
QString describe(const RemovalLeftover& leftover);

struct RemovalPhase {
    // `incomplete`: the steps are done but something is still in place; the list shows until
    // the person presses Quit.
    enum class Case { running, idle, confirming, quitting, incomplete };
    Case c = Case::idle;
    RemovalStep step = RemovalStep::unmountingDestination;  // running
    std::vector<RemovalLeftover> leftovers;                 // incomplete

    static RemovalPhase running(RemovalStep s) { return {Case::running, s, {}}; }
    static RemovalPhase idle() { return {}; }
    static RemovalPhase confirming() { return {Case::confirming, {}, {}}; }
    static RemovalPhase quitting() { return {Case::quitting, {}, {}}; }
    static RemovalPhase incomplete(std::vector<RemovalLeftover> items) {
        return {Case::incomplete, {}, std::move(items)};
    }

    // running(step) to running(next), running(last) to quitting; the others unchanged.
    RemovalPhase advanced() const;

    bool operator==(const RemovalPhase& o) const {
        if (c != o.c) return false;
        if (c == Case::running) return step == o.step;
        if (c == Case::incomplete) return leftovers == o.leftovers;
        return true;
    }
};

namespace RemovalVoice {
// The line shown while quitting (looked up once, kept for the life of the process).
const QString& quitLine();
// What the removal leaves on purpose: the data root and the storage accounts.
QString keptLine();
}  // namespace RemovalVoice

// The places the installer puts things (from the helper's settings, else this system's defaults)
// and the control address of the installed daemon.
struct RemovalInventory {
    std::string daemonExecutable;
    std::string daemonPrefix;
    std::string daemonUnit;
    std::string helperExecutable;
    std::vector<std::string> helperUnits;
    std::string helperSocket;
    std::string controlHost = "127.0.0.1";
    int64_t controlPort = 4280;
    std::string dataRoot;

    static RemovalInventory standard();
    // What is still in place, in the order of the fields, the login item last. Blocks (file
    // checks and one GET /health); run it off the GUI thread.
    std::vector<RemovalLeftover> stillInPlace() const;
};

// The flow's operations and timings. Every blocking operation runs off the GUI thread.
struct RemovalSupport {
    using Duration = BrantelRuntime::Clock::Duration;
    // Has the helper remove the components; its own bound inside. Default:
    // boundedComponentRemoval().
    std::function<BrantelRuntime::Task<void>()> removeComponents;
    // Unregisters the login item; any failure is discarded. Default: LoginItem::setEnabled(false).
    std::function<void()> removeLoginItem;
    Duration removalDeadline = std::chrono::seconds(8);
    Duration quitPause = std::chrono::seconds(1);
    // The release wait of the unmount step and its bound. Default: the termination release.
    std::function<void(double)> joinRelease;
    double releaseDeadline = 6.0;
    // What is still in place after the steps. Default: RemovalInventory::standard().
    std::function<std::vector<RemovalLeftover>()> leftovers;
    // How long things stopped in the background (the helper's units) may take to go: the look
    // is repeated every quarter second within it while something is still in place.
    Duration settleTime = std::chrono::seconds(3);
    // Ends the application through its termination path. Default: QCoreApplication::quit().
    std::function<void()> terminate;
    BrantelRuntime::Clock* clock = nullptr;  // default: the boot-time clock

    // Every field with its default.
    static RemovalSupport standard();
};

// Runs `work` on a thread of its own and resumes once it has finished or `bound` has passed on
// `clock`, whichever comes first; work still running then goes on alone and is forgotten.
BrantelRuntime::Task<void> offGuiWithin(std::function<void()> work, BrantelRuntime::Clock& clock,
                                        BrantelRuntime::Clock::Duration bound);

// The helper's component removal raced against `bound` (8 seconds by default); `connect` gives
// the connection (HelperConnection::system by default). Errors are discarded.
BrantelRuntime::Task<void> boundedComponentRemoval();
BrantelRuntime::Task<void> boundedComponentRemoval(
    std::function<brantel_engine::Result<BrantelActivation::HelperConnection,
                                         BrantelActivation::ActivationFailure>()>
        connect,
    BrantelRuntime::Clock& clock, BrantelRuntime::Clock::Duration bound);

// The support's removeComponents raced against its removalDeadline.
BrantelRuntime::Task<void> withRemovalDeadline(RemovalSupport support);

// The section's state and its events. Shared by the section and the running flow, so closing the
// window does not stop a removal that was confirmed.
class RemovalFlow : public std::enable_shared_from_this<RemovalFlow> {
  public:
    static std::shared_ptr<RemovalFlow> create(RemovalSupport support = RemovalSupport::standard());

    BrantelRuntime::Observable<RemovalPhase> phase;

    // The button: idle to confirming; nothing otherwise.
    void pressRemove();
    // "Remove Brantel": confirming to running(unmounting) and the flow starts.
    void confirm();
    // "Cancel": confirming to idle.
    void cancel();
    // The dialog went away in any way: back to idle only while still confirming.
    void dialogDismissed();
    // "Quit" under the list of items still in place.
    void quit();

  private:
    explicit RemovalFlow(RemovalSupport support) : support_(std::move(support)) {}
    static BrantelRuntime::Task<void> runRemoval(std::shared_ptr<RemovalFlow> self);
    void advance() { phase.set(phase().advanced()); }

    RemovalSupport support_;
    bool quitAsked_ = false;
};

}  // namespace Brantel
