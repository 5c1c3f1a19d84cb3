// The destination actions of the application model: set or clear a storage budget, check that a
// bucket is durable, remove a destination, hand a freshly connected bucket to the daemon, and
// follow the connection kit's connect and disconnect events.
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string_view>

#include "app/shell/activation/guided_strings.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/popover/popover_hooks.hpp"

namespace Brantel {

using BrantelRuntime::ConnectEvent;
using BrantelRuntime::Task;

namespace {

// The daemon's refusal of a second bucket, or of removing a destination its environment fixes.
bool isConflict(const BrantelKit::ControlError& e) {
    return e.kind == BrantelKit::ControlError::Kind::http && e.number == 409;
}

bool daemonAway(const BrantelKit::ControlError& e) {
    return e.kind == BrantelKit::ControlError::Kind::offline ||
           e.kind == BrantelKit::ControlError::Kind::starting;
}

}  // namespace

// Tabs and the Unicode space separators (not line breaks), at both ends of a UTF-8 text.
std::string AppModel::trimBudgetText(const std::string& text) {
    static constexpr std::array<std::string_view, 19> kSpaces{
        "\t",           " ",            "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
        "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", " "};
    std::string_view v(text);
    for (bool more = true; more && !v.empty();) {
        more = false;
        for (auto s : kSpaces) {
            if (v.starts_with(s)) {
                v.remove_prefix(s.size());
                more = true;
            }
            if (v.ends_with(s)) {
                v.remove_suffix(s.size());
                more = true;
            }
        }
    }
    return std::string(v);
}

// The text as the POSIX locale's string-to-double reads it, only when all of it is the number.
std::optional<double> AppModel::budgetNumber(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, posix);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> AppModel::budgetBytes(const std::string& text) {
    const auto gib = budgetNumber(text);
    if (!gib || !(*gib > 0)) return std::nullopt;
    const double bytes = std::round(*gib * 1073741824.0);
    if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0) return std::nullopt;
    // A positive budget that rounds to nothing would refuse every backup, as "0" would.
    if (bytes < 1) return std::nullopt;
    return static_cast<int64_t>(bytes);
}

void AppModel::recordAdvice(std::string advice) {
    readings_.set(readings_().next(DaemonReadings::Event::actionFailed(std::move(advice))));
}

Task<bool> AppModel::setBudget(std::string text, ControlWire::Destination destination) {
    auto self = shared_from_this();
    const std::string trimmed = trimBudgetText(text);
    std::optional<int64_t> budget;
    if (trimmed.empty()) {
        if (!destination.quotaBytes) co_return true;
    } else {
        budget = budgetBytes(trimmed);
        if (!budget) co_return false;
        if (destination.quotaBytes == budget) co_return true;
    }
    auto spec = destination.spec();
    spec.quotaBytes = budget;
    // A spec without a budget leaves the daemon's budget as it is: removing it is its own call.
    BrantelRuntime::ControlResult<void> answer;
    if (budget) {
        auto put = control_->putDestinationSpec(spec);
        answer = co_await std::move(put);
    } else {
        auto remove = control_->deleteBudget(destination.id);
        answer = co_await std::move(remove);
    }
    if (!answer.ok()) {
        recordActionFailure(answer.error());
        co_return false;
    }
    auto read = refresh();
    co_await std::move(read);
    if (!budget) {
        // A removal the daemon did not make is not reported as done.
        for (const auto& d : destinations())
            if (d.id == destination.id && d.quotaBytes) {
                recordAdvice(guidedText("dest.budget-kept").toStdString());
                co_return false;
            }
    }
    co_return true;
}

Task<std::string> AppModel::verify(ControlWire::Destination destination) {
    auto self = shared_from_this();
    auto call = control_->verifyDestination(destination.id);
    auto answer = co_await std::move(call);
    if (!answer.ok()) co_return answer.error().userAdvice();
    if (answer.value().ok)
        co_return "Durable. The bucket answered in " + std::to_string(answer.value().rttMs) + " ms.";
    co_return guidedText("dest.verify-not-durable").toStdString();
}

Task<bool> AppModel::remove(ControlWire::Destination destination) {
    auto self = shared_from_this();
    // The daemon lets go first: revoking the keys while it still backs up with them would make
    // every backup fail with the account gone.
    auto unwind = unwindDestination(destination);
    const bool gone = co_await std::move(unwind);
    if (!gone) co_return false;
    for (const auto& account : connections_->accounts()) {
        if (account.bucket != destination.bucket) continue;
        auto disconnect = connections_->disconnect(account);
        (void)co_await std::move(disconnect);
        break;
    }
    co_return true;
}

