// The bucket write probe against a scripted S3 server on 127.0.0.1 that records every request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/connect/s3_probe.hpp"
#include "tests/support/listeners.hpp"
#include "tests/support/scripted_http.hpp"

namespace ConnectKit {
namespace {

using brantel_test::Action;
using brantel_test::ScriptedHttp;
using Failure = S3Probe::Failure;

// Drives S3Probe through its four steps (list, PUT, read back, DELETE) and checks both the Failure
// it returns and the requests the peer saw. Each test scripts a ScriptedHttp with replies in the
// order the probe will ask, points a Target at it, runs the probe and compares the recorded
// methods, paths and headers. The tests also cover leftover keys, bucket names, endpoints and
// timeouts. One piece of state is shared by all S3Probe objects, the in-flight gate that lets a
// single probe run at a time, so the fixture resets it before each test.
const std::string kEmptyListing =
    "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name><KeyCount>0</KeyCount>"
    "</ListBucketResult>";

// Keys go into the XML as they are given, so a caller must write entities itself, as Sweep does
// with &amp;.
std::string listing(const std::vector<std::string>& keys) {
    std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name>";
    for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key><Size>512</Size></Contents>";
    return xml + "</ListBucketResult>";
}

// The region is left empty, which makes the probe fall back to its default; tests that need
// another region set it on the returned value.
S3Probe::Target target(const ScriptedHttp& server, std::string bucket = "tm-backups") {
    return {server.endpoint(), std::move(bucket), "AKTEST", "secret-test", std::nullopt};
}

// Methods in the order the server recorded them, so one comparison checks which steps ran, their
// order and that nothing followed.
std::vector<std::string> methods(const ScriptedHttp& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method);
    return out;
}

struct ProbeTest : ::testing::Test {
    // The gate is static and outlives a test. If one test left it set, the next run would end as
    // busy without sending anything.
    void SetUp() override { S3Probe::resetFlight(); }
    // Members are built in declaration order, so http must stay above probe, which is constructed
    // from it. The 1500 ms timeout bounds the tests whose server never answers, and 1 << 20 caps a
    // reply body at 1048576 bytes.
    Http http{Http::Options{.extraCAFile = std::nullopt,
                            .timeout = std::chrono::milliseconds(1500),
                            .maxBody = 1 << 20}};
    S3Probe probe{http};
};

TEST_F(ProbeTest, SuccessAndTheFinalDelete) {
    // The status given to the last request and whether the probe then reports its key as deleted.
    struct Case {
        int deleteStatus;
        bool deleted;
    };
    // A 404 on DELETE counts as deleted, since the key is gone either way. A 500 leaves the key
    // behind, yet the run as a whole still succeeds, because reading and writing were already
    // proved.
    for (const Case c : {Case{204, true}, Case{404, true}, Case{500, false}}) {
        // The third reply sends back what the PUT carried, so the read-back matches without the
        // test knowing the payload.
        ScriptedHttp server({Action::reply(200, kEmptyListing), Action::reply(200),
                             Action::echo_last_put(), Action::reply(c.deleteStatus)});
        const auto r = probe.run(target(server));
        ASSERT_TRUE(r.ok()) << int(r.error().kind) << " " << r.error().text;
        EXPECT_TRUE(r.value().ok);
        EXPECT_EQ(r.value().probeKeyDeleted, c.deleted) << c.deleteStatus;
        const auto requests = server.requests();
        ASSERT_EQ(methods(server), (std::vector<std::string>{"GET", "PUT", "GET", "DELETE"}));
        // The listing asks only for keys with the probe's own prefix, so other objects in the
        // bucket never come into it.
        EXPECT_EQ(requests[0].target,
                  "/tm-backups?list-type=2&max-keys=100&prefix=.brantel-connect-probe-");
        const std::string& put = requests[1].target;
        // The fixed part is 35 characters, 12 for "/tm-backups/" and 23 for the prefix, and a UUID
        // in text form adds 36, which makes 71.
        ASSERT_EQ(put.size(), std::string("/tm-backups/.brantel-connect-probe-").size() + 36);
        EXPECT_EQ(put.find_first_of("abcdef", 35), std::string::npos) << "upper-case UUID";
        // In a UUID written 8-4-4-4-12, offset 14 is the first digit of the third group and holds
        // the version, here 4 for a random one.
        EXPECT_EQ(put[35 + 14], '4');
        // The read-back and the DELETE must name the very key that was written; a fresh UUID at
        // either step would miss it.
        EXPECT_EQ(requests[2].target, put);
        EXPECT_EQ(requests[3].target, put);
        EXPECT_EQ(requests[1].body.size(), 512u);
        // The reported hash is the payload hash that the PUT was signed with, so result and
        // request can be compared directly.
        EXPECT_EQ(r.value().roundTripHash, requests[1].header("x-amz-content-sha256"));
        // Without a region every request is signed for us-east-1.
        EXPECT_NE(requests[1].header("authorization").find("/us-east-1/s3/aws4_request"),
                  std::string::npos);
        // The port belongs in the Host header because it isn't the scheme's default, and the
        // signature covers that header.
        EXPECT_EQ(requests[1].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    }
}

TEST_F(ProbeTest, FailedPutAndGet) {
    // What a bare status means, with no error document to refine it. The same table holds for the
    // PUT and for the read-back, so a 404 on reading also comes out as writeRejected(404).
    const std::vector<std::pair<int, Failure>> table = {
        {400, Failure::writeRejected(400)},    {401, Failure::auth()},
        {402, Failure::network("status 402")}, {403, Failure::forbidden()},
        {404, Failure::writeRejected(404)},    {500, Failure::network("status 500")},
    };
    for (const auto& [status, expected] : table) {
        // An empty listing comes first in each script, because the probe sweeps before it writes.
        ScriptedHttp put({Action::reply(200, kEmptyListing), Action::reply(status)});
        EXPECT_EQ(probe.run(target(put)).error(), expected) << "PUT " << status;
        EXPECT_EQ(methods(put), (std::vector<std::string>{"GET", "PUT"}));

        ScriptedHttp get(
            {Action::reply(200, kEmptyListing), Action::reply(200), Action::reply(status)});
        EXPECT_EQ(probe.run(target(get)).error(), expected) << "GET " << status;
        // No DELETE follows a failed read-back. The key may stay in the bucket until a later sweep
        // finds it by its prefix.
        EXPECT_EQ(methods(get), (std::vector<std::string>{"GET", "PUT", "GET"}));
    }
    // The error document's code comes first: a refused key, a missing bucket.
    const std::vector<std::tuple<int, const char*, Failure>> coded = {
        {403, "SignatureDoesNotMatch", Failure::auth()},
        {403, "InvalidAccessKeyId", Failure::auth()},
        {404, "NoSuchBucket", Failure::forbidden()},
        {403, "AccessDenied", Failure::forbidden()},
    };
    // Two rows change the outcome the status alone would give: 403 with SignatureDoesNotMatch
    // becomes auth instead of forbidden, and 404 with NoSuchBucket becomes forbidden instead of
    // writeRejected.
    for (const auto& [status, code, expected] : coded) {
        ScriptedHttp server(
            {Action::reply(200, kEmptyListing),
             Action::reply(status, std::string("<Error><Code>") + code + "</Code></Error>")});
        EXPECT_EQ(probe.run(target(server)).error(), expected) << code;
    }
    // A connection closed without a reply has no HTTP status, and it is reported as status 0.
    ScriptedHttp garbled({Action::reply(200, kEmptyListing), Action::close_silently()});
    EXPECT_EQ(probe.run(target(garbled)).error(), Failure::network("status 0"));
}

TEST_F(ProbeTest, ReadBackThatDiffers) {
    // The first body has the same 512 bytes in length as the payload, so only comparing content
    // can tell it apart; the second is a 200 with nothing in it.
    for (const std::string& body : {std::string(512, 'x'), std::string()}) {
        ScriptedHttp server(
            {Action::reply(200, kEmptyListing), Action::reply(200), Action::reply(200, body)});
        EXPECT_EQ(probe.run(target(server)).error(), Failure::hashMismatch());
        EXPECT_EQ(methods(server), (std::vector<std::string>{"GET", "PUT", "GET"}));
    }
}

TEST_F(ProbeTest, Sweep) {
    // Three keys are listed but only two DELETE replies are scripted: photos/keep.jpg lacks the
    // prefix and must not be touched, even if a server ignores the prefix it was asked for.
    ScriptedHttp server({Action::reply(200, listing({".brantel-connect-probe-A", "photos/keep.jpg",
                                                     ".brantel-connect-probe-B&amp;C"})),
                         Action::reply(204), Action::reply(404)});
    // Only the key answered with 204 is returned. The 404 leaves its key out, unlike the probe's
    // own final DELETE, where 404 counts as deleted.
    EXPECT_EQ(probe.sweep(target(server)), std::vector<std::string>{".brantel-connect-probe-A"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/tm-backups/.brantel-connect-probe-A");
    // The key is decoded from XML first and then percent-encoded for the path: B&amp;C becomes B&C
    // and then B%26C. Skipping the first step would delete the wrong name.
    EXPECT_EQ(requests[2].target, "/tm-backups/.brantel-connect-probe-B%26C");

    // A listing that fails in any way leaves the sweep empty and the probe goes on to its PUT.
    for (const Action& bad : {Action::reply(403, "<Error><Code>AccessDenied</Code></Error>"),
                              Action::reply(200, "not xml at all"), Action::close_silently()}) {
        // The 401 is meant for the PUT. Getting auth back, and not the listing's own failure,
        // shows that the probe went past the listing.
        ScriptedHttp s({bad, Action::reply(401)});
        EXPECT_EQ(probe.run(target(s)).error(), Failure::auth());
        EXPECT_EQ(methods(s), (std::vector<std::string>{"GET", "PUT"}));
    }
}

TEST_F(ProbeTest, BucketNamesAndEndpoints) {
    ScriptedHttp server;
    server.set_default(Action::reply(500));
    // Names that would change the path, the query or the request line, and the empty name, are
    // refused before a request is made.
    for (const char* bad : {"a/b", "a?b", "a#b", "a%2Fb", "a b", "a\nb", ".", "..", ""}) {
        EXPECT_EQ(probe.run(target(server, bad)).error(), Failure::forbidden()) << bad;
        EXPECT_TRUE(probe.sweep(target(server, bad)).empty());
    }
    // This has to stand before the next run, which does send requests to the same server.
    EXPECT_TRUE(server.requests().empty());
    // Upper case, an underscore and a dot are accepted, and the name goes into the path unchanged.
    // The default 500 answers both the listing and the PUT; the PUT's failure is the one returned.
    EXPECT_EQ(probe.run(target(server, "Tm_Backups.2024")).error(), Failure::network("status 500"));
    EXPECT_EQ(server.requests().at(1).target.rfind("/Tm_Backups.2024/", 0), 0u);

    S3Probe::Target t = target(server);
    t.endpoint = "not an endpoint";
    EXPECT_EQ(probe.run(t).error(), Failure::network("invalid endpoint"));

    // White space around the endpoint and one trailing slash are dropped.
    ScriptedHttp padded({Action::reply(200, kEmptyListing), Action::reply(401)});
    t = target(padded);
    t.endpoint = "  " + padded.endpoint() + "/\n";
    // Reaching the scripted 401 proves that the trimmed endpoint was usable.
    EXPECT_EQ(probe.run(t).error(), Failure::auth());
    // A slash kept from the endpoint would show up here as a path beginning with two slashes.
    EXPECT_EQ(padded.requests().at(1).target.rfind("/tm-backups/.brantel-connect-probe-", 0), 0u);
    t.region = "eu-central-1";
    ScriptedHttp regional({Action::reply(200, kEmptyListing), Action::reply(401)});
    t.endpoint = regional.endpoint();
    EXPECT_EQ(probe.run(t).error(), Failure::auth());
    // The region is part of the credential scope inside the Authorization header.
    EXPECT_NE(regional.requests().at(1).header("authorization").find("/eu-central-1/s3/"),
              std::string::npos);
}

// The client's timeout ends the run as a network failure, and the gate must be free again
// afterwards, or every later probe would be refused.
TEST_F(ProbeTest, ServerThatNeverAnswers) {
    brantel_test::SilentListener silent;
    const S3Probe::Target t{silent.endpoint(), "tm-backups", "AK", "SK", std::nullopt};
    const auto r = probe.run(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Failure::Kind::network);
    EXPECT_FALSE(S3Probe::probeInFlight());
}

// Two probes with separate clients start together against a silent server: one takes the gate and
// hangs, the other must come back busy at once. The hanging one is then cancelled through the stop
// token.
TEST_F(ProbeTest, OneProbeAtATime) {
    brantel_test::SilentListener silent;
    ScriptedHttp other({Action::reply(200, kEmptyListing)});
    Http http2;
    S3Probe second(http2);
    std::stop_source stop;
    std::atomic<int> busy{0}, started{0};
    // Sized up front so that each thread writes its own slot and nothing is reallocated; the slots
    // are read only after both joins.
    std::vector<std::optional<Failure>> outcomes(2);
    auto start = [&](int i, S3Probe& p, const S3Probe::Target& t) {
        // Each thread counts itself in and then spins until both have arrived, so the two runs
        // compete for the gate.
        ++started;
        while (started < 2) std::this_thread::yield();
        const auto r = p.run(t, stop.get_token());
        outcomes[i] = r.ok() ? std::nullopt : std::optional<Failure>(r.error());
        if (!r.ok() && r.error() == Failure::busy()) ++busy;
    };
    const S3Probe::Target hanging{silent.endpoint(), "tm-backups", "AK", "SK", std::nullopt};
    std::thread a(start, 0, std::ref(probe), hanging);
    std::thread b(start, 1, std::ref(second), hanging);
    while (busy == 0) std::this_thread::yield();
    EXPECT_TRUE(S3Probe::probeInFlight());  // the busy one left the other's gate alone
    // A third probe, elsewhere, is refused too and sends nothing.
    EXPECT_EQ(second.run(target(other)).error(), Failure::busy());
    EXPECT_TRUE(other.requests().empty());
    // Ends the run that still holds the gate; without it the join would wait for that client's
    // timeout.
    stop.request_stop();
    a.join();
    b.join();
    // Still one after the joins, so the cancelled run failed with something other than busy.
    EXPECT_EQ(busy, 1);
    for (const auto& o : outcomes) ASSERT_TRUE(o.has_value());
    EXPECT_FALSE(S3Probe::probeInFlight());
    // After a failure a new probe starts at once.
    ScriptedHttp next({Action::reply(200, kEmptyListing), Action::reply(401)});
    EXPECT_EQ(probe.run(target(next)).error(), Failure::auth());

    // The gate by itself: a second claim fails while the first is held, and endFlight frees it for
    // the next.
    EXPECT_TRUE(S3Probe::tryBeginFlight());
    EXPECT_FALSE(S3Probe::tryBeginFlight());
    S3Probe::endFlight();
    S3Probe::beginFlight();
    EXPECT_TRUE(S3Probe::probeInFlight());
    S3Probe::resetFlight();
    EXPECT_FALSE(S3Probe::probeInFlight());
}

// The exact text shown to a user. The \xE2\x80\x94 bytes are an em dash in UTF-8, and the space
// after them ends the last hex escape; a letter such as c directly behind it would be read as
// another digit. Details passed in, such as "x" or 400, don't appear in the sentence.
TEST(S3ProbeFailure, Sentences) {
    EXPECT_EQ(Failure::network("x").description(),
              "Couldn't reach the storage \xE2\x80\x94 check your internet connection, then try "
              "again.");
    EXPECT_EQ(Failure::writeRejected(400).description(),
              "This key can read the bucket but can't write to it. Give it write access on your "
              "provider's page, then try again.");
    EXPECT_EQ(Failure::auth().description(),
              "The keys were refused \xE2\x80\x94 check they're pasted whole, then try again.");
    EXPECT_EQ(Failure::forbidden().description(),
              "Connected, but Brantel can't reach the bucket \xE2\x80\x94 check the bucket's name, "
              "then try again.");
    EXPECT_EQ(Failure::hashMismatch().description(),
              "The read-back didn't match \xE2\x80\x94 try again.");
    EXPECT_EQ(Failure::busy().description(),
              "Another check is running \xE2\x80\x94 try again in a moment.");
}

}  // namespace
}  // namespace ConnectKit
