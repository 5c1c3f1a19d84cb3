// Analytics events: batching, pacing, the body format, the accepted count, and real requests to
// an ingest server of the test's own on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon/analytics/tellmark.hpp"

namespace {

using namespace brantel_daemon::tellmark;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

struct Posted {
    std::string url, authorization, content_type, body;
};

// Records every post and answers from a script; the clock moves only when told.
struct Recorder {
    std::vector<Posted> posts;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<Result<PostAnswer, std::string>> answers;  // used in order, then 200 {"accepted":1}
    TimePoint now{std::chrono::seconds(1'000'000)};
    // How long each post seems to take: FakeTransport adds it to now before it answers.
    std::chrono::milliseconds step_per_post{0};
};

// The Sender owns its transport, so the records live in a Recorder outside it, where the test can
// still read them. The Recorder must outlive the Sender.
class FakeTransport final : public IngestTransport {
  public:
    explicit FakeTransport(Recorder& r) : r_(r) {}
    Result<PostAnswer, std::string> post(const std::string& url, const std::string& authorization,
                                         const std::string& content_type,
                                         const std::string& body) override {
        r_.posts.push_back({url, authorization, content_type, body});
        r_.now += r_.step_per_post;
        // The post was just added, so the first one has index 0 and takes answers[0]; once the
        // script runs out the default answer applies.
        const std::size_t i = r_.posts.size() - 1;
        if (i < r_.answers.size()) return r_.answers[i];
        return PostAnswer{200, R"({"accepted":1})"};
    }

  private:
    Recorder& r_;
};

// Transport, clock and sleep all work on the same Recorder by reference, so the time a post takes
// and the time slept both show in the Sender's next look at the clock.
Sender fake_sender(Recorder& r, std::string visitor = "srv_0123456789abcdef") {
    return Sender(
        "https://ingest.test/v1/analytics/ingest", "wk_secret", std::move(visitor),
        std::make_unique<FakeTransport>(r), [&r] { return r.now; },
        [&r](std::chrono::milliseconds d) {
            // A sleep is noted and moves the clock by its length, so no test really waits.
            r.sleeps.push_back(d);
            r.now += d;
        });
}

// The events differ only in their timestamps, which run from 0 to n - 1.
std::vector<Event> events(std::size_t n) {
    std::vector<Event> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Event::make("e", i));
    return out;
}

// The search resumes one character after each hit, so overlapping hits would count too.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Tellmark, BatchesOfAHundredPacedSixHundredMillisecondsApart) {
    Recorder r;
    Sender s = fake_sender(r);
    // The fallback of 99 tells a failed send from one that succeeded with nothing accepted. An
    // empty list must not cause a post.
    EXPECT_EQ(s.send({}).value_or(99), 0u);
    EXPECT_TRUE(r.posts.empty());

    // Each post uses up 250 ms of the 600 ms interval, which leaves the 350 ms sleeps expected
    // below. With three batches there are two gaps.
    r.step_per_post = 250ms;
    const auto list = events(250);
    auto sent = s.send(list);
    ASSERT_TRUE(sent.ok());
    // The default answer accepts 1 whatever the batch size, so 3 shows that the result is a sum of
    // answers and not the 250 events given.
    EXPECT_EQ(*sent, 3u);  // the accepted counts of the three answers
    ASSERT_EQ(r.posts.size(), 3u);
    EXPECT_EQ(count_of(r.posts[0].body, R"("type":"custom")"), 100u);
    EXPECT_EQ(count_of(r.posts[1].body, R"("type":"custom")"), 100u);
    EXPECT_EQ(count_of(r.posts[2].body, R"("type":"custom")"), 50u);
    // The first batch of a new sender does not wait; each later one waits out the 600 ms.
    EXPECT_EQ(r.sleeps, (std::vector<std::chrono::milliseconds>{350ms, 350ms}));
    for (const auto& p : r.posts) {
        EXPECT_EQ(p.authorization, "Bearer wk_secret");
        EXPECT_EQ(p.content_type, "application/json");
        // The write key belongs in the Authorization header and must not leak into the body.
        EXPECT_EQ(p.body.find("wk_secret"), std::string::npos);
    }

    // A clock that went backwards waits the whole interval.
    r.now -= 10s;
    ASSERT_TRUE(s.send(events(1)).ok());
    // The time since the last batch would be negative here; the wait is held at 600 ms and does
    // not grow by the 10 seconds.
    EXPECT_EQ(r.sleeps.back(), 600ms);
    // Long after the last batch nothing waits.
    r.now += 10s;
    const auto waits = r.sleeps.size();
    ASSERT_TRUE(s.send(events(1)).ok());
    EXPECT_EQ(r.sleeps.size(), waits);
}

