/*
 * Reads the daemon again and again and turns the answers into observable state for the windows.
 * Each refresh asks for the status, then the destinations, with an adoption poll running beside
 * them, and ends either in its own success path or in failRead. The poll loop, refreshNow and the
 * probe all go through refresh, so refreshes can overlap; sequence numbers keep an older answer
 * from replacing a newer one. Whether a window wants reads decides if the loop runs or pauses, and
 * the failure count in flight_ steers how long it sleeps.
 */
#include "app/shell/app_model.hpp"

#include <algorithm>
#include <cmath>

#include "app/kit/running_phase.hpp"
#include "app/shell/adoption/adoption_landed.hpp"

namespace Brantel {

using BrantelRuntime::CancelToken;
using BrantelRuntime::Task;
using namespace std::chrono_literals;

BrantelKit::ControlClient AppModel::client() const {
    if (const auto* port = dynamic_cast<const BrantelRuntime::ClientControlPort*>(control_.get()))
        return port->client();
    return BrantelKit::ControlClient("127.0.0.1", 1);
}

// The clock and the preferences are shared instances held as raw pointers; the model uses them but
// does not own them.
AppModel::Services AppModel::Services::production(BrantelKit::ControlClient client) {
    return {std::make_shared<BrantelRuntime::ClientControlPort>(std::move(client)),
            &BrantelRuntime::BootClock::shared(), &BrantelRuntime::Preferences::standard(),
            ActivationModel::Services::production()};
}

// The clock must not be null, since it is dereferenced for the adoption model. That model also
// uses control_ and clock_, so both must stay declared before adoption_: members are initialised
// in declaration order.
AppModel::AppModel(Services s, bool polls, std::shared_ptr<BrantelRuntime::ConnectionPort> c)
    : control_(std::move(s.control)),
      clock_(s.clock),
      prefs_(s.preferences),
      polls_(polls),
      connections_(std::move(c)),
      activation_(ActivationModel::create([&] {
          auto a = s.activation;
          // An activation clock given by the caller wins; otherwise activation shares the model's
          // clock, so both measure the same time.
          if (!a.clock) a.clock = s.clock;
          return a;
      }())),
      adoption_(std::make_unique<AdoptionModel>(control_, *clock_, polls)) {
    restoreSettingsTab();
    // These three feed phase(). The restart grace feeds it too but is no observable, so refresh
    // emits the signal itself when the grace ends.
    for (auto* o : std::initializer_list<BrantelRuntime::ObservableSignal*>{
             &readings_, &destinations, &activeDestinationID})
        connect(o, &BrantelRuntime::ObservableSignal::changed, this, &AppModel::phaseInputsChanged);
}

AppModel::~AppModel() {
    if (pollTask_) pollTask_->cancel();
}

// Observing and polling start here and not in the constructor, because both use weak_from_this,
// which is empty until a shared_ptr owns the model.
std::shared_ptr<AppModel> AppModel::create(
    Services services, std::shared_ptr<BrantelRuntime::ConnectionPort> connections) {
    if (!connections) connections = std::make_shared<BrantelRuntime::EmptyConnections>();
    std::shared_ptr<AppModel> m(new AppModel(services, true, std::move(connections)));
    // Restored without writing back.
    if (auto id = m->prefs_->string(kActiveDestinationKey))
        m->activeDestinationID.set(id->toStdString());
    m->observeAdoptionLanded();
    m->startPolling();
    return m;
}

std::shared_ptr<AppModel> AppModel::createForTest(
    Services services, bool poll, std::shared_ptr<BrantelRuntime::ConnectionPort> connections) {
    std::shared_ptr<AppModel> m(new AppModel(services, poll, std::move(connections)));
    if (poll) m->startPolling();
    m->observeAdoptionLanded();
    return m;
}

void AppModel::restoreSettingsTab() {
    // An unknown word restores the first pane and stays in the file until the tab is assigned.
    const auto stored = prefs_->string(kSettingsTabKey);
    const auto tab = stored ? settingsTabFromRaw(stored->toStdString()) : std::nullopt;
    settingsTab.set(tab.value_or(SettingsTab::destinations));
}

void AppModel::setSettingsTab(SettingsTab t) {
    settingsTab.set(t);
    // While the store is overridden the tab changes in memory only, and the stored word stays as
    // it was.
    if (!BrantelRuntime::Store::isOverridden())
        prefs_->setString(kSettingsTabKey, QString::fromUtf8(rawValue(t).data(),
                                                             static_cast<int>(rawValue(t).size())));
}

// Choosing none removes the key instead of storing an empty text, so the next create restores no
// identifier.
void AppModel::setActiveDestinationID(std::optional<std::string> id) {
    activeDestinationID.set(id);
    if (BrantelRuntime::Store::isOverridden()) return;
    if (id)
        prefs_->setString(kActiveDestinationKey, QString::fromStdString(*id));
    else
        prefs_->remove(kActiveDestinationKey);
}

// Compares the demand before and after, so only a real change counts: opening the popover while
// the settings window already holds reads starts no extra refresh.
void AppModel::setPopoverVisible(bool visible) {
    const bool wantedBefore = readsWanted();
    popoverVisible.set(visible);
    if (readsWanted() != wantedBefore) readsWantedChanged(readsWanted());
}

void AppModel::holdReads(bool hold) {
    const bool wantedBefore = readsWanted();
    // Kept at 0 or above: after one release too many, a count of -1 would make the next hold add
    // up to 0 and be ignored.
    readHolds_ = std::max(0, readHolds_ + (hold ? 1 : -1));
    if (readsWanted() != wantedBefore) readsWantedChanged(readsWanted());
}

void AppModel::readsWantedChanged(bool wanted) {
    if (wanted) {
        // The failure count survives the pause, so a daemon that was failing is still counted as
        // failing.
        if (flight_.c == PollFlight::Case::paused) flight_ = PollFlight::running(flight_.failures);
        // Reads at once, because the sleeping poll loop may notice the change only seconds later.
        if (polls_) refreshNow();
    } else if (flight_.counts()) {
        // A read in progress is not cancelled; it applies its results and the loop then pauses.
        flight_ = PollFlight::paused(flight_.failures);
    }
}

void AppModel::setStatus(std::optional<ControlWire::Status> s) {
    readings_.set(DaemonReadings::make(std::move(s), connectionError()));
}

void AppModel::setConnectionError(std::optional<std::string> advice) {
    readings_.set(DaemonReadings::make(status(), std::move(advice)));
}

// An identifier that matches nothing falls back to the first destination: with A and B listed and
// "C" chosen, the result is A. The result is a copy, which lets phase() alter it freely.
std::optional<ControlWire::Destination> AppModel::activeDestination() const {
    const auto& list = destinations();
    if (list.empty()) return std::nullopt;
    if (const auto& id = activeDestinationID())
        for (const auto& d : list)
            if (d.id == *id) return d;
    return list.front();
}

BackupPhase AppModel::phase() const {
    // Anything but fresh readings (unread included) counts as a failed connection.
    const bool failed = readings_().c != DaemonReadings::Case::fresh;
    auto active = activeDestination();
    // A bucket just handed over is mounted once the daemon has restarted: until then (within the
    // grace) it is not shown as failing.
    if (active && !active->connected && restartExpectedUntil_ &&
        clock_->now() < *restartExpectedUntil_)
        active->connected = true;
    return BackupPhase::from(BrantelKit::RunningPhase::from(status(), failed, active));
}

void AppModel::startActivation() {
    activation_->start(status());
}

// A failure without an error is reported as an offline daemon.
void AppModel::recordActionFailure(const std::optional<BrantelKit::ControlError>& error) {
    const std::string advice =
        error ? error->userAdvice() : BrantelKit::ControlError::offline().userAdvice();
    readings_.set(readings_().next(DaemonReadings::Event::actionFailed(advice)));
}

void AppModel::observeAdoptionLanded() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    connect(&AdoptionNotices::center(), &AdoptionNotices::landed, this, [weak] {
        if (auto m = weak.lock()) m->refreshNow();
    });
}

