// The control client against a scripted HTTP peer on 127.0.0.1: what each route sends, how each
// answer is read, and how failures map onto ControlError.
#include "app/kit/control_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/listeners.hpp"
#include "tests/support/scripted_server.hpp"

namespace BrantelKit {
namespace {

using brantel_test::ScriptedServer;
using Kind = ControlError::Kind;
using namespace std::chrono_literals;

// The connection, split-write and version tests reuse this text, and two tests depend on its exact
// shape. StatusVersionAndDecodeFailures patches copies by searching for "control_api":1 and
// "connected" with their quotes. If spaces were added there, find would return npos and replace
// would throw. AnswerSplitOverWritesIsReassembled cuts the body at offsets 10 and 60, so it must
// not become shorter than 60 bytes.
constexpr const char* kStatusBody =
    R"({"version":"1.0.0","smb_user":"tm","control_api":1,"uptime_secs":42,)"
    R"("listener":{"port":445,"shares":["BrantelTM"]},"connection":"connected",)"
    R"("last_backup":{"finished_at":"2024-05-01T12:34:56Z","bytes":1048576},)"
    R"("durability":{"acked_bytes":20,"durable_bytes":10},"r2_backing":true})";

// The id must match the spec used in PutDestinationSavesSpecThenKeysThenReadsItBack, because
// putDestination looks for the saved id in this list. The two nulls must decode to empty
// optionals, not to zero.
constexpr const char* kDestinationsBody =
    R"([{"id":"backups-tm","provider":"r2","endpoint":"https://acct.r2.cloudflarestorage.com",)"
    R"("bucket":"backups","prefix":"tm/0123456789abcdef","quota_bytes":null,"used_bytes":null,)"
    R"("connected":true}])";

// GoogleTest builds a new fixture object for each test, so each one starts with its own server, an
// empty reply queue and an empty request history. Within a test the history keeps growing, which
// is why the tests below index into it or compare its size before and after a call.
class ControlClientTest : public ::testing::Test {
  protected:
    // Each call builds a new client on the server's port. The token comes from a callback that
    // returns an optional, so a test can also model a machine without a token by returning
    // nullopt.
    ControlClient client() const {
        return ControlClient(server.port(), [] { return std::optional<std::string>("s3cret"); });
    }
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so don't
    // compile in a function that returns one. A wrong count therefore doesn't stop the function,
    // and the empty Request keeps front() from being called on an empty vector.
    ScriptedServer::Request onlyRequest() {
        auto all = server.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? ScriptedServer::Request{} : all.front();
    }

    ScriptedServer server;
};

// What one route sends and what its answer decodes to.
TEST_F(ControlClientTest, EachRouteSendsItsRequestAndDecodesItsAnswer) {
    // One client serves all the cases, so the table also shows that a client can be used for one
    // exchange after another, each on a connection marked "close".
    const auto c = client();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());

