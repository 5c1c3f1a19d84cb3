// The self-test's last stretch: the helper gate's lane marker, and on request the live gate
// against the installed privileged helper's real stamps.
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/activation/helper_connection.hpp"
#include "app/activation/messages.hpp"
#include "base/durable_file.hpp"
#include "app/shell/selftest/self_test.hpp"

namespace Brantel {

using BrantelActivation::ActivationFailure;
using BrantelActivation::ActivationRequest;
using BrantelActivation::HelperConnection;
using BrantelRuntime::Task;
using SelfTestChecks::check;

namespace {

using Environment = std::map<std::string, std::string>;

// Names the check recorded when no live reading could be obtained; a completed reading is judged
// by two checks with names of their own.
constexpr const char* kProbeCheck = "live gate probe against the installed helper (T-525)";
constexpr int64_t kExpectedProtocol = 5;

std::string failureText(const ActivationFailure& failure) {
    const std::string kind(BrantelActivation::rawValue(failure.kind));
    return failure.detail.empty() ? kind : kind + ": " + failure.detail;
}

// Takes digits and nothing else, so "1.2", "-3" and " 7" give none while "007" gives 7. The limit
// of 18 digits keeps the sum within int64_t, whose largest value has 19 digits.
std::optional<int64_t> wholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The helper version the bundle carries: the text under "CFBundleVersion" of the sidecar list
// (empty when the top level is no dictionary or the value is no text); an error when the file
// cannot be read or is no property list.
brantel_engine::Result<std::string, std::string> bundledVersion() {
    const auto bundle = BrantelActivation::ownBundlePath();
    if (!bundle) return brantel_engine::Err{std::string("this executable lies in no bundle")};
    const std::string path =
        *bundle + "/" + std::string(BrantelActivation::ActivationConstants::helperSidecarPlistPath);
    auto bytes = brantel_platform::durable_file::read_no_follow(path);
    if (!bytes) return brantel_engine::Err{path + " cannot be read"};
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes->data()),
                      static_cast<uint32_t>(bytes->size()), &root);
    // Nothing has been allocated when parsing fails, so this return needs no plist_free; past this
    // point the function runs on to the one below.
    if (root == nullptr) return brantel_engine::Err{path + " is not a property list"};
    std::string version;
    if (plist_get_node_type(root) == PLIST_DICT) {
        // The item is borrowed from root and must not be freed by itself. A missing key leaves the
        // version empty, which expectation() later turns into false.
        plist_t item = plist_dict_get_item(root, "CFBundleVersion");
        if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(item, &text);
            if (text != nullptr) version = text;
            // The library hands out a newly allocated copy of the text, so it is copied into the
            // string first and then freed here.
            std::free(text);
        }
    }
    plist_free(root);
    return version;
}

ActivationRequest probeRequest() {
    ActivationRequest request;
    request.port = 445;
    request.share = "BrantelTM";
    request.user = "t525-proof";
    return request;
}

// When `failure` is set the run stops and the other fields must not be judged: they hold defaults,
// or the reply alone if the bundle read was what failed.
struct LiveReading {
    std::optional<std::string> failure;
    BrantelActivation::ProbeReply reply;
    std::string bundled;
    bool productVerdict = false;
    bool laneVerdict = false;
};

// Blocking: the helper's socket calls and the bundle read; run on the worker pool.
LiveReading readLive(Environment product) {
    LiveReading r;
    auto connection = HelperConnection::system();
    if (!connection.ok()) {
        r.failure = failureText(connection.error());
        return r;
    }
    // One request serves the probe and both gate questions, so the two verdicts can differ only
    // through the environment passed in.
    const ActivationRequest request = probeRequest();
    auto reply = connection.value().probe(request);
    if (!reply.ok()) {
        r.failure = failureText(reply.error());
        return r;
    }
    r.reply = reply.value();
    auto bundled = bundledVersion();
    if (!bundled.ok()) {
        r.failure = bundled.error();
        return r;
    }
    r.bundled = bundled.value();
    r.productVerdict = connection.value().helperIsCurrent(request, product);
    // This environment holds the lane marker and nothing from the process.
    r.laneVerdict = connection.value().helperIsCurrent(request, Environment{{"BRANTEL_LANE_RUN", "1"}});
    return r;
}

}  // namespace

