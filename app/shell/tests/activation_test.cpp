// Guided activation: the request, the activation against the scripted helper and the manual
// clock, the registration check against a scripted process runner, and the card.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/shell/activation/activation_card.hpp"
#include "app/shell/activation/helper_client_port.hpp"
#include "app/shell/activation/activation_model.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::ActivationModel;
using BrantelActivation::ActivationFailure;
using BrantelActivation::ActivationRequest;
using BrantelActivation::ActivationResult;
using BrantelActivation::ActivationStep;
using Kind = ActivationFailure::Kind;
using Phase = ActivationModel::Phase;
using Stage = ActivationModel::Stage;
using Env = std::map<std::string, std::string>;

// A bundle folder, with or without the engine's executable.
class Bundle {
  public:
    // The Contents/Resources folder is created in both cases, so a bundle without the daemon
    // differs by the one missing file and not by a missing folder. The stream is a temporary that
    // closes at the end of its statement, which puts the script on disk before the constructor
    // returns. The file gets no execute permission, and the rows below still count it as present.
    explicit Bundle(bool withDaemon) {
        const auto res = std::filesystem::path(dir_.path().toStdString()) / "Contents/Resources";
        std::filesystem::create_directories(res);
        if (withDaemon) std::ofstream(res / "brantel-daemon") << "#!/bin/sh\n";
    }
    std::string path() const { return dir_.path().toStdString(); }

  private:
    // Deletes the folder when the Bundle goes out of scope, so a path taken from path() is good
    // only while the Bundle lives. It also makes Bundle non-copyable.
    QTemporaryDir dir_;
};

// Takes the fixture's ordinary status and replaces the three values a request is built from. The
// default port 4445 differs from the fallback's 445, so a wrong source for the port shows up in
// the comparison.
CW::Status smbStatus(std::optional<std::string> user, std::vector<std::string> shares,
                     int64_t port = 4445) {
    auto s = status();
    s.smbUser = std::move(user);
    s.listener.port = port;
    s.listener.shares = std::move(shares);
    return s;
}

