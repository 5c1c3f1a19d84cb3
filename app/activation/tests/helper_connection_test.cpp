// The helper's service and listener, and the application's client, over real local sockets: a
// scripted server plays a faulty helper; an in-process listener with stand-in parts shows the
// gate, the request limit and the progress.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/activation/helper_connection.hpp"
#include "app/activation/helper_listener.hpp"
#include "app/activation/helper_service.hpp"
#include "platform/helper_ipc.hpp"

namespace {

using namespace BrantelActivation;
namespace ipc = brantel_platform::helper_ipc;
using namespace std::chrono_literals;
using Kind = ActivationFailure::Kind;
using Clock = std::chrono::steady_clock;

class SocketDir {
  public:
    SocketDir() {
        std::string t = "/tmp/brantel-helper-ipc.XXXXXX";
        path_ = ::mkdtemp(t.data());
    }
    ~SocketDir() { std::filesystem::remove_all(path_); }
    std::string socket() const { return path_ + "/helper.sock"; }

  private:
    std::string path_;
};

// One connection: reads the call, then plays the script: frames with pauses, then closes.
struct Act {
    std::optional<ipc::FrameKind> kind;  // none: pause only
    std::string body;
    std::chrono::milliseconds pauseBefore{0};
};

class ScriptedHelper {
  public:
    ScriptedHelper(std::vector<Act> script, std::chrono::milliseconds holdOpen = 0ms)
        : socket_(ipc::listen_at(dir_.socket()).value()) {
        thread_ = std::thread([this, script = std::move(script), holdOpen] {
            auto c = ipc::accept_for(socket_.get(), 5000ms);
            if (!c.ok() || !*c) return;
            auto call = ipc::receive_frame((*c)->get(), Clock::now() + 5s);
            if (call.ok()) received = call->kind;
            for (const auto& act : script) {
                std::this_thread::sleep_for(act.pauseBefore);
                if (act.kind) {
                    if (*act.kind == ipc::FrameKind::reply) replySentAt = Clock::now();
                    (void)ipc::send_frame((*c)->get(), *act.kind, act.body);
                }
            }
            std::this_thread::sleep_for(holdOpen);
        });
    }
    ~ScriptedHelper() { thread_.join(); }
    HelperConnection client() const { return HelperConnection::endpoint(dir_.socket()); }

    std::optional<ipc::FrameKind> received;
    Clock::time_point replySentAt;

  private:
    SocketDir dir_;
    ipc::Fd socket_;
    std::thread thread_;
};

Act reply(std::string body, std::chrono::milliseconds pause = 0ms) {
    return {ipc::FrameKind::reply, std::move(body), pause};
}
Act step(std::string body, std::chrono::milliseconds pause = 0ms) {
    return {ipc::FrameKind::stepStarted, std::move(body), pause};
}

const ActivationRequest kRequest{445, "BrantelTM", "timemachine", std::nullopt, std::nullopt};

TEST(HelperClient, FaultyAnswersBecomeTheirFailures) {
    auto none = [](auto&&) {};
    struct Case {
        std::vector<Act> script;
        ActivationFailure probe, activate, release, removal;
    };
    const ActivationFailure noAnswer{Kind::helperUnavailable, "no answer from the helper"};
    const std::vector<Case> cases{
        {{}, noAnswer, noAnswer, noAnswer, noAnswer},
        {{reply("")}, noAnswer, noAnswer, noAnswer, noAnswer},
        {{reply("garbage")},
         {Kind::helperUnavailable, "unreadable probe reply"},
         {Kind::helperUnavailable, "unreadable activation reply"},
         {Kind::helperUnavailable, "unreadable release reply"},
         {Kind::helperUnavailable, "unreadable removal reply"}},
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
            EXPECT_EQ(h.received, ipc::FrameKind::removeComponents);
        }
    }
}

