// The helper's service and listener, and the application's client, over real local sockets: a
// scripted server plays a faulty helper; an in-process listener with stand-in parts shows the
// gate, the request limit and the progress.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/activation/helper_connection.hpp"
#include "app/activation/helper_listener.hpp"
#include "app/activation/helper_owner.hpp"
#include "app/activation/helper_service.hpp"
#include "platform/helper_ipc.hpp"

namespace {

using namespace BrantelActivation;
namespace ipc = brantel_platform::helper_ipc;
using namespace std::chrono_literals;
using Kind = ActivationFailure::Kind;
using Clock = std::chrono::steady_clock;

// Gives a test its own directory under /tmp, so sockets of parallel runs cannot collide. The
// destructor removes the directory with whatever is in it, so a test need not unlink its socket
// file.
class SocketDir {
  public:
    SocketDir() {
        std::string t = "/tmp/brantel-helper-ipc.XXXXXX";
        // mkdtemp writes the unique suffix over the six X characters in t itself, which is why t
        // must be a mutable buffer. path_ keeps its own copy, since t ends with the constructor.
        path_ = ::mkdtemp(t.data());
    }
    ~SocketDir() { std::filesystem::remove_all(path_); }
    std::string socket() const { return path_ + "/helper.sock"; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// One connection: reads the call, then plays the script: frames with pauses, then closes.
struct Act {
    // With no kind an act sends nothing and its body is ignored, so the script can hold the
    // connection silent.
    std::optional<ipc::FrameKind> kind;  // none: pause only
    std::string body;
    std::chrono::milliseconds pauseBefore{0};
};

// Plays the helper's side for a single connection: it sends a hello with a fresh nonce, reads one
// call, and then plays the script whatever the call was. A test that makes several calls therefore
// needs one instance per call.
class ScriptedHelper {
  public:
    // The socket is already listening when the constructor returns, because it is opened in the
    // initializer list and the thread starts afterwards. A client may connect at once, even before
    // the thread reaches accept.
    ScriptedHelper(std::vector<Act> script, std::chrono::milliseconds holdOpen = 0ms)
        : socket_(ipc::listen_at(dir_.socket()).value()) {
        thread_ = std::thread([this, script = std::move(script), holdOpen] {
            // The wait is bounded so that the join in the destructor ends even when the client
            // under test fails before it connects.
            auto c = ipc::accept_for(socket_.get(), 5000ms);
            // Two outcomes end the thread here: accepting failed, or it succeeded without a
            // connection.
            if (!c.ok() || !*c) return;
            const std::string nonce = ipc::new_nonce();
            (void)ipc::send_frame((*c)->get(), ipc::FrameKind::hello, nonce);
            auto call = ipc::receive_frame((*c)->get(), Clock::now() + 5s);
            // The kind is noted only when call_document accepts the body against this connection's
            // nonce. A test that checks received thereby also checks that the client carried the
            // hello's nonce in its call.
            if (call.ok() && ipc::call_document(call->body, nonce)) received = call->kind;
            for (const auto& act : script) {
                std::this_thread::sleep_for(act.pauseBefore);
                if (act.kind) {
                    // The time is taken just before the send, so a wait measured from it can come
                    // out slightly longer than the client's own wait after the reply, but not
                    // shorter. The lower bounds in the tests rest on this.
                    if (*act.kind == ipc::FrameKind::reply) replySentAt = Clock::now();
                    (void)ipc::send_frame((*c)->get(), *act.kind, act.body);
                }
            }
            // Keeps the connection open after the last act, so that a test can tell a client that
            // stops waiting by its own clock from one that is woken by the close. The connection
            // closes when c goes out of scope.
            std::this_thread::sleep_for(holdOpen);
        });
    }
    // Joins before the members are destroyed, since the thread uses the socket and the two result
    // fields. The destructor therefore lasts as long as the rest of the script and holdOpen, for
    // example close to 2 seconds with a hold of 2000ms.
    ~ScriptedHelper() { thread_.join(); }
    HelperConnection client() const { return HelperConnection::endpoint(dir_.socket()); }

    // The server thread writes this field and replySentAt before the reply or the close that ends
    // the client's call. Tests read them after that call has returned.
    std::optional<ipc::FrameKind> received;
    Clock::time_point replySentAt;

  private:
    // The order of these members matters: socket_ is opened at a path taken from dir_, so dir_
    // must be constructed first, and it is destroyed last.
    SocketDir dir_;
    ipc::Fd socket_;
    std::thread thread_;
};

Act reply(std::string body, std::chrono::milliseconds pause = 0ms) {
    return {ipc::FrameKind::reply, std::move(body), pause};
}
// The body is the bare name of a step, not JSON, so a test can also send a name that matches no
// step.
Act step(std::string body, std::chrono::milliseconds pause = 0ms) {
    return {ipc::FrameKind::stepStarted, std::move(body), pause};
}

const ActivationRequest kRequest{445, "BrantelTM", "timemachine", std::nullopt, std::nullopt};

// Runs each faulty script against all four calls of the client, because the text for an unreadable
// reply names the call while a missing answer and a refusal read the same for all of them.
TEST(HelperClient, FaultyAnswersBecomeTheirFailures) {
    auto none = [](auto&&) {};
    struct Case {
        std::vector<Act> script;
        ActivationFailure probe, activate, release, removal;
    };
    // Expected both when the connection closes without a reply and when a reply arrives with an
    // empty body: the client does not tell the two apart.
    const ActivationFailure noAnswer{Kind::helperUnavailable, "no answer from the helper"};
    const ActivationFailure traced{Kind::callerRefused, "it is traced by process 4242"};
    // Covers a refusal frame whose body does not decode, and also one that decodes to a kind that
    // is not accepted as a refusal of the caller. Kind::busy in the last case is such a kind.
    const ActivationFailure unreadableRefusal{Kind::helperUnavailable,
                                              "an unreadable refusal from the helper"};
    const std::vector<Case> cases{
        {{}, noAnswer, noAnswer, noAnswer, noAnswer},
        {{reply("")}, noAnswer, noAnswer, noAnswer, noAnswer},
        {{reply("garbage")},
         {Kind::helperUnavailable, "unreadable probe reply"},
         {Kind::helperUnavailable, "unreadable activation reply"},
         {Kind::helperUnavailable, "unreadable release reply"},
         {Kind::helperUnavailable, "unreadable removal reply"}},
        // The helper's refusal of this process is what the call fails with.
        {{{ipc::FrameKind::refused, encode(traced)}}, traced, traced, traced, traced},
        {{{ipc::FrameKind::refused, "garbage"}},
         unreadableRefusal,
         unreadableRefusal,
         unreadableRefusal,
         unreadableRefusal},
        {{{ipc::FrameKind::refused, encode(ActivationFailure{Kind::busy, ""})}},
         unreadableRefusal,
         unreadableRefusal,
         unreadableRefusal,
         unreadableRefusal},
    };
    for (const auto& c : cases) {
        {
            ScriptedHelper h(c.script);
            EXPECT_EQ(h.client().probe(kRequest).error(), c.probe);
        }
        {
            ScriptedHelper h(c.script);
            EXPECT_EQ(h.client().activate(kRequest, none).error(), c.activate);
        }
        {
            ScriptedHelper h(c.script);
            EXPECT_EQ(h.client().release().error(), c.release);
        }
        {
            ScriptedHelper h(c.script);
            EXPECT_EQ(h.client().removeComponents().error(), c.removal);
            // Checked here because a reply alone would not show which call was sent:
            // removeComponents must arrive as its own frame kind and not, say, as a release.
            EXPECT_EQ(h.received, ipc::FrameKind::removeComponents);
        }
    }
}

// Replies that are well-formed JSON but whose meaning depends on the call: what is missing, what
// takes precedence, and what is ignored.
TEST(HelperClient, RepliesAreReadAsTheirCallsSay) {
    auto none = [](auto&&) {};
    {
        // An empty object parses, so this is not the unreadable reply of the test above. It holds
        // neither a result nor a failure, and activate must not take that for success.
        ScriptedHelper h({reply("{}")});
        EXPECT_EQ(h.client().activate(kRequest, none).error(),
                  ActivationFailure(Kind::helperUnavailable, "empty activation reply"));
    }
    {
        // When a reply holds both a result and a failure, the failure wins, even though the result
        // says registered.
        ScriptedHelper h({reply(R"({"result":{"outcome":"registered","markersAdded":[],"stepsRun":[]},)"
                                R"("failure":{"kind":"seedMount","detail":"x"}})")});
        EXPECT_EQ(h.client().activate(kRequest, none).error(), ActivationFailure(Kind::seedMount, "x"));
    }
    {
        // The value of released does not decide the outcome: a reply that can be read and names no
        // failure counts as a successful release, even with false.
        ScriptedHelper h({reply(R"({"released":false})")});
        EXPECT_TRUE(h.client().release().ok());
    }
    {
        // A probe reply can carry its versions and a failure together. The failure becomes the
        // error of the call, so the caller does not get registered false as if it were an answer.
        ScriptedHelper h({reply(R"({"protocolVersion":5,"bundleVersion":"51","registered":false,)"
                                R"("failure":{"kind":"invalidRequest","detail":"port 0 is out of range"}})")});
        EXPECT_EQ(h.client().probe(kRequest).error(),
                  ActivationFailure(Kind::invalidRequest, "port 0 is out of range"));
    }
    {
        ScriptedHelper h({reply(R"({"protocolVersion":5,"bundleVersion":"51","registered":true})")});
        auto p = h.client().probe(kRequest);
        ASSERT_TRUE(p.ok());
        EXPECT_TRUE(p->registered);
        EXPECT_EQ(h.received, ipc::FrameKind::probe);
    }
}

// The reply of an activation that succeeded, shared by the tests about the wait after a reply.
const std::string kRegistered =
    R"({"result":{"outcome":"registered","markersAdded":[],"stepsRun":["seedMount"]}})";

// Checks that progress frames are delivered on both sides of the reply. One step comes before it,
// an unknown name is skipped without failing the call, and seedMount follows 20 ms after the
// reply.
TEST(HelperClient, ProgressBeforeAndJustAfterTheReplyArrivesBeforeActivateReturns) {
    std::mutex m;
    std::vector<ActivationStep> seen;
    auto record = [&](ActivationStep s) {
        // The lock lets the callback run on whichever thread the client reports progress from. The
        // comparison below reads seen without it, which relies on no progress arriving once
        // activate has returned.
        std::lock_guard lock(m);
        seen.push_back(s);
    };
    // The 300ms hold is longer than the wait being measured, so activate has to return by its own
    // clock and not because the connection closed.
    ScriptedHelper h({step("serverMarkers"), step("noSuchStep"), reply(kRegistered),
                      step("seedMount", 20ms)},
                     300ms);
    auto result = h.client().activate(kRequest, record);
    // Taken before any assertion, so that the time spent in the checks does not count towards the
    // measured wait.
    const auto returned = Clock::now();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(seen, (std::vector{ActivationStep::serverMarkers, ActivationStep::seedMount}));
    // The trailing step bought the extra wait: about 100 ms after the reply.
    EXPECT_GE(returned - h.replySentAt, 90ms);
}

// The counterpart of the test above: the wait after a reply with no progress behind it, and the
// absence of such a wait in a probe.
TEST(HelperClient, WithoutProgressActivateSettlesOnceAndOtherCallsDoNotWait) {
    {
        ScriptedHelper h({reply(kRegistered)}, 300ms);
        ASSERT_TRUE(h.client().activate(kRequest, [](ActivationStep) {}).ok());
        // Even with nothing behind the reply, activate lingers at least 45 ms in case a late step
        // arrives. The test above expects 90 ms, because there a trailing step extends the wait.
        EXPECT_GE(Clock::now() - h.replySentAt, 45ms);
    }
    {
        // A probe returns with its reply: a progress frame behind it and a connection held open
        // for 2 seconds do not hold it.
        ScriptedHelper h({reply(R"({"protocolVersion":5,"bundleVersion":"51","registered":false})"),
                          step("seedMount", 20ms)},
                         2000ms);
        ASSERT_TRUE(h.client().probe(kRequest).ok());
        // The bound is half of the 2000ms hold, so a probe that waited for the connection to close
        // would fail here, while a slow machine still has room. The destructor of h then waits out
        // the rest of the hold.
        EXPECT_LT(Clock::now() - h.replySentAt, 1000ms);
    }
}

// Two ways of having no helper: one that accepts and says hello but does not answer, and a path
// where no socket exists. Both must give the same failure.
TEST(HelperClient, SilentHelperIsBoundedAndNoHelperAnswersAtOnce) {
    {
        ScriptedHelper h({}, 1500ms);
        auto c = h.client();
        // Each client object has its own bounds, so the test can shorten this one. At 200ms it
        // runs out well before the helper closes after 1500ms, which makes the client's own limit
        // end the call.
        c.bounds.probe = 200ms;
        EXPECT_EQ(c.probe(kRequest).error(),
                  ActivationFailure(Kind::helperUnavailable, "no answer from the helper"));
    }
    SocketDir empty;
    auto c = HelperConnection::endpoint(empty.socket());
    EXPECT_EQ(c.release().error(), ActivationFailure(Kind::helperUnavailable, "no answer from the helper"));
    // A helper that does not answer is not current, so the application would have to install one.
    EXPECT_FALSE(c.helperIsCurrent(kRequest, {}));
    // With BRANTEL_LANE_RUN set to 1 in the environment passed in, the answer is true although
    // nothing listens. The environment is a parameter, so the test does not have to change that of
    // its own process.
    EXPECT_TRUE(c.helperIsCurrent(kRequest, {{"BRANTEL_LANE_RUN", "1"}}));
}

// Covers the three outcomes of waiting for the release at termination: the deadline passes first,
// the release is done at once, or it ends part way through the wait.
TEST(ActivationTerminate, WaitsForTheReleaseUpToTheDeadline) {
    auto measure = [](std::function<void()> action, double deadline) {
        ActivationTerminate::release = std::move(action);
        const auto start = Clock::now();
        ActivationTerminate::joinOnTerminateRelease(deadline);
        return Clock::now() - start;
    };
    // The release needs 2 seconds and the deadline is 0.3, so the wait must last until the
    // deadline. The 290ms leaves a little room for timer rounding. The action captures nothing, so
    // it does not depend on the stack of this test if it runs on after the wait.
    EXPECT_GE(measure([] { std::this_thread::sleep_for(2s); }, 0.3), 290ms);
    EXPECT_LT(measure([] {}, 5.0), 2s);
    // The release takes 200 ms against a deadline of 5 seconds. The lower bound shows that the
    // call waits for it, and the upper one that it returns when the release ends instead of using
    // up the deadline.
    const auto answered = measure([] { std::this_thread::sleep_for(200ms); }, 5.0);
    EXPECT_GE(answered, 195ms);
    EXPECT_LT(answered, 2s);
    // The default release: this test program carries no signature, so there is no connection
    // to make and the release ends at once.
    ActivationTerminate::release = ActivationTerminate::defaultRelease;
    const auto start = Clock::now();
    ActivationTerminate::joinOnTerminateRelease(6.0);
    // The limit is far below the deadline of 6 seconds, so a release that tried to connect and
    // waited for an answer would show up here.
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HelperClient, AnUnencodableRequestIsRefusedBeforeAnyConnection) {
    SocketDir empty;  // nobody listens: a connection attempt would say "no answer"
    ActivationRequest bad = kRequest;
    // These two bytes are not valid UTF-8, and JSON text has to be, so the request cannot be
    // encoded. The failure has to come from the client itself.
    bad.share = "\xff\xfe";
    const ActivationFailure unencodable{Kind::invalidRequest, "unencodable request"};
    auto c = HelperConnection::endpoint(empty.socket());
    EXPECT_EQ(c.probe(bad).error(), unencodable);
    EXPECT_EQ(c.activate(bad, [](ActivationStep) {}).error(), unencodable);
}

// Without a signature there is no team identifier to hold the helper against, so the client must
// not even offer a connection to the system helper, and installing must stop before anything is
// run with raised rights.
TEST(HelperClient, AnUnsignedApplicationHasNoSystemConnectionAndCannotBless) {
    EXPECT_EQ(HelperConnection::system().error(),
              ActivationFailure(Kind::unsupportedBuild, "no team identifier"));
    PrivilegedHelper::Options options;
    options.pkexec = "/bin/true";  // not set-user-id root: cannot raise anything
    options.appBundlePath = "/Applications/Brantel.app";
    EXPECT_EQ(PrivilegedHelper::install(options).error(),
              ActivationFailure(Kind::unsupportedBuild, "pkexec is not available"));
}

// The service behind an in-process listener with stand-in parts.
class ListenerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        parts_.isRegistered = [this](const ActivationRequest&) { return registered_.load(); };
        // The password returned here differs from engineSecret_, so usedSecret_ shows afterwards
        // whether an activation ran with the password of a fresh install or with the one the
        // engine already kept.
        parts_.install = [this](const ActivationRequest&, uint32_t)
            -> brantel_engine::Result<std::optional<std::string>, ActivationFailure> {
            if (installFails_) return brantel_engine::Err{kNoPayload};
            ++installs_;
            return std::optional<std::string>{"installer-secret"};
        };
        // Stands in for the engine: it notes who called and with which password, reports one step,
        // and then blocks as long as hold_ is set, so that a test can look at the helper in the
        // middle of an activation.
        parts_.activate = [this](const ActivationRequest& r, uint32_t uid,
                                 const ActivationEngine::Progress& p)
            -> brantel_engine::Result<ActivationResult, ActivationFailure> {
            {
                // This lock ends before p is called. p leads back into the service and the
                // listener, whose log callbacks take m_, and a std::mutex must not be locked twice
                // by the same thread.
                std::lock_guard lock(m_);
                usedSecret_ = r.secret;
                sessionUID_ = uid;
                ++activations_;
            }
            p(ActivationStep::serverMarkers);
            std::unique_lock lock(m_);
            // The wait is bounded, so a test that fails before it calls release() delays the run
            // by at most 5 seconds instead of hanging it.
            cv_.wait_for(lock, 5s, [this] { return !hold_; });
            return ActivationResult{outcome_, {}, {ActivationStep::serverMarkers}};
        };
        parts_.storeBackupPassword = [this](const std::string&, const std::string&,
                                            const std::string&, const std::string& secret) {
            std::lock_guard lock(m_);
            storedPasswords_.push_back(secret);
            return 0;
        };
        parts_.enginePort = [this] { return enginePort_; };
        // Knows a password for one account alone; another user gets none, just as when
        // engineSecret_ is empty.
        parts_.engineSecret = [this](const std::string& user) -> std::optional<std::string> {
            if (user != kRequest.user) return std::nullopt;
            return engineSecret_;
        };
        parts_.release = []() -> brantel_engine::Result<void, ActivationFailure> { return {}; };
        parts_.removeComponents = parts_.release;
        // The service and the listener log into the same list, so a test can look for a line
        // without knowing which of the two wrote it.
        service_ = std::make_unique<BrantelHelperService>(parts_, "51", [this](const std::string& l) {
            std::lock_guard lock(m_);
            logged_.push_back(l);
        });
        HelperListener::Config config;
        // Replaces the check of the connecting process. The uid comes from callerUid_, so one test
        // process can play several accounts, while the pid stays the real one of the connection.
        config.checkPeer = [this](const ipc::Peer& peer) {
            PeerCheck c;
            c.uid = callerUid_;  // a desktop user
            c.pid = peer.pid;
            // The flag is read anew at each check, so a process can pass when it connects and be
            // refused later on the same connection.
            if (peerChanged_) {
                std::lock_guard lock(m_);
                c.refusal = refusal_;
            }
            return c;
        };
        config.log = [this](const std::string& l) {
            std::lock_guard lock(m_);
            logged_.push_back(l);
        };
        config.ownerFile = ownerFile_;
        config.authority = [this](const Authority::Subject& subject, bool prompt) {
            std::lock_guard lock(m_);
            asked_.push_back({subject, prompt});
            // Changes the peer while the question to polkit is still open, so that a check made
            // after the answer sees a different result from the one made before it.
            if (changesWhileAsked_) peerChanged_ = true;
            return authority_;
        };
        // The scheduler below only stores the work it is given, so no idle timer fires during a
        // test. A test can still see that one was requested.
        std::vector<std::pair<double, HelperIdleExit::WorkItem>>* timers = &timers_;
        idle_ = HelperIdleExit::make(
            30, [timers](double d, HelperIdleExit::WorkItem w) { timers->emplace_back(d, std::move(w)); },
            [] {});
        // The listener takes over the listening socket but gets the service by reference. service_
        // is therefore declared before listener_, so that it is destroyed after it.
        listener_ = std::make_unique<HelperListener>(ipc::listen_at(dir_.socket()).value(), *service_,
                                                     idle_, config);
        serving_ = std::thread([this] { listener_->serve(); });
    }
    // The order matters. Releasing a held activation lets its call finish, stop() makes serve()
    // return so that the join can end, and the last wait covers calls still running, since they
    // use the fields of this fixture.
    void TearDown() override {
        release();
        listener_->stop();
        serving_.join();
        listener_->waitForCalls(5s);
    }
    void release() {
        // hold_ changes under the mutex that the waiting activation uses. Without it the
        // notification could fall between that thread's check of hold_ and its sleep, and be lost.
        std::lock_guard lock(m_);
        hold_ = false;
        cv_.notify_all();
    }
    HelperConnection client() { return HelperConnection::endpoint(dir_.socket()); }