TEST(ActivationRequest, BuiltFromTheStatusTheEnvironmentAndTheBundle) {
    Bundle withDaemon(true), without(false);
    struct Row {
        const char* what;
        std::optional<CW::Status> status;
        Env env;
        // A pointer, because the vector copies its rows out of the initializer list and a Bundle
        // cannot be copied. Both bundles are declared before the rows and outlive them.
        const Bundle* bundle;
        // Port, share and user, in that order; nullopt means that no request may be built.
        std::optional<std::tuple<int64_t, std::string, std::string>> expected;
    };
    // The fallback account comes as a whole: with no user and no variable, the status's 4445 and
    // "TM" are dropped for 445, "BrantelTM" and "timemachine", and it needs the daemon file in the
    // bundle. Once a user is known, from the status or the variable, the status's port and first
    // share are used and the bundle may lack the daemon. An absent user lets the variable in,
    // while an empty one or a missing status goes straight to the fallback.
    const std::vector<Row> rows{
        {"no user, no variable, daemon in bundle", smbStatus(std::nullopt, {"TM"}), {},
         &withDaemon, {{445, "BrantelTM", "timemachine"}}},
        {"no user, the variable", smbStatus(std::nullopt, {"TM"}), {{"BRANTEL_SMB_USER", "alice"}},
         &withDaemon, {{4445, "TM", "alice"}}},
        {"empty user never reads the variable", smbStatus("", {"TM"}),
         {{"BRANTEL_SMB_USER", "alice"}}, &withDaemon, {{445, "BrantelTM", "timemachine"}}},
        {"empty user, no daemon", smbStatus("", {"TM"}), {}, &without, std::nullopt},
        {"no status always means timemachine", std::nullopt, {{"BRANTEL_SMB_USER", "alice"}},
         &withDaemon, {{445, "BrantelTM", "timemachine"}}},
        {"no status, no daemon", std::nullopt, {}, &without, std::nullopt},
        {"no shares", smbStatus("bob", {}), {}, &without, {{4445, "BrantelTM", "bob"}}},
        {"several shares: the first", smbStatus("bob", {"One", "Two"}), {}, &without,
         {{4445, "One", "bob"}}},
        {"an empty variable counts as none", smbStatus(std::nullopt, {"TM"}),
         {{"BRANTEL_SMB_USER", ""}}, &without, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = ActivationModel::request(row.status, row.env, row.bundle->path());
        // Must come before the reads below: once both sides agree, leaving the loop body on an
        // empty request also guards the dereference of row.expected.
        ASSERT_EQ(r.has_value(), row.expected.has_value());
        if (!r) continue;
        EXPECT_EQ(r->port, std::get<0>(*row.expected));
        EXPECT_EQ(r->share, std::get<1>(*row.expected));
        EXPECT_EQ(r->user, std::get<2>(*row.expected));
        EXPECT_EQ(r->appBundlePath, row.bundle->path());
        EXPECT_FALSE(r->secret);
    }
    // Without a bundle path there is no daemon to find, so the fallback account is refused just as
    // for a bundle that lacks the file.
    EXPECT_FALSE(ActivationModel::request(std::nullopt, {}, std::nullopt));
}

// A process runner answering from a script and counting its runs.
class ScriptedRunner final : public BrantelActivation::CommandRunner {
  public:
    // Returns a copy of the same answer on each run until the test replaces it, and does so at
    // once: the time limit is recorded, not applied. A time-out therefore has to be scripted as a
    // result.
    BrantelActivation::RunOutcome run(const BrantelActivation::CommandSpec& spec,
                                      double timeout) override {
        ++runs;
        lastSpec = spec;
        lastTimeout = timeout;
        return answer;
    }
    BrantelActivation::RunOutcome answer{BrantelActivation::CommandResult{}};
    int runs = 0;
    BrantelActivation::CommandSpec lastSpec;
    double lastTimeout = 0;
};

// Hands progress back to the test instead of reporting it during the call.
class LateProgressHelper final : public BrantelRuntime::HelperPort {
  public:
    // Reports the helper as current, so the model goes on to activate without asking for an
    // install.
    BrantelRuntime::Task<BrantelActivation::Result<bool, ActivationFailure>> currency(
        ActivationRequest) override {
        co_return true;
    }
    // Keeps the callback beyond the end of the call, then completes with a default result. The
    // test that uses it sees that result land as justActivated, so the activation is over before
    // any step is reported.
    BrantelRuntime::Task<BrantelActivation::Result<ActivationResult, ActivationFailure>> activate(
        ActivationRequest, std::function<void(ActivationStep)> p) override {
        progress = std::move(p);
        co_return ActivationResult{};
    }
    BrantelRuntime::Task<BrantelActivation::Result<void, ActivationFailure>> release() override {
        co_return BrantelActivation::Result<void, ActivationFailure>{};
    }
    BrantelRuntime::Task<BrantelActivation::Result<void, ActivationFailure>> install() override {
        co_return BrantelActivation::Result<void, ActivationFailure>{};
    }
    std::function<void(ActivationStep)> progress;
};

class ActivationFixture : public ::testing::Test {
  protected:
    // Builds a model on the fixture's parts, with the scripted helper unless a port is passed. The
    // helper member is read at the time of the call, so a test that replaces it must do so before
    // calling this.
    std::shared_ptr<ActivationModel> make(std::shared_ptr<BrantelRuntime::HelperPort> port = {}) {
        ActivationModel::Services s;
        s.helper = port ? port : helper;
        s.runner = runner;
        s.clock = &clock;
        s.bundlePath = bundle.path();
        auto m = ActivationModel::create(std::move(s));
        // The lambda holds a plain pointer because the connection belongs to a signal inside the
        // model: a shared pointer there would keep the model alive through itself. The connection
        // ends with the signal, so the pointer is not used after the model is destroyed.
        QObject::connect(&m->phase, &BrantelRuntime::ObservableSignal::changed,
                         [this, raw = m.get()] { seen.push_back(raw->phase()); });
        return m;
    }
    static Phase working(Stage s) { return Phase::working(s); }

    Bundle bundle{true};
    BrantelRuntime::ManualClock clock;
    std::shared_ptr<BrantelRuntime::FakeHelperPort> helper =
        std::make_shared<BrantelRuntime::FakeHelperPort>();
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
    // The phases in the order they were set, for the models made by make(). It starts with the
    // first change after creation, so the initial phase is not in it, and models made in a loop
    // add to the same list unless it is cleared.
    std::vector<Phase> seen;
};

ActivationResult outcome(ActivationResult::Outcome o) {
    ActivationResult r;
    r.outcome = o;
    return r;
}

TEST_F(ActivationFixture, SequencesAgainstTheHelper) {
    const auto prep = working(Stage::preparing());
    const auto wait = working(Stage::waitingForApproval());
    const auto engine = working(Stage::of(ActivationStep::installEngine));
    const auto reg = working(Stage::of(ActivationStep::registerDestination));
    const ActivationFailure cancelled{Kind::approvalNeeded, "dismissed"};
    const ActivationFailure busy{Kind::busy, "running"};
    const ActivationFailure otherAccount{Kind::otherAccount, "ada"};
    struct Row {
        const char* what;
        bool current;
        std::optional<ActivationFailure> installFailure;
        BrantelActivation::Result<ActivationResult, ActivationFailure> result;
        std::vector<Phase> expected;
        std::vector<std::string> calls;  // without the request documents
        std::optional<ActivationFailure> probeRefusal = std::nullopt;
    };
    // The install path shows preparing twice, before the prompt and again once the install
    // succeeds. A failure opens a second connection to send the release, hence the trailing
    // "connect", "release". In the last row the probe's refusal wins over the outdated helper: no
    // waiting phase and no "install" call. The busy row has a single "activate", unlike an
    // unanswering helper, which is asked again.
    const std::vector<Row> rows{
        {"current helper, registered", true, std::nullopt,
         outcome(ActivationResult::Outcome::registered),
         {prep, engine, reg, Phase::of(Phase::Case::justActivated)},
         {"connect", "probe", "activate"}},
        {"current helper, already active", true, std::nullopt,
         outcome(ActivationResult::Outcome::alreadyActive),
         {prep, engine, reg, Phase::of(Phase::Case::active)},
         {"connect", "probe", "activate"}},
        {"helper not installed: the prompt first", false, std::nullopt,
         outcome(ActivationResult::Outcome::registered),
         {prep, wait, prep, engine, reg, Phase::of(Phase::Case::justActivated)},
         {"connect", "probe", "install", "activate"}},
        {"prompt cancelled", false, cancelled, outcome(ActivationResult::Outcome::registered),
         {prep, wait, Phase::failed(cancelled)},
         {"connect", "probe", "install", "connect", "release"}},
        {"busy: no retry", true, std::nullopt, BrantelKit::Err{busy},
         {prep, engine, reg, Phase::failed(busy)},
         {"connect", "probe", "activate", "connect", "release"}},
        {"the setup belongs to another account: its sentence, and no prompt", false, std::nullopt,
         outcome(ActivationResult::Outcome::registered),
         {prep, Phase::failed(otherAccount)},
         {"connect", "probe", "connect", "release"},
         otherAccount},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        helper = std::make_shared<BrantelRuntime::FakeHelperPort>();
        helper->current = row.current;
        helper->installFailure = row.installFailure;
        helper->probeRefusal = row.probeRefusal;
        // Queued for each row, even those that fail before activation, where it stays unused. The
        // two steps are what the fake reports as progress, and they produce the engine and
        // registration phases in the expected lists.
        helper->activations.push_back(
            {{ActivationStep::installEngine, ActivationStep::registerDestination}, row.result});
        seen.clear();
        auto m = make();
        m->start(smbStatus("bob", {"TM"}));
        drain();
        EXPECT_EQ(seen, row.expected);
        std::vector<std::string> calls;
        // A recorded call may carry its request after a space, so "activate {...}" becomes
        // "activate". Without a space, find returns npos and substr keeps the whole name.
        for (const auto& c : helper->calls) calls.push_back(c.substr(0, c.find(' ')));
        EXPECT_EQ(calls, row.calls);
    }
}

TEST_F(ActivationFixture, AnUnansweringHelperIsAskedFourTimesTwoSecondsApart) {
    const ActivationFailure gone{Kind::helperUnavailable, "no answer from the helper"};
    // The two sides of the limit. With 3 failures the fourth call meets the queued success; with 4
    // it fails as well, and the success behind it must stay unused.
    for (int failures : {3, 4}) {
        SCOPED_TRACE(failures);
        helper = std::make_shared<BrantelRuntime::FakeHelperPort>();
        for (int i = 0; i < failures; ++i) helper->activations.push_back({{}, BrantelKit::Err{gone}});
        helper->activations.push_back({{}, outcome(ActivationResult::Outcome::alreadyActive)});
        auto m = make();
        m->start(smbStatus("bob", {"TM"}));
        drain();
        // Both cases take three rounds: the count goes from 1 to 2, 3 and 4, two seconds apart,
        // and the fourth answer ends the working phase. The bound of 5 stops the loop if the model
        // keeps retrying.
        for (int i = 0; i < 5 && m->phase().c == Phase::Case::working; ++i) {
            EXPECT_EQ(helper->count("activate"), static_cast<size_t>(i + 1));
            clock.advance(1999ms);
            // Lets anything the clock has woken run before the count is read; otherwise a retry
            // that came too early could go unnoticed.
            drain();
            EXPECT_EQ(helper->count("activate"), static_cast<size_t>(i + 1));
            clock.advance(1ms);
            drain();
        }
        EXPECT_EQ(helper->count("activate"), 4u);
        EXPECT_EQ(m->phase(), failures == 3 ? Phase::of(Phase::Case::active) : Phase::failed(gone));
        // The release belongs to the failure path, so an activation that succeeds after retries
        // sends none.
        EXPECT_EQ(helper->count("release"), failures == 3 ? 0u : 1u);
    }
}

TEST_F(ActivationFixture, OneActivationAtATimeAndNoneWithoutARequest) {
    helper->activations.push_back({{}, outcome(ActivationResult::Outcome::registered)});
    auto m = make();
    m->start(smbStatus("bob", {"TM"}));
    // Called before the event loop has run, while the first activation is still under way. It has
    // to be ignored: one activation is scripted, and the count below allows one.
    m->start(smbStatus("bob", {"TM"}));
    drain();
    EXPECT_EQ(helper->count("activate"), 1u);
    EXPECT_EQ(m->phase(), Phase::of(Phase::Case::justActivated));

    // No status and no daemon in the bundle is the combination for which no request can be built,
    // whatever the environment holds.
    Bundle empty(false);
    ActivationModel::Services s;
    s.helper = helper;
    s.clock = &clock;
    s.bundlePath = empty.path();
    auto bare = ActivationModel::create(s);
    // The second model shares the helper with the first, so the log is emptied for the final check
    // to speak about this start alone. The failure must come before even a "connect".
    helper->calls.clear();
    bare->start(std::nullopt);
    drain();
    EXPECT_EQ(bare->phase(), Phase::failed(Brantel::noAccountFailure()));
    EXPECT_EQ(bare->phase().failure.kind, Kind::engineNotReady);
    EXPECT_TRUE(helper->calls.empty());
}

TEST_F(ActivationFixture, AProgressUpdateSetsTheStepWhateverThePhase) {
    auto late = std::make_shared<LateProgressHelper>();
    auto m = make(late);
    m->start(smbStatus("bob", {"TM"}));
    drain();
    ASSERT_EQ(m->phase(), Phase::of(Phase::Case::justActivated));
    ASSERT_TRUE(late->progress);
    late->progress(ActivationStep::seedMount);
    EXPECT_EQ(m->phase(), Phase::of(Phase::Case::justActivated));  // posted, not yet run
    drain();
    // The activation had already ended as justActivated, and the late step still puts the model
    // back to working: a step is applied without a look at the current phase.
    EXPECT_EQ(m->phase(), working(Stage::of(ActivationStep::seedMount)));
    // A step posted after the model is gone is dropped.
    auto progress = late->progress;
    // Drops the last owner, so the model is destroyed here while the copied callback lives on. The
    // callback must therefore not own the model or rely on its being there when the posted step
    // runs.
    m.reset();
    progress(ActivationStep::registerDestination);
    drain();
}

// A helper that takes the call and never answers: each call ends at its bound, the retries run
// out, and the card's phase ends on the helper-unavailable failure instead of working for ever.
TEST_F(ActivationFixture, ASilentHelperEndsOnTheUnavailableSentence) {
    QTemporaryDir sockets;
    const std::string path = sockets.path().toStdString() + "/helper.sock";
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing is accepted until the end of the test. The kernel completes a client's connect as
    // soon as the connection is queued, so the client gets through and then waits for an answer
    // that does not come. The backlog of 16 leaves room for the retries.
    ASSERT_EQ(::listen(listener, 16), 0);
    // Lets the counting loop at the end stop with an error once the queue is empty, instead of
    // blocking in accept4.
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);

    BrantelActivation::HelperConnection::Bounds bounds;
    // These bounds run in real time, since the port is not given the manual clock. Four activation
    // calls and a release at 100 ms come to about half a second.
    bounds.probe = bounds.activate = bounds.release = bounds.removal = 100ms;
    // The lane run skips the probe (no blessing prompt in a test).
    auto port = Brantel::HelperClientPort::atEndpoint(path, {{"BRANTEL_LANE_RUN", "1"}}, bounds);
    auto m = make(port);
    m->start(smbStatus("bob", {"TM"}));
    // Two clocks move here: qWait lets the real bounds expire, and the manual clock skips the
    // two-second pause between tries once the model is asleep on it. The loop gives up after about
    // 4 seconds (400 times 10 ms), and the assertion below then reports it.
    for (int i = 0; i < 400 && m->phase().c == Phase::Case::working; ++i) {
        QTest::qWait(10);
        if (clock.sleepers() > 0) clock.advance(2s);
    }
    ASSERT_EQ(m->phase().c, Phase::Case::failed);
    EXPECT_EQ(m->phase().failure.kind, Kind::helperUnavailable) << m->phase().failure.detail;
    EXPECT_EQ(m->phase().failure.userMessage(), "Brantel's setup helper did not answer. Try again.");
    // Four activation calls and the release of the failure path (besides any probe), each on its
    // own connection.
    int connections = 0;
    while (::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) >= 0) ++connections;
    EXPECT_GE(connections, 5);
    ::close(listener);
}