    // The call checks the decoded answer, while method, target and body describe the request the
    // server must have seen. An empty body means more than zero bytes: the loop then also expects
    // no Content-Type and no Content-Length.
    struct Case {
        const char* name;
        ScriptedServer::Reply reply;
        std::function<void(const ControlClient&)> call;
        std::string method, target, body;
    };
    // The quota of 5000 is there so that quota_bytes appears in the JSON; the putDestination test
    // covers a spec without one. The putDestinationSpec case captures this object by reference, so
    // it has to outlive the loop that runs the cases.
    ControlWire::Destination::Spec spec{
        "backups-tm", ControlWire::Provider::r2, "https://acct.r2.cloudflarestorage.com",
        "backups",    "tm/0123456789abcdef",     5000};
    // An ASSERT inside one of these lambdas leaves only the lambda, not the test, so the loop
    // still goes on to check the request that was sent. The extra parentheses around braced values
    // such as VerifyResult{true, 37} keep the preprocessor from splitting them into separate macro
    // arguments at the comma.
    const std::vector<Case> cases = {
        {"health", ScriptedServer::answer(204, "", "No Content"),
         [](const ControlClient& c) { EXPECT_TRUE(c.health()); }, "GET", "/health", ""},
        {"status", ScriptedServer::answer(200, kStatusBody),
         [](const ControlClient& c) {
             auto s = c.status();
             ASSERT_TRUE(s.ok()) << s.error().text();
             EXPECT_EQ(s->version, "1.0.0");
             EXPECT_EQ(s->smbUser, "tm");
             EXPECT_EQ(s->listener.shares, std::vector<std::string>{"BrantelTM"});
             EXPECT_EQ(s->connection, ControlWire::Connection::connected);
             ASSERT_TRUE(s->lastBackup);
             EXPECT_EQ(Iso8601::format(s->lastBackup->finishedAt), "2024-05-01T12:34:56Z");
             EXPECT_EQ(s->durability.ackedBytes, 20);
             EXPECT_EQ(s->r2Backing, true);
         },
         "GET", "/status", ""},
        {"destinations", ScriptedServer::answer(200, kDestinationsBody),
         [](const ControlClient& c) {
             auto d = c.destinations();
             ASSERT_TRUE(d.ok()) << d.error().text();
             ASSERT_EQ(d->size(), 1u);
             EXPECT_EQ(d->at(0).id, "backups-tm");
             EXPECT_EQ(d->at(0).usedBytes, std::nullopt);
             // With quota_bytes null in the answer there is no budget at all, which is different
             // from a budget of zero.
             EXPECT_EQ(d->at(0).budgetBytes(), std::nullopt);
         },
         "GET", "/destinations", ""},
        {"putDestinationSpec", ScriptedServer::answer(200, "{}"),
         [&](const ControlClient& c) { EXPECT_TRUE(c.putDestinationSpec(spec).ok()); }, "PUT",
         "/destinations/backups-tm",
         R"({"id":"backups-tm","provider":"r2","endpoint":"https://acct.r2.cloudflarestorage.com",)"
         R"("bucket":"backups","prefix":"tm/0123456789abcdef","quota_bytes":5000})"},
        {"deleteDestination", ScriptedServer::answer(204, "", "No Content"),
         [](const ControlClient& c) { EXPECT_TRUE(c.deleteDestination("backups-tm").ok()); },
         "DELETE", "/destinations/backups-tm", ""},
        {"verifyDestination", ScriptedServer::answer(200, R"({"ok":true,"rtt_ms":37})"),
         [](const ControlClient& c) {
             auto v = c.verifyDestination("backups-tm");
             ASSERT_TRUE(v.ok()) << v.error().text();
             EXPECT_EQ(*v, (ControlWire::VerifyResult{true, 37}));
         },
         "POST", "/destinations/backups-tm/verify", ""},
        {"adoption",
         ScriptedServer::answer(
             200, R"({"state":"pending","candidates":[{"prefix":"tm/aaaa","used_bytes":7,)"
                  R"("last_write_at":1700000000}],"binding":null,"error":null})"),
         [](const ControlClient& c) {
             auto a = c.adoption();
             ASSERT_TRUE(a.ok()) << a.error().text();
             EXPECT_EQ(a->state, ControlWire::AdoptionState::Phase::pending);
             ASSERT_EQ(a->candidates.size(), 1u);
             EXPECT_EQ(a->candidates[0].lastWriteAt, 1700000000);
             EXPECT_FALSE(a->binding);
         },
         "GET", "/adoption", ""},
        {"confirmAdoption",
         ScriptedServer::answer(200,
                                R"({"state":"done","measured_bytes":7,"restart_requested":true})"),
         [](const ControlClient& c) {
             auto r = c.confirmAdoption("tm/aaaa");
             ASSERT_TRUE(r.ok()) << r.error().text();
             EXPECT_EQ(*r, (ControlWire::AdoptionConfirmResult{"done", 7, true}));
         },
         "POST", "/adoption/confirm", R"({"adopt_prefix":"tm/aaaa"})"},
        {"dismissAdoption", ScriptedServer::answer(200, R"({"state":"none"})"),
         [](const ControlClient& c) { EXPECT_TRUE(c.dismissAdoption().ok()); }, "POST",
         "/adoption/dismiss", "{}"},
        {"unbindAdoption", ScriptedServer::answer(200, R"({"state":"none"})"),
         [](const ControlClient& c) { EXPECT_TRUE(c.unbindAdoption().ok()); }, "POST",
         "/adoption/unbind", "{}"},
        {"rotateSMBPassword", ScriptedServer::answer(200, R"({"state":"rotated"})"),
         [](const ControlClient& c) { EXPECT_TRUE(c.rotateSMBPassword().ok()); }, "POST",
         "/rotate-password", ""},
        {"refreshIndex", ScriptedServer::answer(200, R"({"refreshed":true,"snapshots":3})"),
         [](const ControlClient& c) {
             auto r = c.refreshIndex();
             ASSERT_TRUE(r.ok()) << r.error().text();
             EXPECT_EQ(*r, (ControlClient::IndexRefreshAnswer{true, 3}));
         },
         "POST", "/index/refresh", ""},
        {"tools",
         ScriptedServer::answer(200, R"({"answer":"snapshots","rows":[{"snapshot":"s1",)"
                                     R"("moment":1700000000,"files":12}]})"),
         [](const ControlClient& c) {
             auto a = c.tools(ControlWire::ToolRequest::previewText("/Users/a/notes.txt", 4096));
             ASSERT_TRUE(a.ok()) << a.error().text();
             EXPECT_EQ(a->kind, ControlWire::ToolAnswer::Kind::snapshots);
             ASSERT_EQ(a->snapshotRows.size(), 1u);
             EXPECT_EQ(a->snapshotRows[0].files, 12);
         },
         "POST", "/tools",
         R"({"verb":"preview_text","path":"/Users/a/notes.txt","max_bytes":4096})"},
    };

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The history is cumulative, so the size before the call is the base for proving that the
        // route made exactly one request. A hidden retry or a second round trip would make the
        // difference 2.
        const size_t before = server.requests().size();
        // The reply has to be queued before the call, since the client blocks until it has read
        // its answer or given up.
        server.push(tc.reply);
        tc.call(c);
        const auto all = server.requests();
        ASSERT_EQ(all.size(), before + 1);
        const auto& r = all.back();
        EXPECT_EQ(r.method, tc.method);
        EXPECT_EQ(r.target, tc.target);
        EXPECT_EQ(r.header("Host"), host);
        EXPECT_EQ(r.header("Connection"), "close");
        // The token goes with every route, "/health" included.
        EXPECT_EQ(r.header("X-Brantel-Token"), "s3cret");
        EXPECT_EQ(r.body, tc.body);
        // The presence of a body, not the method, decides on these headers. For example,
        // dismissAdoption posts "{}" and so needs Content-Length 2, whereas rotateSMBPassword is
        // also a POST but sends nothing and carries neither header.
        if (tc.body.empty()) {
            EXPECT_FALSE(r.header("Content-Type"));
            EXPECT_FALSE(r.header("Content-Length"));
        } else {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(tc.body.size()));
        }
        // Header order as the daemon's reader sees it.
        ASSERT_GE(r.headers.size(), 2u);
        EXPECT_EQ(r.headers[0].first, "Host");
        EXPECT_EQ(r.headers[1].first, "Connection");
    }
}

