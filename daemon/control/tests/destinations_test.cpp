// The destination routes on a real socket: the environment's fixed mount (budget only), the
// application's destination (spec, keys, restart, removal), and the bucket check against a real
// S3 server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "daemon/control/destinations.hpp"
#include "daemon/control/stored_destination.hpp"
#include "daemon/control/tests/control_fixture.hpp"
#include "tests/support/s3rver_process.hpp"
#include "daemon/service/keychain.hpp"
#include "engine/log.hpp"
#include "engine/objectstore/transport.hpp"
#include "platform/keychain_tool.hpp"

namespace brantel_control_test {
namespace {

// Stands in for the band store's live quota and figures.
struct RecordedBudget : BudgetTarget {
    // Keeps just the latest limit, the value the live store would now apply. A removed budget
    // arrives here as UINT64_MAX, not as a missing call.
    void set_quota(std::uint64_t bytes) override { last = bytes; }
    std::uint64_t used() const override { return used_now.load(); }
    CommitBacklog backlog() const override { return {}; }
    BucketReach bucket_reach() const override {
        return answered.load() ? BucketReach::answers : BucketReach::silent;
    }
    // Feeds bucket_reach above, so what was last noted about the bucket is what is reported next.
    void note_bucket(bool a) override { answered = a; }
    // The members are atomic because routes run on the server's threads while the test body reads
    // them. This one starts at 0, so a check for a budget of 0 proves something only after another
    // value was set.
    std::atomic<std::uint64_t> last{0};
    std::atomic<bool> answered{true};
    // The same 42 as in mounted_summary, so the expected used_bytes holds whether the answer takes
    // it from the summary or from here.
    std::atomic<std::uint64_t> used_now{42};
};

// Describes a mounted bucket without contacting one: the fields are plain data, and the default
// endpoint is just text that the answers repeat.
StorageSummary mounted_summary(const std::string& endpoint = "http://127.0.0.1:9") {
    StorageSummary s;
    s.endpoint = endpoint;
    // With the environment's mount the destination's id is this name plus "-tm", hence
    // "backups-tm" in the paths below.
    s.bucket = "backups";
    s.prefix = "tm/0011223344556677";
    s.used = 42;
    s.connected = true;
    return s;
}

TEST(ControlDestinations, ABudgetIsRemovedExplicitlyAndStaysRemoved) {
    auto budget = std::make_shared<RecordedBudget>();
    ControlServer server(mounted_summary(), [&](ControlState& s) {
        // The fixture sets this to false before it calls the lambda, so a test of the
        // environment's mount has to turn it on here.
        s.environment_fixed = true;
        s.bands = budget;
    });
    // Gives the removal something to undo: without it the stored budget would be absent from the
    // beginning and the checks below would show little.
    ASSERT_EQ(server.request("PUT", "/destinations/backups-tm", R"({"quota_bytes":5000})").status,
              200);
    // Removal has a route of its own because a null quota_bytes in a PUT means "no change", as the
    // next test shows.
    auto removed = server.request("DELETE", "/destinations/backups-tm/budget");
    EXPECT_EQ(removed.status, 200);
    EXPECT_NE(removed.body.find(R"("quota_bytes":null)"), std::string::npos) << removed.body;
    // The live store has no notion of "none", so the largest 64-bit number stands for no limit.
    EXPECT_EQ(budget->last.load(), UINT64_MAX);
    EXPECT_EQ(read_stored_budget(server.root()), std::nullopt);
    // read_stored_budget alone does not tell a removed budget from one never set; this asks about
    // the removal itself.
    EXPECT_TRUE(stored_budget_removed(server.root()));
    EXPECT_NE(server.curl("GET", "/destinations").body.find(R"("quota_bytes":null)"),
              std::string::npos);
    // Another id, and a budget set again afterwards.
    EXPECT_EQ(server.request("DELETE", "/destinations/other/budget").status, 404);
    ASSERT_EQ(server.request("PUT", "/destinations/backups-tm", R"({"quota_bytes":7})").status, 200);
    // Setting a budget has to clear the record of the removal, or the two would contradict each
    // other at the next start.
    EXPECT_FALSE(stored_budget_removed(server.root()));
    EXPECT_EQ(read_stored_budget(server.root()), 7u);
}

TEST(ControlDestinations, FixedMountChangesOnlyItsBudgetAndKeepsIt) {
    auto budget = std::make_shared<RecordedBudget>();
    ControlServer server(mounted_summary(), [&](ControlState& s) {
        s.environment_fixed = true;
        s.bands = budget;
    });
    auto list = server.curl("GET", "/destinations");
    EXPECT_EQ(list.status, 200);
    // Compared as text, so the order of keys counts: the list puts id first, while the PUT answer
    // below has its keys in alphabetical order.
    EXPECT_EQ(
        list.body,
        R"([{"id":"backups-tm","provider":"s3","endpoint":"http://127.0.0.1:9","bucket":"backups",)"
        R"("prefix":"tm/0011223344556677","quota_bytes":null,"used_bytes":42,"connected":true}])");

    auto put =
        server.curl("PUT", "/destinations/backups-tm", R"({"id":"backups-tm","quota_bytes":5000})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(
        put.body,
        R"({"bucket":"backups","connected":true,"endpoint":"http://127.0.0.1:9","id":"backups-tm",)"
        R"("prefix":"tm/0011223344556677","provider":"s3","quota_bytes":5000,"used_bytes":42})");
    // One PUT has two effects, the live limit at once and the file for the next start; each is
    // checked, since either could be missed alone.
    EXPECT_EQ(budget->last.load(), 5000u);
    EXPECT_EQ(read_stored_budget(server.root()), 5000u);

    // No "quota_bytes", or null: no change.
    for (const char* body : {"{}", R"({"quota_bytes":null})"}) {
        auto same = server.request("PUT", "/destinations/backups-tm", body);
        EXPECT_EQ(same.status, 200) << body;
        EXPECT_NE(same.body.find(R"("quota_bytes":5000)"), std::string::npos) << body;
    }
    // Zero is a budget like other numbers, not a way to say "none": it reaches the store as 0 and
    // reads back from the file as 0, not as nullopt.
    EXPECT_EQ(server.request("PUT", "/destinations/backups-tm", R"({"quota_bytes":0})").status,
              200);
    EXPECT_EQ(budget->last.load(), 0u);
    EXPECT_EQ(read_stored_budget(server.root()), 0u);

    struct Case {
        std::string method, path, body;
        int status;
        // Empty when the status alone is checked.
        std::string answer;
    } cases[] = {
        {"PUT", "/destinations/backups-tm", R"({"quota_bytes":-1})", 400,
         R"({"error":"bad_request","detail":"quota_bytes must be a non-negative integer"})"},
        {"PUT", "/destinations/backups-tm", R"({"quota_bytes":1.5})", 400, ""},
        {"PUT", "/destinations/backups-tm", R"({"quota_bytes":"5"})", 400, ""},
        {"PUT", "/destinations/backups-tm", R"({"quota_bytes":18446744073709551616})", 400, ""},
        // Above 2^63-1 a client could not read the budget back (it counts in signed 64 bits).
        {"PUT", "/destinations/backups-tm", R"({"quota_bytes":9223372036854775808})", 400,
         R"({"error":"bad_request","detail":"quota_bytes must be a non-negative integer"})"},
        {"PUT", "/destinations/backups-tm", R"({"quota_bytes":18446744073709551615})", 400, ""},
        {"PUT", "/destinations/backups-tm", "[1]", 400,
         R"({"error":"bad_request","detail":"the body is not one JSON object"})"},
        {"PUT", "/destinations/backups-tm", R"({"bucket":"other"})", 409,
         R"({"error":"immutable_field","detail":"bucket is fixed by the daemon's mount; only quota_bytes changes at runtime"})"},
        {"PUT", "/destinations/backups-tm", R"({"endpoint":7})", 409, ""},
        {"PUT", "/destinations/backups-tm", R"({"prefix":"tm"})", 409, ""},
        {"PUT", "/destinations/backups-tm",
         R"({"bucket":"backups","endpoint":"http://127.0.0.1:9","prefix":"tm/0011223344556677"})",
         200, ""},
        {"PUT", "/destinations/other-tm", "{}", 404,
         R"({"error":"not_found","detail":"no such destination; the daemon serves exactly one, mounted at startup"})"},
        {"PUT", "/destinations/backups-tm/credentials",
         R"({"access_key_id":"AK","secret_access_key":"SK"})", 409, ""},
        {"DELETE", "/destinations/backups-tm", "", 409,
         R"({"error":"immutable_field","detail":"the destination is the daemon's startup mount; change the mount and restart to disconnect"})"},
        {"DELETE", "/destinations/other-tm", "", 404, ""},
        {"DELETE", "/destinations/", "", 400,
         R"({"error":"bad_request","detail":"DELETE one destination at /destinations/<id>"})"},
        {"POST", "/destinations/backups-tm/verify", "", 503,
         R"({"error":"no_backing","detail":"no object-storage credentials are resolved; the bucket cannot be verified"})"},
        {"POST", "/destinations/other-tm/verify", "", 404, ""},
    };
    // The rows share one server, so the accepted one must leave the budget alone too. Repeating a
    // fixed field with its present value gives 200, a different value 409. An unknown id gives 404
    // for verify even though no credentials are resolved, so the id is looked at before the
    // credentials. The row with 18446744073709551616 is 2^64, one more than 64 bits hold.
    for (const auto& c : cases) {
        auto r = server.request(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path << " " << c.body;
        }
    }
    // The refused budgets left the stored one as it was; the largest allowed one is kept whole.
    EXPECT_EQ(read_stored_budget(server.root()), 0u);
    EXPECT_EQ(budget->last.load(), 0u);
    EXPECT_EQ(server.request("PUT", "/destinations/backups-tm",
                             R"({"quota_bytes":9223372036854775807})").status,
              200);
    // Searched as digits on purpose: if the number passed through a double, 9223372036854775807
    // would come out as 9223372036854775808.
    EXPECT_NE(server.request("GET", "/destinations", "").body.find(R"("quota_bytes":9223372036854775807)"),
              std::string::npos);
    EXPECT_EQ(budget->last.load(), 9223372036854775807u);
}

TEST(ControlDestinations, FixedEnvironmentWithoutABucketHasNothingToConfigure) {
    // An empty summary has no bucket, and the fixed environment keeps the application from adding
    // one, so there is neither a mount nor a way to configure it.
    ControlServer server(StorageSummary{}, [](ControlState& s) { s.environment_fixed = true; });
    EXPECT_EQ(server.request("GET", "/destinations").body, "[]");
    auto put = server.request("PUT", "/destinations/x-tm", "{}");
    EXPECT_EQ(put.status, 503);
    EXPECT_EQ(
        put.body,
        R"({"error":"no_backing","detail":"this daemon runs local-only; there is no destination to configure"})");
    // The budget check comes first.
    EXPECT_EQ(server.request("PUT", "/destinations/x-tm", R"({"quota_bytes":-1})").status, 400);
    auto verify = server.request("POST", "/destinations/x-tm/verify");
    EXPECT_EQ(verify.status, 503);
    EXPECT_EQ(
        verify.body,
        R"({"error":"no_backing","detail":"this daemon runs local-only; there is no bucket to verify"})");
    // 404 and not 503 as above: with no destination, no id can match the one to remove.
    EXPECT_EQ(server.request("DELETE", "/destinations/x-tm").status, 404);
}

// The keychain tool on a temporary store, and no keys in the environment.
class KeychainScope {
  public:
    // The environment belongs to the whole process, so a test declares this scope before its
    // server. Locals go in reverse order: the server's threads have then stopped before the
    // destructor takes the tool's variables away. The key variables are unset because an
    // environment pair counts as keys too, and the tests mean the keychain rows.
    KeychainScope() {
        ::setenv(brantel_platform::keychain_tool::kStoreDirVariable, (dir_ / "kc").c_str(), 1);
        ::setenv(brantel_daemon::keychain::kToolVariable, BRANTEL_SECURITY_TOOL_FOR_TEST, 1);
        ::unsetenv(kAccessKeyVariable);
        ::unsetenv(kSecretKeyVariable);
    }
    // Clears the two variables that point at the tool and its store. The key variables unset by
    // the constructor stay unset for tests that run later in the process.
    ~KeychainScope() {
        ::unsetenv(brantel_platform::keychain_tool::kStoreDirVariable);
        ::unsetenv(brantel_daemon::keychain::kToolVariable);
    }
    // Reads through the daemon's own lookup and tool, so a row seen here is one start-up would
    // find; nullopt means there is no such row.
    std::optional<std::string> row(std::string_view account) const {
        return brantel_daemon::keychain::lookup(brantel_daemon::keychain::tool_path(),
                                                std::string(account));
    }

  private:
    // Built before the constructor's body runs, which needs its path, and deleted with the scope,
    // so no row reaches the next test.
    brantel_test::TempDir dir_;
};

TEST(ControlDestinations, ApplicationDestinationIsKeptThenMountedByARestart) {
    KeychainScope keychain;
    brantel_engine::log::CaptureForTest logs;
    // The fixture leaves environment_fixed false, which opens the routes to the application. The
    // short grace keeps the wait for the server's end brief.
    ControlServer server(StorageSummary{},
                         [](ControlState& s) { s.restart_grace = std::chrono::milliseconds(50); });
    const std::string spec =
        R"({"id":"my-bucket","provider":"wasabi","endpoint":"https://s3.wasabisys.com","bucket":"my-bucket","prefix":"tm","quota_bytes":1000})";
    auto put = server.curl("PUT", "/destinations/my-bucket", spec);
    ASSERT_EQ(put.status, 200) << put.body;
    // The "tm" sent as prefix comes back as "tm/" plus the machine id, which is read from the
    // state because it is not known beforehand. The spec alone asks for no restart; storing the
    // keys does so further down.
    EXPECT_EQ(
        put.body,
        R"({"bucket":"my-bucket","connected":false,"endpoint":"https://s3.wasabisys.com","id":"my-bucket",)"
        R"("prefix":"tm/)" +
            server.state()->with([](ControlState& s) { return s.machine_id; }) +
            R"(","provider":"wasabi","quota_bytes":1000,"restart_requested":false,"used_bytes":0})");
    // The stored destination has no prefix and no quota: the quota goes to the budget file, which
    // the next check reads.
    EXPECT_EQ(read_stored_destination(server.root()),
              (StoredDestination{"my-bucket", "wasabi", "https://s3.wasabisys.com", "my-bucket"}));
    EXPECT_EQ(read_stored_budget(server.root()), 1000u);
    auto list = nlohmann::json::parse(server.curl("GET", "/destinations").body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "my-bucket");

    // A second id gives 409 because one destination is already configured. The "\n" in the raw
    // string is a JSON escape, so the decoded bucket holds a real line feed, which a state file
    // with one value per line cannot keep. Credentials need both halves: an access key alone gives
    // 400.
    struct Case {
        std::string path, body;
        int status;
    } refused[] = {
        {"/destinations/other", spec, 409},
        {"/destinations/my-bucket", R"({"provider":"dropbox"})", 400},
        {"/destinations/my-bucket", R"({"endpoint":"ftp://x"})", 400},
        {"/destinations/my-bucket", R"({"bucket":"a\nb"})", 400},
        {"/destinations/my-bucket/credentials", R"({"access_key_id":"AK"})", 400},
        {"/destinations/other/credentials", R"({"access_key_id":"AK","secret_access_key":"SK"})",
         404},
    };
    for (const auto& c : refused)
        EXPECT_EQ(server.request("PUT", c.path, c.body).status, c.status)
            << c.path << " " << c.body;
    // Checked before the keys are sent, so that the request found later can come from the
    // credentials route alone.
    EXPECT_FALSE(restart_requested(server.root()));

    // Has "/" and "+" in it; both must come back unchanged from the keychain row after JSON and
    // the keychain tool have handled them.
    const std::string secret = "wJrufJPvcDROL/U7SGGWT+yDgNncUQTLZJKZ";
    auto keys =
        server.curl("PUT", "/destinations/my-bucket/credentials",
                    R"({"access_key_id":"AKIDEXAMPLE","secret_access_key":")" + secret + "\"}");
    ASSERT_EQ(keys.status, 200) << keys.body;
    EXPECT_EQ(keys.body, R"({"state":"stored","restart_requested":true})");
    EXPECT_EQ(keychain.row(kAccessKeyAccount), "AKIDEXAMPLE");
    EXPECT_EQ(keychain.row(kSecretKeyAccount), secret);
    EXPECT_TRUE(restart_requested(server.root()));
    // Reads what the next start will read, so it shows that the files written so far are enough to
    // mount the bucket.
    EXPECT_EQ(stored_storage_settings(server.root())->endpoint, "https://s3.wasabisys.com");
    // The daemon stops itself to mount the bucket at its next start.
    ASSERT_EQ(server.ended().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Runs after the server has ended, so lines logged while it stored the keys and stopped itself
    // are searched as well.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(ControlDestinations, DeletingTheApplicationDestinationReturnsToLocalOnly) {
    KeychainScope keychain;
    const StoredDestination d{"my-bucket", "b2", "https://s3.us-west-004.backblazeb2.com",
                              "my-bucket"};
    const auto grace = std::chrono::milliseconds(1500);
    // Builds the state a start with a stored destination would have: both files, both keychain
    // rows and the same destination in memory. A failed ASSERT in here leaves the lambda only, not
    // the test.
    ControlServer server(mounted_summary(d.endpoint), [&](ControlState& s) {
        ASSERT_TRUE(write_stored_destination(s.data_root, d).ok());
        ASSERT_TRUE(write_stored_budget(s.data_root, 77).ok());
        ASSERT_TRUE(store_keys("AK", "SK").ok());
        // The routes work from this copy as well as from the file, so the two have to agree.
        s.stored = d;
        s.bucket = d.bucket;
        s.restart_grace = grace;
    });
    // The restart's notification is watched rather than obeyed: the server serves on until the
    // test ends, so the reads below never race the grace, however slowly they come.
    auto restarted = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
    auto restart = restarted->get_future();
    // The fixture took its own copy of the first signal when it was built, and the server listens
    // to that one. Replacing the state's signal therefore sends the restart to the promise alone,
    // while the fixture's destructor can still stop the server. The promise takes one value, so
    // the callback may run once at most.
    server.state()->with([restarted](ControlState& s) {
        s.shutdown = std::make_shared<brantel_engine::server::ShutdownSignal>();
        s.shutdown->on_trigger(
            [restarted] { restarted->set_value(std::chrono::steady_clock::now()); });
    });
    auto list = nlohmann::json::parse(server.request("GET", "/destinations").body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "my-bucket");
    // Comes from the stored destination; the environment's mount reports "s3" in its place.
    EXPECT_EQ(list[0]["provider"], "b2");
    // With a stored destination the id is the one the application chose, so an id made in the
    // environment's manner is unknown here.
    EXPECT_EQ(server.request("DELETE", "/destinations/backups-tm").status, 404);

    // Taken before the request goes out, so the measured time holds the whole grace plus whatever
    // the request took. A slow machine can only lengthen it, and the check for at least 1500 ms
    // stays valid.
    const auto asked = std::chrono::steady_clock::now();
    auto del = server.curl("DELETE", "/destinations/my-bucket");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"state":"removed","restart_requested":true})");
    EXPECT_FALSE(std::filesystem::exists(server.root() / kDestinationFile));
    // The budget goes with its destination; otherwise the 77 would limit the next one the
    // application sets up.
    EXPECT_FALSE(std::filesystem::exists(server.root() / kBudgetFile));
    EXPECT_EQ(keychain.row(kAccessKeyAccount), std::nullopt);
    EXPECT_EQ(keychain.row(kSecretKeyAccount), std::nullopt);
    // The list is empty at once, although the process goes on until the restart.
    EXPECT_EQ(server.request("GET", "/destinations").body, "[]");
    EXPECT_TRUE(restart_requested(server.root()));
    // The daemon stops itself to come back local-only, never before the grace that lets this
    // answer and the application's next read reach it.
    ASSERT_EQ(restart.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GE(restart.get() - asked, grace);
}

// A fresh key for each call keeps two checks on one bucket from overwriting or deleting each
// other's probe. It lies under "tm/", which is why the test against a real bucket lists that
// prefix to look for leftovers. The 32 counts the characters after the fixed part.
TEST(ControlDestinations, ProbeKeysDifferPerCall) {
    auto a = probe_key(), b = probe_key();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("tm/.brantel-verify-probe-"));
    EXPECT_EQ(a.size(), std::string("tm/.brantel-verify-probe-").size() + 32);
}

// Bucket and access key are fixed to the values the S3 server is started with, so the secret alone
// decides whether a request is accepted. The client is const and shared, so the state and a
// running check can hold it together.
std::shared_ptr<const brantel_engine::r2::Client> client_for(const std::string& endpoint,
                                                             const std::string& secret) {
    return std::make_shared<const brantel_engine::r2::Client>(
        endpoint, "verify-bucket", "VERIFYKEY", secret,
        std::make_unique<brantel_engine::transport::HttpsTransport>());
}

TEST(ControlDestinations, VerifyAgainstARealBucket) {
    if (!brantel_test::s3rver_installed()) GTEST_SKIP() << "s3rver is not installed";
    // Declared before the server under test, so it is destroyed after it and is still there for a
    // check in progress.
    brantel_test::S3rverProcess s3("verify-bucket", "VERIFYKEY", "VERIFYSECRET");
    ASSERT_TRUE(s3.running());
    auto good = client_for(s3.endpoint(), "VERIFYSECRET");
    ControlServer server(mounted_summary(s3.endpoint()), [&](ControlState& s) {
        s.environment_fixed = true;
        // Replaces the summary's "backups", which makes the id in the paths "verify-bucket-tm".
        s.bucket = "verify-bucket";
        s.verify_client = good;
    });
    auto r = server.curl("POST", "/destinations/verify-bucket-tm/verify");
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = nlohmann::json::parse(r.body);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_TRUE(doc["rtt_ms"].is_number_integer());
    // Looks at the text because the parsed document no longer shows which key came first.
    EXPECT_TRUE(r.body.starts_with(R"({"ok":true,"rtt_ms":)")) << r.body;
    // The probe is gone again.
    auto left = good->list_objects("tm/");
    // A failed listing has no list to look into, so the test must stop here before it reads one.
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty());