TEST_F(ActivationFixture, TheRegistrationCheck) {
    using BrantelActivation::CommandResult;
    // The URL carries the user, port and share of the request made from smbStatus("bob", {"TM"}).
    // The name differs from the share, and the entry still counts as registered.
    const std::string listed = "Name : BrantelTM\nURL : smb://bob@127.0.0.1:4445/TM";
    struct Answer {
        const char* what;
        BrantelActivation::RunOutcome outcome;
        bool registered;
    };
    // The non-zero exit and the time-out carry the matching text on purpose: the output counts
    // only when the command ended normally with exit code 0.
    const std::vector<Answer> answers{
        {"listed", CommandResult{0, listed, false}, true},
        {"another share", CommandResult{0, "URL : smb://bob@127.0.0.1:4445/Other", false}, false},
        {"non-zero exit", CommandResult{1, listed, false}, false},
        {"time-out", CommandResult{-1, listed, true}, false},
        {"cannot start",
         BrantelKit::Err{BrantelActivation::RunnerError{
             BrantelActivation::RunnerError::Kind::cannotStart, "no such file"}},
         false},
    };
    const ActivationFailure f{Kind::registration, "x"};
    struct PhaseRow {
        Phase before, ifRegistered, ifNot;
    };
    // The phases that react in their own way are failed, which keeps its failure instead of
    // turning into needed when nothing is registered, and justActivated, which a positive answer
    // leaves as it is instead of making it active. With five answers this gives 25 checks.
    const std::vector<PhaseRow> table{
        {Phase::failed(f), Phase::of(Phase::Case::active), Phase::failed(f)},
        {Phase::of(Phase::Case::unknown), Phase::of(Phase::Case::active),
         Phase::of(Phase::Case::needed)},
        {Phase::of(Phase::Case::needed), Phase::of(Phase::Case::active),
         Phase::of(Phase::Case::needed)},
        {Phase::of(Phase::Case::justActivated), Phase::of(Phase::Case::justActivated),
         Phase::of(Phase::Case::needed)},
        {Phase::of(Phase::Case::active), Phase::of(Phase::Case::active),
         Phase::of(Phase::Case::needed)},
    };
    for (const auto& a : answers) {
        for (const auto& row : table) {
            SCOPED_TRACE(a.what);
            runner->answer = a.outcome;
            const int runsBefore = runner->runs;
            auto m = make();
            m->phase.set(row.before);
            // The check ends once its answer is applied; only then is the phase read, so a cell
            // that keeps the phase cannot pass before the answer lands.
            bool done = false;
            // The task and the flag are passed as parameters because a coroutine copies its
            // parameters into its own frame. Captures would stay in the temporary lambda object,
            // which is gone by the time a suspended check resumes.
            BrantelRuntime::spawn(
                [](BrantelRuntime::Task<void> check, bool* done) -> BrantelRuntime::Task<void> {
                    co_await std::move(check);
                    *done = true;
                }(m->refresh(smbStatus("bob", {"TM"})), &done));
            ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
            EXPECT_EQ(runner->runs, runsBefore + 1);
            EXPECT_EQ(m->phase(), a.registered ? row.ifRegistered : row.ifNot);
        }
    }
    EXPECT_EQ(runner->lastSpec.arguments, (std::vector<std::string>{"destinationinfo"}));
    EXPECT_EQ(runner->lastTimeout, 15);

    // No check while working, and none without a request.
    runner->runs = 0;
    auto m = make();
    m->phase.set(working(Stage::preparing()));
    BrantelRuntime::spawn(m->refresh(smbStatus("bob", {"TM"})));
    Bundle empty(false);
    ActivationModel::Services s;
    // The runner is set although no run is expected: the count below stays at 0 because the check
    // was not started, not because there was nothing to run it.
    s.runner = runner;
    s.bundlePath = empty.path();
    auto bare = ActivationModel::create(s);
    BrantelRuntime::spawn(bare->refresh(std::nullopt));
    // Gives a check that was started by mistake time to reach the runner, so the zero below means
    // something for both models.
    QTest::qWait(20);
    EXPECT_EQ(runner->runs, 0);
    EXPECT_EQ(m->phase(), working(Stage::preparing()));
    // Without a request there is nothing to check, so the phase stays at its initial unknown;
    // needed would claim an answer that nobody gave.
    EXPECT_EQ(bare->phase(), Phase::of(Phase::Case::unknown));
}

}  // namespace
}  // namespace brantel_shell_test