// putDestination is three exchanges in a fixed order: the spec, the credentials, then the list to
// read the result from. The replies must be queued in that same order, as the server hands them
// out one per request.
TEST_F(ControlClientTest, PutDestinationSavesSpecThenKeysThenReadsItBack) {
    server.push(ScriptedServer::answer(200, "{}"));
    server.push(ScriptedServer::answer(200, "{}"));
    server.push(ScriptedServer::answer(200, kDestinationsBody));
    const ControlWire::Destination::Spec spec{
        "backups-tm", ControlWire::Provider::r2, "https://acct.r2.cloudflarestorage.com",
        "backups",    "tm/0123456789abcdef",     std::nullopt};
    auto saved = client().putDestination(spec, {"AKID", "SECRET"});
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved->bucket, "backups");

    const auto r = server.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].method + " " + r[0].target, "PUT /destinations/backups-tm");
    // A budget of none leaves the key out entirely.
    EXPECT_EQ(r[0].body.find("quota_bytes"), std::string::npos);
    EXPECT_EQ(r[1].method + " " + r[1].target, "PUT /destinations/backups-tm/credentials");
    EXPECT_EQ(r[1].body, R"({"access_key_id":"AKID","secret_access_key":"SECRET"})");
    EXPECT_EQ(r[2].method + " " + r[2].target, "GET /destinations");

    // Read back without that id: the save is reported missing.
    server.push(ScriptedServer::answer(200, "{}"));
    server.push(ScriptedServer::answer(200, "{}"));
    server.push(ScriptedServer::answer(200, "[]"));
    // Both PUTs succeed here, but the list comes back empty. Success of the writes is not enough:
    // the id must show up in the list, and the error names the id that was looked for.
    auto missing = client().putDestination(spec, {"AKID", "SECRET"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              ControlError::badResponse("destination backups-tm missing after save"));

    // A failing step ends the operation there.
    server.push(ScriptedServer::error(404, "not_found", "no such destination"));
    auto refused = client().putDestination(spec, {"AKID", "SECRET"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ControlError::http(404, "no such destination"));
    // The first save made 3 requests, the second 3, and the refused one just 1, which gives 7. A
    // larger number would mean that the keys were sent for a destination whose spec the daemon had
    // turned down.
    EXPECT_EQ(server.requests().size(), 7u);
}

// Two levels of encoding are pinned here. Delete and verify encode the id as a single path
// segment, so "/" becomes %2F and "?" becomes %3F. The spec PUT leaves those two as they are and
// encodes just the space, CR and LF bytes that would break the request line.
TEST_F(ControlClientTest, IdsAreEscapedForDeleteAndVerifyOnly) {
    server.push(ScriptedServer::answer(204, "", "No Content"));
    server.push(ScriptedServer::answer(200, R"({"ok":true,"rtt_ms":1})"));
    server.push(ScriptedServer::answer(200, "{}"));
    server.push(ScriptedServer::answer(200, "{}"));
    const auto c = client();
    EXPECT_TRUE(c.deleteDestination("a/b?c").ok());
    EXPECT_TRUE(c.verifyDestination("a/b?c d").ok());
    ControlWire::Destination::Spec spec{"a/b?c", ControlWire::Provider::s3, "e", "b", "p", {}};
    EXPECT_TRUE(c.putDestinationSpec(spec).ok());
    // Bytes that would end the request line are encoded even where the id goes out as it is.
    spec.id = "x y\r\nX-Injected: 1";
    EXPECT_TRUE(c.putDestinationSpec(spec).ok());

    const auto r = server.requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].target, "/destinations/a%2Fb%3Fc");
    EXPECT_EQ(r[1].target, "/destinations/a%2Fb%3Fc%20d/verify");
    EXPECT_EQ(r[2].target, "/destinations/a/b?c");
    EXPECT_EQ(r[3].target, "/destinations/x%20y%0D%0AX-Injected:%201");
    // The CR and LF travelled as %0D%0A within the target, so the server's reader saw one request
    // line and no additional header.
    EXPECT_FALSE(r[3].header("X-Injected"));
}

