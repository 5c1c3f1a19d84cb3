// Listings and the small text readers behind them.
#include <gtest/gtest.h>

#include "engine/objectstore/r2.hpp"
#include "tests/support/scripted_http.hpp"
#include "engine/objectstore/transport.hpp"

using namespace brantel_engine;
using brantel_test::Action;
using brantel_test::ScriptedHttp;

namespace {

// The tests below feed hand-written XML pages to a client from this helper, which follows the
// continuation markers, and then compare the collected entries with the targets the server saw.
// Further tests call the parsing and formatting functions directly, without a server. The wait
// callback does nothing, so a retry would not slow a test down. The clock is left as it is, which
// is why listings are checked by target and not by date or signature. The server has to outlive
// the returned client.
std::unique_ptr<r2::Client> client_for(const ScriptedHttp& server) {
    auto c = std::make_unique<r2::Client>(server.endpoint(), "bkt", "AK", "SK",
                                          std::make_unique<transport::HttpsTransport>());
    c->set_wait_for_test([](std::chrono::milliseconds) {});
    return c;
}

// Puts its arguments into the XML as they are, so a key with special characters must be passed
// already escaped, such as "a/4&amp;5".
std::string contents(std::string key, std::string size = "1",
                     std::string modified = "2024-01-02T03:04:05.000Z") {
    return "<Contents><Key>" + key + "</Key><LastModified>" + modified + "</LastModified><Size>" +
           size + "</Size></Contents>";
}

// The tail comes after the items, which lets a test add a continuation token, leave it out, or end
// the items with an element that is never closed.
std::string page(std::string items, std::string tail) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>bkt</Name>" +
           items + tail + "</ListBucketResult>";
}

}  // namespace

TEST(R2List, ObjectPagesInOrder) {
    ScriptedHttp server(
        {Action::reply(200, page(contents("a/1") + contents("a/2"),
                                 "<NextContinuationToken>t+1/=</NextContinuationToken>")),
         Action::reply(200, page(contents("a/3", "abc") + "<Contents><Size>5</Size></Contents>" +
                                     contents("", "1"),
                                 "<NextContinuationToken></NextContinuationToken>")),
         Action::reply(200, page(contents("a/4&amp;5", "+7", "2024-01-02 03:04:05") +
                                     contents("a/6", "9", "1969-12-31T23:59:59Z") +
                                     "<Contents><Key>a/7</Key><Size>3</Size>",
                                 ""))});
    auto c = client_for(server);
    // Page one gives a/1 and a/2. On page two the size "abc" counts as 0, and the entries with a
    // lacking or empty key are dropped. Its token is empty but present, so a third page is still
    // fetched; that one has no token element and ends the listing. An unclosed last entry, a/7, is
    // still read, and a time that is lacking or lies before 1970 becomes nullopt.
    auto listed = c->list_objects("a/");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::vector<r2::ListedObject> want = {{"a/1", 1, 1704164645},   {"a/2", 1, 1704164645},
                                          {"a/3", 0, 1704164645},   {"a/4&5", 7, 1704164645},
                                          {"a/6", 9, std::nullopt}, {"a/7", 3, std::nullopt}};
    EXPECT_EQ(*listed, want);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/bkt?list-type=2&prefix=a%2F");
    // The token is escaped like any query value. It stands last although it would sort first, so
    // the query goes out in the order it was built and not in the sorted form that is signed.
    EXPECT_EQ(seen[1].target, "/bkt?list-type=2&prefix=a%2F&continuation-token=t%2B1%2F%3D");
    EXPECT_EQ(seen[2].target, "/bkt?list-type=2&prefix=a%2F&continuation-token=");
}

TEST(R2List, ErrorsEndTheListing) {
    ScriptedHttp server(
        {Action::reply(200,
                       page(contents("x"), "<NextContinuationToken>t</NextContinuationToken>")),
         Action::reply(200, "<Error><Code>InternalError</Code><Message>oops</Message></Error>"),
         Action::reply(206, "<Error><Code>SlowDown</Code><Message>later</Message></Error>"),
         Action::reply(200, "\xC3\x28"),
         Action::reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>")});
    auto c = client_for(server);
    // This call uses the first two answers: a good page holding "x", then an error document. The
    // caller gets either the whole listing or an error, never a part that could pass for
    // everything.
    auto a = c->list_objects("");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), "InternalError: oops (HTTP 200)")
        << "pages already read are dropped";
    auto b = c->list_prefixes("");
    ASSERT_FALSE(b.ok());
    // The scripted status was 206, yet the text says 200: an error document found inside a
    // successful answer is reported with that fixed status.
    EXPECT_EQ(b.error().text(), "SlowDown: later (HTTP 200)");
    // C3 opens a two-byte sequence, but 28 is no continuation byte, so the body is refused before
    // any entry is read from it.
    auto d = c->list_objects("");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "malformed response (HTTP 200): body is not UTF-8");
    auto e = c->list_multipart_uploads("");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), "AccessDenied: no (HTTP 403)");
}

