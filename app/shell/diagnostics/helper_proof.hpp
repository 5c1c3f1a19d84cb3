// "--helper-proof": blesses the setup helper the bundle carries into the system, connects to it,
// probes it once and reports whether it speaks the expected protocol and version. Every line
// starts "helper-proof:". Status 0 proven, 1 a failure, 2 the administrator dismissed the
// approval, 3 the helper answered with another protocol or version. The probe's answer is waited
// for at most a bounded time: a helper that accepts and never answers ends the proof as failed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/activation/helper_connection.hpp"
#include "app/activation/messages.hpp"

namespace Brantel::HelperProof {

using BrantelActivation::ActivationFailure;
using BrantelActivation::ActivationRequest;
using BrantelActivation::HelperConnection;
using BrantelActivation::ProbeReply;
using brantel_engine::Result;

inline constexpr std::chrono::seconds kProbeBound{30};

struct Ports {
    std::function<Result<void, ActivationFailure>()> install;
    std::function<Result<HelperConnection, ActivationFailure>()> connect;
    // The probe itself (by default the connection's probe); runs on a thread of its own.
    std::function<Result<ProbeReply, ActivationFailure>(const HelperConnection&,
                                                        const ActivationRequest&)>
        probe;
    std::chrono::milliseconds probeBound = kProbeBound;
    std::function<void(const std::string&)> print;
    // Blessing through pkexec (or the program BRANTEL_PKEXEC names by an absolute path, the
    // stand-in of test machines without polkit), the installed helper, lines on standard output.
    static Ports production();
};

// The failure on one line: its kind, then its detail in quotes.
std::string render(const ActivationFailure& failure);

// Runs the probe on a thread of its own and waits for it at most `bound`; no outcome by then
// is the failure helperUnavailable "no probe result".
Result<ProbeReply, ActivationFailure> probeSynchronously(
    const HelperConnection& connection, const ActivationRequest& request,
    std::chrono::milliseconds bound = kProbeBound,
    std::function<Result<ProbeReply, ActivationFailure>(const HelperConnection&,
                                                        const ActivationRequest&)>
        probe = {});

// The proof over `ports`; answers the exit status.
int run(const Ports& ports);

}  // namespace Brantel::HelperProof
