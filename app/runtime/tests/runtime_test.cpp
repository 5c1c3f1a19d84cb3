// The runtime kit: tasks on the GUI thread and the pool, clocks and cancellation, observable
// values, the state folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <thread>

#include "app/runtime/clock.hpp"
#include "app/runtime/connection_port.hpp"
#include "app/runtime/helper_port.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/runtime/state_folder.hpp"
#include "app/runtime/task.hpp"

namespace {

using namespace std::chrono_literals;
using BrantelRuntime::CancelToken;
using BrantelRuntime::Task;

// The pool thread writes its id through the reference, so the caller's variable must outlive the
// task.
Task<int> blockingOnPool(std::thread::id& ranOn) {
    auto call = BrantelRuntime::onPool([&ranOn] {
        ranOn = std::this_thread::get_id();
        return 42;
    });
    co_return co_await call;
}

// The task comes in by value, so this coroutine's frame owns it while awaiting. The thread id is
// stored right after the result with no suspension between, so a GUI-thread waiter that sees the
// result also finds the id.
Task<void> collect(Task<int> t, std::optional<int>& out, std::thread::id& resumedOn) {
    out = co_await std::move(t);
    resumedOn = std::this_thread::get_id();
}

TEST(Tasks, PoolWorkResumesOnTheGuiThread) {
    std::thread::id ranOn, resumedOn;
    std::optional<int> out;
    BrantelRuntime::spawn(collect(blockingOnPool(ranOn), out, resumedOn));
    EXPECT_FALSE(out);  // the GUI thread did not wait
    // qWaitFor runs the event loop while it polls, which lets a resumption meant for this thread
    // happen. After 5000 ms a lost one fails the test instead of hanging it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return out.has_value(); }, 5000));
    EXPECT_EQ(*out, 42);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// The id is logged whenever the sleep ends, by deadline or by cancellation, so the log shows the
// order of waking and not its cause.
Task<void> sleeper(BrantelRuntime::Clock& clock, CancelToken token, std::vector<int>& log, int id,
                   BrantelRuntime::Clock::Duration d) {
    co_await clock.sleep(d, token);
    log.push_back(id);
}

TEST(Clocks, ManualClockWakesInDeadlineOrderAndCancellationEndsASleep) {
    BrantelRuntime::ManualClock clock;
    std::vector<int> log;
    CancelToken cancel;
    // The deadlines are spawned out of order, 3 s before 1 s, so a log in spawn order would fail.
    // The empty token is one that nothing here cancels.
    BrantelRuntime::spawn(sleeper(clock, {}, log, 1, 3s));
    BrantelRuntime::spawn(sleeper(clock, {}, log, 2, 1s));
    BrantelRuntime::spawn(sleeper(clock, cancel, log, 3, 60s));
    clock.advance(2s);
    EXPECT_EQ(log, std::vector<int>{2});
    // The total is now exactly 3 s, so a sleeper due at that moment must wake, not only one whose
    // deadline has passed.
    clock.advance(1s);
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
    cancel.cancel();
    // One pass of the event loop before the check allows for a wake-up that is posted rather than
    // run inside cancel().
    QCoreApplication::processEvents();
    EXPECT_EQ(log, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Clocks, BootClockSleepsAndIsCancelled) {
    auto& clock = BrantelRuntime::BootClock::shared();
    std::vector<int> log;
    // Read before the spawn, so the measured span covers the whole 20 ms sleep.
    const auto start = clock.now();
    BrantelRuntime::spawn(sleeper(clock, {}, log, 1, 20ms));
    CancelToken cancel;
    // An hour cannot pass within the 5 s wait below, so a 2 in the log can only come from the
    // cancellation.
    BrantelRuntime::spawn(sleeper(clock, cancel, log, 2, 1h));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.size() == 1; }, 5000));
    EXPECT_GE(clock.now() - start, 20ms);
    cancel.cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.size() == 2; }, 5000));
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(Observables, ChangedOnlyOnARealChange) {
    BrantelRuntime::Observable<std::string> v("a");
    QSignalSpy spy(&v, &BrantelRuntime::ObservableSignal::changed);
    // Setting the value already held returns false and must not signal; the single signal counted
    // below belongs to "b".
    EXPECT_FALSE(v.set("a"));
    EXPECT_TRUE(v.set("b"));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(v(), "b");
}

