// The self-test's first stretch: the engine and the destinations (the status poll, the
// destination list, the Time Machine destination record, taking over a finished storage
// connection, verifying, budgeting and removing destinations), then the adoption flow.
#include <cstdio>
#include <string>

#include "app/activation/registration.hpp"
#include "app/connect/connection_manager.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/selftest/destination_store.hpp"
#include "app/shell/selftest/self_test.hpp"

namespace Brantel {

using BrantelRuntime::Task;
using SelfTestChecks::check;

namespace {

constexpr const char* kSeededBucket = "brantel-tm";
constexpr const char* kAdoptedBucket = "wasabi-vault";
// 100 × 1024³ bytes, which is what a budget entered as "100" has to become.
constexpr int64_t kHundredGiB = 107374182400;
constexpr int64_t kCandidateBytes = 218438272;
constexpr const char* kRefusedPrefix = "tm/1e2d3f4a5b6c7d8e";
// Fixed rather than random, so the id in the stored row can be compared with a known text.
constexpr BrantelActivation::TMDestinationRegistrar::UUID kNewID{
    0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB, 0xCC, 0xCC,
    0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// A text shorter than the prefix compares unequal, so it gives false without a length check of its
// own.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Works on whole seconds and appends the decimal as text: 2 s reads "2.0 seconds".
std::string durationText(std::chrono::seconds d) {
    return std::to_string(d.count()) + ".0 seconds";
}

// Supplies the detail for failed adoption checks; "nil" means that no reading has arrived yet. The
// cast is there to call adoption() on a const model, and nothing is changed through it.
std::string adoptionStateText(const AppModel& model) {
    const auto& reading = const_cast<AppModel&>(model).adoption().flow().reading;
    return reading ? std::string(BrantelKit::ControlWire::rawValue(reading->state)) : "nil";
}

// Check 7: a Time Machine destination registered into a fresh in-memory store.
void checkDestinationRecord() {
    // A store made for this check alone starts empty, so the front row read below can come from no
    // other registration.
    SelfTestDestinationStore store;
    BrantelActivation::ActivationRequest request;
    request.port = 445;
    request.share = "BrantelTM";
    request.user = "selftest";
    auto record = BrantelActivation::TMDestinationRegistrar::registerDestination(
        request, BrantelActivation::TMAlias::Facts::zero(), kNewID, store);
    const std::string alias = record.ok() ? record.value().backupAlias : std::string();
    // Plain char may be signed, and 0xFF would then compare as -1; the cast makes the comparisons
    // below work on 0 to 255.
    const auto byte = [&alias](size_t i) { return static_cast<uint8_t>(alias[i]); };
    // The length test comes before any indexing. From here on `holds` also guards record.value():
    // each later condition is joined with && and is not evaluated once one has failed.
    bool holds = record.ok() && alias.size() >= 151;
    if (holds) {
        // The alias must open with four zero bytes, then its own total length as a big-endian
        // 16-bit number, then 0 and 2. An alias of 300 bytes has to carry 0x01 0x2C in bytes 4 and
        // 5, since 1 × 256 + 44 = 300.
        holds = byte(0) == 0 && byte(1) == 0 && byte(2) == 0 && byte(3) == 0 &&
                ((size_t(byte(4)) << 8) | byte(5)) == alias.size() && byte(6) == 0 &&
                byte(7) == 2;
        const size_t n = alias.size();
        // The last four bytes must be FF FF 00 00, counted back from the end because the alias has
        // no fixed length.
        holds = holds && byte(n - 4) == 0xFF && byte(n - 3) == 0xFF && byte(n - 2) == 0 &&
                byte(n - 1) == 0;
    }
    holds = holds && record.value().networkURL == "smb://selftest@127.0.0.1/BrantelTM";
    const auto rows = store.rows();
    std::string firstID;
    // text() fills firstID, so it has to run before the comparison; the && order sees to that. The
    // id is stored in upper case, and the expected text is made by the registrar's own formatter.
    holds = holds && !rows.empty() &&
            rows.front().text(brantel_platform::destination_registry::kDestinationIDKey, firstID) &&
            firstID == BrantelActivation::TMDestinationRegistrar::upperCaseString(kNewID);
    // Registering must also switch automatic backup on. A flag that was never set is an empty
    // optional and fails here just as false does.
    holds = holds && store.autoBackup() == std::optional<bool>(true);
    check("the TM destination record carries the share URL and a well-formed alias", holds,
          "url=" + (record.ok() ? record.value().networkURL : std::string("nil")) +
              " alias=" + std::to_string(alias.size()) + " bytes");
}

// The steps build on one another and must keep their order: one seeded destination, a second one
// adopted, budget edits on the front one, then its removal. Later steps take the front destination
// from a new call to destinations(), because the list changes in between.
Task<void> engineAndDestinations(std::shared_ptr<AppModel> model) {
    auto pause = SelfTestRun::wait(0.5);
    co_await std::move(pause);
    auto first = model->refresh();
    co_await std::move(first);

    check("daemon status arrives", model->status().has_value());
    const auto listed = model->destinations();
    // The count matters as much as the name: the removal check at the end expects one destination
    // left, which works out only if the run starts with exactly one.
    check("the seeded destination is served",
          listed.size() == 1 && listed.front().bucket == kSeededBucket);
    check("phase is backing up while bytes are pending",
          model->phase().c == BackupPhase::Case::backingUp);
    const auto nominal = PollCadence::nominal().interval();
    const auto tolerance = PollCadence::tolerance(1).interval();
    check("poll cadence is 2 s nominal with a 5 s tolerance",
          nominal == std::chrono::seconds(2) && tolerance == std::chrono::seconds(5),
          "nominal=" + durationText(nominal) + " tolerance=" + durationText(tolerance));

    const bool before = model->status().has_value();
    // Hiding and then showing makes up a reopen; the half second gives the model time to answer
    // before its status is looked at again.
    model->setPopoverVisible(false);
    model->setPopoverVisible(true);
    auto settle = SelfTestRun::wait(0.5);
    co_await std::move(settle);
    check("reopening the popover refreshes immediately", before && model->status().has_value(),
          "the refresh-now path must answer after a reopen");

    // Capitals are lowered, and both the space and the underscore become hyphens.
    check("destination ids slugify the bucket",
          ConnectKit::ConnectionManager::destinationID(ConnectKit::Provider::wasabi,
                                                       "My Vault_2") == "my-vault-2",
          "destinationID keeps the keychain row and the daemon spec aligned");

    checkDestinationRecord();

    // Made-up credentials for a finished storage connection. Adopting it adds the second
    // destination, so the list goes from 1 to 2 here and back to 1 after the removal.
    BrantelRuntime::ConnectEvent::CompletedRun run{"wasabi", kAdoptedBucket,
                                                  "https://s3.wasabisys.com", "AKSELFT",
                                                  "SECRETKEYS"};
    auto adopt = model->adoptConnectRun(std::move(run));
    co_await std::move(adopt);
    check("adopting a run switches the popover to running",
          model->popover() == PopoverScreen::running);
    const auto active = model->activeDestination();
    check("the adopted destination is active", active && active->bucket == kAdoptedBucket);

    // front() on an empty list is undefined, so an empty list is recorded as a failed check
    // instead.
    if (model->destinations().empty()) {
        check("verify reports a durable answer", false);
    } else {
        auto verify = model->verify(model->destinations().front());
        const std::string answer = co_await std::move(verify);
        // Any answer containing "ms" passes; the figure itself is not judged.
        check("verify reports a durable answer", answer.find("ms") != std::string::npos);
    }

    // Without a destination the budget steps have nothing to act on. One failure is recorded for
    // the group, and the refresh still runs so that the adoption part starts from a current
    // reading.
    if (model->destinations().empty()) {
        check("removing the first destination leaves one", false);
        auto read = model->refresh();
        co_await std::move(read);
        co_return;
    }
    auto budget = model->setBudget("100", model->destinations().front());
    const bool set = co_await std::move(budget);
    const auto afterSet = model->destinations();
    // Both the returned flag and the list read afterwards must agree: "100" has to show up as
    // 107374182400 bytes on the front destination.
    check("a budget edit lands through the contract",
          set && !afterSet.empty() && afterSet.front().quotaBytes == kHundredGiB);

    // The returned flag is dropped here, as the missing quota below is the evidence.
    auto clear = model->setBudget("", model->destinations().front());
    (void)co_await std::move(clear);
    const auto afterClear = model->destinations();
    check("an empty budget removes the cap",
          !afterClear.empty() && !afterClear.front().quotaBytes.has_value());

    // Starts with the cap already cleared; the check goes by the returned flag alone.
    auto refused = model->setBudget("abc", model->destinations().front());
    const bool accepted = co_await std::move(refused);
    check("a non-numeric budget is refused", !accepted);

    auto remove = model->remove(model->destinations().front());
    (void)co_await std::move(remove);
    check("removing the first destination leaves one", model->destinations().size() == 1);
    auto read = model->refresh();
    co_await std::move(read);
}

// Walks one adoption through its states: waiting, confirmed, unbound, then a confirm with nothing
// waiting. It needs a test engine that already has a candidate pending, because nothing here
// creates one.
Task<void> adoption(std::shared_ptr<AppModel> model) {
    AdoptionModel& adoption = model->adoption();
    check("the pending adoption surfaces as the detection row", adoption.showsDetectionRow(),
          "state=" + adoptionStateText(*model));
    const auto candidate = adoption.pendingCandidate();
    // The size must match to the byte, while of the prefix just the "tm/" start is fixed.
    check("the candidate carries the probe's figures",
          candidate && candidate->usedBytes == kCandidateBytes && startsWith(candidate->prefix, "tm/"));

    auto confirm = adoption.confirm();
    co_await std::move(confirm);
    const auto bound = adoption.binding();
    check("confirm lands on the done binding", bound && startsWith(bound->boundPrefix, "tm/"),
          "state=" + adoptionStateText(*model));
    check("done means no detection row", !adoption.showsDetectionRow());

    auto unbind = adoption.unbind();
    co_await std::move(unbind);
    // A missing reading fails the check: no binding is not enough, the state must have been
    // reported as none.
    const auto& reading = adoption.flow().reading;
    check("unbind returns to no binding",
          !adoption.binding() && reading &&
              reading->state == BrantelKit::ControlWire::AdoptionState::Phase::none);

    // Goes straight to the control client, past the adoption model. The unbind has to come first,
    // since the refusal is expected for a state in which no candidate waits.
    auto refusedConfirm = model->control()->confirmAdoption(kRefusedPrefix);
    const auto answer = co_await std::move(refusedConfirm);
    check("confirm with nothing waiting is refused by the daemon", !answer.ok());

    auto read = model->refresh();
    co_await std::move(read);
}

}  // namespace

// Awaited one after the other, because both change the same model and engine; adoption starts
// after the closing refresh of the first part.
Task<void> SelfTestStretches::engineAndAdoption(SelfTestContext& context) {
    auto engine = engineAndDestinations(context.model);
    co_await std::move(engine);
    auto adopt = adoption(context.model);
    co_await std::move(adopt);
}

}  // namespace Brantel