TEST(HelperClient, RepliesAreReadAsTheirCallsSay) {
    auto none = [](auto&&) {};
    {
        ScriptedHelper h({reply("{}")});
        EXPECT_EQ(h.client().activate(kRequest, none).error(),
                  ActivationFailure(Kind::helperUnavailable, "empty activation reply"));
    }
    {
        ScriptedHelper h({reply(R"({"result":{"outcome":"registered","markersAdded":[],"stepsRun":[]},)"
                                R"("failure":{"kind":"seedMount","detail":"x"}})")});
        EXPECT_EQ(h.client().activate(kRequest, none).error(), ActivationFailure(Kind::seedMount, "x"));
    }
    {
        ScriptedHelper h({reply(R"({"released":false})")});
        EXPECT_TRUE(h.client().release().ok());
    }
    {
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

const std::string kRegistered =
    R"({"result":{"outcome":"registered","markersAdded":[],"stepsRun":["seedMount"]}})";

TEST(HelperClient, ProgressBeforeAndJustAfterTheReplyArrivesBeforeActivateReturns) {
    std::mutex m;
    std::vector<ActivationStep> seen;
    auto record = [&](ActivationStep s) {
        std::lock_guard lock(m);
        seen.push_back(s);
    };
    ScriptedHelper h({step("serverMarkers"), step("noSuchStep"), reply(kRegistered),
                      step("seedMount", 20ms)},
                     300ms);
    auto result = h.client().activate(kRequest, record);
    const auto returned = Clock::now();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(seen, (std::vector{ActivationStep::serverMarkers, ActivationStep::seedMount}));
    // The trailing step bought the extra wait: about 100 ms after the reply.
    EXPECT_GE(returned - h.replySentAt, 90ms);
}

TEST(HelperClient, WithoutProgressActivateSettlesOnceAndOtherCallsDoNotWait) {
    {
        ScriptedHelper h({reply(kRegistered)}, 300ms);
        ASSERT_TRUE(h.client().activate(kRequest, [](ActivationStep) {}).ok());
        EXPECT_GE(Clock::now() - h.replySentAt, 45ms);
    }
    {
        // A probe returns with its reply: a progress frame behind it and a connection held open
        // for 2 seconds do not hold it.
        ScriptedHelper h({reply(R"({"protocolVersion":5,"bundleVersion":"51","registered":false})"),
                          step("seedMount", 20ms)},
                         2000ms);
        ASSERT_TRUE(h.client().probe(kRequest).ok());
        EXPECT_LT(Clock::now() - h.replySentAt, 1000ms);
    }
}

TEST(HelperClient, SilentHelperIsBoundedAndNoHelperAnswersAtOnce) {
    {
        ScriptedHelper h({}, 1500ms);
        auto c = h.client();
        c.bounds.probe = 200ms;
        EXPECT_EQ(c.probe(kRequest).error(),
                  ActivationFailure(Kind::helperUnavailable, "no answer from the helper"));
    }
    SocketDir empty;
    auto c = HelperConnection::endpoint(empty.socket());
    EXPECT_EQ(c.release().error(), ActivationFailure(Kind::helperUnavailable, "no answer from the helper"));
    EXPECT_FALSE(c.helperIsCurrent(kRequest, {}));
    EXPECT_TRUE(c.helperIsCurrent(kRequest, {{"BRANTEL_LANE_RUN", "1"}}));
}

TEST(ActivationTerminate, WaitsForTheReleaseUpToTheDeadline) {
    auto measure = [](std::function<void()> action, double deadline) {
        ActivationTerminate::release = std::move(action);
        const auto start = Clock::now();
        ActivationTerminate::joinOnTerminateRelease(deadline);
        return Clock::now() - start;
    };
    EXPECT_GE(measure([] { std::this_thread::sleep_for(2s); }, 0.3), 290ms);
    EXPECT_LT(measure([] {}, 5.0), 2s);
    const auto answered = measure([] { std::this_thread::sleep_for(200ms); }, 5.0);
    EXPECT_GE(answered, 195ms);
    EXPECT_LT(answered, 2s);
    // The default release: this test program carries no signature, so there is no connection
    // to make and the release ends at once.
    ActivationTerminate::release = ActivationTerminate::defaultRelease;
    const auto start = Clock::now();
    ActivationTerminate::joinOnTerminateRelease(6.0);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HelperClient, AnUnencodableRequestIsRefusedBeforeAnyConnection) {
    SocketDir empty;  // nobody listens: a connection attempt would say "no answer"
    ActivationRequest bad = kRequest;
    bad.share = "\xff\xfe";
    const ActivationFailure unencodable{Kind::invalidRequest, "unencodable request"};
    auto c = HelperConnection::endpoint(empty.socket());
    EXPECT_EQ(c.probe(bad).error(), unencodable);
    EXPECT_EQ(c.activate(bad, [](ActivationStep) {}).error(), unencodable);
}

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
        parts_.install = [this](const ActivationRequest&, uint32_t)
            -> brantel_engine::Result<std::optional<std::string>, ActivationFailure> {
            ++installs_;
            return std::optional<std::string>{"installer-secret"};
        };
        parts_.activate = [this](const ActivationRequest& r, uint32_t uid,
                                 const ActivationEngine::Progress& p)
            -> brantel_engine::Result<ActivationResult, ActivationFailure> {
            {
                std::lock_guard lock(m_);
                usedSecret_ = r.secret;
                sessionUID_ = uid;
            }
            p(ActivationStep::serverMarkers);
            std::unique_lock lock(m_);
            cv_.wait_for(lock, 5s, [this] { return !hold_; });
            return ActivationResult{outcome_, {}, {ActivationStep::serverMarkers}};
        };
        parts_.storeBackupPassword = [this](const std::string&, const std::string&,
                                            const std::string&, const std::string& secret) {
            std::lock_guard lock(m_);
            storedPasswords_.push_back(secret);
            return 0;
        };
        parts_.release = []() -> brantel_engine::Result<void, ActivationFailure> { return {}; };
        parts_.removeComponents = parts_.release;
        service_ = std::make_unique<BrantelHelperService>(parts_, "51", [this](const std::string& l) {
            std::lock_guard lock(m_);
            logged_.push_back(l);
        });
        HelperListener::Config config;
        config.checkPeer = [](int fd) {
            PeerCheck c;
            ucred cred{};
            socklen_t len = sizeof cred;
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            c.uid = 501;  // a desktop user
            c.pid = cred.pid;
            return c;
        };
        std::vector<std::pair<double, HelperIdleExit::WorkItem>>* timers = &timers_;
        idle_ = HelperIdleExit::make(
            30, [timers](double d, HelperIdleExit::WorkItem w) { timers->emplace_back(d, std::move(w)); },
            [] {});
        listener_ = std::make_unique<HelperListener>(ipc::listen_at(dir_.socket()).value(), *service_,
                                                     idle_, config);
        serving_ = std::thread([this] { listener_->serve(); });
    }
    void TearDown() override {
        release();
        listener_->stop();
        serving_.join();
        listener_->waitForCalls(5s);
    }
    void release() {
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
    std::atomic<bool> registered_{false};
    std::atomic<int> installs_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false;
    ActivationResult::Outcome outcome_ = ActivationResult::Outcome::registered;
    std::optional<std::string> usedSecret_;
    uint32_t sessionUID_ = 0;
    std::vector<std::string> storedPasswords_;
    std::vector<std::string> logged_;
};

TEST_F(ListenerFixture, WhileAnActivationRunsProbesAreAnsweredAndGatedCallsAreBusy) {
    hold_ = true;
    ActivationRequest req = kRequest;
    req.appBundlePath = "/Applications/Brantel.app";
    std::vector<ActivationStep> steps;
    std::mutex sm;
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
        ASSERT_EQ(sessionUID_, 501u);
    }
    EXPECT_EQ(idle_->occupancy(), ListenerOccupancy::occupied(1));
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
    listener_->waitForCalls(5s);
    EXPECT_EQ(idle_->occupancy(), ListenerOccupancy::empty());
    EXPECT_FALSE(timers_.empty());
}