// How an error answer reads, through a route under the offline rule.
TEST_F(ControlClientTest, ErrorAnswersMapToTheirKinds) {
    // The expected value is a whole ControlError, so a case checks the kind, the HTTP status and
    // the text together, not just the kind.
    struct Case {
        ScriptedServer::Reply reply;
        ControlError expected;
    };
    // The error code in the body is weighed along with the status. A 503 with an unrecognised code
    // such as "busy" is starting, while a 503 with "unavailable" stays http and keeps its text. A
    // 500 with "verify_internal" is a failed verification, yet a 500 with an HTML page is http
    // with no text. For index_unavailable the daemon's wording is dropped, and a 422 verification
    // failure without a message gets a default sentence.
    const std::vector<Case> cases = {
        // 503 is "starting" unless the daemon names a lasting condition.
        {ScriptedServer::answer(503, "", "Service Unavailable"), ControlError::starting()},
        {ScriptedServer::answer(503, "not json"), ControlError::starting()},
        {ScriptedServer::error(503, "busy", "later"), ControlError::starting()},
        {ScriptedServer::error(503, "no_backing",
                               "this daemon runs local-only; there is no bucket to verify"),
         ControlError::noBacking("this daemon runs local-only; there is no bucket to verify")},
        {ScriptedServer::error(503, "index_unavailable", "backup index is not ready yet"),
         ControlError::indexUnavailable()},
        {ScriptedServer::error(503, "refresh_failed", "the refresh worker failed: cancelled"),
         ControlError::refreshFailed("the refresh worker failed: cancelled")},
        {ScriptedServer::error(503, "unavailable", "adoption is not available in this daemon"),
         ControlError::http(503, "adoption is not available in this daemon")},
        // Failed bucket checks, in both the 422 form and the daemon's own 502 and 500 answers.
        {ScriptedServer::answer(422, R"({"error":"verification_failed"})"),
         ControlError::verificationFailed("The bucket check failed.")},
        {ScriptedServer::error(422, "verification_failed", "wrong bytes"),
         ControlError::verificationFailed("wrong bytes")},
        {ScriptedServer::error(502, "verify_failed", "the bucket round trip failed: denied"),
         ControlError::verificationFailed("the bucket round trip failed: denied")},
        {ScriptedServer::error(500, "verify_internal", "the verification task failed"),
         ControlError::verificationFailed("the verification task failed")},
        {ScriptedServer::error(422, "refused", "empty_argument: terms"),
         ControlError::http(422, "empty_argument: terms")},
        {ScriptedServer::answer(500, "<html>oops</html>"), ControlError::http(500, "")},
        {ScriptedServer::error(403, "forbidden",
                               "present the daemon's control token in X-Brantel-Token"),
         ControlError::http(403, "present the daemon's control token in X-Brantel-Token")},
        {ScriptedServer::error(409, "immutable_field", "fixed"), ControlError::http(409, "fixed")},
        // Unreadable answers read as offline on these routes.
        {ScriptedServer::Reply{{"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"}},
         ControlError::offline()},
        {ScriptedServer::Reply{{"garbage without a head"}}, ControlError::offline()},
    };
    const auto c = client();
    // The cases have no names, so the index in the trace identifies the failing row, counted from
    // 0. The ASSERT below stops the whole test at an unexpected success, because there would be no
    // error to compare.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        server.push(cases[i].reply);
        auto r = c.rotateSMBPassword();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), cases[i].expected) << r.error().text();
    }
}