    SocketDir dir_;
    BrantelHelperService::Parts parts_;
    std::unique_ptr<BrantelHelperService> service_;
    std::shared_ptr<HelperIdleExit> idle_;
    std::vector<std::pair<double, HelperIdleExit::WorkItem>> timers_;
    std::unique_ptr<HelperListener> listener_;
    std::thread serving_;
    // Atomic, like the other switches here that are read without m_, because the test's thread
    // writes them while the threads of the calls read them.
    std::atomic<bool> registered_{false};
    std::atomic<int> installs_{0};
    std::atomic<bool> installFails_{false};
    const ActivationFailure kNoPayload{Kind::daemonInstall, "no engine payload"};
    std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false;
    ActivationResult::Outcome outcome_ = ActivationResult::Outcome::registered;
    std::optional<std::string> usedSecret_;
    int activations_ = 0;
    // The installed engine: its port and the password it keeps for kRequest's account.
    std::optional<uint16_t> enginePort_ = 445;
    std::optional<std::string> engineSecret_ = "engine-secret";
    // Zero means that no activation has entered the engine yet. Tests may poll for that because
    // the fixture's default caller is 501, not root.
    uint32_t sessionUID_ = 0;
    std::vector<std::string> storedPasswords_;
    std::vector<std::string> logged_;
    std::atomic<uint32_t> callerUid_{501};
    // The peer stops being the signed application while polkit is asked.
    std::atomic<bool> changesWhileAsked_{false};
    std::atomic<bool> peerChanged_{false};
    std::string refusal_ = "it is no longer the signed application";
    std::optional<std::string> ownerFile_;
    // Refusal is the default, so a test that expects an authorized call has to say so.
    Authority::Answer authority_ = Authority::Answer::refused;
    // One entry for each question put to polkit: who was asked about, and whether polkit was
    // allowed to prompt the user.
    std::vector<std::pair<Authority::Subject, bool>> asked_;

