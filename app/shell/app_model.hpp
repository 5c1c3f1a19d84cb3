// AppModel: the application's single model. It holds the daemon's control port, the activation
// and adoption models, the connection kit, the poll task and what the application knows of the
// daemon (its readings), and derives the backup phase from them. All of it lives on the GUI
// thread; only the awaited control calls run elsewhere.
#pragma once

#include <QObject>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connect-ui/snapshot_sheet.hpp"
#include "app/kit/control_client.hpp"
#include "app/runtime/clock.hpp"
#include "app/runtime/connection_port.hpp"
#include "app/runtime/control_port.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/preferences.hpp"
#include "app/runtime/task.hpp"
#include "app/shell/activation/activation_model.hpp"
#include "app/shell/adoption/adoption_model.hpp"
#include "app/shell/backup_phase.hpp"
#include "app/shell/daemon_readings.hpp"
#include "app/shell/settings/settings_tab.hpp"

namespace Brantel {

using BrantelRuntime::ControlPort;

// The popover's two screens.
enum class PopoverScreen { connect, running };

// The connect sheet the connect screen opens by itself when staged for screenshots.
struct ConnectSnapshotUI {
    std::optional<BrantelConnect::SnapshotSheet> snapshotSheet;
    bool operator==(const ConnectSnapshotUI&) const = default;
};

inline constexpr const char* kSettingsTabKey = "settings.tab";
inline constexpr const char* kActiveDestinationKey = "destination.active";

struct SnapshotSeed;

class AppModel : public QObject, public std::enable_shared_from_this<AppModel> {
    Q_OBJECT
  public:
    // What the model works with; the production values are the daemon's control client on the
    // GUI thread's pool, the boot-time clock and the user's preferences.
    struct Services {
        std::shared_ptr<ControlPort> control;
        BrantelRuntime::Clock* clock = nullptr;
        BrantelRuntime::Preferences* preferences = nullptr;
        // Guided activation's helper, process runner, environment and bundle (none: no helper).
        ActivationModel::Services activation;
        static Services production(BrantelKit::ControlClient client);
    };

    // The production model: restores both preferences, observes adoption landings, polls.
    // `connections` none: the stand-in with no accounts and no events.
    static std::shared_ptr<AppModel> create(
        Services services, std::shared_ptr<BrantelRuntime::ConnectionPort> connections = nullptr);
    // Tests, snapshots and tools: restores "settings.tab" only; polls only when `poll`.
    static std::shared_ptr<AppModel> createForTest(
        Services services, bool poll, std::shared_ptr<BrantelRuntime::ConnectionPort> connections);
    ~AppModel() override;

    // Observed state; assign through the setters (their side effects run on every assignment).
    BrantelRuntime::Observable<std::vector<ControlWire::Destination>> destinations;
    BrantelRuntime::Observable<PopoverScreen> popover{PopoverScreen::connect};
    BrantelRuntime::Observable<ConnectSnapshotUI> connectUI;
    BrantelRuntime::Observable<SettingsTab> settingsTab{SettingsTab::destinations};
    BrantelRuntime::Observable<std::optional<std::string>> activeDestinationID;
    BrantelRuntime::Observable<bool> popoverVisible{false};

    void setDestinations(std::vector<ControlWire::Destination> v) {
        destinations.set(std::move(v));
    }
    void setPopover(PopoverScreen s) { popover.set(s); }
    void setConnectUI(ConnectSnapshotUI v) { connectUI.set(std::move(v)); }
    void setSettingsTab(SettingsTab t);
    void setActiveDestinationID(std::optional<std::string> id);
    void setPopoverVisible(bool visible);

    // The readings, read-only (their `changed` tells of every real change).
    const BrantelRuntime::Observable<DaemonReadings>& readings() const { return readings_; }
    std::optional<ControlWire::Status> status() const { return readings_().status; }
    std::optional<std::string> connectionError() const { return readings_().adviceIfAny(); }
    // For screenshot staging and tests; the application changes its readings only by reading.
    void setStatus(std::optional<ControlWire::Status> s);
    void setConnectionError(std::optional<std::string> advice);
    std::optional<ControlWire::Destination> activeDestination() const;
    BackupPhase phase() const;

    // Another window (the settings window) asks for the reads that an open popover gets while it
    // holds; counted, so each hold is released once. Without a holder nothing changes.
    void holdReads(bool hold);
    bool readsWanted() const { return popoverVisible() || readHolds_ > 0; }

    const std::shared_ptr<ControlPort>& control() const { return control_; }
    // The control client behind the port; a client of a closed port (127.0.0.1:1) when the port
    // is not the kit's client (a test's fake), so requests made with it fail as offline.
    BrantelKit::ControlClient client() const;
    ActivationModel& activation() { return *activation_; }
    AdoptionModel& adoption() { return *adoption_; }
    BrantelRuntime::ConnectionPort& connections() { return *connections_; }
    PollFlight flight() const { return flight_; }
    // The cadence the poll loop chose last (for tests and diagnostics).
    PollCadence lastCadence() const { return lastCadence_; }
    bool polls() const { return polls_; }

    // Installs the demo state of `seed` (app/shell/snapshot/app_model_load.cpp): the status, the
    // destinations, the readings, the popover screen, the pane, the activation and adoption
    // flows, the connect sheet and wizard, the ledger and the assistant's staged state.
    void load(const SnapshotSeed& seed);