// The adoption actions have their own reading of failures. A 409 adoption_refused, a 500 io_error
// and a 400 bad_request all become adoptionRefused, whichever of the three actions was called, and
// the daemon's message is kept as the detail.
TEST_F(ControlClientTest, AdoptionRefusals) {
    const auto c = client();
    server.push(
        ScriptedServer::error(409, "adoption_refused", "that history belongs to another Mac"));
    auto confirm = c.confirmAdoption("tm/other");
    ASSERT_FALSE(confirm.ok());
    EXPECT_EQ(confirm.error(),
              ControlError::adoptionRefused("that history belongs to another Mac"));

    server.push(ScriptedServer::error(500, "io_error", ""));
    auto dismiss = c.dismissAdoption();
    ASSERT_FALSE(dismiss.ok());
    // An empty detail is kept empty in the error itself. The general sentence is filled in only
    // when userAdvice() is asked for, so equality still compares what the daemon sent.
    EXPECT_EQ(dismiss.error(), ControlError::adoptionRefused(""));
    EXPECT_EQ(dismiss.error().userAdvice(),
              "Brantel couldn't link the previous backup history. Try again, or start fresh.");

    server.push(ScriptedServer::error(400, "bad_request", "the body must name adopt_prefix"));
    auto unbind = c.unbindAdoption();
    ASSERT_FALSE(unbind.ok());
    EXPECT_EQ(unbind.error().kind, Kind::adoptionRefused);

    // Other failures pass unchanged: 503 no_backing, 404, and an unreadable answer.
    server.push(ScriptedServer::error(503, "no_backing", "R2 backing is not configured"));
    // The daemon's 503 codes are mapped before the adoption rule could claim them, so noBacking
    // keeps its meaning on these routes too.
    EXPECT_EQ(c.confirmAdoption("tm/x").error(),
              ControlError::noBacking("R2 backing is not configured"));
    server.push(ScriptedServer::error(404, "not_found", "x"));
    EXPECT_EQ(c.dismissAdoption().error(), ControlError::http(404, "x"));
    server.push(ScriptedServer::Reply{{"nonsense"}});
    // The adoption routes are not under the offline rule: unreadable bytes give badResponse here,
    // whereas the rotateSMBPassword cases above turn the same sort of answer into offline.
    EXPECT_EQ(c.unbindAdoption().error().kind, Kind::badResponse);

    // The same refusal on a destination route stays http.
    server.push(ScriptedServer::error(409, "adoption_refused", "no"));
    ControlWire::Destination::Spec spec{"d", ControlWire::Provider::s3, "e", "b", "p", {}};
    // This pins the mapping to the route and not to the code in the body. If it moved into the
    // shared reading of errors, a destination PUT would start to report adoption refusals.
    EXPECT_EQ(c.putDestinationSpec(spec).error(), ControlError::http(409, "no"));
}

TEST_F(ControlClientTest, AnswerSplitOverWritesIsReassembled) {
    const std::string body = kStatusBody;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The head broken inside a header name and inside the blank line, the body in three pieces.
    ScriptedServer::Reply reply;
    // The first 9 bytes are "HTTP/1.1 ", and the next 20 end at offset 29, right after
    // "Content-Type" and before its colon. The third piece leaves off the last 2 bytes of the
    // head, so the CR LF that completes the blank line arrives together with the first 10 body
    // bytes. The client therefore has to search the collected bytes for the end of the head, not
    // each read by itself.
    reply.writes = {head.substr(0, 9),
                    head.substr(9, 20),
                    head.substr(29, head.size() - 31),
                    head.substr(head.size() - 2) + body.substr(0, 10),
                    body.substr(10, 50),
                    body.substr(60)};
    // The pause keeps the writes apart in time, so that they are unlikely to reach the client
    // merged into a single read.
    reply.pause = 15ms;
    server.push(reply);
    auto s = client().status();
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->uptimeSecs, 42);
}

