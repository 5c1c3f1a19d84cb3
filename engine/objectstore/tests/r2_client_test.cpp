// The object-store client against a scripted loopback server, through the real transport: the
// retry rules and the paths the real test server lacks (aborts, upload listings, part copies,
// multipart ETags, error documents inside 200 answers, ignored ranges).
#include "engine/objectstore/r2.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/objectstore/sigv4.hpp"
#include "tests/support/scripted_http.hpp"
#include "engine/objectstore/transport.hpp"

using namespace brantel_engine;
using namespace std::chrono_literals;
using brantel_test::Action;
using brantel_test::RecordedRequest;
using brantel_test::ScriptedHttp;
using Kind = r2::StorageError::Kind;

namespace {

// Tests built on Rig hand it a script of answers, make client calls that use those answers up in
// order, then compare three records: the returned Result, the waits the client asked for and the
// requests the server saw. Waits are noted down instead of slept, and the clock is counted, so
// both can be compared exactly. The server has to stay declared before the client, since members
// are built in that order and the client's initialiser reads server.endpoint(). Both callbacks
// capture this, so a Rig must stay at the address where it was built.
struct Rig {
    ScriptedHttp server;
    std::vector<std::chrono::milliseconds> waits;
    r2::Client client;
    int ticks = 0;

    // The suffix is glued to the endpoint's end, which lets a test pass an endpoint with trailing
    // slashes. An empty script suits a test whose calls never reach the server.
    explicit Rig(std::vector<Action> script = {}, std::string endpoint_suffix = "")
        : server(std::move(script)),
          client(server.endpoint() + endpoint_suffix, "bkt", "AKTEST", "s3cr3t-never-shown",
                 std::make_unique<transport::HttpsTransport>()) {
        // Replaces the pause between attempts: the duration is recorded and the call returns at
        // once, so the back-off can be asserted without spending its time.
        client.set_wait_for_test([this](std::chrono::milliseconds d) { waits.push_back(d); });
        // Each signing reads a clock one second later than the one before.
        client.set_clock_for_test([this] {
            // The first reading is 1704164645, which is 2024-01-02T03:04:05Z, and ticks++ moves
            // the next one to 03:04:06. Requests with different x-amz-date values were therefore
            // signed separately, and requests with the same value share one signing.
            return std::chrono::system_clock::time_point(
                std::chrono::seconds(1704164645 + ticks++));
        });
    }
};

// Converts a body for comparison byte by byte, so zero bytes and bytes that are not UTF-8 survive.
std::string text(const wire::Bytes& b) {
    return std::string(b.begin(), b.end());
}
wire::Bytes bytes(std::string_view s) {
    return wire::Bytes(s.begin(), s.end());
}

// The waits recorded when all three attempts fail. There are three of them, not two: a wait is
// also noted after the last attempt, although no request follows it.
const std::vector<std::chrono::milliseconds> full_schedule = {250ms, 500ms, 1000ms};

}  // namespace

// The put is signed again for each attempt, so a late attempt does not carry the date of the first
// one. The counted clock makes this visible as 03:04:05, 03:04:06 and 03:04:07.
TEST(R2Retry, ThreeAttemptsEachSignedAnew) {
    Rig rig({Action::close_silently(), Action::close_silently(), Action::close_silently()});
    auto r = rig.client.put_object("k", bytes("body"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Transport);
    EXPECT_EQ(rig.waits, full_schedule);
    auto seen = rig.server.requests();
    // Has to be an ASSERT: the lines below index seen[0] to seen[2], and a shorter list would be
    // read out of bounds.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("x-amz-date"), "20240102T030405Z");
    EXPECT_EQ(seen[1].header("x-amz-date"), "20240102T030406Z");
    EXPECT_EQ(seen[2].header("x-amz-date"), "20240102T030407Z");
    // The body must be complete on every attempt, so the client has to keep its bytes until the
    // last one and may not give them away to the first exchange.
    for (const auto& s : seen) EXPECT_EQ(s.body, "body");
    // The date is part of the string to sign, so a new date gives a new signature even though key,
    // body and method are equal.
    EXPECT_NE(seen[0].header("authorization"), seen[1].header("authorization"));
    // Error text may end up in logs, so no piece of the secret key may appear in it.
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos);
}