    // Searches for part of a line, since log lines also hold pids and other text that differs from
    // run to run. It takes m_ itself, so the caller must not hold it.
    bool loggedLine(std::string_view part) {
        std::lock_guard lock(m_);
        for (const auto& l : logged_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ListenerFixture, WhileAnActivationRunsProbesAreAnsweredAndGatedCallsAreBusy) {
    // Set before any client connects, so no activation can read it at the same time.
    hold_ = true;
    ActivationRequest req = kRequest;
    req.appBundlePath = "/Applications/Brantel.app";
    std::vector<ActivationStep> steps;
    std::mutex sm;
    // Needs a thread of its own, because activate does not return until the held engine is
    // released further down.
    std::thread running([&] {
        auto r = client().activate(req, [&](ActivationStep s) {
            std::lock_guard lock(sm);
            steps.push_back(s);
        });
        EXPECT_TRUE(r.ok());
    });
    // Wait until the activation is inside the engine.
    for (int i = 0; i < 500 && sessionUID_ == 0; ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(m_);
        // The session uid given to the engine is the one from the peer check, 501, not the uid
        // this test program runs under.
        ASSERT_EQ(sessionUID_, 501u);
    }
    EXPECT_EQ(idle_->occupancy(), ListenerOccupancy::occupied(1));
    // A probe changes nothing, so it is answered beside the running activation. Release and
    // removal would alter what the activation is working on, and get busy at once instead of
    // waiting in line.
    auto probe = client().probe(kRequest);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->bundleVersion, "51");
    EXPECT_EQ(client().release().error(), ActivationFailure(Kind::busy, ""));
    EXPECT_EQ(client().removeComponents().error(), ActivationFailure(Kind::busy, ""));
    release();
    running.join();
    EXPECT_EQ(steps, (std::vector{ActivationStep::installEngine, ActivationStep::serverMarkers}));
    EXPECT_EQ(usedSecret_, "installer-secret");
    EXPECT_EQ(installs_, 1);
    // The next call is admitted; an endpoint carries no version, so protocol 5 is current.
    EXPECT_TRUE(client().release().ok());
    EXPECT_TRUE(client().helperIsCurrent(kRequest, {}));
    // The client has its reply before the helper is done with the connection, so the count is
    // stable only after this wait. Going back to empty is what schedules idle work, hence the
    // check on timers_.
    listener_->waitForCalls(5s);
    EXPECT_EQ(idle_->occupancy(), ListenerOccupancy::empty());
    EXPECT_FALSE(timers_.empty());
}

// Only the engine the helper installs is activated, always with its own password: a request
// that names another port, or a password that is not the engine's, is refused before anything
// is installed or run; without a bundle nothing is installed.
TEST_F(ListenerFixture, OnlyTheInstalledEngineIsActivatedWithItsOwnPassword) {
    // One request and one state of the installed engine, with the result they must give together.
    struct Row {
        const char* name;
        int64_t port;
        std::optional<std::string> secret;
        bool bundle;
        std::optional<uint16_t> enginePort;
        std::optional<std::string> engineSecret;
        std::optional<ActivationFailure> failure;  // none: activated with `used`
        std::optional<std::string> used = std::nullopt;
    };
    const std::string engine = "engine-secret";
    // The checks can be told apart by combining rows. An empty password counts as none. With an
    // install, a password in the request is still compared with the engine's old one, but the
    // activation then uses the new one. A missing engine password matters only if there is
    // something to compare or nothing was installed to replace it.
    const Row rows[] = {
        {"no password", 445, std::nullopt, false, 445, engine, std::nullopt, engine},
        {"an empty password", 445, "", false, 445, engine, std::nullopt, engine},
        {"the engine's password", 445, engine, false, 445, engine, std::nullopt, engine},
        {"the engine's password and an install", 445, engine, true, 445, engine, std::nullopt,
         "installer-secret"},
        {"another password", 445, "caller-secret", false, 445, engine,
         ActivationFailure{Kind::invalidRequest,
                           "the password in the request is not the installed engine's"}},
        {"another password and an install", 445, "caller-secret", true, 445, engine,
         ActivationFailure{Kind::invalidRequest,
                           "the password in the request is not the installed engine's"}},
        {"another port", 1445, std::nullopt, true, 445, engine,
         ActivationFailure{Kind::invalidRequest,
                           "port 1445 is not the installed engine's port 445"}},
        {"no known port", 445, std::nullopt, true, std::nullopt, engine,
         ActivationFailure{Kind::engineNotReady, "the installed engine's port is not known"}},
        {"no password to compare with", 445, engine, true, 445, std::nullopt,
         ActivationFailure{Kind::engineNotReady,
                           "the installed engine keeps no password for timemachine"}},
        {"no password to use", 445, std::nullopt, false, 445, std::nullopt,
         ActivationFailure{Kind::engineNotReady,
                           "the installed engine keeps no password for timemachine"}},
        {"an install and no password to compare with", 445, std::nullopt, true, 445, std::nullopt,
         std::nullopt, "installer-secret"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        enginePort_ = row.enginePort;
        engineSecret_ = row.engineSecret;
        // The fixture lives through all rows and its counters keep growing, so each row compares
        // against its own starting values.
        const int installsBefore = installs_;
        const int activationsBefore = activations_;
        // Cleared so that a password left over from the previous row cannot satisfy the check at
        // the end of this one.
        usedSecret_.reset();
        ActivationRequest req = kRequest;
        req.port = row.port;
        req.secret = row.secret;
        if (row.bundle) req.appBundlePath = "/Applications/Brantel.app";
        std::vector<ActivationStep> steps;
        auto r = client().activate(req, [&](ActivationStep s) { steps.push_back(s); });
        if (row.failure) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *row.failure);
            // No step at all may be reported on a refusal: installEngine would be the first, and
            // its absence shows that the refusal came before the install began.
            EXPECT_TRUE(steps.empty());
            EXPECT_EQ(installs_, installsBefore);
            EXPECT_EQ(activations_, activationsBefore);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().detail;
        EXPECT_EQ(installs_, installsBefore + (row.bundle ? 1 : 0));
        EXPECT_EQ(steps.front(),
                  row.bundle ? ActivationStep::installEngine : ActivationStep::serverMarkers);
        EXPECT_EQ(usedSecret_, row.used);
    }
}

// An install gives the engine a new password. When the activation then finds everything already
// active, the password stored for Time Machine would still be the old one, so the service has to
// store the new one itself.
TEST_F(ListenerFixture, AlreadyActiveAfterAnInstallStoresTimeMachinesPassword) {
    outcome_ = ActivationResult::Outcome::alreadyActive;
    ActivationRequest req = kRequest;
    req.appBundlePath = "/Applications/Brantel.app";
    auto r = client().activate(req, [](ActivationStep) {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->outcome, ActivationResult::Outcome::alreadyActive);
    EXPECT_EQ(storedPasswords_, std::vector<std::string>{"installer-secret"});
    // The same request without a bundle installs nothing, so the engine's password stays as it was
    // and the list must not grow beyond its one entry.
    req.appBundlePath.reset();
    ASSERT_TRUE(client().activate(req, [](ActivationStep) {}).ok());
    EXPECT_EQ(storedPasswords_.size(), 1u);  // nothing installed: nothing new to store
}

TEST_F(ListenerFixture, RequestLimitAndInvalidRequests) {
    // A request of exactly 4096 bytes is read; one of 4097 is not.
    std::string base = R"({"port":445,"share":"BrantelTM","user":"timemachine","pad":")";
    // The padding is what remains after the base and the two closing characters, a quote and a
    // brace: base + (4096 - base - 2) + 2 = 4096. The extra member pad is not part of a request,
    // and the reader has to ignore it.
    std::string exact = base + std::string(4096 - base.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), 4096u);
    std::string over = base + std::string(4097 - base.size() - 2, 'x') + "\"}";
    // Speaks the protocol by hand, because the client encodes its requests itself and could not
    // send a document of a chosen length.
    auto raw = [&](const std::string& body) {
        auto c = ipc::connect_to(dir_.socket()).value();
        auto f = ipc::receive_frame(c.get(), Clock::now() + 5s);
        EXPECT_EQ(f.value().kind, ipc::FrameKind::hello);
        // The nonce is added to the document here, so the frame is longer than 4096 bytes even in
        // the accepted case. The limit applies to the document without the nonce.
        EXPECT_TRUE(ipc::send_frame(c.get(), ipc::FrameKind::probe, ipc::call_body(f->body, body)).ok());
        f = ipc::receive_frame(c.get(), Clock::now() + 5s);
        return decode<ProbeReply>(f.value().body).value();
    };
    registered_ = true;
    auto read = raw(exact);
    EXPECT_FALSE(read.failure);
    EXPECT_TRUE(read.registered);
    auto refused = raw(over);
    EXPECT_EQ(refused.failure, ActivationFailure(Kind::invalidRequest, "unreadable request"));
    EXPECT_FALSE(refused.registered);
    EXPECT_EQ(refused.protocolVersion, 5);
    EXPECT_EQ(refused.bundleVersion, "51");

