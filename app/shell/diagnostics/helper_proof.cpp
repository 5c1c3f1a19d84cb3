/*
 * Installs the privileged helper, connects to it and probes it once, printing the result of a step
 * before the next begins and stopping at the first failure. run() reaches the outside only through
 * a Ports value, so the same sequence serves the production ports and fakes. The probe goes
 * through probeSynchronously(), which makes a blocking call bounded by running it on a detached
 * thread that shares a slot with the caller.
 */
#include "app/shell/diagnostics/helper_proof.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shell/launch_hooks.hpp"

namespace Brantel::HelperProof {

namespace AC = BrantelActivation::ActivationConstants;
using Kind = ActivationFailure::Kind;

std::string render(const ActivationFailure& failure) {
    return std::string(BrantelActivation::rawValue(failure.kind)) + ": \"" + failure.detail + "\"";
}

Result<ProbeReply, ActivationFailure> probeSynchronously(
    const HelperConnection& connection, const ActivationRequest& request,
    std::chrono::milliseconds bound,
    std::function<Result<ProbeReply, ActivationFailure>(const HelperConnection&,
                                                        const ActivationRequest&)>
        probe) {
    // production() leaves its probe unset and run() hands it on as it is, so an empty function has
    // to mean the connection's own probe.
    if (!probe) probe = [](const HelperConnection& c, const ActivationRequest& r) { return c.probe(r); };
    // The slot outlives this call when the probe never returns: the thread keeps its share.
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<ProbeReply, ActivationFailure>> outcome;
    };
    auto slot = std::make_shared<Slot>();
    // Captured by value, because the caller's references may be gone while the probe still runs.
    // Detached, because a join would wait past the bound.
    std::thread([slot, connection, request, probe = std::move(probe)] {
        // Runs without the lock: a timed-out wait must take the mutex again before it can return,
        // and would hang on a probe that held it.
        auto outcome = probe(connection, request);
        std::lock_guard lock(slot->m);
        slot->outcome.emplace(std::move(outcome));
        slot->cv.notify_all();
    }).detach();
    std::unique_lock lock(slot->m);
    // The predicate catches an outcome stored before the wait began, whose notification nobody
    // heard, and ignores spurious wake-ups.
    slot->cv.wait_for(lock, bound, [&] { return slot->outcome.has_value(); });
    if (!slot->outcome)
        return brantel_engine::Err{ActivationFailure{Kind::helperUnavailable, "no probe result"}};
    return *slot->outcome;
}

Ports Ports::production() {
    Ports p;
    p.install = [] {
        BrantelActivation::PrivilegedHelper::Options options;
        // A relative or empty value is ignored and the default option stays.
        if (const char* pk = std::getenv("BRANTEL_PKEXEC"); pk != nullptr && pk[0] == '/')
            options.pkexec = pk;
        return BrantelActivation::PrivilegedHelper::install(options);
    };
    p.connect = [] { return HelperConnection::system(); };
    p.print = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        // Flushed per line, since standard output is fully buffered when it goes to a pipe.
        std::fflush(stdout);
    };
    return p;
}

int run(const Ports& ports) {
    const std::string label(AC::helperLabel);
    ports.print("helper-proof: app bundle id " + std::string(AC::appBundleID));
    ports.print("helper-proof: helper label " + label);
    if (auto installed = ports.install(); !installed.ok()) {
        ports.print("helper-proof: SMJobBless FAILED: " + render(installed.error()));
        return installed.error().kind == Kind::approvalNeeded ? 2 : 1;
    }
    ports.print("helper-proof: SMJobBless ok \u2014 helper installed for label " + label);
    auto connection = ports.connect();
    if (!connection.ok()) {
        ports.print("helper-proof: connection setup FAILED: " + render(connection.error()));
        return 1;
    }
    ActivationRequest request;
    request.port = 445;
    request.share = "BrantelTM";
    request.user = "timemachine";
    auto reply = probeSynchronously(*connection, request, ports.probeBound, ports.probe);
    if (!reply.ok()) {
        ports.print("helper-proof: probe FAILED: " + render(reply.error()));
        return 1;
    }
    ports.print("helper-proof: probe round-trip ok \u2014 protocol " +
                std::to_string(reply->protocolVersion) + ", bundleVersion " +
                reply->bundleVersion + " (expected " + std::string(AC::helperBundleVersion) +
                "), registered " + (reply->registered ? "true" : "false"));
    // Both must match exactly: version "51 " against "51" ends in status 3, although the round
    // trip itself succeeded.
    const bool current = reply->protocolVersion == AC::protocolVersion &&
                         reply->bundleVersion == AC::helperBundleVersion;
    return current ? 0 : 3;
}

}  // namespace Brantel::HelperProof

namespace Brantel {

int HelperProof::run() {
    return run(Ports::production());
}

}  // namespace Brantel