TEST(R2List, PageBound) {
    ScriptedHttp server;
    // The same token comes back on every page, so nothing the server sends would ever end this
    // listing.
    server.set_default(Action::reply(
        200, page(contents("k"), "<NextContinuationToken>t</NextContinuationToken>")));
    auto c = client_for(server);
    auto listed = c->list_objects("p");
    ASSERT_FALSE(listed.ok());
    // The limit is 1000 pages, after which the whole listing fails instead of returning what was
    // gathered. Status 0 shows that the error comes from the client and not from one particular
    // answer.
    EXPECT_EQ(listed.error().text(),
              "malformed response (HTTP 0): list-objects exceeded the continuation-page bound");
    EXPECT_EQ(server.requests().size(), 1000u);
}

TEST(R2List, CommonPrefixes) {
    ScriptedHttp server(
        {Action::reply(200, page("<CommonPrefixes><Prefix>tm/a/</Prefix></CommonPrefixes>"
                                 "<CommonPrefixes><Prefix></Prefix></CommonPrefixes>",
                                 "<NextContinuationToken>n</NextContinuationToken>")),
         Action::reply(200, page("<CommonPrefixes><Prefix>tm/b/</Prefix></CommonPrefixes>"
                                 "<CommonPrefixes><Prefix>tm/c/</Prefix>",
                                 ""))});
    auto c = client_for(server);
    auto listed = c->list_prefixes("tm/");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    // The empty prefix is dropped, and so is tm/c/, whose element is never closed. This is
    // stricter than list_objects, which keeps an unclosed last entry.
    EXPECT_EQ(*listed, (std::vector<std::string>{"tm/a/", "tm/b/"}));
    EXPECT_EQ(server.requests()[0].target, "/bkt?list-type=2&delimiter=%2F&prefix=tm%2F");
    EXPECT_EQ(server.requests()[1].target,
              "/bkt?list-type=2&delimiter=%2F&prefix=tm%2F&continuation-token=n");
}

// The real test server has no upload listing; this is the shape AWS S3 answers with.
TEST(R2List, MultipartUploads) {
    // Neither the key nor the id is escaped here, so both have to be plain text.
    auto upload = [](std::string key, std::string id) {
        return "<Upload><Key>" + key + "</Key><UploadId>" + id +
               "</UploadId><Initiated>2024-01-02T03:04:05.000Z</Initiated></Upload>";
    };
    ScriptedHttp server(
        {Action::reply(
             200,
             "<ListMultipartUploadsResult><Bucket>bkt</Bucket>" + upload("tm/a/1", "u1") +
                 upload("tm/b/1", "u2") + upload("tm/a/2", "u3") +
                 "<NextKeyMarker>tm/a/2</NextKeyMarker><NextUploadIdMarker>u3</NextUploadIdMarker>"
                 "<IsTruncated>true</IsTruncated></ListMultipartUploadsResult>"),
         Action::reply(200, "<ListMultipartUploadsResult>" + upload("tm/a/2", "u4") +
                                upload("tm/a", "u5") +
                                "<Upload><Key>tm/a/3</Key></Upload>"
                                "<NextKeyMarker></NextKeyMarker></ListMultipartUploadsResult>")});
    auto c = client_for(server);
    auto listed = c->list_multipart_uploads("tm/a/");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    // The client does the filtering by prefix, as the targets below carry none. So tm/b/1 is left
    // out, and so is "tm/a", which lacks the final slash of "tm/a/". The upload without an id is
    // dropped too, since it could be neither completed nor aborted.
    EXPECT_EQ(*listed, (std::vector<r2::PendingUpload>{
                           {"tm/a/1", "u1"}, {"tm/a/2", "u3"}, {"tm/a/2", "u4"}}));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/bkt?uploads=");
    // Both markers are needed to go on: one key can have several uploads, as tm/a/2 has u3 and u4,
    // and the key alone would not say where the page ended. The second page has an empty key
    // marker and no IsTruncated, and no third request follows.
    EXPECT_EQ(seen[1].target, "/bkt?uploads=&key-marker=tm%2Fa%2F2&upload-id-marker=u3");
}