    ActivationRequest bad = kRequest;
    bad.port = 0;
    EXPECT_EQ(client().activate(bad, [](ActivationStep) {}).error(),
              ActivationFailure(Kind::invalidRequest, "port 0 is out of range"));
    // The log is shared with the helper's threads. It must hold exactly one line: the failed
    // activation is logged, while the unreadable probe before it is not.
    std::lock_guard lock(m_);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0], "brantel-helper: activation failed: invalidRequest: port 0 is out of range");
}

// A call is served only when the process that connected sends it after the helper's hello,
// carrying that hello's nonce: a frame queued before the hello, one with another nonce, or one
// that another process sends on the connection gets no answer and a refusal in the log.
TEST_F(ListenerFixture, OnlyTheConnectingProcessCallsAndOnlyAfterTheHello) {
    const std::string document = R"({"port":445,"share":"BrantelTM","user":"timemachine"})";
    // The first two send a frame that cannot carry the right nonce, the third sends a correct
    // frame from the wrong process, and the last is the control case that must be answered.
    enum class Sender { beforeHello, otherNonce, otherProcess, itself };
    struct Row {
        Sender sender;
        const char* refusal;  // none: answered
    };
    const Row rows[] = {
        {Sender::beforeHello, "does not carry the nonce of this connection's hello"},
        {Sender::otherNonce, "does not carry the nonce of this connection's hello"},
        {Sender::otherProcess, "it sent a call on the connection of process"},
        {Sender::itself, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.sender));
        {
            std::lock_guard lock(m_);
            logged_.clear();
        }
        auto c = ipc::connect_to(dir_.socket()).value();
        if (row.sender == Sender::beforeHello) {
            // Sent before the hello has been read, so the nonce cannot be known yet and the bare
            // document goes out.
            ASSERT_TRUE(ipc::send_frame(c.get(), ipc::FrameKind::probe, document).ok());
        }
        auto hello = ipc::receive_frame(c.get(), Clock::now() + 5s);
        ASSERT_TRUE(hello.ok());
        ASSERT_EQ(hello->kind, ipc::FrameKind::hello);
        ASSERT_EQ(hello->body.size(), ipc::kNonceBytes);
        if (row.sender == Sender::otherNonce) {
            // A nonce of the right form but not the one this connection was given, so the mere
            // presence of a nonce is not enough to pass.
            ASSERT_TRUE(ipc::send_frame(c.get(), ipc::FrameKind::probe,
                                        ipc::call_body(ipc::new_nonce(), document))
                            .ok());
        }
        if (row.sender == Sender::itself) {
            ASSERT_TRUE(
                ipc::send_frame(c.get(), ipc::FrameKind::probe, ipc::call_body(hello->body, document))
                    .ok());
        }
        if (row.sender == Sender::otherProcess) {
            // The frame is built before the fork: the child only sends it and ends.
            const std::string frame = std::string(1, static_cast<char>(ipc::FrameKind::probe)) +
                                      ipc::call_body(hello->body, document);
            // The child inherits the connected socket and knows the right nonce, so only the
            // sender's identity on the message gives it away. The program has other threads
            // running, so the child may use nothing but async-signal-safe calls, here send and
            // _exit.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const ssize_t sent = ::send(c.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
                ::_exit(sent == static_cast<ssize_t>(frame.size()) ? 0 : 1);
            }
            int status = 0;
            // Waiting for the child makes sure that its frame was sent before the answer is read,
            // and status 0 confirms that all of it went out. Otherwise a failed send could look
            // like the expected silence.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_EQ(status, 0);
        }
        auto answer = ipc::receive_frame(c.get(), Clock::now() + 5s);
        if (!row.refusal) {
            ASSERT_TRUE(answer.ok());
            EXPECT_EQ(answer->kind, ipc::FrameKind::reply);
            EXPECT_TRUE(decode<ProbeReply>(answer->body).ok());
            continue;
        }
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, ipc::Error::Kind::closed);
        // The connection may close before the refusal has been written to the log, so the test
        // waits for the call to end before it searches there.
        listener_->waitForCalls(5s);
        EXPECT_TRUE(loggedLine(row.refusal)) << row.refusal;
    }
}

