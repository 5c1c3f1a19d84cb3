// The token refresh machine of one sign-in account: whether a renewal may start, how many rounds
// it may spend, and what each round's outcome does to the account. Pure: the connection manager
// feeds it events, keeps the state it returns and carries out the action it names.
#pragma once

#include <cstdint>
#include <optional>

#include "app/connect/records.hpp"

namespace ConnectKit {

inline constexpr std::int64_t kRefreshMaxAttempts = 5;

struct RefreshState {
    enum class Kind { healthy, refreshing, needsReauth };
    Kind kind = Kind::healthy;
    std::optional<Date> nextExpiry;  // healthy: the access token's known expiry
    std::int64_t attempt = 0;        // refreshing: failed rounds so far
    // healthy and refreshing: sweeps that used all their rounds since the state was built or
    // last renewed; each shortens later sweeps.
    std::int64_t banked = 0;

    static RefreshState healthy(std::optional<Date> expiry, std::int64_t banked) {
        return {Kind::healthy, expiry, 0, banked};
    }
    static RefreshState refreshing(std::int64_t attempt, std::int64_t banked) {
        return {Kind::refreshing, std::nullopt, attempt, banked};
    }
    static RefreshState needsReauth() { return {Kind::needsReauth, std::nullopt, 0, 0}; }

    bool operator==(const RefreshState&) const = default;
};

struct RefreshEvent {
    enum class Kind {
        loaded,          // persistedExpiry, needsReauth
        grantRead,       // present, withinWindow, forced
        roundSucceeded,  // expiry
        entryRequested,
        roundRefused,
        roundFailed,
        roundCancelled,
        swept,
        committed,
    };
    Kind kind;
    std::optional<Date> expiry;  // loaded: the stored expiry; roundSucceeded: the new one
    bool needsReauth = false;
    bool present = false;
    bool withinWindow = false;
    bool forced = false;

    static RefreshEvent loaded(std::optional<Date> expiry, bool needsReauth) {
        return {Kind::loaded, expiry, needsReauth};
    }
    static RefreshEvent grantRead(bool present, bool withinWindow, bool forced) {
        return {Kind::grantRead, std::nullopt, false, present, withinWindow, forced};
    }
    static RefreshEvent roundSucceeded(std::optional<Date> expiry) {
        return {Kind::roundSucceeded, expiry};
    }
    static RefreshEvent of(Kind kind) { return {kind, std::nullopt}; }
};

struct RefreshAction {
    enum class Kind { sweep, read, refuse, fresh, readGrant, running };
    Kind kind = Kind::running;
    std::int64_t rounds = 0;  // sweep: at least 1

    bool operator==(const RefreshAction&) const = default;
};

struct RefreshTransition {
    std::optional<RefreshState> state;
    RefreshAction action;
    std::optional<bool> persistedNeedsReauth;

    bool operator==(const RefreshTransition&) const = default;
};

// Total and pure: reads nothing but its arguments.
RefreshTransition transition(const std::optional<RefreshState>& state, const RefreshEvent& event);

}  // namespace ConnectKit