// A success ends the loop at once: one failure costs one wait of 250 ms, and the second answer is
// returned as the call's result.
TEST(R2Retry, RecoversAfterTransportFailures) {
    Rig rig({Action::close_silently(), Action::reply(200, "")});
    EXPECT_TRUE(rig.client.delete_object("k").ok());
    EXPECT_EQ(rig.waits, (std::vector<std::chrono::milliseconds>{250ms}));
    EXPECT_EQ(rig.server.requests().size(), 2u);
}

// In S3 each successful create opens another upload, so repeating one whose answer was lost could
// leave an upload whose id nobody holds. Both POSTs are therefore sent once. The script holds
// exactly two closes, one per call, and a repeat would show up as a third request.
TEST(R2Retry, MultipartPostsAreSingleShot) {
    Rig rig({Action::close_silently(), Action::close_silently()});
    auto created = rig.client.create_multipart("k");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind, Kind::Transport);
    auto completed = rig.client.complete_multipart("k", "u1", {{"e1", 1}});
    ASSERT_FALSE(completed.ok());
    EXPECT_EQ(completed.error().kind, Kind::Transport);
    // The single attempt still notes the first wait of the schedule, and the second call starts
    // again at 250 ms because the schedule is not carried over between calls.
    EXPECT_EQ(rig.waits, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
    EXPECT_EQ(rig.server.requests().size(), 2u);
}

// A transport ended for good (the daemon's stop) after the first failed attempt: no call tries
// again or waits, the ordinary ones and the single-shot ones alike, and none starts after.
TEST(R2Retry, ACallWhoseTransportWasEndedNeitherTriesAgainNorWaits) {
    // Performs real exchanges through inner_, but reports itself as ended from the first one on.
    class EndsAfterOne final : public r2::Transport {
      public:
        std::string describe() const override { return "ends after one"; }
        Result<r2::WireResponse, r2::StorageError> exchange(r2::WireRequest request) override {
            // Set before the exchange runs, so ended() is already true when the failure comes back
            // and the client decides whether to try again. Setting it afterwards would need care
            // on every return path.
            ended_ = true;
            return inner_.exchange(std::move(request));
        }
        bool ended() const override { return ended_; }

      private:
        transport::HttpsTransport inner_;
        std::atomic<bool> ended_{false};
    };
    // Two closes are scripted although one request is expected: a wrong second attempt would then
    // reach the server and be counted.
    ScriptedHttp server({Action::close_silently(), Action::close_silently()});
    // Declared before the client because the wait callback refers to it; locals are destroyed in
    // reverse order, so the callback never outlives the list.
    std::vector<std::chrono::milliseconds> waits;
    r2::Client client(server.endpoint(), "bkt", "AKTEST", "s3cr3t", std::make_unique<EndsAfterOne>());
    client.set_wait_for_test([&](std::chrono::milliseconds d) { waits.push_back(d); });
    auto put = client.put_object("k", bytes("body"));
    ASSERT_FALSE(put.ok());
    // The put did reach the network, so it reports the transport's own failure, whereas the create
    // below is turned away before any exchange and carries kCallEnded.
    EXPECT_EQ(put.error().kind, Kind::Transport);
    auto created = client.create_multipart("k");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message, r2::kCallEnded);
    EXPECT_TRUE(waits.empty()) << waits.size() << " wait(s)";
    EXPECT_EQ(server.requests().size(), 1u);
}

// Ranged reads and part copies sign once and repeat the very same request.
TEST(R2Retry, SignedOnceRequestsRepeatUnchanged) {
    Rig rig({Action::close_silently(), Action::close_silently(), Action::reply(206, "0123")});
    // Offset 10 and length 4 become "bytes=10-13", because the last position in an HTTP range is
    // inclusive: 10 + 4 - 1 = 13.
    auto got = rig.client.get_object("band", 10, 4);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(text(**got), "0123");
    EXPECT_EQ(rig.waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
    auto seen = rig.server.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.header("range"), "bytes=10-13");
        // Comparing with the first request is enough to prove a single signing, since the clock
        // would have moved on by a second for another one.
        EXPECT_EQ(s.header("authorization"), seen[0].header("authorization"));
        EXPECT_EQ(s.header("x-amz-date"), seen[0].header("x-amz-date"));
    }

    // A second Rig brings its own server, script and wait list, so the counts below start from
    // zero.
    Rig copy({Action::close_silently(), Action::close_silently(), Action::close_silently()});
    auto c = copy.client.copy_part("k", "u", 1, "src", "bytes=0-9");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(copy.waits, full_schedule);
    EXPECT_EQ(copy.server.requests().size(), 3u);
}