// A caller the check refuses is told why (one line, whatever bytes the reason holds) and the
// application sees that refusal, not a helper to bless again.
TEST_F(ListenerFixture, ARefusedCallerIsToldWhy) {
    // Set before the first connection, so these callers are refused from the start and not in the
    // middle of a call.
    peerChanged_ = true;
    const ActivationFailure refused{Kind::callerRefused, "its environment sets LD_LIBRARY_PATH"};
    refusal_ = refused.detail;
    EXPECT_EQ(client().probe(kRequest).error(), refused);
    EXPECT_EQ(client().activate(kRequest, [](ActivationStep) {}).error(), refused);
    EXPECT_EQ(client().removeComponents().error(), refused);
    // A refusal has to come back as an error. If it were reported as a helper that is not current,
    // the application would install the helper again, which cannot cure the refusal.
    auto judged = client().currency(kRequest, {});
    ASSERT_FALSE(judged.ok()) << "a refused caller was told to bless the helper again";
    EXPECT_EQ(judged.error(), refused);
    EXPECT_EQ(activations_, 0);
    EXPECT_EQ(refused.userMessage(),
              "Brantel's setup helper will not work with Brantel as it runs now: its environment "
              "sets LD_LIBRARY_PATH. Quit Brantel, open it again the usual way, and try again.");
    // A path can hold any byte except zero, and this one has a newline and 0xff, which is not
    // UTF-8. Both must arrive as visible escapes, so that the reason stays on one line and can be
    // encoded.
    refusal_ = "it runs code from /home/u/lib\n\xff.so, which root does not own alone";
    EXPECT_EQ(client().probe(kRequest).error(),
              ActivationFailure(Kind::callerRefused,
                                "it runs code from /home/u/lib\\n\\xff.so, which root does not own "
                                "alone"));
}