TEST_F(ControlClientTest, SilentServerIsOfflineAfterTheDeadline) {
    auto c = client();
    // The wait is shortened so that the test doesn't sit through the normal deadline. It belongs
    // to this client object, which is why c is not const here.
    c.setAnswerWaitForTest(150ms);
    server.push(ScriptedServer::silence());
    auto s = c.status();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), ControlError::offline());
    EXPECT_EQ(s.error().userAdvice(),
              "Brantel's engine \u2014 the background part that does the backing up \u2014 isn't "
              "running. Open Brantel again, then look here.");

    // The adoption routes report the time-out itself.
    server.push(ScriptedServer::silence());
    // The same silence gives a different error on this route: status hides the time-out behind
    // offline, but adoption passes on the reason as badResponse.
    auto a = c.adoption();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), ControlError::badResponse("timed out waiting for the answer"));
}

// The durability check waits longer than other routes: past the usual deadline, a slow answer
// (the daemon's own bound for a silent bucket) is still read; the status in the same time is not.
TEST_F(ControlClientTest, VerifyWaitsLongerThanOtherRoutes) {
    auto c = client();
    c.setAnswerWaitForTest(150ms);
    const std::string detail = "the bucket round trip failed: the bucket did not answer in time";
    // The server pauses between writes, so an empty first write puts the whole pause ahead of the
    // first real byte. The 300 ms are twice the 150 ms set above, which leaves a margin on a slow
    // machine.
    auto slow = [&](ScriptedServer::Reply r) {
        // The answer's head in one write, after a pause longer than the usual deadline.
        r.writes.insert(r.writes.begin(), std::string());
        r.pause = 300ms;
        return r;
    };
    server.push(slow(ScriptedServer::error(502, "verify_failed", detail)));
    auto v = c.verifyDestination("d1");
    ASSERT_FALSE(v.ok());
    // Getting the daemon's own sentence back proves that the late answer was read. A client that
    // had given up would have shown the offline or time-out wording instead.
    EXPECT_EQ(v.error().userAdvice(), detail);

    // This is the counter-check: the same delay on status must fail. Without it, the verify case
    // would also pass if the shortened wait had no effect or the pause were too short.
    server.push(slow(ScriptedServer::answer(200, kStatusBody)));
    auto s = c.status();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), ControlError::offline());
}

TEST_F(ControlClientTest, StatusVersionAndDecodeFailures) {
    const auto c = client();
    std::string newer = kStatusBody;
    // The 15 characters cover the quoted key, the colon and the digit, so the replacement has the
    // same length and the rest of the JSON is untouched.
    newer.replace(newer.find("\"control_api\":1"), 15, "\"control_api\":2");
    server.push(ScriptedServer::answer(200, newer));
    EXPECT_EQ(c.status().error(), ControlError::wrongApiVersion(2));

    std::string older = kStatusBody;
    older.replace(older.find("\"control_api\":1"), 15, "\"control_api\":0");
    server.push(ScriptedServer::answer(200, older));
    // Only a higher control API number is refused. Version 0 is below the supported 1 and still
    // decodes, so an engine that is behind the app stays usable.
    EXPECT_TRUE(c.status().ok());

    // A head without Content-Length has an empty body, which does not decode as a status; a
    // decoding failure after a good exchange stays badResponse.
    server.push(
        ScriptedServer::Reply{{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"version\":"}});
    // The bytes after the blank line are ignored because no Content-Length announces them, so the
    // decoder gets an empty text. The exchange itself worked, which is why status reports
    // badResponse here and not offline.
    EXPECT_EQ(c.status().error().kind, Kind::badResponse);

    // An unknown connection text spoils the whole status.
    std::string odd = kStatusBody;
    odd.replace(odd.find("\"connected\""), 11, "\"sideways\"");
    server.push(ScriptedServer::answer(200, odd));
    EXPECT_EQ(c.status().error().kind, Kind::badResponse);

    // A 2xx other than 200 from the tools route carries its body text.
    server.push(ScriptedServer::answer(202, "later", "Accepted"));
    // The tools route takes 200 alone as an answer. Another success code is reported as http with
    // the raw body as its text, with no attempt to decode it.
    EXPECT_EQ(c.tools(ControlWire::ToolRequest::listSnapshots()).error(),
              ControlError::http(202, "later"));
    server.push(ScriptedServer::answer(200, R"({"rows":[]})"));
    // A 200 whose JSON lacks "answer" can't be assigned a kind of answer, so it is an error even
    // though "rows" is present and well formed.
    EXPECT_EQ(c.tools(ControlWire::ToolRequest::listSnapshots()).error(),
              ControlError::badResponse(ControlWire::kNoAnswerField));

    // The index's refusal of its arguments is an answer of kind refused carrying the detail;
    // another 422 stays an error.
    server.push(ScriptedServer::error(422, "refused", R"(path_escape: \"/etc/hosts\")"));
    auto refused = c.tools(ControlWire::ToolRequest::previewText("/etc/hosts", 10));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.value().kind, ControlWire::ToolAnswer::Kind::refused);
    // The backslashes in the raw string above are sent as they stand and act as JSON escapes in
    // the daemon's message. The plain quotes expected here show that the detail was decoded and
    // not copied from the raw body.
    EXPECT_EQ(refused.value().refusalDetail, std::optional<std::string>("path_escape: \"/etc/hosts\""));
    server.push(ScriptedServer::error(422, "something_else", "no"));
    EXPECT_EQ(c.tools(ControlWire::ToolRequest::listSnapshots()).error(),
              ControlError::http(422, "no"));
}