// Holds the model until it ends, so the caller may let go. A failure of either read goes to
// failRead, and the destinations are not asked for when the status fails.
Task<void> AppModel::refresh() {
    auto self = shared_from_this();
    if (restartExpectedUntil_ && clock_->now() >= *restartExpectedUntil_) {
        // The grace is over: the phase reads the destination as it is.
        restartExpectedUntil_.reset();
        // Time alone changed the phase here, with no observable to report it. The reset above
        // makes this happen once for each grace.
        emit phaseInputsChanged();
    }
    // Suppose refreshes 1 and 2 overlap and 2 lands first: lastApplied_ becomes 2, and refresh 1
    // then leaves readings and destinations alone because 1 > 2 is false.
    const uint64_t seq = ++refreshesStarted_;
    CancelToken adoptionCancel;
    // Runs beside the two reads below and is joined on every path, so it does not outlast this
    // refresh.
    auto adoptionPoll = BrantelRuntime::Joinable::start(adoption_->poll(adoptionCancel));

    auto status = co_await control_->status();
    if (!status) {
        co_await failRead(seq, status.error(), adoptionCancel, adoptionPoll);
        co_return;
    }
    auto list = co_await control_->destinations();
    if (!list) {
        co_await failRead(seq, list.error(), adoptionCancel, adoptionPoll);
        co_return;
    }
    const bool applies = seq > lastApplied_;
    if (applies) {
        lastApplied_ = seq;
        readings_.set(readings_().next(DaemonReadings::Event::readLanded(status.value())));
    }
    // A late answer also clears the count, since it still shows that the daemon replied.
    if (flight_.counts()) flight_.failures = 0;
    // Taken before the list is moved away below.
    const bool empty = list->empty();
    if (applies) setDestinations(std::move(list.value()));
    co_await adoptionPoll.join();
    // Only the newest refresh that applied its results may send the popover to connect.
    if (applies && seq == lastApplied_ && empty && popover() != PopoverScreen::connect &&
        pendingRuns_.empty())
        setPopover(PopoverScreen::connect);
    retryPendingHandOvers();
    activationCheck(status.value());
}