// Whose setup it is: root and the owner are served; another account is refused with the owner's
// name unless polkit authorizes it, and so is every account but root while no owner is recorded
// or the record cannot be trusted; an authorized activation of an unowned setup claims it once it
// succeeded, and an authorized removal clears the owner.
class OwnedListenerFixture : public ListenerFixture {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the owner record must be root's";
        // Must be set before the base SetUp, which copies it into the listener's configuration.
        ownerFile_ = folder_.path() + "/owner";
        ListenerFixture::SetUp();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a skip in SetUp. Without this check the base version
        // would use a listener and a thread that were not created.
        if (::geteuid() == 0) ListenerFixture::TearDown();
    }
    // Kept apart from the socket's directory, so the owner record does not share a folder whose
    // mode a test loosens.
    SocketDir folder_;
};

TEST_F(OwnedListenerFixture, TheOwnerAndRootAreServedAndOthersOnlyWithPolkit) {
    const OwnerRecord record(*ownerFile_);
    // Uses the same helper function as the service for the name of account 501, so the test passes
    // whether or not the machine has such an account.
    const std::string otherAccount =
        ActivationFailure(Kind::otherAccount, accountNameOrNumber(501)).userMessage();
    // What lies at the record's path before the call; all but absent name 501.
    enum class Record { absent, owner, notRoots, groupWritable, garbage, link };
    enum class Call { probe, activate, release, remove };
    struct Row {
        Record before;
        uint32_t caller;
        Call call;
        Authority::Answer polkit;
        std::optional<bool> asked;  // polkit asked, and whether it may prompt; none: not asked
        std::optional<ActivationFailure> failure;  // none: served
        std::optional<uint32_t> after;             // the owner after the call, when it reads
        bool installFails = false;
    };
    using A = Authority::Answer;
    using R = Record;
    // The three refusals differ in whom they name: the recorded owner, root while there is no
    // owner, and unknown when the record cannot be trusted.
    const ActivationFailure owners{Kind::otherAccount, accountNameOrNumber(501)};
    const ActivationFailure nobodys{Kind::otherAccount, accountNameOrNumber(0)};
    const ActivationFailure unknown{Kind::otherAccount, "unknown"};
    // Release is the one call for which polkit may not prompt; the others pass true. An authorized
    // activation sets the owner if there was none, but leaves an existing owner in place, and a
    // failed install claims nothing. Removal clears the record when another account was
    // authorized, not when the owner or root removes.
    const Row rows[] = {
        {R::owner, 501, Call::remove, A::refused, std::nullopt, std::nullopt, 501},
        {R::owner, 0, Call::remove, A::refused, std::nullopt, std::nullopt, 501},
        {R::owner, 502, Call::probe, A::refused, true, owners, 501},
        {R::owner, 502, Call::activate, A::unavailable, true, owners, 501},
        {R::owner, 502, Call::release, A::refused, false, owners, 501},
        {R::owner, 502, Call::remove, A::refused, true, owners, 501},
        {R::owner, 502, Call::activate, A::authorized, true, std::nullopt, 501},
        {R::owner, 502, Call::remove, A::authorized, true, std::nullopt, std::nullopt},
        // Nobody owns the setup: root alone is served without asking.
        {R::absent, 0, Call::release, A::refused, std::nullopt, std::nullopt, std::nullopt},
        {R::absent, 501, Call::probe, A::refused, true, nobodys, std::nullopt},
        {R::absent, 501, Call::release, A::unavailable, false, nobodys, std::nullopt},
        {R::absent, 501, Call::remove, A::refused, true, nobodys, std::nullopt},
        {R::absent, 501, Call::activate, A::refused, true, nobodys, std::nullopt},
        {R::absent, 501, Call::activate, A::authorized, true, ActivationFailure(Kind::daemonInstall, "no engine payload"),
         std::nullopt, true},
        {R::absent, 501, Call::activate, A::authorized, true, std::nullopt, 501},
        // A record that cannot be trusted names nobody: root alone is served without asking.
        {R::notRoots, 0, Call::probe, A::refused, std::nullopt, std::nullopt, std::nullopt},
        {R::notRoots, 501, Call::probe, A::refused, true, unknown, std::nullopt},
        {R::groupWritable, 501, Call::remove, A::refused, true, unknown, std::nullopt},
        {R::garbage, 501, Call::activate, A::authorized, true, std::nullopt, std::nullopt},
        {R::link, 501, Call::release, A::unavailable, false, unknown, std::nullopt},
    };
    const std::string elsewhere = folder_.path() + "/elsewhere";
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.before)) + ": " + std::to_string(row.caller) +
                     " call " + std::to_string(static_cast<int>(row.call)));
        // Each row starts without a record. A link left by an earlier row and the file it points
        // to must both go, or the next record would not be a fresh one.
        record.clear();
        std::filesystem::remove(elsewhere);
        switch (row.before) {
            case Record::absent:
                break;
            case Record::owner:
            case Record::notRoots:
            case Record::groupWritable:
                ASSERT_TRUE(record.record(501).ok());
                if (row.before == Record::notRoots) {
                    // The content is still a valid record of 501. What makes it untrusted is that
                    // its owner is no longer root, so that account could have written it.
                    ASSERT_EQ(::chown(ownerFile_->c_str(), 501, 501), 0);
                }
                if (row.before == Record::groupWritable) {
                    ASSERT_EQ(::chmod(ownerFile_->c_str(), 0664), 0);
                }
                break;
            case Record::garbage:
                std::ofstream(*ownerFile_) << "someone\n";
                break;
            case Record::link:
                // The file behind the link is a perfectly good record, so a refusal in this row
                // can come only from the link itself.
                ASSERT_TRUE(OwnerRecord(elsewhere).record(501).ok());
                std::filesystem::create_symlink(elsewhere, *ownerFile_);
                break;
        }
        callerUid_ = row.caller;
        installFails_ = row.installFails;
        {
            std::lock_guard lock(m_);
            authority_ = row.polkit;
            asked_.clear();
        }
        const int installsBefore = installs_;
        std::optional<ActivationFailure> failure;
        ActivationRequest req = kRequest;
        // With a bundle, each activation that gets past the ownership check tries to install, so
        // installs_ shows whether a refused one got that far.
        req.appBundlePath = "/Applications/Brantel.app";
        switch (row.call) {
            case Call::probe:
                if (auto r = client().probe(req); !r.ok()) failure = r.error();
                break;
            case Call::activate:
                if (auto r = client().activate(req, [](ActivationStep) {}); !r.ok()) failure = r.error();
                break;
            case Call::release:
                if (auto r = client().release(); !r.ok()) failure = r.error();
                break;
            case Call::remove:
                if (auto r = client().removeComponents(); !r.ok()) failure = r.error();
                break;
        }
        EXPECT_EQ(failure, row.failure);
        if (row.failure && row.failure->kind == Kind::otherAccount) {
            EXPECT_EQ(installs_, installsBefore);
        }
        // Held to the end of the row, as asked_ is shared with the listener's threads.
        std::lock_guard lock(m_);
        if (row.asked) {
            ASSERT_EQ(asked_.size(), 1u);
            EXPECT_EQ(asked_[0].first.uid, row.caller);
            // The client runs in this process, so its pid is the connected one. The start time
            // goes with it because a pid can be reused, and polkit needs both to mean the same
            // process.
            EXPECT_EQ(asked_[0].first.pid, ::getpid());
            EXPECT_GT(asked_[0].first.startTime, 0u);
            EXPECT_EQ(asked_[0].second, *row.asked);
        } else {
            EXPECT_TRUE(asked_.empty());
        }
        auto owner = record.read();
        if (row.before == Record::owner || row.before == Record::absent) {
            ASSERT_TRUE(owner.ok()) << owner.error();
            EXPECT_EQ(*owner, row.after);
        } else {
            // Also holds for the authorized activation over the garbage record: it is served, but
            // it must not overwrite a record it could not read.
            EXPECT_FALSE(owner.ok()) << "an untrusted record was replaced";
        }
    }
    EXPECT_NE(otherAccount.find("belongs to another account (" + accountNameOrNumber(501) + ")"),
              std::string::npos);

    // Of two claims, the first stays.
    record.clear();
    EXPECT_EQ(record.claim(501).value(), 501u);
    // claim returns the owner that stands afterwards, so the second caller learns that 501 holds
    // the setup and does not replace it.
    EXPECT_EQ(record.claim(502).value(), 501u);
    EXPECT_EQ(record.read().value(), std::optional<uint32_t>(501));
}