// Works the verdict out from the stamps alone, as a second opinion on helperIsCurrent(). With
// protocol 5, installed "120" against bundled "118" gives true and "117" gives false; an empty or
// non-numeric version on either side gives false.
bool SelfTestHelperGate::expectation(int64_t protocol, const std::string& installed,
                                     const std::string& bundled) {
    const auto have = wholeNumber(installed);
    const auto carried = wholeNumber(bundled);
    return protocol == kExpectedProtocol && !bundled.empty() && have && carried &&
           *have >= *carried;
}

// The marker checks run each time and need no helper. The live part runs on request and ends the
// whole script through context.stop, whichever way it turns out.
Task<void> SelfTestStretches::helperLaneGate(SelfTestContext& context) {
    Environment environment = HelperConnection::processEnvironment();
    Environment product = environment;
    // A scripted run carries the marker itself, so it is taken out of a copy to get the product
    // context; `environment` stays whole for the check on the scripted run.
    product.erase("BRANTEL_LANE_RUN");
    // Three cases are told apart: the value "1" counts as a lane run, the value "0" does not, and
    // neither does a missing marker.
    check("lane marker recognized by the helper gate (T-525)",
          HelperConnection::isLaneRun({{"BRANTEL_LANE_RUN", "1"}}) &&
              !HelperConnection::isLaneRun({{"BRANTEL_LANE_RUN", "0"}}) &&
              !HelperConnection::isLaneRun(product));
    const char* marker = "a scripted self-test run carries BRANTEL_LANE_RUN=1 (T-525)";
    // A direct run has no reason to carry the marker, so there the check is skipped and left out
    // of the summary's count instead of failing.
    if (SelfTestRun::switchOn("BRANTEL_SELFTEST_SCRIPTED")) {
        check(marker, HelperConnection::isLaneRun(environment));
    } else {
        SelfTestChecks::skip(marker,
                             "direct run, product context \u2014 launched without tools/selftest; "
                             "the marker arm is proven by the unit suite and the scripted gate "
                             "run");
    }
    if (!SelfTestRun::switchOn("BRANTEL_SELFTEST_PROBE_HELPER")) co_return;

    // The helper calls block, so they go to the worker pool to keep the GUI thread free. The
    // lambda holds its own copy of `product` because it runs on another thread.
    auto call = BrantelRuntime::onPool([product] { return readLive(product); });
    const LiveReading live = co_await call;
    if (live.failure) {
        check(kProbeCheck, false, *live.failure);
        context.stop = true;
        co_return;
    }
    const std::string installed = live.reply.bundleVersion;
    const std::string line = "T525-PROBE installed=" + installed + " bundled=" + live.bundled +
                             " protocol=" + std::to_string(live.reply.protocolVersion);
    // Printed before the verdicts are judged, so the stamps are in the output whether the checks
    // pass or fail.
    std::puts(line.c_str());
    std::fflush(stdout);
    const bool expected =
        SelfTestHelperGate::expectation(live.reply.protocolVersion, installed, live.bundled);
    // What counts is agreement, not a current helper: installed 117 against bundled 118 passes as
    // long as the gate also says false.
    check("live gate matches the real stamps in product context (T-525)",
          live.productVerdict == expected,
          "installed=" + installed + " bundled=" + live.bundled +
              " gate=" + (live.productVerdict ? "true" : "false") +
              " expected=" + (expected ? "true" : "false"));
    // In the lane context the gate must say current even where the version comparison above says
    // it is not.
    check("live gate resolves current in lane context against the installed helper (T-525)",
          live.laneVerdict);
    // Set after a completed probe too, not just after a failed one.
    context.stop = true;
}

}  // namespace Brantel