// The error is a reference into the frame of refresh, which stays alive because refresh awaits
// this call. The sequence rule is the same as for a success.
Task<void> AppModel::failRead(uint64_t seq, const BrantelKit::ControlError& e,
                              CancelToken adoptionCancel, BrantelRuntime::Joinable adoptionPoll) {
    if (seq > lastApplied_) {
        lastApplied_ = seq;
        // The daemon restarts itself after taking or letting go of a bucket, and while a link to
        // an earlier history lands: for a while a daemon that does not answer is starting, not gone.
        const bool restarting = e.kind == BrantelKit::ControlError::Kind::offline &&
                                ((restartExpectedUntil_ && clock_->now() < *restartExpectedUntil_) ||
                                 adoption_->flow().isConfirming());
        const std::string advice =
            restarting ? BrantelKit::ControlError::starting().userAdvice() : e.userAdvice();
        readings_.set(readings_().next(DaemonReadings::Event::readFailed(advice)));
    }
    // Counted even when the advice was not applied; pollLoop reads this count to pick its cadence.
    if (flight_.counts()) ++flight_.failures;
    activationCheck(std::nullopt);
    // The adoption read of this refresh is dropped and awaited.
    adoptionCancel.cancel();
    co_await adoptionPoll.join();
}

namespace {
// The check holds the activation model for as long as it runs.
Task<void> refreshActivation(std::shared_ptr<ActivationModel> activation,
                             std::optional<ControlWire::Status> status) {
    co_await activation->refresh(std::move(status));
}
}  // namespace

// Runs at most once in 30 seconds: a call exactly 30 seconds after the last check is skipped. The
// time is noted before the spawn, so overlapping refreshes start one check, and a failed read uses
// up the turn as well.
void AppModel::activationCheck(std::optional<ControlWire::Status> status) {
    const auto now = clock_->now();
    if (lastActivationCheck_ && now - *lastActivationCheck_ <= 30s) return;
    lastActivationCheck_ = now;
    BrantelRuntime::spawn(refreshActivation(activation_, std::move(status)));
}

void AppModel::refreshNow() {
    BrantelRuntime::spawn(refreshHolding(shared_from_this()));
}