TEST(R2Retry, StatusesSeveredAndMalformedAreNotRetried) {
    // Long enough to pass the cut: "Slow Down " has 10 characters, so the 120 that are kept end
    // after 110 of the 200 letters.
    std::string long_text(200, 'z');
    Rig rig({Action::reply(503, "Slow Down " + long_text), Action::cut_body(200, "<Del", 500),
             Action::reply(200, "", {})});
    // An HTTP status is an answer, even a 503, and goes straight back to the caller. The body is
    // no error document, so the code becomes "Unknown" and the start of the raw body serves as the
    // message.
    auto busy = rig.client.put_object("k", bytes("x"));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().kind, Kind::Http);
    EXPECT_EQ(busy.error().code, "Unknown");
    EXPECT_EQ(busy.error().message, ("Slow Down " + long_text).substr(0, 120));
    EXPECT_EQ(busy.error().status, 503);

    // An answer that breaks off after it began is Severed, not Transport. The store may already
    // have acted on the request, and the put is not sent again although it would be after a
    // Transport failure.
    auto severed = rig.client.put_object("k", bytes("x"));
    ASSERT_FALSE(severed.ok());
    EXPECT_EQ(severed.error().kind, Kind::Severed);

    // A part upload answered without an ETag.
    auto no_etag = rig.client.upload_part("k", "u", 1, bytes("x"));
    // The ETag has to be handed back when the upload is completed, so a part without one is
    // useless to the caller and counts as a failure despite its status 200.
    ASSERT_FALSE(no_etag.ok());
    EXPECT_EQ(no_etag.error().text(),
              "malformed response (HTTP 200): part upload answered without an ETag");

    EXPECT_TRUE(rig.waits.empty());
    EXPECT_EQ(rig.server.requests().size(), 3u);
}

TEST(R2Client, RequestsOnTheWire) {
    Rig rig({Action::reply(200,
                           "<InitiateMultipartUploadResult><UploadId>id/+=1</UploadId></"
                           "InitiateMultipartUploadResult>"),
             Action::reply(200, "", {{"ETag", "\"d41d8cd98f00b204e9800998ecf8427e\""}}),
             Action::reply(200,
                           "<CompleteMultipartUploadResult><ETag>\"abc-2\"</ETag></"
                           "CompleteMultipartUploadResult>"),
             Action::reply(204), Action::reply(204)},
            "//");
    // The key holds a slash, a space and a two-byte UTF-8 character, so one key shows which bytes
    // the path keeps and which it encodes.
    auto id = rig.client.create_multipart("dir/a b\xC3\xA9");
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, "id/+=1");
    // The id goes back exactly as the store issued it; escaping it for the query is the client's
    // work. The quotes around the ETag header are removed before the value is returned.
    auto etag = rig.client.upload_part("dir/a b\xC3\xA9", *id, 2, bytes("part"));
    ASSERT_TRUE(etag.ok());
    EXPECT_EQ(*etag, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(
        rig.client.complete_multipart("dir/a b\xC3\xA9", *id, {{"a&b", 1}, {*etag, 2}}).ok());
    EXPECT_TRUE(rig.client.abort_multipart("dir/a b\xC3\xA9", *id).ok());
    EXPECT_TRUE(rig.client.delete_object("dir/a b\xC3\xA9").ok());

    auto seen = rig.server.requests();
    ASSERT_EQ(seen.size(), 5u);
    const std::string path = "/bkt/dir/a%20b%C3%A9";
    EXPECT_EQ(seen[0].method, "POST");
    // A parameter without a value still gets its '=', which is the form Signature Version 4 puts
    // in the canonical query.
    EXPECT_EQ(seen[0].target, path + "?uploads=");
    EXPECT_EQ(seen[1].method, "PUT");
    // Unlike in the path, a slash is encoded in a query value: "id/+=1" becomes "id%2F%2B%3D1". A
    // bare '+' could be read as a space by the store, and a bare '=' is easily mistaken for a
    // separator.
    EXPECT_EQ(seen[1].target, path + "?partNumber=2&uploadId=id%2F%2B%3D1");
    EXPECT_EQ(seen[1].body, "part");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].target, path + "?uploadId=id%2F%2B%3D1");
    // ETags are escaped as XML text, so "a&b" is sent as "a&amp;b" and the document stays well
    // formed.
    EXPECT_EQ(seen[2].body,
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>a&amp;b</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>d41d8cd98f00b204e9800998ecf8427e</ETag></Part>"
              "</CompleteMultipartUpload>");
    EXPECT_EQ(seen[3].method, "DELETE");
    // Abort and complete share the same target, and only the method tells them apart. A delete
    // without the uploadId would remove the object itself, as the next request does.
    EXPECT_EQ(seen[3].target, path + "?uploadId=id%2F%2B%3D1");
    EXPECT_EQ(seen[4].method, "DELETE");
    EXPECT_EQ(seen[4].target, path);
    // The endpoint's trailing slashes change nothing.
    EXPECT_EQ(seen[4].header("host"), "127.0.0.1:" + std::to_string(rig.server.port()));
    for (const auto& s : seen) {
        EXPECT_TRUE(
            s.header("authorization")
                .starts_with("AWS4-HMAC-SHA256 Credential=AKTEST/20240102/auto/s3/aws4_request"));
        EXPECT_EQ(s.header("authorization").find("s3cr3t"), std::string::npos);
    }
}