TEST(StateFolder, PrivateFolderWithParents) {
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString() + "/x/y";
    ASSERT_TRUE(BrantelRuntime::ensurePrivateFolder(folder));
    for (auto p : {folder, folder.parent_path()}) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The mask drops the file type bits and leaves the permissions. The parent is checked too,
        // since both levels are created by the one call.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_TRUE(BrantelRuntime::ensurePrivateFolder(folder));  // again: still ours
}

TEST(Connections, DestinationIdOfABucket) {
    struct Row {
        const char* bucket;
        const char* id;
    } rows[] = {{"Team Backups", "team-backups"},
                {" \tmy_bucket.1\t ", "my-bucket-1"},
                {"   ", "destination"},
                {"ok-name-9", "ok-name-9"}};
    // Outer blanks go, capitals become small, and a space, underscore or dot becomes a hyphen, so
    // " \tmy_bucket.1\t " gives "my-bucket-1". A name of blanks alone falls back to "destination".
    for (const auto& r : rows)
        EXPECT_EQ(BrantelRuntime::ConnectionPort::destinationID(r.bucket), r.id) << r.bucket;
}

TEST(PlainText, OutsideTextIsNeverRich) {
    auto* label = BrantelRuntime::plainLabel("<b>bucket</b>");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    delete label;
    // A tooltip has no text format to set and Qt guesses from the text, so the helper makes it
    // rich on purpose and escapes what is inside.
    EXPECT_EQ(BrantelRuntime::plainToolTip("<b>x</b>"), "<qt>&lt;b&gt;x&lt;/b&gt;</qt>");
}

}  // namespace

namespace {

using BrantelActivation::ActivationStep;

// The steps and the outcome go out through references, which must outlive the call. `ok` keeps the
// caller's value until the activation has finished.
BrantelRuntime::Task<void> activateOnce(BrantelRuntime::HelperPort& port,
                                        std::vector<ActivationStep>& steps, bool& ok) {
    BrantelActivation::ActivationRequest request;
    request.port = 445;
    request.share = "BrantelTM";
    request.user = "timemachine";
    auto call = port.activate(request, [&](ActivationStep s) { steps.push_back(s); });
    auto result = co_await std::move(call);
    ok = result.ok();
}

TEST(HelperFake, ScriptedActivationReportsItsStepsAndRecords) {
    BrantelRuntime::FakeHelperPort port;
    // One scripted run: the steps to report, then the result to return. A default-made result
    // counts as success.
    port.activations.push_back(
        {{ActivationStep::installEngine, ActivationStep::registerDestination},
         BrantelActivation::ActivationResult{}});
    std::vector<ActivationStep> steps;
    bool ok = false;
    BrantelRuntime::spawn(activateOnce(port, steps, ok));
    // Checked straight after the spawn with no event loop run, so the fake must complete without
    // suspending for one.
    EXPECT_TRUE(ok);
    EXPECT_EQ(steps, (std::vector<ActivationStep>{ActivationStep::installEngine,
                                                  ActivationStep::registerDestination}));
    port.installFailure = BrantelActivation::ActivationFailure{
        BrantelActivation::ActivationFailure::Kind::approvalNeeded};
    EXPECT_FALSE(port.install().ok());
    ASSERT_EQ(port.calls.size(), 2u);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // recorded request's details open.
    EXPECT_EQ(port.calls[0].rfind("activate {", 0), 0u);
    EXPECT_EQ(port.calls[1], "install");
}

}  // namespace