TEST(Tellmark, FailuresAndTheAcceptedCount) {
    Recorder r;
    // One answer for each of the three sends below: blanks and a tab around the colon are
    // accepted, a 2xx without the field counts as 0, and a 401 is an error even though its body
    // names a count.
    r.answers = {PostAnswer{200, R"({"accepted" :	3})"}, PostAnswer{202, R"({"ok":true})"},
                 PostAnswer{401, R"({"accepted":5})"}};
    Sender s = fake_sender(r);
    EXPECT_EQ(s.send(events(1)).value_or(0), 3u);
    // The fallback differs from the expected 0, so an error could not pass for an empty count.
    EXPECT_EQ(s.send(events(1)).value_or(9), 0u);
    auto denied = s.send(events(1));
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), IngestError::http(401));
    EXPECT_EQ(denied.error().text(), "tellmark ingest HTTP 401");

    Recorder r2;
    // A transport text of 300 characters must come out as its first 200 plus an ellipsis; the
    // short text further down stays as it is.
    r2.answers = {Result<PostAnswer, std::string>(brantel_engine::Err{std::string(300, 'x')})};
    Sender s2 = fake_sender(r2);
    auto failed = s2.send(events(1));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              "tellmark ingest transport: " + std::string(200, 'x') + "\u2026");
    EXPECT_EQ(IngestError::transport("short").message, "short");

    // Whatever is not a plain unsigned number after the colon counts as 0: a quoted number, no
    // digits, a wrong separator or a value too large for 64 bits. The last row is the largest
    // value that still fits.
    const std::pair<const char*, std::uint64_t> counts[] = {
        {R"({"accepted":12})", 12}, {R"({"accepted" : 7,"x":1})", 7},
        {R"({"accepted":"7"})", 0}, {R"({"accepted":})", 0},
        {R"({"x":1})", 0},          {R"({"accepted":99999999999999999999})", 0},
        {R"({"accepted";3})", 0},   {R"({"accepted":18446744073709551615})", UINT64_MAX},
    };
    for (const auto& [body, n] : counts) EXPECT_EQ(accepted_count(body), n) << body;
}

TEST(Tellmark, BodyFormat) {
    Recorder r;
    Sender s = fake_sender(r, "srv_x");
    // The first event carries its id twice, as userId and as machineId in the properties. The
    // second has neither, and the expected text shows that those keys are then left out, not sent
    // as null.
    const std::vector<Event> list = {
        Event::snapshot_index_completed(1700000000123, "0123456789abcdef", 4, 5000),
        Event::make("plain", 7),
    };
    EXPECT_EQ(s.render_request(list),
              R"({"visitorId":"srv_x","sessionId":"brantel-daemon","events":[)"
              R"({"type":"custom","name":"snapshot_completed","timestamp":1700000000123,)"
              R"("userId":"0123456789abcdef","properties":{"machineId":"0123456789abcdef",)"
              R"("snapshots":4,"entries":5000}},)"
              R"({"type":"custom","name":"plain","timestamp":7}]})");

    // The second column is the JSON spelling, or nullptr where the text is no usable number.
    // Spellings are normalized, so "05" gives 5 and "1e3" gives 1000. "1e400" is beyond the range
    // of a double, and the 20-digit integer comes out rounded to double precision.
    const std::pair<const char*, const char*> values[] = {
        {"5", "5"},
        {"05", "5"},
        {"1.0", "1"},
        {"1e3", "1000"},
        {"2.50", "2.5"},
        {"-0.125", "-0.125"},
        {"+4", "4"},
        {"0.1", "0.1"},
        {"abc", nullptr},
        {"inf", nullptr},
        {"NaN", nullptr},
        {"1e400", nullptr},
        {"", nullptr},
        {".5", nullptr},
        {"5.", "5"},
        {"1e", nullptr},
        {"12345678901234567890", "12345678901234567000"},
    };
    for (const auto& [text, number] : values) {
        auto got = json_number(text);
        // A null second column needs its own branch: it means no result at all, and a std::string
        // must not be built from a null pointer.
        if (number) {
            EXPECT_EQ(got, std::optional<std::string>(number)) << text;
        } else {
            EXPECT_FALSE(got) << text;
        }
    }
    EXPECT_EQ(json_string("a\tb\"c\\d\n\r\x01\x1f é"), R"("a\tb\"c\\d\n\r\u0001\u001f é")");
    // Names are cut at 200 characters, not bytes.
    std::string long_name;
    // Each é is two bytes in UTF-8, so 200 kept characters make the 400 bytes expected below.
    for (int i = 0; i < 250; ++i) long_name += "é";
    EXPECT_EQ(Event::make(long_name, 0).name.size(), 400u);
}