TEST(R2Client, MultipartFailuresAsRealStoresSendThem) {
    Rig rig(
        {// parts under 5 MiB are refused at completion by real stores
         Action::reply(400,
                       "<Error><Code>EntityTooSmall</Code><Message>Your proposed upload is smaller "
                       "than the minimum allowed object size.</Message></Error>"),
         // a completion that fails after its 200 status went out
         Action::reply(
             200,
             "<?xml "
             "version=\"1.0\"?>\n<Error><Code>InternalError</Code><Message>x</Message></Error>"),
         // aborting an unknown upload
         Action::reply(404,
                       "<Error><Code>NoSuchUpload</Code><Message>The specified upload does not "
                       "exist.</Message></Error>"),
         Action::reply(200, "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>"),
         Action::reply(200, "\xff\xfe")});
    // Five answers serve five calls in order, so adding or moving a call shifts the answers of
    // those after it.
    auto small = rig.client.complete_multipart("k", "u", {{"e1", 1}, {"e2", 2}});
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().text(),
              "EntityTooSmall: Your proposed upload is smaller than the minimum allowed object "
              "size. (HTTP 400)");
    // Status 200 alone does not mean the upload was completed: the body has to be searched for an
    // error document. The error keeps the 200, which tells the reader that the failure came inside
    // a successful answer.
    auto late = rig.client.complete_multipart("k", "u", {{"e1", 1}});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text(), "InternalError: x (HTTP 200)");
    // A 404 is an error here, unlike in get_object and head_object, where it means that there is
    // no object and gives an empty optional.
    auto abort = rig.client.abort_multipart("k", "u");
    ASSERT_FALSE(abort.ok());
    EXPECT_EQ(abort.error().text(),
              "NoSuchUpload: The specified upload does not exist. (HTTP 404)");
    auto no_id = rig.client.create_multipart("k");
    ASSERT_FALSE(no_id.ok());
    EXPECT_EQ(no_id.error().text(), "malformed response (HTTP 200): no UploadId in response");
    auto not_utf8 = rig.client.create_multipart("k");
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().text(), "malformed response (HTTP 200): body is not UTF-8");
}

