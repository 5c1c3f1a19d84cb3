// AdoptionFlow: the pure state machine of linking this Mac to an earlier backup history. It folds
// the daemon's adoption readings and the events of the user and the adoption model into one value
// that the detection row, the settings row and the adoption sheet render from. No I/O, no clock.
#pragma once

#include <optional>
#include <string>

#include "app/kit/control_wire.hpp"

namespace BrantelKit {

struct AdoptionFlow {
    // Where the linking stands. `line` is set only for `failed`: the sentence to show.
    struct Stage {
        enum class Case { failed, idle, pending, linking, linked };
        Case c = Case::idle;
        std::string line;

        static Stage failed(std::string line) { return {Case::failed, std::move(line)}; }
        static Stage idle() { return {Case::idle, {}}; }
        static Stage pending() { return {Case::pending, {}}; }
        static Stage linking() { return {Case::linking, {}}; }
        static Stage linked() { return {Case::linked, {}}; }
        bool operator==(const Stage&) const = default;
    };

    // Which page of the adoption sheet is shown, or none.
    enum class Sheet { closed, confirm, nothingWaiting, linking };

    struct Event {
        enum class Case {
            reading,     // payload: reading (possibly none)
            refused,     // payload: text
            linkFailed,  // payload: text
            sheetRequested,
            retryRequested,
            confirmStarted,
            linkLanded,
            startedFresh,
            unbound,
            sheetDismissed,
            announceCleared,
        };
        Case c;
        std::optional<ControlWire::AdoptionState> state;
        std::string text;

        static Event reading(std::optional<ControlWire::AdoptionState> r) {
            return {Case::reading, std::move(r), {}};
        }
        static Event refused(std::string t) { return {Case::refused, {}, std::move(t)}; }
        static Event linkFailed(std::string t) { return {Case::linkFailed, {}, std::move(t)}; }
        static Event of(Case c) { return {c, {}, {}}; }
        bool operator==(const Event&) const = default;
    };

    std::optional<ControlWire::AdoptionState> reading;
    Stage stage;
    Sheet sheet = Sheet::closed;
    bool announce = false;

    // Precondition: `sheet` is allowed for `stage` (see allows()).
    AdoptionFlow(std::optional<ControlWire::AdoptionState> reading, Stage stage, Sheet sheet,
                 bool announce);

    // No reading, idle, sheet closed, nothing to announce.
    static AdoptionFlow initial();

    // The next flow; every event is accepted, one that does not apply changes nothing.
    AdoptionFlow handling(const Event& event) const;

    // The first candidate of a pending reading with candidates.
    std::optional<ControlWire::AdoptionCandidate> pendingCandidate() const;
    // The binding of a reading in phase done.
    std::optional<ControlWire::AdoptionBinding> binding() const;
    bool showsDetectionRow() const;
    std::optional<std::string> failureLine() const;
    bool isConfirming() const { return stage.c == Stage::Case::linking; }
    bool isSheetShown() const { return sheet != Sheet::closed; }
    // The sentence that the link has just been made, while it is to be announced.
    std::optional<std::string> justLinkedLine() const;

    // Whether a flow may show `sheet` at `stage`.
    static bool allows(Stage::Case stage, Sheet sheet);

    bool operator==(const AdoptionFlow&) const = default;
};

}  // namespace BrantelKit