// health() reduces everything to a bool: a 404 from a live server and a port with no listener both
// read as false. A caller that needs the reason has to use status().
TEST_F(ControlClientTest, HealthIsTrueOnlyForSuccess) {
    const auto c = client();
    server.push(ScriptedServer::answer(204, "", "No Content"));
    EXPECT_TRUE(c.health());
    server.push(ScriptedServer::error(404, "not_found", "x"));
    EXPECT_FALSE(c.health());
    EXPECT_FALSE(ControlClient(brantel_test::closed_port(), [] { return std::nullopt; }).health());
}

// Without a token the header is left out altogether, not sent with an empty value, and the request
// still goes out.
TEST_F(ControlClientTest, NoTokenSendsNoTokenHeader) {
    server.push(ScriptedServer::answer(204, "", "No Content"));
    EXPECT_TRUE(ControlClient(server.port(), [] { return std::nullopt; }).health());
    EXPECT_FALSE(onlyRequest().header("X-Brantel-Token"));
}

TEST(ControlClientOffline, NothingListeningIsOfflineAndTracedWhenAsked) {
    const int port = brantel_test::closed_port();
    // The tracing variable is read when a call fails, not when the client is built: this one
    // client is silent at first and traces after the variable is set.
    const ControlClient c(port, [] { return std::nullopt; });
    ::unsetenv("BRANTEL_DEBUG");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.destinations().error(), ControlError::offline());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::setenv("BRANTEL_DEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    // A connection that can't be opened is offline even on an adoption route. Only failures after
    // the connection is open, such as a time-out or unreadable bytes, are reported there as
    // badResponse.
    EXPECT_EQ(c.adoption().error(), ControlError::offline());
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "wire: open failed: cannot open a connection to 127.0.0.1:" + std::to_string(port) + "\n");
    ::unsetenv("BRANTEL_DEBUG");
}

TEST(ControlClientHttp, ExpectedTotalAndParse) {
    // The result tells the reader how many bytes make up the full answer. No value means the blank
    // line has not arrived yet, so the length can't be known and reading must go on.
    EXPECT_EQ(ControlClient::expectedTotal("HTTP/1.1 200 OK\r\nContent-Len"), std::nullopt);
    EXPECT_EQ(ControlClient::expectedTotal("HTTP/1.1 200 OK\r\ncontent-length:  5 \r\n\r\nab"),
              std::optional<size_t>(40 + 5));
    // Without Content-Length (or without any header line) the head completes the answer.
    EXPECT_EQ(ControlClient::expectedTotal("HTTP/1.1 200 OK\r\nX: y\r\n\r\nabc"),
              std::optional<size_t>(28));
    // The head is 19 bytes and "abc" adds 3, so the total equals the 22 bytes already received.
    // Reading can stop at once instead of waiting for a body length that was never announced.
    EXPECT_EQ(ControlClient::expectedTotal("HTTP/1.1 200 OK\r\n\r\nabc"),
              std::optional<size_t>(22));

    // Repeated spaces in the status line are accepted, and the body is cut to the announced 3
    // bytes, so "def" is dropped.
    auto ok = ControlClient::parse("HTTP/1.1  201   Created\r\nContent-Length: 3\r\n\r\nabcdef");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->status, 201);
    EXPECT_EQ(ok->body, "abc");
    auto noLength = ControlClient::parse("HTTP/1.1 200 OK\r\n\r\nabc");
    ASSERT_TRUE(noLength.ok());
    // This agrees with expectedTotal: with no announced length the answer is complete, but the
    // bytes after the head don't count as body.
    EXPECT_EQ(noLength->body, "");
    EXPECT_EQ(ControlClient::parse("HTTP/1.1 200 OK\r\n").error(),
              ControlError::badResponse("no HTTP head in the daemon's answer"));
    // The second word has to be a number. The error quotes the status line without its line
    // ending.
    EXPECT_EQ(ControlClient::parse("HTTP/1.1 OK\r\n\r\n").error(),
              ControlError::badResponse("unreadable status line HTTP/1.1 OK"));
}