// --- a loopback ingest server ---

struct Received {
    std::string request_line;
    std::vector<std::string> headers;
    std::string body;
    // Names match without regard to case and the first match wins. "<absent>" keeps a header that
    // was not sent apart from one sent empty, which the User-Agent check depends on.
    std::string header(std::string_view name) const {
        for (const auto& h : headers) {
            // The length test keeps h[name.size()] inside the string, and the colon test stops
            // "Content" from matching "Content-Type".
            if (h.size() > name.size() && strncasecmp(h.c_str(), name.data(), name.size()) == 0 &&
                h[name.size()] == ':') {
                std::string v = h.substr(name.size() + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                return v;
            }
        }
        return "<absent>";
    }
};

// A single thread serves one connection at a time, records the request and sends the set answer.
// The test thread and the server thread share status_, body_ and got_, under mu_.
class IngestServer {
  public:
    IngestServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then tells which,
        // for url().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        // Started last, when the socket is listening and the port is known, so a client can
        // connect as soon as the constructor returns.
        thread_ = std::thread([this] { loop(); });
    }
    ~IngestServer() {
        // Set before the shutdown that wakes a blocked accept. The join has to come before the
        // members go away, since loop() uses them.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/v1/analytics/ingest";
    }
    // Holds for requests that are answered after this call, until it is called again.
    void answer_with(int status, std::string body) {
        std::lock_guard l(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    std::vector<Received> received() const {
        std::lock_guard l(mu_);
        // A copy, so the test can look through it while the server thread goes on.
        return got_;
    }

  private:
    void loop() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            // This is also the way out at the end: accept fails once the destructor has shut the
            // socket down.
            if (c < 0) return;
            std::string data;
            char buf[4096];
            std::size_t head_end = std::string::npos, need = 0;
            // One read may bring part of the head or head and body together, so data grows until
            // the head and the announced body are complete, or the peer closes.
            for (;;) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
                // The head is looked at just once, when its blank line has arrived; from then on
                // need stays fixed.
                if (head_end == std::string::npos) {
                    head_end = data.find("\r\n\r\n");
                    if (head_end == std::string::npos) continue;
                    // The name with its colon and blank is 16 characters, hence at + 16; stoul
                    // stops at the line's "\r". Without the header the body counts as empty.
                    const auto at = data.find("Content-Length: ");
                    need = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
                }
                // The 4 is the blank line's "\r\n\r\n": a head ending at 200 with a body of 50 is
                // complete at 254 bytes.
                if (data.size() >= head_end + 4 + need) break;
            }
            Received r;
            std::istringstream head(data.substr(0, head_end));
            std::string line;
            std::getline(head, r.request_line);
            while (std::getline(head, line)) {
                // getline splits at "\n" and leaves the "\r" of each HTTP line ending in place.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                r.headers.push_back(line);
            }
            if (!r.request_line.empty() && r.request_line.back() == '\r') r.request_line.pop_back();
            r.body = data.substr(std::min(data.size(), head_end + 4));
            int status;
            std::string body;
            {
                std::lock_guard l(mu_);
                // Recorded before the reply is written, so a client that has its answer can count
                // on finding the request in received().
                got_.push_back(r);
                status = status_;
                body = body_;
            }
            // Content-Length tells the client where the body ends; "Connection: close" matches the
            // loop, which handles one request per connection.
            const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                      " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body;
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on one thread while loop() reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    int status_ = 200;
    std::string body_ = R"({"accepted":1})";
    std::vector<Received> got_;
};

// Sets environment variables for one test and restores them after it.
class ScopedEnv {
  public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        // The old value is saved before the change; nullopt records that the variable was not set,
        // which differs from an empty value. Only the name's pointer is kept, so it must outlive
        // this object.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::unsetenv(name);
    }
    ~ScopedEnv() {
        // Newest first, so a variable changed several times ends with its oldest saved value, the
        // one from before the test.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first, it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first);
            }
        }
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The events' clock held at 2024-05-01 12:34:56.789456 UTC for the life of the value.
class FixedEventClock {
  public:
    // The time has microseconds so that the tests see them cut off: 1714566896789456 becomes the
    // timestamp 1714566896789 in milliseconds.
    FixedEventClock() {
        set_event_clock_for_test(
            [] { return TimePoint(std::chrono::microseconds(1714566896789456)); });
    }
    ~FixedEventClock() { set_event_clock_for_test(nullptr); }
};