Task<bool> AppModel::unwindDestination(ControlWire::Destination destination) {
    auto call = control_->deleteDestination(destination.id);
    auto answer = co_await std::move(call);
    if (answer.ok()) {
        restartExpectedUntil_ = clock_->now() + kRestartGrace;
        if (activeDestinationID() == destination.id) setActiveDestinationID(std::nullopt);
        (void)connections_->deleteS3(destination.id);
        auto read = refresh();
        co_await std::move(read);
        if (destinations().empty() && popover() != PopoverScreen::connect)
            setPopover(PopoverScreen::connect);
        co_return true;
    }
    auto read = refresh();
    co_await std::move(read);
    for (const auto& d : destinations()) {
        if (d.id != destination.id) continue;
        if (isConflict(answer.error()))
            recordAdvice(guidedText("dest.remove-fixed").toStdString());
        else
            recordActionFailure(answer.error());
        co_return false;
    }
    co_return true;
}

Task<void> AppModel::adoptConnectRun(ConnectEvent::CompletedRun run) {
    auto self = shared_from_this();
    ControlWire::Destination::Spec spec;
    spec.id = BrantelRuntime::ConnectionPort::destinationID(run.bucket);
    spec.provider = ControlWire::parseProvider(run.provider).value_or(ControlWire::Provider::other);
    spec.endpoint = run.endpoint;
    spec.bucket = run.bucket;
    spec.prefix = "tm";
    ControlWire::Credentials credentials{run.accessKeyID, run.secretAccessKey};
    auto call = control_->putDestination(spec, credentials);
    auto answer = co_await std::move(call);
    if (!answer.ok()) {
        const auto& e = answer.error();
        if (daemonAway(e)) {
            // Handed over again at the next successful read, until the application quits.
            bool known = false;
            for (const auto& r : pendingRuns_) known = known || r.bucket == run.bucket;
            if (!known) pendingRuns_.push_back(std::move(run));
            recordActionFailure(e);
        } else if (isConflict(e)) {
            recordAdvice(guidedText("dest.one-bucket").toStdString());
        } else {
            recordActionFailure(e);
        }
        co_return;
    }
    restartExpectedUntil_ = clock_->now() + kRestartGrace;
    setActiveDestinationID(answer.value().id);
    auto read = refresh();
    co_await std::move(read);
    if (popover() != PopoverScreen::running) setPopover(PopoverScreen::running);
}

Task<void> AppModel::adoptConnectEvents(std::vector<ConnectEvent> events) {
    auto self = shared_from_this();
    for (auto& event : events) {
        if (event.c == ConnectEvent::Case::runCompleted) {
            auto adopt = adoptConnectRun(std::move(event.run));
            co_await std::move(adopt);
        } else {
            auto follow = disconnectDestination(event.disconnected.bucket);
            co_await std::move(follow);
        }
    }
}

Task<void> AppModel::disconnectDestination(std::string bucket) {
    auto self = shared_from_this();
    std::optional<ControlWire::Destination> found;
    for (const auto& d : destinations())
        if (d.bucket == bucket) {
            found = d;
            break;
        }
    // A run that waited for the daemon is not handed over after its account is gone.
    std::erase_if(pendingRuns_, [&](const auto& r) { return r.bucket == bucket; });
    if (found) {
        auto unwind = unwindDestination(*found);
        (void)co_await std::move(unwind);
    }
    if (popover() != PopoverScreen::connect) setPopover(PopoverScreen::connect);
}

void AppModel::retryPendingHandOvers() {
    if (handingOver_ || pendingRuns_.empty()) return;
    handingOver_ = true;
    BrantelRuntime::spawn(handOverPending(shared_from_this()));
}

Task<void> AppModel::handOverPending(std::shared_ptr<AppModel> model) {
    auto runs = std::exchange(model->pendingRuns_, {});
    for (auto& run : runs) {
        auto adopt = model->adoptConnectRun(std::move(run));
        co_await std::move(adopt);
    }
    model->handingOver_ = false;
}

namespace {
Task<void> adoptHolding(std::shared_ptr<AppModel> model, std::vector<ConnectEvent> events) {
    auto adopt = model->adoptConnectEvents(std::move(events));
    co_await std::move(adopt);
}
}  // namespace

void registerDestinationActions() { PopoverHooks::adoptConnectEvents = adoptHolding; }

}  // namespace Brantel