TEST(R2Client, CopyPartSignsAnEncodedSource) {
    Rig rig({Action::reply(
                 200,
                 "<CopyPartResult><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
                 "<ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag></CopyPartResult>"),
             Action::reply(200, "<CopyPartResult><ETag>&#34;e2&#34;</ETag></CopyPartResult>"),
             Action::reply(200, "<Error><Code>InvalidRequest</Code></Error>")});
    // The entities are decoded first and the quotes removed afterwards, so both &quot; and &#34;
    // around an ETag disappear. In the other order the quotes would not yet be there to remove.
    auto e1 = rig.client.copy_part("dst", "u", 3, "tm/x/a b\xC3\xA9+", "bytes=0-8388607");
    ASSERT_TRUE(e1.ok()) << e1.error().text();
    EXPECT_EQ(*e1, "9b2cf535f27731c974343645a3985328");
    auto e2 = rig.client.copy_part("dst", "u", 4, "s", "bytes=1-2");
    ASSERT_TRUE(e2.ok());
    EXPECT_EQ(*e2, "e2");
    // The ETag decides whether a copy succeeded. A 200 without one is reported as malformed, and
    // the text names the lacking ETag, not the code in the document.
    auto bad = rig.client.copy_part("dst", "u", 5, "s", "bytes=1-2");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(),
              "malformed response (HTTP 200): copy-part answer carried no ETag");

    // Held by value, so it does not depend on how long the list returned by requests() lives.
    const RecordedRequest first = rig.server.requests()[0];
    EXPECT_EQ(first.method, "PUT");
    EXPECT_EQ(first.target, "/bkt/dst?partNumber=3&uploadId=u");
    // The source is "/bucket/key" with the key encoded like a path: slashes stay, while the '+'
    // becomes %2B.
    EXPECT_EQ(first.header("x-amz-copy-source"), "/bkt/tm/x/a%20b%C3%A9%2B");
    EXPECT_EQ(first.header("x-amz-copy-source-range"), "bytes=0-8388607");
    // The names must be sorted, which puts both copy headers between x-amz-content-sha256 and
    // x-amz-date.
    EXPECT_NE(first.header("authorization")
                  .find("SignedHeaders=host;x-amz-content-sha256;x-amz-copy-source;x-amz-copy-"
                        "source-range;x-amz-date"),
              std::string::npos);
    // The signature covers exactly what went out.
    auto again = sigv4::sign_request(
        "AKTEST", "s3cr3t-never-shown", rig.server.endpoint(), "bkt", "dst",
        "partNumber=3&uploadId=u", "PUT", r2::empty_body(), first.header("x-amz-date"),
        {{"x-amz-copy-source", first.header("x-amz-copy-source")},
         {"x-amz-copy-source-range", first.header("x-amz-copy-source-range")}});
    // Signing is pure, so repeating it with the recorded date and headers must give the same
    // value. The authorization header is expected at index 3, and a change to the header order in
    // sign_request would need a change here.
    EXPECT_EQ(again.headers[3].second, first.header("authorization"));
}

// The first bytes of an object: a store refuses every range of an empty object (416), which is
// an object of no bytes, not a failure; any other refusal stays one.
TEST(R2Client, FirstBytesOfAnEmptyObjectAreNoBytes) {
    Rig rig({Action::reply(416,
                           "<Error><Code>InvalidRange</Code><Message>The requested range is not "
                           "satisfiable</Message><ActualObjectSize>0</ActualObjectSize></Error>"),
             Action::reply(404, "<Error><Code>NoSuchKey</Code></Error>"),
             Action::reply(206, "used", {{"Content-Range", "bytes 0-3/4"}}),
             Action::reply(403, "<Error><Code>AccessDenied</Code></Error>")});
    // The result has three layers: the Result says whether the call worked, the optional whether
    // the object exists, and the bytes what it holds. An empty object fills the first two and
    // leaves the third empty.
    auto empty = r2::first_bytes(rig.client, "tm/x/_usage", 64);
    ASSERT_TRUE(empty.ok()) << empty.error().text();
    ASSERT_TRUE(empty->has_value());
    EXPECT_TRUE((*empty)->empty());
    auto missing = r2::first_bytes(rig.client, "tm/x/_usage", 64);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    // Fewer bytes than asked for is normal: 4 arrive where up to 64 were requested, and that is no
    // error.
    auto some = r2::first_bytes(rig.client, "tm/x/_usage", 64);
    ASSERT_TRUE(some.ok() && some->has_value());
    EXPECT_EQ(text(**some), "used");
    auto denied = r2::first_bytes(rig.client, "tm/x/_usage", 64);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().status, 403);
    const auto seen = rig.server.requests();
    ASSERT_EQ(seen.size(), 4u);
    // A limit of 64 asks for positions 0 to 63.
    EXPECT_EQ(seen[0].header("range"), "bytes=0-63");
}