TEST(TellmarkIngest, IndexReportsReachTheIngestServerWithTheBearerKeyOnly) {
    IngestServer server;
    ScopedEnv env;
    FixedEventClock clock;
    env.set(kEndpointVariable, server.url());
    const std::string key = "wk_live_0123456789";
    // A missing key and an empty one must act alike: the report returns nothing, and the server
    // sees no request.
    env.unset(kWriteKeyVariable);
    EXPECT_FALSE(report_snapshot_index("0123456789abcdef", 3, 40));
    env.set(kWriteKeyVariable, "");
    EXPECT_FALSE(report_snapshot_index("0123456789abcdef", 3, 40));
    EXPECT_TRUE(server.received().empty());

    env.set(kWriteKeyVariable, key);
    auto first = report_snapshot_index("0123456789abcdef", 3, 40);
    // Two layers: the optional tells whether a report was attempted, the Result inside how it
    // went. Hence the two stars below.
    ASSERT_TRUE(first && first->ok()) << (first ? first->error().text() : "none");
    EXPECT_EQ(**first, 1u);
    auto second = report_snapshot_index("0123456789abcdef", 4, 41);
    ASSERT_TRUE(second && second->ok());
    const auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.request_line, "POST /v1/analytics/ingest HTTP/1.1");
        EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // An empty string here means the header arrived without a value; had curl left it out,
        // this would be "<absent>".
        EXPECT_EQ(r.header("User-Agent"), "");
        EXPECT_EQ(r.body.find(key), std::string::npos);  // never in an event
        EXPECT_EQ(r.body.find("wk_"), std::string::npos);
    }
    EXPECT_EQ(got[0].body,
              R"({"visitorId":"srv_0123456789abcdef","sessionId":"brantel-daemon","events":[)"
              R"({"type":"custom","name":"snapshot_completed","timestamp":1714566896789,)"
              R"("userId":"0123456789abcdef","properties":{"machineId":"0123456789abcdef",)"
              R"("snapshots":3,"entries":40}}]})");

    // A refused key is an attempted report that failed, so the optional is filled and holds the
    // error.
    server.answer_with(401, R"({"error":"bad key"})");
    auto denied = report_snapshot_index("0123456789abcdef", 1, 1);
    ASSERT_TRUE(denied && !denied->ok());
    EXPECT_EQ(denied->error().text(), "tellmark ingest HTTP 401");
}

