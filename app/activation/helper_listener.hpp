// The helper's listener side: the open-connection count as a pure state machine, the idle exit
// that ends the process one idle window after the last connection closed (or after a start that
// never got one), and the listener that admits peers by their code signature and hands each
// admitted connection's one call to the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/activation/code_signing.hpp"
#include "app/activation/helper_owner.hpp"
#include "app/activation/helper_service.hpp"
#include "platform/helper_ipc.hpp"

namespace BrantelActivation {

struct ListenerOccupancy {
    enum class Case : uint8_t { occupied, empty, exiting };
    Case kind = Case::empty;
    int64_t count = 0;  // occupied only, at least 1

    static ListenerOccupancy occupied(int64_t n) { return {Case::occupied, n}; }
    static ListenerOccupancy empty() { return {Case::empty, 0}; }
    static ListenerOccupancy exiting() { return {Case::exiting, 0}; }

    enum class Event : uint8_t { opened, closed, idleWindowElapsed };
    enum class TimerAction : uint8_t { leave, cancel, arm, exitProcess };
    struct Step;

    // Absent: the event changes nothing.
    static std::optional<Step> transition(const ListenerOccupancy& state, Event event);
    bool operator==(const ListenerOccupancy&) const = default;
};

struct ListenerOccupancy::Step {
    ListenerOccupancy state;
    TimerAction timer = TimerAction::leave;
    bool operator==(const Step&) const = default;
};

class HelperIdleExit : public std::enable_shared_from_this<HelperIdleExit> {
  public:
    static constexpr double idleWindow = 30;
    using WorkItem = std::function<void()>;
    using Schedule = std::function<void(double delay, WorkItem work)>;

    // Runs the work item on a thread of its own after the delay.
    static void onTimerThread(double delay, WorkItem work);

    static std::shared_ptr<HelperIdleExit> make(double window, Schedule schedule,
                                                std::function<void()> onExit);

    void connectionOpened();
    void connectionClosed();
    // Arms the window at start, so a helper whose first caller never came still ends.
    void armAtStart();
    ListenerOccupancy occupancy() const;
    double window() const { return window_; }

  private:
    HelperIdleExit(double window, Schedule schedule, std::function<void()> onExit)
        : window_(window), schedule_(std::move(schedule)), onExit_(std::move(onExit)) {}
    void feed(ListenerOccupancy::Event event);
    void arm();  // under the mutex

    double window_;
    Schedule schedule_;
    std::function<void()> onExit_;
    mutable std::mutex mutex_;
    ListenerOccupancy occupancy_ = ListenerOccupancy::empty();
    int64_t generation_ = 0;
};

// Counts refusals that are logged at most once a window: the first is due at once, later ones
// when their window is over, each line standing for every refusal since the last one. Pure.
class RefusalTally {
  public:
    static constexpr std::chrono::seconds kWindow{10};
    using TimePoint = std::chrono::steady_clock::time_point;

    // Notes one refusal at `now`; when a line is due, how many refusals it stands for.
    std::optional<uint64_t> note(TimePoint now);

  private:
    std::optional<TimePoint> lastLine_;
    uint64_t unlogged_ = 0;
};

// Accepts connections on the helper's socket. The user of each connection is read as it is
// accepted: root and the setup's owner always find one of the connection slots, while the other
// accounts together hold a small share of them. Each peer is checked against the caller
// requirement before anything is read from it, and again before its call runs; the call must
// come from the process that connected and carry the nonce of the helper's hello. A peer that
// fails the check is sent a refusal frame that says why (callerRefused), closed and logged (user,
// process, executable, reason); a call that another process sent, or one without the hello's
// nonce, is closed without a word and logged. An admitted call of an account that does not own
// the setup (any account but root while nobody owns it) is answered with the refusal that names
// the owner, unless polkit authorizes it. Each admitted connection carries one call, answered on
// it and then closed.
class HelperListener {
  public:
    // Connections served at once; more are closed as they arrive.
    static constexpr int64_t kMaxConnections = 32;
    // Of those, what the accounts other than root and the owner may hold together.
    static constexpr int64_t kOtherAccountConnections = 8;

    struct Config {
        std::string callerRequirement;
        std::string trustDir;
        // How long an admitted peer may take to send its call.
        std::chrono::milliseconds requestBound{std::chrono::seconds(30)};
        std::function<void(const std::string&)> log;
        // A check of the peer's process instead of the code-signature check (tests); the call's
        // sender, nonce and owner are judged as ever.
        std::function<PeerCheck(const brantel_platform::helper_ipc::Peer&)> checkPeer;
        // The owner record; none: every admitted account is served as the owner is.
        std::optional<std::string> ownerFile;
        // Asks polkit whether another account's caller may manage the setup; none: it may not.
        std::function<Authority::Answer(const Authority::Subject&, bool prompt)> authority;
    };

    HelperListener(brantel_platform::helper_ipc::Fd socket, BrantelHelperService& service,
                   std::shared_ptr<HelperIdleExit> idle, Config config);
    ~HelperListener();

    // Accepts until stop(); each connection runs on a thread of its own.
    void serve();
    // Stops accepting (serve returns); calls in flight go on.
    void stop();
    // Waits until no call is in flight, at most `bound`; true when none is.
    bool waitForCalls(std::chrono::milliseconds bound);

  private:
    using PeerOf = brantel_engine::Result<brantel_platform::helper_ipc::Peer, brantel_platform::helper_ipc::Error>;
    void handle(brantel_platform::helper_ipc::Fd connection, PeerOf peer);
    PeerCheck check(const brantel_platform::helper_ipc::Peer& peer);
    // Root, or the owner (anyone when no owner record is kept).
    bool servedWithoutAsking(uint32_t uid) const;

    brantel_platform::helper_ipc::Fd socket_;
    BrantelHelperService& service_;
    std::shared_ptr<HelperIdleExit> idle_;
    Config config_;
    std::atomic<bool> stopping_{false};
    std::mutex callsMutex_;
    std::condition_variable callsDone_;
    int64_t calls_ = 0;
    int64_t otherAccountCalls_ = 0;
    RefusalTally slotRefusals_;  // the accepting thread's alone
};

}  // namespace BrantelActivation
