// AppModel::load(seed): the demo state of a seed installed into the model and the stores that
// hang off it, in a fixed order; each call overwrites every value it names.
// The connection kit's headers come before Qt's (its manager has a member named "emit").
#include "app/shell/snapshot/snapshot_connections.hpp"
#include "app/kit/adoption_flow.hpp"
#include "app/kit/control_error.hpp"
#include "app/connect/connect_copy.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/askvesk/askvesk_staging.hpp"
#include "app/shell/snapshot/snapshot_seed.hpp"
#include "app/shell/snapshot/snapshot_wizard.hpp"
#include "app/shell/strings.hpp"

namespace Brantel {

namespace {

using C = SnapshotSeed::Case;
using Flow = BrantelKit::AdoptionFlow;
using Phase = ActivationModel::Phase;

// Compares by plain equality in list order; an empty list gives false.
bool among(C c, std::initializer_list<C> cases) {
    for (C x : cases)
        if (x == c) return true;
    return false;
}

// Names only the seeds that show an activation state. Every other seed falls to active, so loading
// an ordinary page after an activation page also clears the phase the earlier one left behind.
Phase activationPhase(C c) {
    switch (c) {
        case C::presenceActivationWait:
        case C::activationApproval:
            return Phase::working(ActivationModel::Stage::waitingForApproval());
        case C::activationNeeded:
            return Phase::of(Phase::Case::needed);
        case C::activationWorking:
            return Phase::working(
                ActivationModel::Stage::of(BrantelActivation::ActivationStep::seedMount));
        case C::activationFailed: {
            // Only the kind is filled in; the failure's other fields keep their default values.
            BrantelActivation::ActivationFailure failure;
            failure.kind = BrantelActivation::ActivationFailure::Kind::registration;
            return Phase::failed(failure);
        }
        case C::activationDone:
            return Phase::of(Phase::Case::justActivated);
        default:
            return Phase::of(Phase::Case::active);
    }
}

// Builds a whole flow for each seed, never a change to the present one, so a sheet or failure
// staged by an earlier load cannot stay open. adoptionDone has no case here: it gets the idle flow
// of the default, and load() adds its announcement in the last step, after this flow is installed.
Flow adoptionFlow(C c) {
    ControlWire::AdoptionState state;
    // Fills the captured state by reference, so it has to run before the Flow is built from that
    // state.
    auto pending = [&] {
        state.state = ControlWire::AdoptionState::Phase::pending;
        state.candidates = {SnapshotDemo::candidate()};
    };
    switch (c) {
        case C::adoptionPending:
            pending();
            return Flow(state, Flow::Stage::pending(), Flow::Sheet::closed, false);
        case C::adoptionSheet:
            pending();
            return Flow(state, Flow::Stage::pending(), Flow::Sheet::confirm, false);
        case C::adoptionLinking:
            state.state = ControlWire::AdoptionState::Phase::running;
            return Flow(state, Flow::Stage::linking(), Flow::Sheet::linking, false);
        // The wire state stays pending with its candidate while the stage is failed: the two are
        // separate values, and the failure text lives in the stage alone.
        case C::adoptionFailed:
            pending();
            return Flow(state,
                        Flow::Stage::failed(text("adoption.failed.other-mac-busy").toStdString()),
                        Flow::Sheet::closed, false);
        case C::destinationsAdoption:
            state.state = ControlWire::AdoptionState::Phase::done;
            state.binding = SnapshotDemo::binding();
            return Flow(state, Flow::Stage::linked(), Flow::Sheet::closed, false);
        default:
            state.state = ControlWire::AdoptionState::Phase::none;
            return Flow(state, Flow::Stage::idle(), Flow::Sheet::closed, false);
    }
}

}  // namespace

// A seed that names no settings pane leaves the current tab as it is, so a caller that wants a
// given tab sets it after load(), not before.
void AppModel::load(const SnapshotSeed& seed) {
    const C c = seed.c;
    // 1. The disconnect ledger (in memory only).
    if (auto* staging = SnapshotConnections::manager(*connections_)) {
        // The retry page stages one legacy failure line and then migrates it; every other seed
        // stages an empty ledger, which takes that line away again. Without a manager the whole
        // step is skipped.
        if (c == C::connectLedgerRetry) {
            staging->stageLedgerForSnapshots(
                {std::string(ConnectKit::ConnectCopy::legacyRotationFailedLine)});
            staging->migrateStagedLedger();
        } else {
            staging->stageLedgerForSnapshots({});
        }
    }
    // 2 to 5. Status, destinations, the active destination, the connection error.
    setStatus(seed.status());
    auto list = seed.destinations();
    std::optional<std::string> active;
    // The first destination becomes the active one. Its id is copied out before the list is moved
    // away in the next statement, since the moved-from list can no longer be relied on; an empty
    // list leaves no active id.
    if (!list.empty()) active = list.front().id;
    setDestinations(std::move(list));
    setActiveDestinationID(active);
    if (among(c, {C::statusConnecting, C::daemonTrouble}))
        setConnectionError(BrantelKit::ControlError::offline().userAdvice());
    else
        setConnectionError(std::nullopt);
    // 6. The popover's screen.
    setPopover(among(c, {C::statusConnecting, C::connectKeys, C::connectSteps,
                         C::connectLedgerRetry})
                   ? PopoverScreen::connect
                   : PopoverScreen::running);
    // 7. The settings pane, then the activation phase.
    if (among(c, {C::presence, C::presenceReadoutAlways, C::presenceReadoutNever,
                  C::presenceActivationWait}))
        setSettingsTab(SettingsTab::presence);
    else if (c == C::daemonTrouble)
        setSettingsTab(SettingsTab::destinations);
    activation().phase.set(activationPhase(c));
    // 8. The connect sheet.
    ConnectSnapshotUI ui;
    // Starting from a fresh ConnectSnapshotUI, seeds other than these two install the default
    // sheet value, which replaces one staged by an earlier load.
    if (c == C::connectKeys) ui.snapshotSheet = BrantelConnect::SnapshotSheet::guidedKeys;
    if (c == C::connectSteps) ui.snapshotSheet = BrantelConnect::SnapshotSheet::branchSteps;
    setConnectUI(ui);
    // 9. The staged wizard.
    if (c == C::connectSteps)
        SnapshotWizard::stageDemo();
    else
        SnapshotWizard::clear();
    // 10. The adoption flow.
    adoption().flow.set(adoptionFlow(c));
    // 11. The assistant's staged state.
    if (among(c, {C::askveskAnswer, C::askveskNotFound, C::askveskFallback}))
        AskVeskSnapshotStaging::prepare(seed, {SnapshotDemo::fileRow()});
    // 12. The just-linked announcement.
    if (c == C::adoptionDone) adoption().seedJustLinkedForTesting();
}

}  // namespace Brantel