Task<void> AppModel::refreshHolding(std::shared_ptr<AppModel> model) {
    co_await model->refresh();
}

// Cancelling the old token first keeps two loops from going on side by side. The failure count
// starts again at 0.
void AppModel::startPolling() {
    if (pollTask_) pollTask_->cancel();
    if (flight_.c != PollFlight::Case::notRunning) flight_ = PollFlight::superseded();
    CancelToken token;
    pollTask_ = token;
    flight_ = PollFlight::running(0);
    BrantelRuntime::spawn(pollLoop(weak_from_this(), token, clock_));
}

void AppModel::stopPolling() {
    if (pollTask_) pollTask_->cancel();
    pollTask_.reset();
}

Task<void> AppModel::pollLoop(std::weak_ptr<AppModel> weak, CancelToken token,
                              BrantelRuntime::Clock* clock) {
    PollCadence cadence = PollCadence::nominal();
    for (;;) {
        if (token.cancelled()) co_return;
        // Held weakly between cycles, strongly during one.
        auto m = weak.lock();
        if (!m) co_return;
        co_await m->refresh();
        if (token.cancelled()) co_return;
        // Checked after the refresh, because the popover may have opened or closed while it was
        // awaited.
        if (m->readsWanted()) {
            if (m->flight_.c == PollFlight::Case::paused)
                m->flight_ = PollFlight::running(m->flight_.failures);
            // The tolerance grows by one for each failing cycle of this loop: three in a row give
            // 1, 2 and 3, and a good cycle returns to nominal. Failures from refreshNow raise
            // flight_.failures but do not add extra steps here.
            if (m->flight_.c == PollFlight::Case::running && m->flight_.failures > 0)
                cadence = PollCadence::tolerance(
                    (cadence.c == PollCadence::Case::tolerance ? cadence.failures : 0) + 1);
            else
                cadence = PollCadence::nominal();
        } else {
            if (m->flight_.counts()) m->flight_ = PollFlight::paused(m->flight_.failures);
            cadence = PollCadence::paused();
        }
        m->lastCadence_ = cadence;
        co_await clock->sleep(cadence.interval(), token);
        // Sleeps in slices of 5 seconds until readsWantedChanged sets the flight running again,
        // then starts the next cycle with a refresh.
        while (m->flight_.c == PollFlight::Case::paused) {
            if (token.cancelled()) co_return;
            co_await clock->sleep(5s, token);
        }
    }
}

std::map<std::string, double> AppModel::probeFigures(std::vector<double> seconds) {
    const size_t n = seconds.size();
    if (n == 0) return {{"iterations", 0}};
    std::sort(seconds.begin(), seconds.end());
    // The 95% rank is used as a zero-based index and capped at the last element: 100 samples give
    // index 95, while 4 samples give 3.8, rounded to 4 and capped to 3, the maximum. The median
    // takes index n / 2, the upper of the two middle values for an even count.
    const size_t r = static_cast<size_t>(std::llround(static_cast<double>(n) * 0.95));
    return {{"iterations", static_cast<double>(n)},
            {"medianMs", seconds[n / 2] * 1000},
            {"p95Ms", seconds[std::min(n - 1, r)] * 1000},
            {"maxMs", seconds.back() * 1000}};
}

Task<std::map<std::string, double>> AppModel::refreshProbe(int iterations) {
    return refreshProbe(iterations, Services::production(BrantelKit::ControlClient(
                                        "127.0.0.1", BrantelKit::ControlClient::defaultPort())));
}

// The refreshes run one after another on a single model without a poll loop, so they do not
// overlap. Time comes from the given services' clock, which must not be null; a test clock
// therefore yields its own durations.
Task<std::map<std::string, double>> AppModel::refreshProbe(int iterations, Services services) {
    if (iterations < 1) co_return probeFigures({});
    auto model =
        createForTest(services, false, std::make_shared<BrantelRuntime::EmptyConnections>());
    std::vector<double> durations;
    for (int i = 0; i < iterations; ++i) {
        const auto start = services.clock->now();
        co_await model->refresh();
        durations.push_back(std::chrono::duration<double>(services.clock->now() - start).count());
    }
    co_return probeFigures(std::move(durations));
}

}  // namespace Brantel