TEST_F(ListenerFixture, TheRequestsOwnSecretWinsAndNoBundleInstallsNothing) {
    ActivationRequest req = kRequest;
    req.secret = "caller-secret";
    std::vector<ActivationStep> steps;
    ASSERT_TRUE(client().activate(req, [&](ActivationStep s) { steps.push_back(s); }).ok());
    EXPECT_EQ(installs_, 0);
    EXPECT_EQ(steps, std::vector{ActivationStep::serverMarkers});
    EXPECT_EQ(usedSecret_, "caller-secret");
    req.appBundlePath = "/Applications/Brantel.app";
    ASSERT_TRUE(client().activate(req, [](ActivationStep) {}).ok());
    EXPECT_EQ(installs_, 1);
    EXPECT_EQ(usedSecret_, "caller-secret");
}

TEST_F(ListenerFixture, AlreadyActiveAfterAnInstallStoresTimeMachinesPassword) {
    outcome_ = ActivationResult::Outcome::alreadyActive;
    ActivationRequest req = kRequest;
    req.appBundlePath = "/Applications/Brantel.app";
    auto r = client().activate(req, [](ActivationStep) {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->outcome, ActivationResult::Outcome::alreadyActive);
    EXPECT_EQ(storedPasswords_, std::vector<std::string>{"installer-secret"});
    req.appBundlePath.reset();
    ASSERT_TRUE(client().activate(req, [](ActivationStep) {}).ok());
    EXPECT_EQ(storedPasswords_.size(), 1u);  // nothing installed: nothing new to store
}

TEST_F(ListenerFixture, RequestLimitAndInvalidRequests) {
    // A request of exactly 4096 bytes is read; one of 4097 is not.
    std::string base = R"({"port":445,"share":"BrantelTM","user":"timemachine","pad":")";
    std::string exact = base + std::string(4096 - base.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), 4096u);
    std::string over = base + std::string(4097 - base.size() - 2, 'x') + "\"}";
    auto raw = [&](const std::string& body) {
        auto c = ipc::connect_to(dir_.socket()).value();
        EXPECT_TRUE(ipc::send_frame(c.get(), ipc::FrameKind::probe, body).ok());
        auto f = ipc::receive_frame(c.get(), Clock::now() + 5s);
        EXPECT_EQ(f.value().kind, ipc::FrameKind::hello);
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
    std::lock_guard lock(m_);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0], "brantel-helper: activation failed: invalidRequest: port 0 is out of range");
}