    // One read of the daemon with all its effects.
    BrantelRuntime::Task<void> refresh();
    // Starts a refresh (holding the model) and returns at once.
    void refreshNow();
    // (Re)starts the poll task.
    void startPolling();
    // Ends the poll task (at its next wake-up; a sleep ends at once).
    void stopPolling();
    // Starts guided activation with the status the model holds.
    void startActivation();
    // Feeds the failure of a user action into the readings.
    void recordActionFailure(const std::optional<BrantelKit::ControlError>& error);

    // Destination actions: the only places where the application writes destinations at the
    // daemon (app/shell/destination_actions.cpp).
    // Sets the budget from a text in GiB (empty: no budget); true when stored or already equal.
    BrantelRuntime::Task<bool> setBudget(std::string text, ControlWire::Destination destination);
    // The sentence telling whether the destination's bucket is durable.
    BrantelRuntime::Task<std::string> verify(ControlWire::Destination destination);
    // Removes the destination at the daemon, then disconnects its account; true when the daemon
    // no longer lists it. On a failure the account stays and the readings carry the advice.
    BrantelRuntime::Task<bool> remove(ControlWire::Destination destination);
    // Hands a freshly connected bucket and its keys to the daemon.
    BrantelRuntime::Task<void> adoptConnectRun(BrantelRuntime::ConnectEvent::CompletedRun run);
    // Handles drained connect events one after another, in order.
    BrantelRuntime::Task<void> adoptConnectEvents(std::vector<BrantelRuntime::ConnectEvent> events);
    // Follows a disconnected account: unwinds its bucket's destination, shows the connect screen.
    BrantelRuntime::Task<void> disconnectDestination(std::string bucket);
    // The budget in bytes for a text in GiB; none when the text is not a positive number, is too
    // large, or rounds to 0 bytes. (An empty text is the caller's case.)
    static std::optional<int64_t> budgetBytes(const std::string& trimmedText);
    // A budget text with tabs and the Unicode space separators (not line breaks) trimmed.
    static std::string trimBudgetText(const std::string& text);
    // The text as the POSIX locale reads a number, only when all of it is the number.
    static std::optional<double> budgetNumber(const std::string& trimmedText);
    // How long after handing over or removing a bucket a silent daemon counts as starting.
    static constexpr std::chrono::seconds kRestartGrace{30};
    // Connected buckets whose hand-over waits for the daemon (kept in memory only).
    size_t pendingHandOvers() const { return pendingRuns_.size(); }

    // Times `iterations` full refreshes of a non-polling model over `services`: "iterations",
    // "medianMs", "p95Ms" and "maxMs" (only "iterations" = 0 when asked for fewer than one).
    static BrantelRuntime::Task<std::map<std::string, double>> refreshProbe(int iterations,
                                                                            Services services);
    // The same against the daemon on 127.0.0.1 at ControlClient::defaultPort().
    static BrantelRuntime::Task<std::map<std::string, double>> refreshProbe(int iterations);
    // The figures of the probe from measured durations in seconds.
    static std::map<std::string, double> probeFigures(std::vector<double> seconds);

  signals:
    // Any input of `phase` changed (readings, destinations, the active destination).
    void phaseInputsChanged();

  private:
    BrantelRuntime::Task<bool> unwindDestination(ControlWire::Destination destination);
    void recordAdvice(std::string advice);
    // Hands over the runs that waited for the daemon (after a successful read).
    void retryPendingHandOvers();
    static BrantelRuntime::Task<void> handOverPending(std::shared_ptr<AppModel> model);

    AppModel(Services services, bool polls, std::shared_ptr<BrantelRuntime::ConnectionPort> c);
    void restoreSettingsTab();
    void observeAdoptionLanded();
    BrantelRuntime::Task<void> failRead(uint64_t seq, const BrantelKit::ControlError& e,
                                        BrantelRuntime::CancelToken adoptionCancel,
                                        BrantelRuntime::Joinable adoptionPoll);
    static BrantelRuntime::Task<void> refreshHolding(std::shared_ptr<AppModel> model);
    void activationCheck(std::optional<ControlWire::Status> status);
    void readsWantedChanged(bool wanted);
    static BrantelRuntime::Task<void> pollLoop(std::weak_ptr<AppModel> weak,
                                               BrantelRuntime::CancelToken token,
                                               BrantelRuntime::Clock* clock);

    std::shared_ptr<ControlPort> control_;
    BrantelRuntime::Clock* clock_;
    BrantelRuntime::Preferences* prefs_;
    bool polls_;
    std::shared_ptr<BrantelRuntime::ConnectionPort> connections_;
    std::shared_ptr<ActivationModel> activation_;
    std::unique_ptr<AdoptionModel> adoption_;
    BrantelRuntime::Observable<DaemonReadings> readings_;
    PollFlight flight_;
    PollCadence lastCadence_;
    std::optional<BrantelRuntime::CancelToken> pollTask_;
    std::optional<BrantelRuntime::Clock::Instant> lastActivationCheck_;
    int readHolds_ = 0;
    // Refreshes are numbered as they start; one applies its results only when no refresh that
    // started later has applied its own already.
    uint64_t refreshesStarted_ = 0;
    uint64_t lastApplied_ = 0;
    std::vector<BrantelRuntime::ConnectEvent::CompletedRun> pendingRuns_;
    // Until when a daemon that does not answer is taken to be restarting itself.
    std::optional<BrantelRuntime::Clock::Instant> restartExpectedUntil_;
    bool handingOver_ = false;
};

// Registers the destination actions as the popover's handling of connect events.
void registerDestinationActions();

}  // namespace Brantel