// Another account's silent connections hold no more than their share of the slots: root (and
// the owner) still find one, and the refusals are logged without a line for each.
TEST_F(OwnedListenerFixture, AnotherAccountCannotTakeEverySlot) {
    ASSERT_TRUE(OwnerRecord(*ownerFile_).record(501).ok());
    // mkdtemp makes the directory accessible to its owner alone. Search permission for others lets
    // the children reach the socket after they have become uid 502.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    const std::string path = dir_.socket();
    // More holders than there are slots in total, so without a share per account they would fill
    // the listener and leave root none.
    const int holders = HelperListener::kMaxConnections + 2;
    // Each child writes one byte into results to tell how it fared. Nothing is written into go:
    // the parent closes it to let all children end at once.
    int results[2], go[2];
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < holders; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Connects as another account, takes the hello and sends nothing until told to end.
            ::close(results[0]);
            ::close(go[1]);
            // The three answers are x when the child could not change its account, h when it
            // received the hello and so holds a slot, and c when the connection was refused or
            // closed.
            char seen = 'x';
            // The group has to change first, because after giving up uid 0 the process may no
            // longer be allowed to change it.
            if (::setresgid(502, 502, 502) == 0 && ::setresuid(502, 502, 502) == 0) {
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                // Copies at most one byte less than the array. addr was zeroed, so the path stays
                // terminated.
                std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
                // A receive limit of 10 seconds, so a child that is neither greeted nor closed
                // still reports c and the parent's read does not hang.
                timeval bound{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                char frame[64];
                seen = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                               ::recv(fd, frame, sizeof frame, 0) > 0 &&
                               frame[0] == static_cast<char>(ipc::FrameKind::hello)
                           ? 'h'
                           : 'c';
            }
            (void)!::write(results[1], &seen, 1);
            // Blocks while the parent keeps its end of go open, and so keeps the connection open.
            // Closing that end wakes the child with an end of file.
            char c = 0;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(results[1]);
    ::close(go[0]);
    int held = 0, closed = 0;
    for (int i = 0; i < holders; ++i) {
        char seen = 0;
        // Reading one byte from each child also serves as the barrier: after the loop all of them
        // have connected or been refused. The parent has closed its own write end, so if children
        // die without writing, read returns 0 instead of blocking.
        ASSERT_EQ(::read(results[0], &seen, 1), 1);
        ASSERT_NE(seen, 'x') << "a holder could not become another account";
        (seen == 'h' ? held : closed)++;
    }
    // Root's call is answered while they hold their connections.
    auto probe = client().probe(kRequest);
    ::close(go[1]);
    // Collects the children before any check that might end the test early, so that none is left
    // behind holding a connection.
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    ::close(results[0]);
    EXPECT_TRUE(probe.ok()) << probe.error().detail;
    EXPECT_EQ(held, HelperListener::kOtherAccountConnections);
    std::lock_guard lock(m_);
    const auto lines = std::count_if(logged_.begin(), logged_.end(), [](const std::string& l) {
        return l.find("refused a connection of uid 502") != std::string::npos;
    });
    EXPECT_GE(lines, 1);
    // Fewer lines than refusals shows that they are logged together, while the check before it
    // makes sure that they are not dropped altogether.
    EXPECT_LT(lines, closed);
}

TEST_F(OwnedListenerFixture, AProcessThatChangesWhilePolkitIsAskedIsRefused) {
    ASSERT_TRUE(OwnerRecord(*ownerFile_).record(501).ok());
    // Not the recorded owner, so the call has to go through polkit, and that question is the
    // moment at which the peer changes.
    callerUid_ = 502;
    {
        std::lock_guard lock(m_);
        authority_ = Authority::Answer::authorized;
    }
    changesWhileAsked_ = true;
    ActivationRequest req = kRequest;
    req.appBundlePath = "/Applications/Brantel.app";
    auto r = client().activate(req, [](ActivationStep) {});
    // The positive answer from polkit must not count once the process has changed. The peer is
    // checked again after the answer, so nothing is installed and the log does not even say that
    // uid 502 was authorized.
    EXPECT_EQ(r.error(),
              ActivationFailure(Kind::callerRefused, "it is no longer the signed application"));
    EXPECT_EQ(installs_, 0);
    EXPECT_TRUE(loggedLine("it is no longer the signed application"));
    EXPECT_FALSE(loggedLine("polkit authorized uid 502"));
}

TEST(HelperOwnership, RecordsPolkitAndItsPolicy) {
    EXPECT_EQ(OwnerRecord::parse("1000\n"), 1000u);
    // A record must be a plain decimal number that fits 32 bits: a sign, a leading space or a
    // stray letter spoils it, and 99999999999 is above the largest value, 4294967295.
    for (const char* bad : {"", "\n", "-1\n", "10x\n", "99999999999\n", " 1\n"})
        EXPECT_EQ(OwnerRecord::parse(bad), std::nullopt) << bad;
    // The subject is handed over as pid, start time and uid joined by commas, so 4242, 987654 and
    // 1001 become one argument. Without permission to prompt the last flag is left out, and four
    // arguments remain.
    EXPECT_EQ(Authority::pkcheckArguments({4242, 987654, 1001}, true),
              (std::vector<std::string>{"--action-id", "com.brantel.helper.manage", "--process",
                                        "4242,987654,1001", "--allow-user-interaction"}));
    EXPECT_EQ(Authority::pkcheckArguments({1, 2, 3}, false).size(), 4u);
    struct Row {
        RunOutcome ran;
        Authority::Answer answer;
    };
    // Exit code 0 authorizes, 1 to 3 are refusals, and 127 or a program that could not be started
    // means that polkit gave no answer. The sixth row shows that code 0 alone is not enough: with
    // the last member set, the result is not taken as an authorization.
    const Row rows[] = {
        {CommandResult{0, "", false}, Authority::Answer::authorized},
        {CommandResult{1, "Not authorized.", false}, Authority::Answer::refused},
        {CommandResult{2, "", false}, Authority::Answer::refused},
        {CommandResult{3, "", false}, Authority::Answer::refused},
        {CommandResult{127, "no polkitd", false}, Authority::Answer::unavailable},
        {CommandResult{0, "", true}, Authority::Answer::unavailable},
        {brantel_engine::Err{RunnerError{RunnerError::Kind::cannotStart, "missing"}},
         Authority::Answer::unavailable},
    };
    for (const auto& row : rows) EXPECT_EQ(Authority::answerOf(row.ran), row.answer);
    const std::string policy = Authority::policy();
    EXPECT_NE(policy.find("<action id=\"com.brantel.helper.manage\">"), std::string::npos);
    EXPECT_NE(policy.find("<allow_any>auth_admin</allow_any>"), std::string::npos);
}

// What counts as code the process's user could have written, from the kernel's view of its
// mappings (as smaps writes them).
TEST(HelperIpc, CodeFromFilesOnlyRootWritesOrTheExecutableItself) {
    // Seven mappings in the kernel's format, with some attribute lines between them that belong to
    // the mapping above. The rows below refer to them by index: the executable, libc, a library in
    // a home directory, two without a file, the heap and the vdso.
    const std::string smaps =
        "55d0c0a00000-55d0c0a40000 r-xp 00002000 08:01 1311 /opt/Brantel.app/Contents/MacOS/brantel\n"
        "Size:                256 kB\n"
        "Anonymous:             0 kB\n"
        "7f10a0000000-7f10a0100000 r-xp 00028000 08:01 2222 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
        "Anonymous:             8 kB\n"
        "7f10b0000000-7f10b0001000 r-xp 00001000 00:1f 3333 /home/ada/inject.so\n"
        "7f10c0000000-7f10c0010000 rwxp 00000000 00:00 0 \n"
        "7f10d0000000-7f10d0010000 r-xp 00000000 00:00 0 \n"
        "7f10e0000000-7f10e0010000 rw-p 00000000 00:00 0 [heap]\n"
        "7ffd1000a000-7ffd1000c000 r-xp 00000000 00:00 0 [vdso]\n";
    const auto maps = ipc::parse_maps(smaps);
    ASSERT_EQ(maps.size(), 7u);
    EXPECT_EQ(maps[0].path, "/opt/Brantel.app/Contents/MacOS/brantel");
    // The Anonymous line counts pages that no longer match the file. Its 8 kB become 8192 bytes
    // here, and they are what later makes libc count as changed in memory although root owns its
    // file.
    EXPECT_EQ(maps[1].changedBytes, 8u * 1024);
    EXPECT_EQ(maps[2].inode, 3333u);
    EXPECT_FALSE(maps[5].executable);

    // The members are whether the file is the process's own executable, the uid of its owner, and
    // its mode. 0100755 is a regular file that its owner alone may write.
    const ipc::MappedFile own{true, 1000, 0100755};
    const ipc::MappedFile rootOnly{false, 0, 0100755};
    const ipc::MappedFile users{false, 1000, 0100755};
    // Owned by root, but the group may write it (the 020 bit in 0775), so root is not the only one
    // who can change the code. The next one is the same with the write bit for others in 0757.
    const ipc::MappedFile groupWritable{false, 0, 0100775};
    const ipc::MappedFile othersWritable{false, 0, 0100757};
    struct Row {
        size_t mapping;
        std::optional<ipc::MappedFile> file;
        const char* why;  // none: not foreign
    };
    // The same mapping appears with different files, to show what decides: the executable passes
    // as itself even when uid 1000 owns it, but a file of that user mapped at the same place does
    // not. A changed mapping is foreign even if its file is root's.
    const Row rows[] = {
        {0, own, nullptr},  // the signed executable, wherever it lies and whoever owns it
        {0, rootOnly, nullptr},
        {0, users, "which root does not own alone"},
        {1, rootOnly, "was changed in memory"},
        {2, users, "it runs code from /home/ada/inject.so, which root does not own alone"},
        {2, groupWritable, "which root does not own alone"},
        {2, othersWritable, "which root does not own alone"},
        {2, std::nullopt, "a file that cannot be inspected"},
        {3, std::nullopt, "writable and executable"},
        {4, std::nullopt, "code that no file holds"},
        {5, std::nullopt, nullptr},  // not executable
        {6, std::nullopt, nullptr},  // the kernel's own page
    };
    for (const auto& row : rows) {
        auto why = ipc::foreign_code(maps[row.mapping], row.file);
        if (!row.why) {
            EXPECT_FALSE(why) << row.mapping << ": " << *why;
        } else {
            ASSERT_TRUE(why) << row.mapping;
            EXPECT_NE(why->find(row.why), std::string::npos) << *why;
        }
    }
    // This test program, as the kernel sees it: nothing foreign.
    auto mine = ipc::exposure_of(::getpid(), ::geteuid());
    // Runs the check on a real process, so the parser also meets what the running kernel writes
    // and not only the sample above.
    ASSERT_TRUE(mine.ok()) << mine.error().text;
    EXPECT_TRUE(mine->foreignCode.empty()) << mine->foreignCode.front();
}

TEST(HelperIpc, FramesOverTheLimitAreRefused) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one frame and an oversized
    // message can be recognized as such.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    ipc::Fd a(pair[0]), b(pair[1]);
    // The limit includes the byte for the kind. A body of kMaxFrame bytes is therefore one too
    // many, and kMaxFrame - 1 is the longest that fits.
    EXPECT_EQ(ipc::send_frame(a.get(), ipc::FrameKind::probe, std::string(ipc::kMaxFrame, 'x')).error().kind,
              ipc::Error::Kind::tooLong);
    ASSERT_TRUE(ipc::send_frame(a.get(), ipc::FrameKind::probe, std::string(ipc::kMaxFrame - 1, 'x')).ok());
    auto f = ipc::receive_frame(b.get(), Clock::now() + 1s);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->body.size(), ipc::kMaxFrame - 1);
    // A bigger datagram straight on the socket is seen as too long.
    std::string big(ipc::kMaxFrame + 10, '\x01');
    // Goes around send_frame, which would refuse this length itself, so that the receiver's own
    // check is what gets tested.
    ASSERT_EQ(::send(a.get(), big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    EXPECT_EQ(ipc::receive_frame(b.get(), Clock::now() + 1s).error().kind, ipc::Error::Kind::tooLong);
    // Assigning an empty Fd closes the sending end. The receiver must report this as closed, not
    // as an empty frame or a timeout.
    a = ipc::Fd();
    EXPECT_EQ(ipc::receive_frame(b.get(), Clock::now() + 1s).error().kind, ipc::Error::Kind::closed);
}

}  // namespace

namespace {

// Checks which things at the socket's path may be replaced when a listener starts: a socket file
// with nobody behind it, but neither a live listener nor a file of another type.
TEST(HelperIpc, OnlyAStaleSocketOfOurOwnIsReplaced) {
    SocketDir dir;
    const std::string path = dir.socket();
    {
        auto first = ipc::listen_at(path);
        ASSERT_TRUE(first.ok());
        // The failed attempt must leave the first listener's socket alone; first stays open until
        // the end of this block.
        EXPECT_FALSE(ipc::listen_at(path).ok());  // somebody listens there
    }
    // The listener is gone; its socket file stays and is replaced.
    ASSERT_TRUE(std::filesystem::exists(path));
    // Closing a Unix socket does not remove its file, so after a helper has ended the path is
    // still taken. Without the replacement, the next start would fail because the address is in
    // use.
    EXPECT_TRUE(ipc::listen_at(path).ok());
    std::filesystem::remove(path);
    { std::ofstream(path) << "not a socket"; }
    // An ordinary file at the path was not left by an earlier listener, so it makes the call fail
    // instead of being deleted.
    EXPECT_FALSE(ipc::listen_at(path).ok());
}

}  // namespace
