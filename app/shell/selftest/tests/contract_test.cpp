// The control contract the self-test's engine keeps with the daemon: the same calls through
// BrantelKit, written one line each as the kit decoded them, for the routes both answer. The
// self-test's peer script runs this once against the real daemon and once against the test engine
// and compares the two files (BRANTEL_CONTRACT_PORT, BRANTEL_CONTRACT_OUT); without them it skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/kit/control_client.hpp"

namespace Brantel {
namespace {

using BrantelKit::ControlError;
namespace ControlWire = BrantelKit::ControlWire;

std::string failureLine(const ControlError& e) {
    return "error kind=" + std::to_string(static_cast<int>(e.kind)) +
           " number=" + std::to_string(e.number) + " message=" + e.message;
}

std::string quotaText(const std::optional<int64_t>& q) {
    return q ? std::to_string(*q) : std::string("none");
}

TEST(ControlContract, DecodedAnswers) {
    const char* port = std::getenv("BRANTEL_CONTRACT_PORT");
    const char* out = std::getenv("BRANTEL_CONTRACT_OUT");
    if (port == nullptr || out == nullptr) GTEST_SKIP() << "run by the self-test's peer script";
    const BrantelKit::ControlClient client("127.0.0.1", std::atoll(port));
    std::ofstream lines(out);

    auto status = client.status();
    lines << "status: "
          << (status.ok() ? "decoded connection=" +
                                std::string(ControlWire::rawValue(status.value().connection)) +
                                " api=" + std::to_string(status.value().controlApi)
                          : failureLine(status.error()))
          << "\n";

    auto listed = client.destinations();
    ASSERT_TRUE(listed.ok()) << failureLine(listed.error());
    lines << "destinations: decoded " << listed.value().size() << "\n";
    ASSERT_FALSE(listed.value().empty());
    const ControlWire::Destination first = listed.value().front();
    lines << "destination: connected=" << first.connected << " quota=" << quotaText(first.quotaBytes)
          << "\n";

    auto verified = client.verifyDestination(first.id);
    lines << "verify: "
          << (verified.ok() ? "decoded ok=" + std::to_string(verified.value().ok) +
                                  " rtt=" + (verified.value().rttMs >= 0 ? "yes" : "no")
                            : failureLine(verified.error()))
          << "\n";

    ControlWire::Destination::Spec spec = first.spec();
    spec.quotaBytes = 107374182400;
    auto put = client.putDestinationSpec(spec);
    lines << "budget put: " << (put.ok() ? std::string("ok") : failureLine(put.error())) << "\n";
    auto afterPut = client.destinations();
    lines << "budget after put: "
          << (afterPut.ok() && !afterPut.value().empty()
                  ? quotaText(afterPut.value().front().quotaBytes)
                  : std::string("unread"))
          << "\n";

    auto removed = client.deleteBudget(first.id);
    lines << "budget removal: " << (removed.ok() ? std::string("ok") : failureLine(removed.error()))
          << "\n";
    auto afterRemoval = client.destinations();
    lines << "budget after removal: "
          << (afterRemoval.ok() && !afterRemoval.value().empty()
                  ? quotaText(afterRemoval.value().front().quotaBytes)
                  : std::string("unread"))
          << "\n";

    // The daemon's sentence depends on the machine (one whose serial cannot be read is refused
    // for that first), so only its presence is compared.
    auto confirm = client.confirmAdoption("tm/1e2d3f4a5b6c7d8e");
    std::string refusal = "accepted";
    if (!confirm.ok()) {
        ControlError e = confirm.error();
        e.message = e.message.empty() ? "" : "(a sentence)";
        refusal = failureLine(e);
    }
    lines << "confirm with nothing waiting: " << refusal << "\n";
}

}  // namespace
}  // namespace Brantel
