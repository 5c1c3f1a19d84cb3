// The destination actions of the application model against the scripted control port and a
// recording connection port: the budget texts, durability, removal in the safe order, handing a
// connected bucket to the daemon (again after the daemon was away), and connect events.
#include <gtest/gtest.h>

#include "app/shell/tests/recording_connections.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace brantel_shell_test {
namespace {

using BrantelKit::ControlError;
using BrantelRuntime::ConnectEvent;

// Runs a value-returning task to its end inside one drain() of the event loop. A task that is
// still waiting afterwards fails the expectation and gives back a default T, so T must be
// default-constructible.
template <class T>
T run(BrantelRuntime::Task<T> task) {
    std::optional<T> out;
    // The wrapper captures nothing and takes the task and the result slot as parameters. A
    // coroutine copies its parameters into its own frame, whereas captures would live in the
    // lambda object. The slot is a reference to the local above, so the task has to finish before
    // run() returns.
    auto wrap = [](BrantelRuntime::Task<T> t, std::optional<T>& o) -> BrantelRuntime::Task<void> {
        auto r = co_await std::move(t);
        o.emplace(std::move(r));
    };
    BrantelRuntime::spawn(wrap(std::move(task), out));
    drain();
    EXPECT_TRUE(out.has_value());
    return out.value_or(T{});
}

// The same drive as run() for a task without a result: the flag is set after the co_await, so it
// proves that the task ran to its end and not merely that it started.
void runVoid(BrantelRuntime::Task<void> task) {
    bool done = false;
    auto wrap = [](BrantelRuntime::Task<void> t, bool& d) -> BrantelRuntime::Task<void> {
        co_await std::move(t);
        d = true;
    };
    BrantelRuntime::spawn(wrap(std::move(task), done));
    drain();
    EXPECT_TRUE(done);
}

class ActionsFixture : public ShellFixture {
  protected:
    // The good status is scripted before the model exists, so any status read from then on finds
    // an answer. Answers a test pushes later are used up first, and after them this standing one
    // applies again.
    std::shared_ptr<Brantel::AppModel> model() {
        port->statusScript.always(status());
        auto m = track(Brantel::AppModel::createForTest(services(), false, connections));
        return m;
    }
    // The id "my-bucket" and the bucket name "My Bucket" differ on purpose in these tests:
    // requests to the daemon must carry the id, while accounts are matched by the bucket name.
    static CW::Destination budgeted(std::optional<int64_t> quota) {
        auto d = destination("my-bucket", "My Bucket");
        d.quotaBytes = quota;
        return d;
    }
    // Shared with the model, so the test reads the very journal and account list that the model's
    // actions change.
    std::shared_ptr<RecordingConnections> connections = std::make_shared<RecordingConnections>();
};

// Each row sets one budget text on a destination with a known budget and checks two things apart:
// the returned answer, and whether a request went out. True without a request means there was
// nothing to change, as with "100" on a budget of 100 GiB.
TEST_F(ActionsFixture, BudgetTexts) {
    struct Row {
        const char* text;
        std::optional<int64_t> before;
        bool answer;
        // The outer optional says whether a request is expected, the inner one is the quota inside
        // it. The double braces in the rows fill both levels.
        std::optional<std::optional<int64_t>> sent;  // none: no request
    };
    // The texts count in GiB: "0.5" becomes 0.5 * 1073741824 = 536870912 bytes.
    const int64_t gib = 1073741824;
    // The upper bound is the signed 64-bit range: 8589934592 GiB is 2^33 * 2^30 = 2^63 bytes, one
    // too many, while 8589934591 GiB is 2^63 - 2^30 and fits. Spaces, a tab and the em space (E2
    // 80 83) around the number are dropped, but a line feed makes the text invalid. The comma is
    // refused as a decimal sign; exponents and hexadecimal are accepted.
    const std::vector<Row> rows{
        {"100", std::nullopt, true, {{100 * gib}}},
        {"100", 100 * gib, true, std::nullopt},
        {"abc", std::nullopt, false, std::nullopt},
        {"0", std::nullopt, false, std::nullopt},
        {"-1", std::nullopt, false, std::nullopt},
        {"1,5", std::nullopt, false, std::nullopt},
        {"nan", std::nullopt, false, std::nullopt},
        {"2\n", std::nullopt, false, std::nullopt},
        {"inf", std::nullopt, false, std::nullopt},
        {"1e30", std::nullopt, false, std::nullopt},
        {"8589934592", std::nullopt, false, std::nullopt},
        {"1e-12", std::nullopt, false, std::nullopt},  // rounds to 0 bytes
        {" 2 ", std::nullopt, true, {{2 * gib}}},
        {"\t2\xE2\x80\x83", std::nullopt, true, {{2 * gib}}},
        {"0.5", std::nullopt, true, {{536870912}}},
        {"1e3", std::nullopt, true, {{1000 * gib}}},
        {"0x10", std::nullopt, true, {{16 * gib}}},
        {"8589934591", std::nullopt, true, {{8589934591 * gib}}},
        {"", std::nullopt, true, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("text [") + row.text + "]");
        auto m = model();
        auto d = budgeted(row.before);
        // After the removal the daemon no longer reports the budget.
        port->destinationsScript.always(std::vector<CW::Destination>{budgeted(std::nullopt)});
        // The port lives through all the rows, so the specs of the row before and the reads made
        // while this model was set up must not count.
        port->sentSpecs.clear();
        port->clearCalls();
        EXPECT_EQ(run(m->setBudget(row.text, d)), row.answer);
        // This has to be an ASSERT: the lines below index the first spec.
        ASSERT_EQ(port->sentSpecs.size(), row.sent ? 1u : 0u);
        if (!row.sent) continue;
        // Compares optional with optional, so a request that carried no quota would fail here too.
        EXPECT_EQ(port->sentSpecs[0].quotaBytes, *row.sent);
        EXPECT_EQ(port->sentSpecs[0].id, "my-bucket");
        EXPECT_EQ(port->sentSpecs[0].bucket, "My Bucket");
        EXPECT_EQ(port->count("destinations"), 1u);  // refreshed
    }
}

// Blank text counts as empty. With a budget in place it goes out as a budget removal by id and not
// as a new spec, and it succeeds because the list read afterwards shows no budget.
TEST_F(ActionsFixture, AnEmptyTextRemovesTheBudget) {
    auto m = model();
    port->destinationsScript.always(std::vector<CW::Destination>{budgeted(std::nullopt)});
    EXPECT_TRUE(run(m->setBudget("  ", budgeted(5 * 1073741824LL))));
    EXPECT_EQ(port->budgetRemovals, std::vector<std::string>{"my-bucket"});
    EXPECT_TRUE(port->sentSpecs.empty());
    EXPECT_FALSE(m->connectionError().has_value());
}

// Success is judged by what the daemon reports afterwards, not by its reply to the request. Here
// the removal is answered, but the list still shows 1024 bytes, so the answer is false and an
// error is shown.
TEST_F(ActionsFixture, ABudgetTheDaemonKeptOrRefusedIsNotReportedAsDone) {
    auto m = model();
    // The daemon answers the removal but still reports the budget.
    port->destinationsScript.always(std::vector<CW::Destination>{budgeted(1024)});
    EXPECT_FALSE(run(m->setBudget("", budgeted(1024))));
    EXPECT_TRUE(m->connectionError().has_value());
    // A refused PUT: the advice, no refresh.
    port->plainScript.push(BrantelKit::Err{ControlError::http(400, "bad budget")});
    // Forgets the list read of the removal above, so that the zero below speaks for the refused
    // request alone.
    port->clearCalls();
    EXPECT_FALSE(run(m->setBudget("3", budgeted(std::nullopt))));
    EXPECT_EQ(port->count("destinations"), 0u);
    EXPECT_EQ(m->connectionError(), ControlError::http(400, "bad budget").userAdvice());
}

// The three outcomes of a check become sentences: a confirmed write names the time, an unconfirmed
// one leaves its 7 ms out, and a failure gives the error's own text. A failed check is an answer
// to the user's question, so it does not set the model's connection error.
TEST_F(ActionsFixture, VerifySentences) {
    auto m = model();
    // The pushed results are used in order, one for each verify() call below.
    port->verifyScript.push(CW::VerifyResult{true, 42});
    port->verifyScript.push(CW::VerifyResult{false, 7});
    port->verifyScript.push(BrantelKit::Err{ControlError::verificationFailed("The bucket check failed.")});
    EXPECT_EQ(run(m->verify(budgeted(std::nullopt))), "Durable. The bucket answered in 42 ms.");
    EXPECT_EQ(run(m->verify(budgeted(std::nullopt))),
              "Not durable. The bucket answered without confirming a write.");
    EXPECT_EQ(run(m->verify(budgeted(std::nullopt))), "The bucket check failed.");
    EXPECT_FALSE(m->connectionError().has_value());
}

// Removal has to reach the daemon before anything is disconnected locally. On success the stored
// keys go, then the account, and the model ends without destinations on the connect screen.
TEST_F(ActionsFixture, RemoveLetsTheDaemonGoFirstThenDisconnects) {
    // Two accounts hold the same bucket name, which shows that the match stops at the first:
    // acct-2 must not appear in the journal.
    connections->accountList = {{"s3", "acct-1", "My Bucket"}, {"s3", "acct-2", "My Bucket"}};
    auto m = model();
    auto d = budgeted(std::nullopt);
    // Starts from the state of a running backup, so that the cleared id, the empty list and the
    // changed screen below are real changes.
    m->setDestinations({d});
    m->setActiveDestinationID(d.id);
    m->setPopover(Brantel::PopoverScreen::running);
    port->destinationsScript.always(std::vector<CW::Destination>{});
    EXPECT_TRUE(run(m->remove(d)));
    EXPECT_EQ(port->deletedIds, std::vector<std::string>{"my-bucket"});
    // The keychain row goes with the destination, then only the first matching account.
    EXPECT_EQ(*connections->journal,
              (std::vector<std::string>{"deleteS3 my-bucket", "disconnect acct-1"}));
    EXPECT_EQ(m->activeDestinationID(), std::nullopt);
    EXPECT_TRUE(m->destinations().empty());
    EXPECT_EQ(m->popover(), Brantel::PopoverScreen::connect);
}

// When the daemon does not carry out the removal, nothing local may go: with the account or keys
// gone, the destination it still holds would be cut off. Both failures must leave the journal
// empty and the active destination in place.
TEST_F(ActionsFixture, RemoveWithTheDaemonAwayKeepsTheAccount) {
    struct Row {
        const char* what;
        ControlError error;
        std::string advice;
    };
    // An offline error shows its standard advice; the 409 for a startup mount is turned into a
    // sentence of its own.
    const std::vector<Row> rows{
        {"daemon stopped", ControlError::offline(), ControlError::offline().userAdvice()},
        {"fixed by the environment", ControlError::http(409, "the destination is the daemon's startup mount"),
         "This destination is set by the engine's configuration and can't be removed here."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The recorder is shared by the rows, so the account list and the journal are set afresh
        // for each.
        connections->accountList = {{"s3", "acct-1", "My Bucket"}};
        connections->journal->clear();
        auto m = model();
        auto d = budgeted(std::nullopt);
        m->setDestinations({d});
        m->setActiveDestinationID(d.id);
        port->plainScript.push(BrantelKit::Err{row.error});
        // Keeps the later reads in line with the error: a stopped daemon fails its status as well,
        // while one that refused goes on listing the destination.
        if (row.error.kind == ControlError::Kind::offline)
            port->statusScript.always(BrantelKit::Err{ControlError::offline()});
        else
            port->destinationsScript.always(std::vector<CW::Destination>{d});
        EXPECT_FALSE(run(m->remove(d)));
        EXPECT_TRUE(connections->journal->empty());
        EXPECT_EQ(connections->accountList.size(), 1u);
        EXPECT_EQ(m->activeDestinationID(), "my-bucket");
        EXPECT_EQ(m->connectionError(), row.advice);
    }
}

// Both events arrive in one batch and are worked off in order: the completed run stores the
// destination, then the disconnection deletes it. The other way round the destination would be
// left behind.
TEST_F(ActionsFixture, ConnectEventsAdoptThenUnwindInOrder) {
    auto m = model();
    auto stored = destination("my-bucket", "My Bucket");
    port->putDestinationScript.push(stored);
    port->destinationsScript.always(std::vector<CW::Destination>{});
    // The pushed list answers the first read, after the hand-over, so the disconnection finds the
    // bucket. Later reads fall back to the empty list.
    port->destinationsScript.push(std::vector<CW::Destination>{stored});
    runVoid(m->adoptConnectEvents({completed("My Bucket"), disconnected("My Bucket")}));
    ASSERT_EQ(port->sentSpecs.size(), 1u);
    const auto& spec = port->sentSpecs[0];
    EXPECT_EQ(spec.id, "my-bucket");
    EXPECT_EQ(spec.provider, CW::Provider::minio);
    EXPECT_EQ(spec.endpoint, "http://127.0.0.1:4568");
    EXPECT_EQ(spec.bucket, "My Bucket");
    EXPECT_EQ(spec.prefix, "tm");
    EXPECT_FALSE(spec.quotaBytes);
    ASSERT_EQ(port->sentCredentials.size(), 1u);
    EXPECT_EQ(port->sentCredentials[0].accessKeyId, "AKIDTEST");
    EXPECT_EQ(port->sentCredentials[0].secretAccessKey, "secret-key-value");
    // Reads come in between, so the recorded calls are cut down to the two routes whose order
    // matters.
    std::vector<std::string> routes;
    for (const auto& c : port->calls())
        if (c.route == "putDestination" || c.route == "deleteDestination") routes.push_back(c.route);
    EXPECT_EQ(routes, (std::vector<std::string>{"putDestination", "deleteDestination"}));
    EXPECT_EQ(m->popover(), Brantel::PopoverScreen::connect);

    // A disconnection for a bucket no destination has still shows the connect screen.
    m->setPopover(Brantel::PopoverScreen::running);
    // Drops the delete made above, which would otherwise be counted below.
    port->clearCalls();
    runVoid(m->disconnectDestination("Other"));
    EXPECT_EQ(port->count("deleteDestination"), 0u);
    EXPECT_EQ(m->popover(), Brantel::PopoverScreen::connect);
}

// Follows one finished run through a missed hand-over, a failed read, the successful second try
// and the grace period after it. The script pushes are used up one by one, so the order of the
// steps matters.
TEST_F(ActionsFixture, AHandOverTheDaemonMissedIsMadeAgainAtTheNextGoodRead) {
    auto m = model();
    port->putDestinationScript.push(BrantelKit::Err{ControlError::offline()});
    // The run is kept as pending because the daemon was unreachable; compare the refusal at the
    // end, which is dropped.
    runVoid(m->adoptConnectRun(completed("My Bucket").run));
    EXPECT_EQ(m->pendingHandOvers(), 1u);
    EXPECT_EQ(m->connectionError(), ControlError::offline().userAdvice());

    // A failed read hands nothing over; the next good one does, once.
    port->statusScript.push(BrantelKit::Err{ControlError::starting()});
    runVoid(m->refresh());
    // Still the one request of the first attempt: the failed status read made no new one.
    EXPECT_EQ(port->count("putDestination"), 1u);
    // Stored, not mounted yet: the daemon restarts to mount it.
    auto stored = destination("my-bucket", "My Bucket", false);
    port->putDestinationScript.push(stored);
    port->destinationsScript.always(std::vector<CW::Destination>{stored});
    runVoid(m->refresh());
    EXPECT_EQ(port->count("putDestination"), 2u);
    // Stored but unmounted is no failure yet, because the daemon needs time to restart.
    EXPECT_NE(m->phase().pillTitle(), "Backup failed");
    EXPECT_EQ(m->pendingHandOvers(), 0u);
    EXPECT_EQ(m->activeDestinationID(), "my-bucket");
    EXPECT_EQ(m->popover(), Brantel::PopoverScreen::running);

    // Right after the hand-over the daemon restarts itself: a silent daemon is "starting".
    port->statusScript.push(BrantelKit::Err{ControlError::offline()});
    runVoid(m->refresh());
    EXPECT_EQ(m->connectionError(), ControlError::starting().userAdvice());
    // Moves the test clock past the grace period, after which the same silence is reported as
    // offline.
    clock.advance(31s);
    port->statusScript.push(BrantelKit::Err{ControlError::offline()});
    runVoid(m->refresh());
    EXPECT_EQ(m->connectionError(), ControlError::offline().userAdvice());
    // After the grace a bucket that never mounted shows as failing.
    runVoid(m->refresh());
    EXPECT_EQ(m->phase().pillTitle(), "Backup failed");

    // A refusal is reported in plain words and not retried.
    port->putDestinationScript.push(BrantelKit::Err{ControlError::http(409, "the daemon serves one destination")});
    // A 409 here means the daemon already serves a destination. Trying again could not help, so
    // nothing stays pending.
    runVoid(m->adoptConnectRun(completed("Second").run));
    EXPECT_EQ(m->pendingHandOvers(), 0u);
    EXPECT_EQ(m->connectionError(),
              "Brantel backs up to one bucket at a time. Remove the current destination in "
              "Settings first.");
}

}  // namespace
}  // namespace brantel_shell_test