// Gives each test a data root of its own through the environment. Environment variables are shared
// by the whole process, so these tests can't run on parallel threads within one process.
class ControlClientEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test binaries that run at the same time apart, and the test name
        // does the same for tests within one binary.
        root = std::filesystem::temp_directory_path() /
               ("kit-token-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root);
        ::setenv("BRANTEL_DATA_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("BRANTEL_DATA_ROOT");
        ::unsetenv("BRANTEL_CONTROL_ADDR");
        // The second variable is cleared as well because DefaultPortAndFreePorts sets it, and a
        // leftover address would change the default port for later tests.
        std::filesystem::remove_all(root);
    }
    void writeToken(const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the caller reads it back. Opening truncates, so each call replaces the previous
        // token, and binary mode keeps "\r\n" as written.
        std::ofstream(root / "control-token", std::ios::binary) << text;
    }
    std::filesystem::path root;
};

// No file, a file of nothing but white space, and bytes that can't occur in UTF-8 all count as
// having no token. Otherwise the white space at both ends is trimmed, so "  0123abcd\r\n" gives
// "0123abcd".
TEST_F(ControlClientEnvironment, InstalledToken) {
    EXPECT_EQ(ControlClient::readInstalledToken(), std::nullopt);
    writeToken("  0123abcd\r\n");
    EXPECT_EQ(ControlClient::readInstalledToken(), "0123abcd");
    writeToken(" \n\t");
    EXPECT_EQ(ControlClient::readInstalledToken(), std::nullopt);
    writeToken("\xff\xfe");
    EXPECT_EQ(ControlClient::readInstalledToken(), std::nullopt);
    EXPECT_EQ(ControlClient::dataRoot(), root.string());
    ::unsetenv("BRANTEL_DATA_ROOT");
    // The new result right after unsetenv shows that the root is looked up on each call and not
    // remembered from the first one.
    EXPECT_EQ(ControlClient::dataRoot(), "/var/db/brantel");
    // As the daemon reads it: an empty setting is no setting.
    ::setenv("BRANTEL_DATA_ROOT", "", 1);
    EXPECT_EQ(ControlClient::dataRoot(), "/var/db/brantel");
}

TEST_F(ControlClientEnvironment, DefaultPortAndFreePorts) {
    struct Case {
        const char* addr;
        int64_t port;
    };
    // The port is what follows the last colon, so the colons inside "[::1]" don't get in the way
    // and 6000 is found. If nothing follows, or the text is not a number, as in "localhost:http",
    // the result is 4280. A null address stands for an unset variable, since setenv can't take a
    // null value.
    for (const auto& [addr, port] : std::vector<Case>{{nullptr, 4280},
                                                      {"127.0.0.1:5000", 5000},
                                                      {"[::1]:6000", 6000},
                                                      {"127.0.0.1:", 4280},
                                                      {":", 4280},
                                                      {"localhost:http", 4280}}) {
        if (addr) {
            ::setenv("BRANTEL_CONTROL_ADDR", addr, 1);
        } else {
            ::unsetenv("BRANTEL_CONTROL_ADDR");
        }
        EXPECT_EQ(ControlClient::defaultPort(), port) << (addr ? addr : "(unset)");
    }

    // This server holds its port until the end of the test, so the check has a port that is
    // certain to be taken.
    ScriptedServer busy;
    EXPECT_FALSE(ControlClient::portIsFree(busy.port()));
    EXPECT_FALSE(ControlClient::portIsFree(0));
    // Numbers outside 1 to 65535 must be turned down before they reach a socket address. Cut to 16
    // bits, 70000 would become 4464 and the answer would be about another port, while 0 asks the
    // system to choose one.
    EXPECT_FALSE(ControlClient::portIsFree(70000));
}

}  // namespace
}  // namespace BrantelKit