TEST(R2Client, RangedReadsAndHeads) {
    Rig rig({Action::reply(404, "<Error><Code>NoSuchKey</Code></Error>"),
             // a store that ignores the range answers 200 with the whole object
             Action::reply(200, "0123456789"), Action::reply(200, "0123456789"),
             Action::reply(206, "45", {{"Content-Range", "bytes 4-5/10"}}), Action::reply(204),
             Action::reply(416,
                           "<Error><Code>InvalidRange</Code><Message>The requested range is not "
                           "satisfiable</Message></Error>")});
    auto missing = rig.client.get_object("k", 0, 10);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    // The client cuts the range out of the full body itself: offset 4 and length 3 of "0123456789"
    // give "456". Without that step the caller would get bytes from the wrong position.
    auto whole = rig.client.get_object("k", 4, 3);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(text(**whole), "456");
    auto tail = rig.client.get_object("k", 8, 5);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(text(**tail), "89") << "a range past the end gives the bytes that exist";
    // A 206 body already starts at the requested offset and is used as it comes; cutting it again
    // at offset 4 would leave nothing of "45".
    auto part = rig.client.get_object("k", 4, 2);
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(text(**part), "45");
    // Success statuses other than 200 and 206 do not count as an answer to a read, so a 204
    // becomes an Http error.
    auto odd = rig.client.get_object("k", 0, 1);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().kind, Kind::Http);
    EXPECT_EQ(odd.error().status, 204);
    // get_object passes a 416 on as an error; turning it into "no bytes" for an empty object is
    // left to first_bytes.
    auto beyond = rig.client.get_object("k", 100, 1);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().text(),
              "InvalidRange: The requested range is not satisfiable (HTTP 416)");
    EXPECT_EQ(rig.server.requests().size(), 6u);

    // Nothing is sent for an empty or impossible range.
    auto empty = rig.client.get_object("k", 5, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->has_value() && (*empty)->empty());
    // The offset is the largest 64-bit value, so adding the length 1 would wrap to 0. The client
    // refuses the range itself and uses the code and status a store would give.
    auto overflow = rig.client.get_object("k", 18446744073709551615ull, 1);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().text(),
              "InvalidRange: range 18446744073709551615+1 overflows u64 (HTTP 416)");
    EXPECT_EQ(rig.server.requests().size(), 6u);

    // The odd entry in the script is a lambda called on the spot, since the content_length flag is
    // set on a finished Action.
    Rig heads({Action::reply(200, "", {{"Content-Length", "+42"}}), Action::reply(404),
               [] {
                   auto a = Action::reply(200);
                   a.content_length = false;
                   return a;
               }(),
               Action::reply(403)});
    auto h1 = heads.client.head_object("k");
    ASSERT_TRUE(h1.ok()) << h1.error().text();
    // The length "+42" is read as 42, because a leading plus sign is accepted in numbers. The
    // value_or(0) keeps a lacking value from being dereferenced and makes the check fail instead.
    EXPECT_EQ(h1->value_or(0), 42u);
    auto h2 = heads.client.head_object("k");
    ASSERT_TRUE(h2.ok());
    EXPECT_FALSE(h2->has_value());
    auto h3 = heads.client.head_object("k");
    ASSERT_FALSE(h3.ok());
    EXPECT_EQ(h3.error().text(), "malformed response (HTTP 200): HEAD answered without a length");
    auto h5 = heads.client.head_object("k");
    ASSERT_FALSE(h5.ok());
    // An answer to HEAD carries no body, so there is neither a code nor a message to read. The
    // empty message leaves two spaces in the text.
    EXPECT_EQ(h5.error().text(), "Unknown:  (HTTP 403)");
}