TEST(HelperIpc, FramesOverTheLimitAreRefused) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    ipc::Fd a(pair[0]), b(pair[1]);
    EXPECT_EQ(ipc::send_frame(a.get(), ipc::FrameKind::probe, std::string(ipc::kMaxFrame, 'x')).error().kind,
              ipc::Error::Kind::tooLong);
    ASSERT_TRUE(ipc::send_frame(a.get(), ipc::FrameKind::probe, std::string(ipc::kMaxFrame - 1, 'x')).ok());
    auto f = ipc::receive_frame(b.get(), Clock::now() + 1s);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->body.size(), ipc::kMaxFrame - 1);
    // A bigger datagram straight on the socket is seen as too long.
    std::string big(ipc::kMaxFrame + 10, '\x01');
    ASSERT_EQ(::send(a.get(), big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    EXPECT_EQ(ipc::receive_frame(b.get(), Clock::now() + 1s).error().kind, ipc::Error::Kind::tooLong);
    a = ipc::Fd();
    EXPECT_EQ(ipc::receive_frame(b.get(), Clock::now() + 1s).error().kind, ipc::Error::Kind::closed);
}

}  // namespace

namespace {

TEST(HelperIpc, OnlyAStaleSocketOfOurOwnIsReplaced) {
    SocketDir dir;
    const std::string path = dir.socket();
    {
        auto first = ipc::listen_at(path);
        ASSERT_TRUE(first.ok());
        EXPECT_FALSE(ipc::listen_at(path).ok());  // somebody listens there
    }
    // The listener is gone; its socket file stays and is replaced.
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(ipc::listen_at(path).ok());
    std::filesystem::remove(path);
    { std::ofstream(path) << "not a socket"; }
    EXPECT_FALSE(ipc::listen_at(path).ok());
}

}  // namespace