TEST(R2Text, ExtractTag) {
    struct Case {
        std::string text, tag;
        std::optional<std::string> want;
    };
    // The opening tag must match exactly, so <Keys> is passed over and a tag with an attribute is
    // not found. Entities are decoded in one pass, which turns "&amp;lt;" into "&lt;" and not into
    // "<". What stands for no valid character, such as &#0; or the surrogate &#xD800;, stays as
    // written. An empty element gives an empty text, while an absent or unclosed one gives
    // nullopt.
    const std::vector<Case> cases = {
        {"<Key>a</Key>", "Key", "a"},
        {"<Key>&lt;b&gt; &quot;q&quot; &apos;s&apos; &amp;lt;</Key>", "Key", "<b> \"q\" 's' &lt;"},
        // Apostrophes and quotes as Go's encoder (MinIO) and s3rver write them.
        {"<Key>Bob&#39;s Mac &#x27;x&#x27; &#34;</Key>", "Key", "Bob's Mac 'x' \""},
        {"<Key>caf&#xE9; &#0; &#xD800; &unknown; & x</Key>", "Key",
         "caf\xC3\xA9 &#0; &#xD800; &unknown; & x"},
        {"<Key attr=\"1\">a</Key>", "Key", std::nullopt},
        {"<Key>open", "Key", std::nullopt},
        {"<Keys>x</Keys><Key>y</Key>", "Key", "y"},
        {"<Key></Key>", "Key", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(r2::extract_tag(c.text, c.tag), c.want) << c.text;
}

TEST(R2Text, ErrorPartsEscapesAndBodies) {
    EXPECT_EQ(r2::error_parts("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"),
              (std::pair<std::string, std::string>{"NoSuchKey", "gone"}));
    EXPECT_EQ(r2::error_parts(""), (std::pair<std::string, std::string>{"Unknown", ""}));
    std::string accented;
    // Each character takes two bytes, so the text has 130 characters in 260 bytes. The cut at 120
    // characters falls on byte 240 and never splits a character.
    for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
    auto parts = r2::error_parts(accented);
    EXPECT_EQ(parts.first, "Unknown");
    EXPECT_EQ(parts.second, accented.substr(0, 240)) << "120 characters, not bytes";

    // Here the slash is encoded, in contrast to paths, and only letters, digits and "-._~" stay as
    // they are.
    EXPECT_EQ(r2::query_escape("a b/c~d-e.f_g+h\xC3\xA9"), "a%20b%2Fc~d-e.f_g%2Bh%C3%A9");
    EXPECT_EQ(r2::complete_body({{"a&b", 1}, {"c", 2}}),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>a&amp;b</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>c</ETag></Part></CompleteMultipartUpload>");
    // Angle brackets and ampersands are escaped, but quotes are not: they have no special meaning
    // in element text.
    EXPECT_EQ(
        r2::complete_body({{"<\"x\">", 1}}),
        "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&lt;\"x\"&gt;</ETag></Part>"
        "</CompleteMultipartUpload>");

    EXPECT_EQ(r2::StorageError::transport("t").text(), "transport failed: t");
    EXPECT_EQ(r2::StorageError::severed("s").text(), "transport severed mid-exchange: s");
    EXPECT_EQ(r2::StorageError::http("C", "m", 500).text(), "C: m (HTTP 500)");
    // Status 0 stands for an error that belongs to no HTTP answer, as with the page limit of a
    // listing.
    EXPECT_EQ(r2::StorageError::malformed("d", 0).text(), "malformed response (HTTP 0): d");

    // The four-byte character is kept. E2 82 is the start of a valid sequence that breaks off, so
    // both bytes together become one replacement character. After ED a byte A0 is not allowed, so
    // ED, A0 and 80 are replaced one by one, which gives three. C0 can never start a character and
    // gives one.
    EXPECT_EQ(r2::utf8_lossy(wire::as_bytes("a\xF0\x9F\x98\x80 \xE2\x82 \xED\xA0\x80 \xC0")),
              "a\xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_EQ(r2::amz_date(std::chrono::system_clock::time_point(std::chrono::seconds(1369353600))),
              "20130524T000000Z");
    // A time before 1970 is raised to the epoch, so the date keeps its fixed sixteen-character
    // form.
    EXPECT_EQ(r2::amz_date(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
              "19700101T000000Z");
}

TEST(R2Text, Timestamps) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    };
    // Digits are read at fixed positions and the separators are not looked at, which is why the
    // row with "x" passes. Month 13 and day 0 are refused, but a day is not checked against its
    // month: 31 April counts on into 1 May. Hours have no upper limit either, so 99 lies 96 hours
    // after 03. The row ending in ":0" is one digit short and gives nullopt.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-01-02T03:04:05.000Z", 1704164645},
        {"2024-01-02 03:04:05", 1704164645},
        {"2024x01x02x03x04x05", 1704164645},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2023-04-31T00:00:00Z", 1682899200},  // rolls into 1 May
        {"2024-02-30T00:00:00Z", 1709251200},  // 1 March in a leap year
        {"2023-02-30T00:00:00Z", 1677715200},  // 2 March otherwise
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-00T00:00:00Z", std::nullopt},
        {"2024-01-02T03:04:0", std::nullopt},
        {"2024-01-02T99:04:05Z", 1704164645 + 96 * 3600},
        {"abcd-01-02T03:04:05Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(r2::iso8601_to_unix(c.text), c.want) << c.text;
    EXPECT_EQ(r2::days_from_civil(1970, 1, 1), 0);
    // There are 10957 days from 1970 to the start of 2000, made of 30 * 365 and 7 leap days.
    // January adds 31 and the leap-year February 29, which makes 11017.
    EXPECT_EQ(r2::days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(r2::days_from_civil(1969, 12, 31), std::nullopt);
    EXPECT_EQ(r2::parse_u64("18446744073709551615"), 18446744073709551615ull);
    // One more than the largest 64-bit value gives nullopt instead of wrapping to 0. A sign
    // without digits and a negative number are refused in the same way.
    EXPECT_EQ(r2::parse_u64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(r2::parse_u64("+"), std::nullopt);
    EXPECT_EQ(r2::parse_u64("-1"), std::nullopt);
}
