// ControlError: the one error of every control-interface call the application makes. Its kinds
// are what the interface can act on (engine not running, starting, an adoption refused, a failed
// bucket check, a version mismatch, an unreadable answer, and the three conditions the engine
// reports with 503 that are not "starting"); `userAdvice` is the sentence the interface shows.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace BrantelKit {

using brantel_engine::Err;
using brantel_engine::Result;

struct ControlError {
    enum class Kind : uint8_t {
        verificationFailed,  // message: the sentence to show
        http,                // number: status; message: the error body's detail (may be empty)
        badResponse,         // message: technical description (may be empty)
        wrongApiVersion,     // number: the engine's control API version
        adoptionRefused,     // message: the engine's detail (may be empty)
        offline,
        starting,
        noBacking,         // 503 "no_backing"; message: the engine's detail (may be empty)
        indexUnavailable,  // 503 "index_unavailable"
        refreshFailed,     // 503 "refresh_failed"; message: the engine's detail (may be empty)
        foreignListener,   // the control port's listener is not the daemon's account: nothing sent
    };

    Kind kind = Kind::offline;
    // Payloads; a kind without a payload leaves them empty, so equality compares kind and payload.
    int64_t number = 0;
    std::string message;

    static ControlError verificationFailed(std::string sentence) {
        return {Kind::verificationFailed, 0, std::move(sentence)};
    }
    static ControlError http(int64_t status, std::string detail) {
        return {Kind::http, status, std::move(detail)};
    }
    static ControlError badResponse(std::string description) {
        return {Kind::badResponse, 0, std::move(description)};
    }
    static ControlError wrongApiVersion(int64_t version) {
        return {Kind::wrongApiVersion, version, {}};
    }
    static ControlError adoptionRefused(std::string detail) {
        return {Kind::adoptionRefused, 0, std::move(detail)};
    }
    static ControlError offline() { return {Kind::offline, 0, {}}; }
    static ControlError starting() { return {Kind::starting, 0, {}}; }
    static ControlError foreignListener() { return {Kind::foreignListener, 0, {}}; }
    static ControlError noBacking(std::string detail) {
        return {Kind::noBacking, 0, std::move(detail)};
    }
    static ControlError indexUnavailable() { return {Kind::indexUnavailable, 0, {}}; }
    static ControlError refreshFailed(std::string detail) {
        return {Kind::refreshFailed, 0, std::move(detail)};
    }

    // The sentence for the interface.
    std::string userAdvice() const;
    // A short technical description for logs and test output (never shown as advice).
    std::string text() const;

    bool operator==(const ControlError&) const = default;
};

// Shown when the engine reports a failed bucket check without a sentence of its own.
inline constexpr const char* kBucketCheckFailed = "The bucket check failed.";

}  // namespace BrantelKit