    // Swapped while the server runs: the next check takes the client from the state, so the same
    // bucket now sees a signature made with the wrong secret.
    server.state()->with(
        [&](ControlState& s) { s.verify_client = client_for(s3.endpoint(), "WRONG"); });
    auto bad = server.curl("POST", "/destinations/verify-bucket-tm/verify");
    EXPECT_EQ(bad.status, 502);
    auto err = nlohmann::json::parse(bad.body);
    EXPECT_EQ(err["error"], "verify_failed");
    EXPECT_TRUE(err["detail"].get<std::string>().starts_with("the bucket round trip failed: "))
        << bad.body;
    // The route itself answers 502, since the failure lies behind it; the bucket's own 403 has to
    // survive in the detail so that a user can tell a wrong key from a dead host.
    EXPECT_NE(bad.body.find("403"), std::string::npos) << bad.body;
}


// A bucket whose host takes connections and never answers (the kernel completes them; nothing
// reads): the check ends at the route's bound with the bucket's own sentence.
TEST(ControlDestinations, VerifyOfASilentBucketEndsAtTheBound) {
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initializer, so the kernel picks a free one; getsockname
    // below reads it back for the endpoint.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept: connections are completed by the kernel and wait in this queue,
    // so the client can connect and send but gets no byte back.
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    {
        // The block sets the order of the ending. The listener is closed while the server still
        // exists, which resets the connections waiting in its queue and frees the pool thread
        // blocked on one; then the server's destructor stops the runtime.
        ControlServer server(mounted_summary(endpoint), [&](ControlState& s) {
            s.environment_fixed = true;
            s.bucket = "verify-bucket";
            s.verify_client = client_for(endpoint, "SECRET");
            // Limits how long the route waits, not the round trip itself, which may go on after
            // the answer is sent.
            s.verify_bound = std::chrono::milliseconds(300);
        });
        const auto started = std::chrono::steady_clock::now();
        auto r = server.curl("POST", "/destinations/verify-bucket-tm/verify");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.status, 502) << r.body;
        auto err = nlohmann::json::parse(r.body);
        EXPECT_EQ(err["error"], "verify_failed");
        EXPECT_EQ(err["detail"], "the bucket round trip failed: the bucket did not answer in time");
        // More than thirty times the 300 ms bound, which leaves room for starting curl on a busy
        // machine and still shows that the route did not wait without end.
        EXPECT_LT(took, std::chrono::seconds(10));
        // The round trip still running on the pool ends once its peer goes.
        ::close(silent);
    }
}

}  // namespace
}  // namespace brantel_control_test
