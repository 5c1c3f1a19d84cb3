// The control state's figures and documents, and the JSON and HTTP helpers.
#include <gtest/gtest.h>

#include "daemon/control/http.hpp"
#include "daemon/control/json.hpp"
#include "daemon/control/state.hpp"
#include "tests/support/temp_dir.hpp"

namespace brantel_daemon::control {
namespace {

// Pins the exact text and figures that the control state, its JSON and HTTP helpers and its state
// files produce. State tests start from bare() or ControlState::make, set fields or feed rows
// through refresh(), and then compare figures or rendered documents. Most documents are compared
// as complete strings, so field order, spacing and the spelling of null count as part of the
// expected result. Tests that touch the disk work in a TempDir of their own.
constexpr std::uint64_t MiB = 1024 * 1024;

// Has no endpoint, bucket or rows, so a test sees only what it adds. The start time is taken at
// the call, which is why the status document can expect an uptime of 0.
ControlState bare() {
    ControlState s;
    s.listen = "127.0.0.1:445";
    s.shares = {"BrantelTM"};
    s.smb_user = "tm";
    s.machine_id = "0011223344556677";
    s.started = std::chrono::steady_clock::now();
    return s;
}

TEST(ControlDocuments, JsonStringEscapes) {
    // The case with a NUL passes its length, since a plain literal would end at that byte. The
    // bytes c2 85 are UTF-8 for the control character U+0085 and are escaped as one code point,
    // while U+00A0, just past that control range, goes through unchanged.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain/path", "\"plain/path\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
        {"\x1f\x7f", "\"\\u001f\\u007f\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\xc2\xa0", "\"\xc2\xa0\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.out;
}

TEST(ControlDocuments, JsonFieldReadsOnlyTopLevelStrings) {
    EXPECT_EQ(json_field(R"({"a":"x"})", "a"), "x");
    EXPECT_EQ(json_field("{\"a\":\"x\"}  \n", "a"), "x");
    EXPECT_EQ(json_field(R"(["a"])", "a"), std::nullopt);
    EXPECT_EQ(json_field(R"({"a":12})", "a"), std::nullopt);
    // Text after the closing brace voids the whole document, even though the field was already
    // readable; trailing blanks and newlines do not.
    EXPECT_EQ(json_field(R"({"a":"x"} x)", "a"), std::nullopt);
    EXPECT_EQ(json_field(R"({"b":{"a":"x"}})", "a"), std::nullopt);
    // A number comes back as its source text, with no conversion, so 1.5 and -5 keep their
    // spelling.
    EXPECT_EQ(json_field_or_number(R"({"a":12})", "a"), "12");
    EXPECT_EQ(json_field_or_number(R"({"a":-5})", "a"), "-5");
    EXPECT_EQ(json_field_or_number(R"({"a":1.5})", "a"), "1.5");
    EXPECT_EQ(json_field_or_number(R"({"a":"+100"})", "a"), "+100");
    EXPECT_EQ(json_field_or_number(R"({"a":true})", "a"), std::nullopt);
}

TEST(ControlDocuments, AcknowledgedDurableAndLastBackup) {
    auto s = bare();
    EXPECT_EQ(s.last_backup(), std::nullopt);
    // Rows of one file are not added together: the three rows of a count as 20 MiB, not 36, and b
    // adds 5. In the last row, offset plus length would wrap past 64 bits, so its end stays at the
    // maximum.
    s.refresh({
        {"a", 0, 8 * MiB, 8 * MiB, 8 * MiB, 100, 1},
        {"a", 8 * MiB, 8 * MiB, 16 * MiB, 8 * MiB, 101, 1},
        {"a", 0, 20 * MiB, 20 * MiB, 20 * MiB, 102, kCommitKind},
        {"b", 0, 5, 3, 5, 102, kCommitKind},
        {"c", ~0ull, 2, 0, 0, 50, 1},  // saturates
    });
    EXPECT_EQ(s.entries[4].end, ~0ull);
    // Drops the saturated row so that the sums below cover a and b alone.
    s.entries.pop_back();
    EXPECT_EQ(s.acked_bytes(), 20 * MiB + 5);
    EXPECT_EQ(s.durable_bytes(), 0u);  // no endpoint
    // The endpoint alone turns the durable figure on. The 3 in the sum is b's fourth value, lower
    // than the 5 bytes acknowledged for it.
    s.endpoint = "http://127.0.0.1:9000";
    EXPECT_EQ(s.durable_bytes(), 20 * MiB + 3);
    // Same at: the larger end wins.
    EXPECT_EQ(s.last_backup(), (std::pair<std::uint64_t, std::uint64_t>{102, 20 * MiB}));
}

TEST(ControlDocuments, TheLastBackupOutlivesARestartOfTheSameMount) {
    brantel_test::TempDir root;
    StorageSummary mount;
    mount.endpoint = "http://127.0.0.1:9000";
    mount.bucket = "backups";
    mount.prefix = "tm/0011223344556677";
    auto state = share(ControlState::make("127.0.0.1:445", {"BrantelTM"}, mount, root.path(), "tm"));
    keep_last_backup(state);  // nothing committed yet: nothing kept
    EXPECT_EQ(read_last_backup(root.path()), std::nullopt);
    // Row b is one second newer but is not of the commit kind, so the record kept below is a's,
    // with 9 bytes.
    state->with([](ControlState& s) {
        s.refresh({{"a", 0, 9, 9, 9, 1714566896, kCommitKind}, {"b", 0, 4, 4, 4, 1714566897, 1}});
    });
    keep_last_backup(state);
    EXPECT_EQ(read_last_backup(root.path()),
              (KeptLastBackup{"backups", "tm/0011223344556677", 1714566896, 9}));

    // The next start of the same mount, with an empty log, still knows it.
    auto again = ControlState::make("127.0.0.1:445", {"BrantelTM"}, mount, root.path(), "tm");
    EXPECT_EQ(again.last_backup(), (std::pair<std::uint64_t, std::uint64_t>{1714566896, 9}));
    // A later commit of this run wins; an older one does not.
    again.refresh({{"a", 0, 3, 3, 3, 1714566800, kCommitKind}});
    EXPECT_EQ(again.last_backup(), (std::pair<std::uint64_t, std::uint64_t>{1714566896, 9}));
    // Time decides before size: this commit has only 3 bytes but is newer than the kept one with
    // 9.
    again.refresh({{"a", 0, 3, 3, 3, 1714566900, kCommitKind}});
    EXPECT_EQ(again.last_backup(), (std::pair<std::uint64_t, std::uint64_t>{1714566900, 3}));

    // Another bucket or prefix, or no mount, does not inherit it.
    auto other = mount;
    // The kept record carries its bucket and prefix, so a different prefix finds no match although
    // the directory is the same.
    other.prefix = "tm/ffeeddccbbaa9988";
    EXPECT_EQ(ControlState::make("127.0.0.1:445", {"BrantelTM"}, other, root.path(), "tm")
                  .last_backup(),
              std::nullopt);
    EXPECT_EQ(ControlState::make("127.0.0.1:445", {"BrantelTM"}, {}, root.path(), "tm")
                  .last_backup(),
              std::nullopt);
}

TEST(ControlDocuments, ListenPort) {
    // 445 is the fallback when no port is accepted: no colon, an empty string, a number above
    // 65535 such as 70000, or localhost as the host. An empty host and a plus sign before the
    // digits are both accepted.
    struct Case {
        const char* listen;
        std::uint16_t port;
    } cases[] = {{"127.0.0.1:445", 445},  {"127.0.0.1:4450", 4450}, {"[::1]:4451", 4451},
                 {"localhost:4452", 445}, {"nonsense", 445},        {":4450", 4450},
                 {"x]:+99", 99},          {":70000", 445},          {"", 445}};
    for (const auto& c : cases) EXPECT_EQ(listen_port(c.listen), c.port) << c.listen;
}

TEST(ControlDocuments, StatusDocument) {
    auto s = bare();
    s.connected = true;
    s.endpoint = "https://x.r2.cloudflarestorage.com";
    EXPECT_EQ(utc_text(1714566896), "2024-05-01T12:34:56Z");
    // The byte counts, last backup and backlog are passed in, not computed from the state, so no
    // rows are needed here.
    EXPECT_EQ(status_json(s, 7, 5, std::pair<std::uint64_t, std::uint64_t>{1714566896, 9},
                          CommitBacklog{2, 300}),
              R"({"version":"1.0.0","smb_user":"tm","control_api":1,"uptime_secs":0,)"
              R"("listener":{"port":445,"shares":["BrantelTM"]},"connection":"connected",)"
              R"("last_backup":{"finished_at":"2024-05-01T12:34:56Z","bytes":9},)"
              R"("durability":{"acked_bytes":7,"durable_bytes":5,"waiting_files":2,)"
              R"("waiting_bytes":300},"r2_backing":true})");
}

TEST(ControlDocuments, DestinationsDocument) {
    auto s = bare();
    EXPECT_EQ(s.destinations_json(), "[]");
    s.endpoint = "http://127.0.0.1:9000";
    s.bucket = "backups";
    s.prefix = "tm/0011223344556677";
    s.used = 42;
    s.environment_fixed = true;
    EXPECT_EQ(s.destinations_json(),
              R"([{"id":"backups-tm","provider":"s3","endpoint":"http://127.0.0.1:9000",)"
              R"("bucket":"backups","prefix":"tm/0011223344556677","quota_bytes":null,)"
              R"("used_bytes":42,"connected":false}])");
    // The provider follows the endpoint's host when nothing is stored: the loopback address above
    // gave s3, this one gives r2.
    s.endpoint = "https://acct.r2.cloudflarestorage.com";
    EXPECT_NE(s.destinations_json().find(R"("provider":"r2")"), std::string::npos);

    // Stored by the application and not mounted yet: its own id and figures the client can read.
    auto p = bare();
    // Here the provider is taken as stored. The record holds no prefix, so the one expected below
    // ends in the machine id from bare().
    p.stored = StoredDestination{"my-bucket", "wasabi", "https://s3.wasabisys.com", "my-bucket"};
    p.quota = 1000;
    EXPECT_EQ(p.destinations_json(),
              R"([{"id":"my-bucket","provider":"wasabi","endpoint":"https://s3.wasabisys.com",)"
              R"("bucket":"my-bucket","prefix":"tm/0011223344556677","quota_bytes":1000,)"
              R"("used_bytes":0,"connected":false}])");
}

TEST(ControlDocuments, ErrorBody) {
    // The status goes only into the HTTP answer; the body holds the code and the detail, with its
    // quotes escaped.
    auto a = ControlError{"a \"quoted\" detail", "bad_request", 400}.answer();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"bad_request","detail":"a \"quoted\" detail"})");
}

TEST(ControlHttp, RequestLineHeadersAndLengths) {
    auto l = http::request_line("GET /status?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(l.method, "GET");
    EXPECT_EQ(l.target, "/status?x=1");
    EXPECT_EQ(l.path, "/status");
    // The line break counts as a separator here, so the path is found on the second line.
    auto single = http::request_line("GET\r\n/health\r\n\r\n");
    EXPECT_EQ(single.path, "/health");
    EXPECT_EQ(http::request_line("").method, "");

    // A value that is not entirely a number gives 0, so 12abc is not read as 12. An unusable first
    // header does not hide a later good one, hence 3 after -1. The longest value is 2 to the power
    // of 64, one more than the result type can hold.
    struct Case {
        const char* head;
        std::uint64_t length;
    } cases[] = {
        {"PUT / HTTP/1.1\r\nContent-Length: +12\r\n\r\n", 12},
        {"PUT / HTTP/1.1\r\ncontent-length:7\r\n\r\n", 7},
        {"PUT / HTTP/1.1\r\nContent-Length: -1\r\nContent-Length: 3\r\n\r\n", 3},
        {"PUT / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nContent-Length:\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(http::content_length(c.head), c.length) << c.head;
    // Names match in any letter case, the first match wins, and blanks around the value are
    // dropped.
    EXPECT_EQ(
        http::header("A\r\nx-brantel-token:  t1 \r\nX-Brantel-Token: t2\r\n", "X-Brantel-Token"),
        "t1");
    EXPECT_EQ(http::header("A\r\n\r\n", "X-Brantel-Token"), std::nullopt);
}

TEST(ControlHttp, TokenComparison) {
    EXPECT_TRUE(http::token_admits("abcd", "abcd"));
    EXPECT_FALSE(http::token_admits("abc", "abcd"));
    EXPECT_FALSE(http::token_admits("abcde", "abcd"));
    EXPECT_FALSE(http::token_admits("abce", "abcd"));
    // Two empty strings are equal but still refused, so an empty expected token does not admit a
    // request with an empty one.
    EXPECT_FALSE(http::token_admits("", ""));
    EXPECT_EQ(http::response_head(503, 2),
              "HTTP/1.1 503 Status\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n");
}

TEST(ControlStoredDestination, StateFilesRoundTripAndRefuseForeignForms) {
    brantel_test::TempDir dir;
    StoredDestination d{"b-1", "minio", "http://127.0.0.1:9000", "b-1"};
    ASSERT_TRUE(write_stored_destination(dir.path(), d).ok());
    const auto text = brantel_test::slurp(dir.path() / kDestinationFile);
    EXPECT_TRUE(text.starts_with("version=1\n")) << text;
    EXPECT_EQ(read_stored_destination(dir.path()), d);
    // The budget is written by a separate call, and the settings read next combine it with the
    // stored destination.
    ASSERT_TRUE(write_stored_budget(dir.path(), 5000).ok());
    auto settings = stored_storage_settings(dir.path());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(settings->quota, 5000u);

    // An unknown version makes the whole file unreadable, rather than yielding the fields that
    // could be parsed.
    brantel_test::spit(dir.path() / kDestinationFile, "version=2\nid=x\n");
    EXPECT_EQ(read_stored_destination(dir.path()), std::nullopt);
    // The carriage return is tolerated, the first of two equal keys wins, and a line without an
    // equals sign does not fail the parse.
    EXPECT_EQ(parse_state_file("version=1\r\nid=a\nid=b\nnoequals\n")->at("id"), "a");
    ASSERT_TRUE(remove_state_file(dir.path() / kDestinationFile).ok());
    ASSERT_TRUE(remove_state_file(dir.path() / kDestinationFile).ok());  // already gone
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kDestinationFile));

    EXPECT_TRUE(valid_setting("https://s3.example.com"));
    EXPECT_FALSE(valid_setting(""));
    // State files hold one key=value pair per line, so a line break inside a value would split it.
    EXPECT_FALSE(valid_setting("a\nb"));
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \x85 escape.
    EXPECT_FALSE(
        valid_setting("a\xc2\x85"
                      "b"));
    // The byte ff cannot occur in valid UTF-8.
    EXPECT_FALSE(valid_setting("\xff"));
    EXPECT_FALSE(valid_setting(std::string(1025, 'a')));
}

}  // namespace
}  // namespace brantel_daemon::control
