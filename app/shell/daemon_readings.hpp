// What the application knows of the daemon (DaemonReadings and its transition), the poll loop's
// bookkeeping (PollFlight) and the rhythm it keeps (PollCadence). Plain values with equality; the
// readings' equality is what lets an unchanged read leave observers undisturbed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/kit/control_wire.hpp"

namespace Brantel {

namespace ControlWire = BrantelKit::ControlWire;

// The case decides which fields are filled: status in fresh and failingStale, advice in
// failingStale and failedBeforeFirstRead. The factories keep that pairing, and next() relies on it
// by testing status instead of the case. From unread, a failed read gives failedBeforeFirstRead; a
// landed read then gives fresh and drops the advice; a later failed action gives failingStale with
// that status kept.
struct DaemonReadings {
    enum class Case { fresh, failingStale, failedBeforeFirstRead, unread };

    // Build events through the factories: next() dereferences status for readLanded without
    // checking it, and a default-constructed event has that case but no status.
    struct Event {
        enum class Case { readLanded, readFailed, actionFailed };
        Case c = Case::readLanded;
        std::optional<ControlWire::Status> status;  // readLanded
        std::string advice;                         // readFailed, actionFailed
        static Event readLanded(ControlWire::Status s) {
            return {Case::readLanded, std::move(s), {}};
        }
        static Event readFailed(std::string a) { return {Case::readFailed, {}, std::move(a)}; }
        static Event actionFailed(std::string a) { return {Case::actionFailed, {}, std::move(a)}; }
        bool operator==(const Event&) const = default;
    };

    Case c = Case::unread;
    std::optional<ControlWire::Status> status;  // fresh, failingStale
    std::string advice;                         // failingStale, failedBeforeFirstRead

    static DaemonReadings fresh(ControlWire::Status s) { return {Case::fresh, std::move(s), {}}; }
    static DaemonReadings failingStale(ControlWire::Status s, std::string a) {
        return {Case::failingStale, std::move(s), std::move(a)};
    }
    static DaemonReadings failedBeforeFirstRead(std::string a) {
        return {Case::failedBeforeFirstRead, std::nullopt, std::move(a)};
    }
    static DaemonReadings unread() { return {}; }
    // From an optional status and an optional advice.
    static DaemonReadings make(std::optional<ControlWire::Status> status,
                               std::optional<std::string> advice);

    // Also true while failing stale, so it says that a status is there to show, not that it is
    // current.
    bool hasReading() const { return status.has_value(); }
    std::optional<std::string> adviceIfAny() const;
    DaemonReadings next(const Event& e) const;
    bool operator==(const DaemonReadings&) const = default;
};

// The failure count has meaning only while running or paused; the other factories leave it at 0,
// so two values of such a case compare equal.
struct PollFlight {
    enum class Case { running, paused, notRunning, superseded };
    Case c = Case::notRunning;
    int64_t failures = 0;  // running, paused

    static PollFlight running(int64_t n) { return {Case::running, n}; }
    static PollFlight paused(int64_t n) { return {Case::paused, n}; }
    static PollFlight notRunning() { return {}; }
    static PollFlight superseded() { return {Case::superseded, 0}; }
    // Tells whether the case carries a failure count, not whether that count is above zero:
    // running(0) counts, superseded() does not.
    bool counts() const { return c == Case::running || c == Case::paused; }
    bool operator==(const PollFlight&) const = default;
};

struct PollCadence {
    enum class Case { tolerance, paused, nominal };
    Case c = Case::nominal;
    int64_t failures = 0;  // tolerance

    static PollCadence tolerance(int64_t n) { return {Case::tolerance, n}; }
    static PollCadence paused() { return {Case::paused, 0}; }
    static PollCadence nominal() { return {}; }
    // Only the case sets the wait; the number of failures does not lengthen it. Nominal polls
    // every 2 seconds, while tolerance(1), tolerance(9) and paused() all give 5.
    std::chrono::seconds interval() const {
        return c == Case::nominal ? std::chrono::seconds(2) : std::chrono::seconds(5);
    }
    bool operator==(const PollCadence&) const = default;
};

}  // namespace Brantel