TEST(TellmarkIngest, RealTransportSendsBatchesAndRefusesCleartextOffLoopback) {
    IngestServer server;
    server.answer_with(200, R"({"accepted":100})");
    Sender s(
        server.url(), "wk_batch", "srv_b", std::make_unique<HttpsIngestTransport>(),
        [] { return std::chrono::system_clock::now(); },
        [](std::chrono::milliseconds) {});  // pacing is checked with the fake clock
    // 150 events go out as 100 and 50, and each answer claims 100, so the sum is 200: the count is
    // the server's word, not the number sent.
    ASSERT_EQ(s.send(events(150)).value_or(0), 200u);
    const auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(count_of(got[0].body, R"("type":"custom")"), 100u);
    EXPECT_EQ(count_of(got[1].body, R"("type":"custom")"), 50u);

    HttpsIngestTransport t;
    // The scheme and host are checked before any curl handle exists, so this sends nothing and
    // needs no name lookup.
    auto refused =
        t.post("http://ingest.example/v1/analytics/ingest", "Bearer k", "application/json", "{}");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("https"), std::string::npos);
    // Nothing listens on port 1: a transport failure with the client's text.
    auto nothing =
        t.post("http://127.0.0.1:1/v1/analytics/ingest", "Bearer k", "application/json", "{}");
    EXPECT_FALSE(nothing.ok());
}

// Exit codes: 2 for a wrong call or a missing key, 1 when the event was not stored, 0 when it was.
TEST(TellmarkIngest, TestEventCommand) {
    IngestServer server;
    ScopedEnv env;
    FixedEventClock clock;
    env.set(kEndpointVariable, server.url());
    // Fresh streams for each run, so out and err hold the text of the last run only. The lambda
    // handed to run_tellmark supplies a fixed id.
    auto run = [](std::vector<std::string> args, std::string* out, std::string* err) {
        std::ostringstream o, e;
        const int code = run_tellmark(
            args, [] { return std::string("0123456789abcdef"); }, o, e);
        *out = o.str();
        *err = e.str();
        return code;
    };
    std::string out, err;
    EXPECT_EQ(run({}, &out, &err), 2);
    EXPECT_EQ(err, "usage: brantel tellmark test-event\n");
    EXPECT_EQ(run({"send"}, &out, &err), 2);
    EXPECT_EQ(err, "unknown tellmark command \"send\"; usage: brantel tellmark test-event\n");
    // Set to empty rather than left alone, so a key in the environment of whoever runs the tests
    // cannot change the result.
    env.set(kWriteKeyVariable, "");
    EXPECT_EQ(run({"test-event"}, &out, &err), 2);
    EXPECT_EQ(err,
              "TELLMARK_WRITE_KEY is not set; set it in the environment (never on the command "
              "line) and re-run: brantel tellmark test-event\n");
    EXPECT_TRUE(server.received().empty());

    env.set(kWriteKeyVariable, "wk_cmd");
    EXPECT_EQ(run({"test-event"}, &out, &err), 0);
    EXPECT_EQ(out, "accepted: 1 (test event stored)\n");
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer wk_cmd");
    // The visitor id takes just the first eight characters of the supplied id, and the event has
    // no userId or properties.
    EXPECT_EQ(got[0].body,
              R"({"visitorId":"srv_test-01234567","sessionId":"brantel-daemon",)"
              R"("events":[{"type":"custom","name":"test_event","timestamp":1714566896789}]})");
    EXPECT_EQ(got[0].body.find("wk_cmd"), std::string::npos);

    // A 200 that accepted nothing is still a failure for this command: exit code 1, with its own
    // message.
    server.answer_with(200, R"({"accepted":0})");
    EXPECT_EQ(run({"test-event"}, &out, &err), 1);
    EXPECT_EQ(err,
              "accepted: 0 \u2014 Tellmark answered 2xx but stored nothing (the bot-drop shape); "
              "check the User-Agent quirk\n");
    server.answer_with(403, "{}");
    EXPECT_EQ(run({"test-event"}, &out, &err), 1);
    EXPECT_EQ(err, "tellmark ingest failed: tellmark ingest HTTP 403\n");
}

}  // namespace
